/*
 * Parses JPEG headers up to the scan, then walks the entropy-coded bits to find where they stop
 * fitting the image those headers describe. read_headers yields an image whose components stand in
 * scan order, initial_state sizes the column history from it, and decoder::run advances that state
 * block by block. Bytes pass from window_at's buffer into the state's bit buffer, with fill
 * removing stuffing and stopping at markers. Decoding progress lives in the state, while the
 * decoder keeps only references, its buffer and the last fill's flags, so run can stop at a limit
 * and resume.
 */
#include "engine/jpeg_scan.h"

#include "engine/byte_order.h"
#include "engine/formats/byte_cursor.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace quarrybin::jpeg_scan {
namespace {

// The code lengths and symbols of a DHT table, as codes in canonical order (ITU T.81, C.2).
bool build_table(const std::uint8_t* counts, const std::uint8_t* symbols, int n, huffman_table& t) {
    t = {};
    int code = 0, at = 0;
    for (int len = 1; len <= 16; ++len) {
        const int c = counts[len - 1];
        t.valptr[len] = at;
        t.mincode[len] = code;
        // A length without codes gets -1, which no peeked code can be less than or equal to, so
        // the slow search in run passes over it.
        t.maxcode[len] = c ? code + c - 1 : -1;
        for (int i = 0; i < c; ++i, ++code, ++at)
            if (len <= 9)
                for (int f = code << (9 - len); f < (code + 1) << (9 - len); ++f)
                    t.fast[static_cast<std::size_t>(f)] =
                        static_cast<std::uint16_t>(len << 8 | symbols[at]);
        if (code > (1 << len)) return false; // more codes than the length has
        code <<= 1;
    }
    if (at != n) return false;
    // Codes and their extra bits in at most ac_fast_bits, for the AC path.
    code = 0;
    at = 0;
    for (int len = 1; len <= 16; ++len, code <<= 1)
        for (int i = 0; i < counts[len - 1]; ++i, ++code, ++at) {
            const int sym = symbols[at], r = sym >> 4, s = sym & 15;
            const int whole = len + s;
            // Skipped codes leave a 0 entry, which sends run to the slow path; the loop header
            // still advances code and at, so later codes keep their values.
            if (whole > ac_fast_bits) continue;
            // The zeros skipped plus the coefficient itself, 16 for a run of zeros alone, 0 for
            // end of block. Symbol 0x21 under a 4-bit code gives whole 5 and advance 3, so the
            // entry is 5 | 3 << 5 = 101, stored in 256 slots.
            const int advance = s ? r + 1 : r == 15 ? 16 : 0;
            if (s == 0 && r != 0 && r != 15) continue; // no such symbol: the slow path fails it
            const auto entry = static_cast<std::uint16_t>(whole | advance << 5 |
                                                          (s == 0 && r == 0 ? ac_end_of_block : 0) |
                                                          (s == 0 && r == 15 ? ac_zero_run : 0));
            // Every value of the extra bits, and every continuation after them.
            const int first = code << (ac_fast_bits - len);
            for (int f = first; f < first + (1 << (ac_fast_bits - len)); ++f)
                t.ac_fast[static_cast<std::size_t>(f)] = entry;
        }
    std::copy(symbols, symbols + n, t.values.begin());
    t.defined = true;
    return true;
}

constexpr bool is_sof(int m) {
    // 0xC4, 0xC8 and 0xCC lie in the SOF range but are DHT, a reserved marker and DAC.
    return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

} // namespace

std::optional<image> read_headers(formats::source_bytes& src, std::int64_t start) {
    formats::byte_cursor cur(src);
    if (cur.u8(start) != 0xFF || cur.u8(start + 1) != 0xD8) return {};
    image im;
    bool frame = false;
    std::int64_t pos = start + 2;
    // The segment count and the distance from the start are both bounded, so a long chain of tiny
    // segments cannot keep the walk going.
    for (int segments = 0; segments < 4096; ++segments) {
        if (pos - start > formats::max_item_size || cur.u8(pos) != 0xFF) return {};
        int m;
        // Any number of 0xFF fill bytes may precede a marker code; afterwards pos is on the code
        // itself, not on the 0xFF.
        do
            m = cur.u8(++pos);
        while (m == 0xFF);
        std::uint32_t len = 0;
        if (m < 0xC0 || m == 0xD8 || m == 0xD9 || (m >= 0xD0 && m <= 0xD7) ||
            !cur.be16(pos + 1, len) || len < 2)
            return {};
        // The length counts its own two bytes. With the marker code at offset 3 and a length of
        // 67, the body is the 65 bytes from 6 and the next segment starts at 71.
        const std::int64_t body = pos + 3, end = pos + 1 + len;
        std::vector<std::uint8_t> d(len - 2);
        // Only segments used below have their contents read; application data and comments are
        // stepped over by their length.
        if ((m == 0xDB || m == 0xC4 || is_sof(m) || m == 0xDD || m == 0xDA) &&
            !cur.get(body, d.data(), d.size()))
            return {};
        if (m == 0xDB) {
            for (std::size_t i = 0; i < d.size();) {
                const int pq = d[i] >> 4, tq = d[i] & 15;
                const std::size_t n = pq ? 128 : 64;
                if (pq > 1 || tq > 3 || i + 1 + n > d.size()) return {};
                // Quantiser values are stored in zigzag order, so the first one is the DC
                // quantiser; the other 63 are not needed here.
                im.dc_quant[static_cast<std::size_t>(tq)] = pq ? be16(&d[i + 1]) : d[i + 1];
                i += 1 + n;
            }
        } else if (m == 0xC4) {
            for (std::size_t i = 0; i < d.size();) {
                const int tc = d[i] >> 4, th = d[i] & 15;
                if (tc > 1 || th > 3 || i + 17 > d.size()) return {};
                int n = 0;
                for (int l = 0; l < 16; ++l)
                    n += d[i + 1 + static_cast<std::size_t>(l)];
                if (n > 256 || i + 17 + static_cast<std::size_t>(n) > d.size()) return {};
                // A later table for the same slot replaces the earlier one, as build_table starts
                // by clearing it.
                auto& t = (tc ? im.ac_tables : im.dc_tables)[static_cast<std::size_t>(th)];
                if (!build_table(&d[i + 1], &d[i + 17], n, t)) return {};
                i += 17 + static_cast<std::size_t>(n);
            }
        } else if (m == 0xDD) {
            if (d.size() != 2) return {};
            im.restart_interval = static_cast<int>(be16(d.data()));
        } else if (is_sof(m)) {
            // Sequential Huffman frames only; the others code their scans otherwise.
            if ((m != 0xC0 && m != 0xC1) || frame || d.size() < 6) return {};
            im.precision = d[0];
            im.height = static_cast<int>(be16(&d[1]));
            im.width = static_cast<int>(be16(&d[3]));
            im.components = d[5];
            if ((im.precision != 8 && im.precision != 12) || im.height == 0 || im.width == 0 ||
                im.components < 1 || im.components > 4 ||
                d.size() != 6 + 3 * static_cast<std::size_t>(im.components))
                return {};
            for (int c = 0; c < im.components; ++c) {
                auto& k = im.comp[static_cast<std::size_t>(c)];
                const std::uint8_t* e = &d[6 + 3 * static_cast<std::size_t>(c)];
                k.id = e[0];
                k.h = e[1] >> 4;
                k.v = e[1] & 15;
                k.tq = e[2];
                if (k.h < 1 || k.h > 4 || k.v < 1 || k.v > 4 || k.tq > 3) return {};
            }
            frame = true;
        } else if (m == 0xDA) {
            // A scan with fewer components than the frame is refused, since the MCU layout below
            // assumes all of them are interleaved.
            if (!frame || d.empty() || d[0] != im.components ||
                d.size() != 4 + 2 * static_cast<std::size_t>(im.components))
                return {};
            // The scan lists every component of the frame, in an order of its own.
            std::array<image::component, 4> order{};
            for (int i = 0; i < im.components; ++i) {
                const int id = d[1 + 2 * static_cast<std::size_t>(i)];
                const int tables = d[2 + 2 * static_cast<std::size_t>(i)];
                const auto* c = std::find_if(im.comp.begin(), im.comp.begin() + im.components,
                                             [id](const auto& k) { return k.id == id; });
                if (c == im.comp.begin() + im.components) return {};
                auto& o = order[static_cast<std::size_t>(i)];
                // Sampling factors and the quantiser index come from the frame, the Huffman table
                // numbers from the scan header.
                o = *c;
                o.dc = tables >> 4;
                o.ac = tables & 15;
                if (o.dc > 3 || o.ac > 3 || !im.dc_tables[static_cast<std::size_t>(o.dc)].defined ||
                    !im.ac_tables[static_cast<std::size_t>(o.ac)].defined)
                    return {};
            }
            const std::size_t tail = 1 + 2 * static_cast<std::size_t>(im.components);
            // The scan must cover coefficients 0 to 63 with no successive approximation, as a
            // sequential scan does.
            if (d[tail] != 0 || d[tail + 1] != 63 || d[tail + 2] != 0) return {};
            int hmax = 1, vmax = 1;
            for (int i = 0; i < im.components; ++i) {
                hmax = std::max(hmax, im.comp[static_cast<std::size_t>(i)].h);
                vmax = std::max(vmax, im.comp[static_cast<std::size_t>(i)].v);
            }
            // From here on components are indexed in scan order, which block_comp, the predictors
            // and the use of comp[0] in observe_dc all rely on.
            im.comp = order;
            if (im.components == 1) { // one block per MCU, whatever its factors say
                im.comp[0].h = im.comp[0].v = 1;
                hmax = vmax = 1;
            }
            // Rounded up, since a partly covered MCU is still coded. A width of 100 with hmax 2
            // gives (100 + 15) / 16 = 7 MCUs across.
            im.mcus_w = (im.width + 8 * hmax - 1) / (8 * hmax);
            im.mcus_h = (im.height + 8 * vmax - 1) / (8 * vmax);
            im.total_mcus = std::int64_t{im.mcus_w} * im.mcus_h;
            im.blocks_per_mcu = 0;
            for (int i = 0; i < im.components; ++i) {
                const auto& c = im.comp[static_cast<std::size_t>(i)];
                for (int b = 0; b < c.h * c.v; ++b) {
                    // Ten is the most blocks JPEG allows in an interleaved MCU, and the size of
                    // block_comp. Factors 2x2, 1x1 and 1x1 make six blocks, mapped to components
                    // 0, 0, 0, 0, 1, 2.
                    if (im.blocks_per_mcu == 10) return {};
                    im.block_comp[static_cast<std::size_t>(im.blocks_per_mcu++)] =
                        static_cast<std::uint8_t>(i);
                }
            }
            im.luma_blocks_w = im.mcus_w * im.comp[0].h;
            im.scan_start = end;
            return im;
        }
        pos = end;
    }
    return {};
}

state initial_state(const image& im) {
    state st;
    st.pos = im.scan_start;
    // INT_MIN marks a column with no block yet, so the first row of blocks contributes no step.
    st.dc_above.assign(static_cast<std::size_t>(im.luma_blocks_w), INT_MIN);
    st.above_at.assign(static_cast<std::size_t>(im.luma_blocks_w), 0);
    return st;
}

constexpr std::size_t first_read = 1024, longest_read = std::size_t{1} << 18;

// Makes the window hold `pos`; false at the end of the input.
bool decoder::window_at(std::int64_t pos) {
    if (pos >= base_ && pos < base_ + static_cast<std::int64_t>(len_)) return true;
    if (pos < 0 || pos >= src_.size()) return false;
    // Only a request for the byte just past the window counts as sequential. Reads then grow from
    // 1024 bytes by doubling up to 256 KiB, while a jump elsewhere drops back to 1024.
    const bool continues = base_ >= 0 && pos == base_ + static_cast<std::int64_t>(len_);
    const std::size_t want =
        continues ? std::min(longest_read, std::max(first_read, 2 * len_)) : first_read;
    if (buf_.size() < want) buf_.resize(want);
    // The old contents are overwritten, so a pointer into the buffer must be taken again after
    // each call that may read.
    base_ = pos;
    len_ = src_.read(pos, buf_.data(), want);
    return len_ > 0;
}

namespace {

// Whether any of the four bytes of `w` is 0x00, or 0xFF.
constexpr bool has_zero_byte(std::uint32_t w) {
    // Subtracting 1 sets the top bit of a zero byte, and ~w rules out bytes whose top bit was
    // already set. For 0x12003456 the result is 0x00800000. Passing ~w instead finds 0xFF bytes.
    return ((w - 0x01010101u) & ~w & 0x80808080u) != 0;
}

} // namespace

// Fetches bytes up to 57 bits or more, the next marker, the limit or the end of the input.
void decoder::fill(state& st, std::int64_t limit) {
    eof_ = false;
    bad_bytes_ = false;
    // With at most 56 bits held, one more byte still fits the 64-bit buffer; the four-byte step
    // needs at most 32 for the same reason. Used bits are not cleared above nbits, so readers must
    // mask them off.
    while (st.nbits <= 56 && st.marker < 0 && st.pos < limit) {
        if (!window_at(st.pos)) {
            eof_ = true;
            return;
        }
        const std::uint8_t* p = buf_.data() + (st.pos - base_);
        const std::int64_t avail =
            std::min(base_ + static_cast<std::int64_t>(len_), limit) - st.pos;
        // Four bytes at a time while none is 0x00 or 0xFF: nothing to unstuff or count.
        if (!st.pending_ff) {
            std::int64_t at = 0;
            while (st.nbits <= 32 && avail - at >= 4) {
                const std::uint32_t w = be32(p + at);
                if (has_zero_byte(w) || has_zero_byte(~w)) break;
                st.bits = st.bits << 32 | w;
                st.nbits += 32;
                st.zero_run = 0;
                at += 4;
            }
            if (at > 0) {
                st.pos += at;
                continue;
            }
        }
        const int b = *p;
        ++st.pos;
        // The flag lives in the state, so a 0xFF that was the last byte before a limit is still
        // resolved by the first byte fetched after resuming.
        if (st.pending_ff) {
            if (b == 0xFF) continue; // fill bytes before a marker
            st.pending_ff = false;
            if (b != 0) {
                // pos is now one past the marker code, and nothing more is fetched until run
                // clears the marker.
                st.marker = b;
                return;
            }
            // 0xFF 0x00 is a stuffed pair that stands for the single data byte 0xFF.
            st.bits = st.bits << 8 | 0xFF;
            st.nbits += 8;
        } else if (b == 0xFF) {
            st.pending_ff = true;
        } else {
            // A run of zero bytes decodes as blocks of small coefficients in any table built
            // like T.81's, without end: no encoder writes one so long.
            st.zero_run = b == 0 ? st.zero_run + 1 : 0;
            if (st.zero_run >= max_zero_run) {
                bad_bytes_ = true;
                return;
            }
            st.bits = st.bits << 8 | static_cast<unsigned>(b);
            st.nbits += 8;
        }
    }
}

void decoder::observe_dc(state& st, int value) {
    const int per_mcu = im_.comp[0].h;
    // The first component's blocks open the MCU row by row. With two blocks across, MCU column 3
    // and block 3 give column 7, the same as block 1 above it.
    const auto x = static_cast<std::size_t>(st.mcu_col * per_mcu + st.blk % per_mcu);
    int& above = st.dc_above[x];
    if (above != INT_MIN) {
        const int step = std::abs(value - above);
        st.step_sum += step;
        ++st.step_count;
        // Once this block's own number is stored below, a number at or past the seam stops the
        // column from counting again. The default seam of -1 counts nothing.
        if (st.above_at[x] < st.seam) {
            st.cross_sum += step;
            ++st.cross_count;
        }
    }
    above = value;
    st.above_at[x] = st.luma_blocks++;
}

// Out of bytes: waiting for those past the limit, or at the end of the input.
outcome decoder::suspend_or_fail(const state& st, std::int64_t limit) const {
    // Suspending needs bytes to exist past the limit; when the input itself ends there, the image
    // is incomplete and fails.
    return !eof_ && st.pos >= limit && st.pos < src_.size() ? outcome::suspended : outcome::failed;
}

// After a block's last coefficient: the next block, MCU, restart interval or the end.
bool decoder::end_of_block(state& st) {
    st.k = 0;
    if (++st.blk < im_.blocks_per_mcu) return true;
    st.blk = 0;
    ++st.mcu;
    if (++st.mcu_col == im_.mcus_w) st.mcu_col = 0;
    // The end is tested first, so a last MCU that also completes a restart interval expects the
    // end of image, not a restart marker.
    if (st.mcu == im_.total_mcus) {
        st.at = phase::end;
    } else if (im_.restart_interval && ++st.in_interval == im_.restart_interval) {
        st.in_interval = 0;
        st.at = phase::restart;
    }
    return true;
}

outcome decoder::run(state& st, std::int64_t limit, std::int64_t cross_stop,
                     std::int64_t luma_stop) {
    // Category limits of T.81's tables F.1 and F.2; past them a value cannot come from samples
    // of this precision.
    const int max_dc_cat = im_.precision == 8 ? 11 : 15;
    const int max_ac_cat = im_.precision == 8 ? 10 : 14;
    // 1024 for 8-bit samples and 16384 for 12-bit ones, the largest DC magnitude of a
    // level-shifted 8x8 block.
    const int dc_range = 1024 << (im_.precision - 8);
    for (;;) {
        if (st.at != phase::data) {
            // Byte-aligned: at most seven padding bits, then the marker.
            if (st.nbits >= 8) return outcome::failed;
            if (st.marker < 0) {
                fill(st, limit);
                if (bad_bytes_) return outcome::failed;
                if (st.nbits >= 8) return outcome::failed;
                if (st.marker < 0) return suspend_or_fail(st, limit);
            }
            const std::uint64_t pad = st.bits & ((std::uint64_t{1} << st.nbits) - 1);
            // Padding may be all ones or all zeros: with three bits left, 111 and 000 pass and 101
            // fails.
            if (pad != 0 && pad != (std::uint64_t{1} << st.nbits) - 1) return outcome::failed;
            if (st.at == phase::end) {
                if (st.marker != 0xD9) return outcome::failed;
                st.nbits = 0;
                return outcome::done;
            }
            // Restart markers cycle from 0xD0 to 0xD7, so a missing or repeated one shows at once.
            if (st.marker != 0xD0 + st.next_rst) return outcome::failed;
            st.next_rst = (st.next_rst + 1) & 7;
            st.marker = -1;
            st.bits = 0;
            st.nbits = 0;
            // DC prediction restarts from zero after the marker, but dc_above stays, because the
            // picture's columns continue across it.
            st.pred = {};
            st.at = phase::data;
        }
        // Checked before any bits are used, so a later call must raise a stop already reached or
        // it pauses again at once.
        if ((luma_stop >= 0 && st.luma_blocks >= luma_stop) ||
            (cross_stop >= 0 && st.cross_count >= cross_stop))
            return outcome::paused;
        // The rest of one block, with the bit buffer and the coefficient index held here.
        const int ci = im_.block_comp[static_cast<std::size_t>(st.blk)];
        const auto& comp = im_.comp[static_cast<std::size_t>(ci)];
        const huffman_table& dc = im_.dc_tables[static_cast<std::size_t>(comp.dc)];
        const huffman_table& ac = im_.ac_tables[static_cast<std::size_t>(comp.ac)];
        std::uint64_t bits = st.bits;
        int nbits = st.nbits, k = st.k;
        // Needed before fill, which works on the state, and before any return that can be resumed.
        // Several failing returns skip it, so a failed state is not fit to continue from.
        const auto save = [&] {
            st.bits = bits;
            st.nbits = nbits;
            st.k = k;
        };
        for (;;) {
            if (nbits < 32 && !st.pending_ff && st.marker < 0 && st.pos + 4 <= limit &&
                st.pos >= base_ && st.pos + 4 <= base_ + static_cast<std::int64_t>(len_)) {
                // Four more bytes in the window with nothing to unstuff: taken here.
                const std::uint32_t w = be32(buf_.data() + (st.pos - base_));
                if (!has_zero_byte(w) && !has_zero_byte(~w)) {
                    bits = bits << 32 | w;
                    nbits += 32;
                    st.pos += 4;
                    st.zero_run = 0;
                }
            }
            // A code takes at most 16 bits and its extra bits at most 15, so 32 bits hold any one
            // symbol whole.
            if (nbits < 32) {
                save();
                fill(st, limit);
                if (bad_bytes_) return outcome::failed;
                bits = st.bits;
                nbits = st.nbits;
            }
            if (k > 0 && nbits >= ac_fast_bits) {
                const std::uint16_t e = ac.ac_fast[static_cast<std::size_t>(
                    (bits >> (nbits - ac_fast_bits)) & ((1u << ac_fast_bits) - 1))];
                if (e != 0) {
                    // One subtraction drops the code and its extra bits together; then k moves
                    // past the zeros and the coefficient.
                    nbits -= e & 31;
                    if (e & ac_end_of_block) break;
                    k += e >> 5 & 31;
                    if (k < 64) continue;
                    // A coefficient in the last place fills the block without an end-of-block
                    // code, but a zero run must be followed by a coefficient, so it may not end at
                    // 64.
                    if (k == 64 && !(e & ac_zero_run)) break;
                    return outcome::failed; // past the block's last coefficient
                }
            }
            const huffman_table& t = k == 0 ? dc : ac;
            // The next 16 bits, zeros past those fetched.
            const auto peek = static_cast<std::uint32_t>(
                (nbits >= 16 ? bits >> (nbits - 16) : bits << (16 - nbits)) & 0xFFFF);
            int len = 0, sym = 0;
            if (const std::uint16_t f = t.fast[peek >> 7]) {
                len = f >> 8;
                sym = f & 0xFF;
            } else {
                // Lengths up to 9 were settled by the fast table. In canonical order the first
                // length whose largest code is not below the peeked bits is the right one, and the
                // distance from mincode indexes the symbols.
                for (int l = 10; l <= 16; ++l) {
                    const auto code = static_cast<std::int32_t>(peek >> (16 - l));
                    if (code <= t.maxcode[static_cast<std::size_t>(l)]) {
                        len = l;
                        sym = t.values[static_cast<std::size_t>(
                            t.valptr[static_cast<std::size_t>(l)] + code -
                            t.mincode[static_cast<std::size_t>(l)])];
                        break;
                    }
                }
            }
            const int s = k == 0 ? sym : sym & 15;
            // A DC category past the precision's is no sample's, whatever bits follow.
            if (k == 0 && len != 0 && s > max_dc_cat) return outcome::failed;
            // Without a match, all 16 bits must be real before the code is called invalid, since
            // peek may hold padding zeros.
            const int need = len == 0 ? 16 : len + s;
            if (need > nbits) {
                // Too few bits fetched to tell: more lie past the limit, or none come.
                save();
                if (st.marker >= 0) return outcome::failed;
                return suspend_or_fail(st, limit);
            }
            if (len == 0) return outcome::failed; // no code of the table
            nbits -= len;
            int value = 0;
            if (s) {
                nbits -= s;
                value = static_cast<int>((bits >> nbits) & ((1u << s) - 1));
                // Values with a leading 0 bit are negative: for s = 3, bits 101 stay 5, while 010
                // is 2 - 7 = -5.
                if (value < (1 << (s - 1))) value -= (1 << s) - 1;
            }
            if (k == 0) {
                int& p = st.pred[static_cast<std::size_t>(ci)];
                p += value;
                const int q = im_.dc_quant[static_cast<std::size_t>(comp.tq)];
                // The slack allows for rounding in the encoder. With 8-bit samples and q = 16 the
                // bound is 1064, so a predictor of 66 (1056) passes and 67 (1072) fails.
                if (q > 0 && std::abs(p) * q > dc_range + 2 * q + 8) return outcome::failed;
                if (ci == 0) observe_dc(st, p * std::max(q, 1));
                // Leaving k at 1 keeps a resume within this block from adding the DC difference or
                // observing it twice.
                k = 1;
                continue;
            }
            const int r = sym >> 4;
            if (s == 0) {
                if (r == 0) break; // end of block
                if (r != 15 || k + 16 > 63) return outcome::failed;
                k += 16;
                continue;
            }
            if (s > max_ac_cat || k + r > 63) return outcome::failed;
            k += r + 1;
            if (k == 64) break;
        }
        // Saved first, because end_of_block resets the state's k to 0 and a later save would undo
        // that.
        save();
        end_of_block(st);
    }
}

} // namespace quarrybin::jpeg_scan
