/*
 * Turns a picture computed from a seed into a complete JPEG file in memory. encode_jpeg scales the
 * quantisers and writes the header segments, then walks the picture MCU by MCU: sample gives the
 * pixels, a direct DCT and the quantisers give the coefficients, huffman_code supplies the codes
 * and bit_writer packs them. Headers and entropy-coded bits share one byte vector, so the headers
 * must be complete before the first bit, and the writer must be padded to a byte before a marker
 * is appended.
 */
#pragma once
// A baseline JPEG encoder for tests that decode entropy-coded data: 8x8 DCT, the quantisers
// and Huffman tables of T.81 Annex K (what cameras use), grey or YCbCr 4:2:0, with or without
// restart intervals; and seeded random bytes, which hold any value.

#include "tests/engine/formats/family_fixture.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

namespace quarrybin::testing {

// The length field counts its own two bytes but not the marker, so a two-byte payload gives 4.
// Payloads above 65,533 bytes do not fit in it.
inline bytes seg(std::uint8_t marker, const bytes& payload) {
    return cat({{0xFF, marker}, be16(static_cast<std::uint32_t>(payload.size() + 2)), payload});
}

// The standard fixes the output of mt19937 for a given seed, so a test sees the same bytes on
// every platform.
inline bytes noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    bytes out(n);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(rng());
    return out;
}

// Maps a position in coefficient order to row * 8 + column: entry 2 is 8, so the third coefficient
// lies in row 1, column 0.
inline constexpr std::uint8_t zigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// In zigzag order, at quality 50.
inline constexpr std::uint8_t luma_q[64] = {
    16, 11, 12,  14,  12,  10, 16, 14,  13,  14,  18,  17,  16, 19,  24,  40,
    26, 24, 22,  22,  24,  49, 35, 37,  29,  40,  58,  51,  61, 60,  57,  51,
    56, 55, 64,  72,  92,  78, 64, 68,  87,  69,  55,  56,  80, 109, 81,  87,
    95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};
inline constexpr std::uint8_t chroma_q[64] = {
    17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// DHT payloads: class and number, 16 counts, the symbols.
inline const bytes dc_luma = {0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0,  0, 0,
                              0,    0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
inline const bytes dc_chroma = {0x01, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0,  0, 0,
                                0,    0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
inline const bytes ac_luma = {
    0x10, 0,   2,   1,   3,   3,   2,   4,   3,   5,   5,   4,   4,   0,   0,   1,   125, 1,
    2,    3,   0,   4,   17,  5,   18,  33,  49,  65,  6,   19,  81,  97,  7,   34,  113, 20,
    50,   129, 145, 161, 8,   35,  66,  177, 193, 21,  82,  209, 240, 36,  51,  98,  114, 130,
    9,    10,  22,  23,  24,  25,  26,  37,  38,  39,  40,  41,  42,  52,  53,  54,  55,  56,
    57,   58,  67,  68,  69,  70,  71,  72,  73,  74,  83,  84,  85,  86,  87,  88,  89,  90,
    99,   100, 101, 102, 103, 104, 105, 106, 115, 116, 117, 118, 119, 120, 121, 122, 131, 132,
    133,  134, 135, 136, 137, 138, 146, 147, 148, 149, 150, 151, 152, 153, 154, 162, 163, 164,
    165,  166, 167, 168, 169, 170, 178, 179, 180, 181, 182, 183, 184, 185, 186, 194, 195, 196,
    197,  198, 199, 200, 201, 202, 210, 211, 212, 213, 214, 215, 216, 217, 218, 225, 226, 227,
    228,  229, 230, 231, 232, 233, 234, 241, 242, 243, 244, 245, 246, 247, 248, 249, 250};
inline const bytes ac_chroma = {
    0x11, 0,   2,   1,   2,   4,   4,   3,   4,   7,   5,   4,   4,   0,   1,   2,   119, 0,
    1,    2,   3,   17,  4,   5,   33,  49,  6,   18,  65,  81,  7,   97,  113, 19,  34,  50,
    129,  8,   20,  66,  145, 161, 177, 193, 9,   35,  51,  82,  240, 21,  98,  114, 209, 10,
    22,   36,  52,  225, 37,  241, 23,  24,  25,  26,  38,  39,  40,  41,  42,  53,  54,  55,
    56,   57,  58,  67,  68,  69,  70,  71,  72,  73,  74,  83,  84,  85,  86,  87,  88,  89,
    90,   99,  100, 101, 102, 103, 104, 105, 106, 115, 116, 117, 118, 119, 120, 121, 122, 130,
    131,  132, 133, 134, 135, 136, 137, 138, 146, 147, 148, 149, 150, 151, 152, 153, 154, 162,
    163,  164, 165, 166, 167, 168, 169, 170, 178, 179, 180, 181, 182, 183, 184, 185, 186, 194,
    195,  196, 197, 198, 199, 200, 201, 202, 210, 211, 212, 213, 214, 215, 216, 217, 218, 226,
    227,  228, 229, 230, 231, 232, 233, 234, 242, 243, 244, 245, 246, 247, 248, 249, 250};

// Built from the same payload that goes into the file, so encoder and decoder derive the same
// codes. Both arrays are indexed by symbol; a size of 0 marks a symbol without a code, for which
// put would write nothing.
struct huffman_code {
    std::uint16_t code[256]{};
    std::uint8_t size[256]{};
    explicit huffman_code(const bytes& dht) {
        int code_value = 0;
        std::size_t at = 17;
        // Codes of one length count upwards, and each step to the next length appends a zero bit.
        // With dc_luma, symbol 0 gets 00, symbols 1 to 5 get 010 to 110, and symbol 6 gets 1110.
        for (int len = 1; len <= 16; ++len) {
            for (int i = 0; i < dht[static_cast<std::size_t>(len)]; ++i, ++at) {
                code[dht[at]] = static_cast<std::uint16_t>(code_value++);
                size[dht[at]] = static_cast<std::uint8_t>(len);
            }
            code_value <<= 1;
        }
    }
};

// Packs bits most significant first. It keeps a reference to the caller's vector, which must
// outlive it and receives a byte only once eight bits are gathered.
class bit_writer {
public:
    explicit bit_writer(bytes& out) : out_(out) {}
    void put(std::uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            acc_ = acc_ << 1 | ((v >> i) & 1);
            if (++fill_ == 8) emit();
        }
    }
    void pad() { // with one bits, to the byte
        // emit resets fill_, which ends the loop; a writer already on a byte boundary adds
        // nothing.
        while (fill_ != 0)
            put(1, 1);
    }

private:
    void emit() {
        out_.push_back(static_cast<std::uint8_t>(acc_));
        // An FF in the data would read as the start of a marker, so a zero byte follows it. Padded
        // bytes pass through here too.
        if ((acc_ & 0xFF) == 0xFF) out_.push_back(0);
        acc_ = 0;
        fill_ = 0;
    }
    bytes& out_;
    std::uint32_t acc_ = 0;
    int fill_ = 0;
};

// Width and height must be at least 1 and fit in 16 bits. Quality runs from 1 to 100: below 50 it
// is a divisor.
struct jpeg_options {
    int width = 256, height = 192;
    bool color = true;
    int restart = 0; // MCUs per restart interval, 0 for none
    unsigned seed = 1;
    int quality = 90;
};

// A smooth picture with some grain: what each seed paints differs everywhere.
inline double sample(const jpeg_options& o, int c, double x, double y) {
    // No whole seed makes the divisor 31 - s zero: seed 44 leaves 0.2 and seed 45 leaves -0.5.
    const double s = o.seed * 0.7;
    const double base = c == 0 ? 128 + 70 * std::sin(x / (23 + s) + s) * std::cos(y / (31 - s) + s)
                        : c == 1 ? 128 + 40 * std::sin((x + y) / (40 + 3 * s))
                                 : 128 + 40 * std::cos((x - y) / (35 + 2 * s));
    // The grain is a hash of position and seed, not a running generator, so a pixel keeps its
    // value in whatever order the blocks ask for it.
    const std::uint32_t h = (static_cast<std::uint32_t>(x) * 73856093u) ^
                            (static_cast<std::uint32_t>(y) * 19349663u) ^ (o.seed * 83492791u);
    return std::clamp(base + static_cast<double>(h % 41) - 20, 0.0, 255.0);
}

inline bytes encode_jpeg(const jpeg_options& o) {
    const int ncomp = o.color ? 3 : 1;
    const int scale = o.quality < 50 ? 5000 / o.quality : 200 - 2 * o.quality;
    std::uint8_t q[2][64];
    for (int i = 0; i < 64; ++i) {
        // The lower bound keeps the later division from meeting zero, and the upper one fits an
        // 8-bit table. At quality 90 the scale is 20, so a step of 16 becomes (320 + 50) / 100 =
        // 3.
        q[0][i] = static_cast<std::uint8_t>(std::clamp((luma_q[i] * scale + 50) / 100, 1, 255));
        q[1][i] = static_cast<std::uint8_t>(std::clamp((chroma_q[i] * scale + 50) / 100, 1, 255));
    }
    bytes out =
        cat({{0xFF, 0xD8}, seg(0xE0, cat({ascii("JFIF"), {0, 1, 1, 0, 0, 1, 0, 1, 0, 0}}))});
    // The first byte joins precision 0, for 8-bit entries, with the table number. The entries are
    // already in zigzag order, as the segment needs them.
    auto dqt = [&](int t) {
        bytes p{static_cast<std::uint8_t>(t)};
        p.insert(p.end(), q[t], q[t] + 64);
        return seg(0xDB, p);
    };
    out = cat({out, dqt(0)});
    if (o.color) out = cat({out, dqt(1)});
    bytes sof{8,
              be16(static_cast<std::uint32_t>(o.height))[0],
              be16(static_cast<std::uint32_t>(o.height))[1],
              be16(static_cast<std::uint32_t>(o.width))[0],
              be16(static_cast<std::uint32_t>(o.width))[1],
              static_cast<std::uint8_t>(ncomp)};
    // In colour, 0x22 gives luma four blocks per MCU against one for each chroma component. This
    // must agree with mcu_px and the block order in the loop below.
    for (int c = 0; c < ncomp; ++c)
        sof.insert(sof.end(), {static_cast<std::uint8_t>(c + 1),
                               static_cast<std::uint8_t>(c == 0 && o.color ? 0x22 : 0x11),
                               static_cast<std::uint8_t>(c == 0 ? 0 : 1)});
    out = cat({out, seg(0xC0, sof), seg(0xC4, dc_luma), seg(0xC4, ac_luma)});
    if (o.color) out = cat({out, seg(0xC4, dc_chroma), seg(0xC4, ac_chroma)});
    if (o.restart) out = cat({out, seg(0xDD, be16(static_cast<std::uint32_t>(o.restart)))});
    bytes sos{static_cast<std::uint8_t>(ncomp)};
    for (int c = 0; c < ncomp; ++c)
        sos.insert(sos.end(), {static_cast<std::uint8_t>(c + 1),
                               static_cast<std::uint8_t>(c == 0 ? 0x00 : 0x11)});
    // A baseline scan: coefficients 0 to 63 in one pass, without successive approximation.
    sos.insert(sos.end(), {0, 63, 0});
    out = cat({out, seg(0xDA, sos)});

    const huffman_code dc[2] = {huffman_code(dc_luma), huffman_code(dc_chroma)};
    const huffman_code ac[2] = {huffman_code(ac_luma), huffman_code(ac_chroma)};
    bit_writer w(out);
    // Counts the bits of the magnitude: 0 gives 0, and both 5 and -5 give 3.
    auto category = [](int v) {
        int n = 0;
        for (int a = std::abs(v); a; a >>= 1)
            ++n;
        return n;
    };
    // Negative values are stored with an offset so that their top bit is 0: in 3 bits, 5 is 101
    // and -5 is -5 + 8 - 1 = 2, or 010.
    auto put_value = [&](int v, int n) {
        w.put(static_cast<std::uint32_t>(v < 0 ? v + (1 << n) - 1 : v), n);
    };
    int pred[3] = {};
    // Codes one 8x8 block of component c. A step of 2 takes every second pixel without averaging,
    // so a chroma block spans 16 pixels; positions past the picture repeat its last column or row.
    auto block = [&](int c, int x0, int y0, int step) {
        double f[64];
        for (int i = 0; i < 64; ++i) {
            const int x = std::min(x0 + (i % 8) * step, o.width - 1);
            const int y = std::min(y0 + (i / 8) * step, o.height - 1);
            f[i] = sample(o, c, x, y) - 128;
        }
        int zz[64];
        const int t = c == 0 ? 0 : 1;
        for (int k = 0; k < 64; ++k) {
            const int u = zigzag[k] % 8, v = zigzag[k] / 8;
            double sum = 0;
            for (int i = 0; i < 64; ++i)
                sum += f[i] * std::cos((2 * (i % 8) + 1) * u * M_PI / 16) *
                       std::cos((2 * (i / 8) + 1) * v * M_PI / 16);
            // Together with the division by 4 this scales the DC term to sum / 8: a flat block of
            // 80 has sum 5,120 and DC 640, which a step of 3 turns into 213.
            const double cu = u ? 1 : M_SQRT1_2, cv = v ? 1 : M_SQRT1_2;
            zz[k] = static_cast<int>(std::lround(sum * cu * cv / 4 / q[t][k]));
        }
        // Only the change from the component's previous block is coded, and it is taken after
        // quantising, so the decoder's running sum matches exactly.
        const int diff = zz[0] - pred[c];
        pred[c] = zz[0];
        const int s = category(diff);
        w.put(dc[t].code[s], dc[t].size[s]);
        put_value(diff, s);
        int run = 0;
        for (int k = 1; k < 64; ++k) {
            if (zz[k] == 0) {
                ++run;
                continue;
            }
            // A symbol holds a run of at most 15, so F0 stands for sixteen zeros: a run of 35
            // becomes two of them and a run of 3. They are written only once a non-zero value
            // follows.
            for (; run > 15; run -= 16)
                w.put(ac[t].code[0xF0], ac[t].size[0xF0]);
            const int n = category(zz[k]);
            // Run in the high half, size in the low: three zeros before -5 give 0x33.
            const int rs = run << 4 | n;
            w.put(ac[t].code[rs], ac[t].size[rs]);
            put_value(zz[k], n);
            run = 0;
        }
        // Ends the block early when zeros remain. If coefficient 63 is non-zero the block is
        // already full and no end symbol may follow.
        if (run) w.put(ac[t].code[0], ac[t].size[0]);
    };
    const int mcu_px = o.color ? 16 : 8;
    // Rounds up so that partial MCUs at the right and bottom are coded too; the default 256x192 in
    // colour gives 16 by 12.
    const int mw = (o.width + mcu_px - 1) / mcu_px, mh = (o.height + mcu_px - 1) / mcu_px;
    for (int m = 0; m < mw * mh; ++m) {
        if (o.restart && m > 0 && m % o.restart == 0) {
            // The marker goes straight into out, past the writer, so pending bits must be flushed
            // first. Its number cycles through D0 to D7: with an interval of 4, MCU 4 gets D0 and
            // MCU 36 gets D0 again.
            w.pad();
            out.insert(out.end(),
                       {0xFF, static_cast<std::uint8_t>(0xD0 + (m / o.restart - 1) % 8)});
            // A decoder restarts its DC predictions at the marker, so the encoder must as well.
            pred[0] = pred[1] = pred[2] = 0;
        }
        const int x = (m % mw) * mcu_px, y = (m / mw) * mcu_px;
        if (o.color) {
            for (int b = 0; b < 4; ++b)
                block(0, x + (b % 2) * 8, y + (b / 2) * 8, 1);
            block(1, x, y, 2);
            block(2, x, y, 2);
        } else {
            block(0, x, y, 1);
        }
    }
    w.pad();
    return cat({out, bytes{0xFF, 0xD9}});
}

} // namespace quarrybin::testing
