// FLAC walks: metadata blocks, frames found by the next header where the CRC-16 holds, the
// last frame read through its subframes, ID3 tags around the stream, and streams that are
// damaged, cut or hold false syncs.

#include "tests/engine/formats/family_fixture.h"

namespace quarrybin::testing {
namespace {

std::uint8_t crc8(const bytes& b) {
    unsigned crc = 0;
    for (const std::uint8_t v : b) {
        crc ^= v;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x80) ? ((crc << 1) ^ 0x07) & 0xFF : (crc << 1) & 0xFF;
    }
    return static_cast<std::uint8_t>(crc);
}

std::uint16_t crc16(const bytes& b) {
    unsigned crc = 0;
    for (const std::uint8_t v : b) {
        crc ^= unsigned{v} << 8;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x8005) & 0xFFFF : (crc << 1) & 0xFFFF;
    }
    return static_cast<std::uint16_t>(crc);
}

// MSB-first bits.
struct bit_writer {
    bytes out;
    int used = 8; // bits of the last byte taken
    void put(std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            if (used == 8) out.push_back(0), used = 0;
            out.back() |= static_cast<std::uint8_t>(((v >> i) & 1) << (7 - used++));
        }
    }
    void unary(unsigned zeros) {
        put(0, static_cast<int>(zeros));
        put(1, 1);
    }
};

struct stream_params {
    unsigned channels = 1;
    unsigned bps = 8;
    std::uint64_t total = 0;
};

bytes metadata_block(std::uint8_t type, const bytes& body, bool last) {
    const auto n = static_cast<std::uint32_t>(body.size());
    return cat({bytes{static_cast<std::uint8_t>(type | (last ? 0x80 : 0)),
                      static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                      static_cast<std::uint8_t>(n)},
                body});
}

bytes streaminfo(const stream_params& p) {
    bit_writer w;
    w.put(16, 16);   // smallest block
    w.put(4096, 16); // largest block
    w.put(0, 24);    // frame sizes unknown
    w.put(0, 24);
    w.put(44100, 20);
    w.put(p.channels - 1, 3);
    w.put(p.bps - 1, 5);
    w.put(p.total, 36);
    return cat({w.out, inert_noise(16, 3)}); // the MD5
}

// "fLaC" and its metadata: STREAMINFO and `more` blocks after it.
bytes head(const stream_params& p, std::initializer_list<bytes> more = {}) {
    bytes h = cat({ascii("fLaC"), metadata_block(0, streaminfo(p), more.size() == 0)});
    std::size_t i = 0;
    for (const auto& b : more)
        h = cat(
            {h, ++i == more.size() ? bytes{static_cast<std::uint8_t>(b[0] | 0x80)} : slice(b, 0, 1),
             slice(b, 1, b.size())});
    return h;
}

bytes coded_number(std::uint64_t n) {
    if (n < 0x80) return {static_cast<std::uint8_t>(n)};
    int extra = 1;
    while (n >> (6 * extra + 6 - extra) != 0)
        ++extra;
    bytes b{static_cast<std::uint8_t>((0xFF00 >> (extra + 1)) | (n >> (6 * extra)))};
    for (int i = extra - 1; i >= 0; --i)
        b.push_back(static_cast<std::uint8_t>(0x80 | ((n >> (6 * i)) & 0x3F)));
    return b;
}

// A frame header with an explicit 16-bit block size; the depth code 0 takes STREAMINFO's.
bytes frame_header(std::uint64_t number, unsigned block, unsigned assignment = 0,
                   bool variable = false) {
    bytes h = cat({bytes{0xFF, static_cast<std::uint8_t>(0xF8 | variable), 0x70,
                         static_cast<std::uint8_t>(assignment << 4)},
                   coded_number(number), be16(block - 1)});
    h.push_back(crc8(h));
    return h;
}

// A frame of one 8-bit channel held verbatim: `samples` are its bytes after the header and
// the subframe's first byte.
bytes verbatim_frame(std::uint64_t number, const bytes& samples, bool variable = false) {
    bytes f = cat({frame_header(number, static_cast<unsigned>(samples.size()), 0, variable),
                   bytes{0x02}, samples});
    return cat({f, be16(crc16(f))});
}

const stream_params mono{1, 8, 0};

bytes mono_stream(std::uint64_t total, std::initializer_list<bytes> frames) {
    stream_params p = mono;
    p.total = total;
    return cat({head(p), cat(frames)});
}

// Sample bytes that end with a copy of the next frame's header (its CRC-8 right), so the
// search meets a header before the frame's real end. `crc_zero` makes the CRC-16 of the bytes
// before it come out at zero too.
bytes with_false_sync(std::size_t n, std::uint32_t seed, const bytes& fake_header,
                      std::uint64_t number, bool crc_zero) {
    bytes before = inert_noise(n, seed);
    if (crc_zero) {
        const bytes so_far =
            cat({frame_header(number, static_cast<unsigned>(n + 2 + fake_header.size() + 8)),
                 bytes{0x02}, before});
        before = cat({before, be16(crc16(so_far))});
    } else {
        before = cat({before, inert_noise(2, seed + 1)});
    }
    return cat({before, fake_header, inert_noise(8, seed + 2)});
}

// The last frame of a 16-bit stereo stream with every kind of subframe: mid/side channels,
// a fixed predictor with Rice partitions and an escaped one, an LPC predictor with wasted
// bits on the side channel (one bit wider), then a constant one in a second frame.
bytes rich_frame(std::uint64_t number, unsigned block) {
    bit_writer w;
    w.out = frame_header(number, block, 10);
    w.used = 8;
    // Mid: fixed order 2, two partitions: Rice parameter 3, then escaped with 5 raw bits.
    w.put(0, 1);
    w.put(8 + 2, 6);
    w.put(0, 1);
    w.put(0x1234, 16);
    w.put(0x0FED, 16);
    w.put(0, 2);
    w.put(1, 4);
    w.put(3, 4);
    for (unsigned i = 0; i < block / 2 - 2; ++i) {
        w.unary(i % 4);
        w.put(i, 3);
    }
    w.put(15, 4);
    w.put(5, 5);
    for (unsigned i = 0; i < block / 2; ++i)
        w.put(i * 7, 5);
    // Side: LPC order 3, two wasted bits (17 - 2 = 15 bits), 12-bit coefficients, 5-bit Rice
    // parameters.
    w.put(0, 1);
    w.put(32 + 2, 6);
    w.put(1, 1);
    w.unary(1);
    for (int i = 0; i < 3; ++i)
        w.put(0x5A5A + i, 15);
    w.put(11, 4);
    w.put(9, 5);
    for (int i = 0; i < 3; ++i)
        w.put(0xABC - i, 12);
    w.put(1, 2);
    w.put(0, 4);
    w.put(2, 5);
    for (unsigned i = 0; i < block - 3; ++i) {
        w.unary((i * 5) % 3);
        w.put(i, 2);
    }
    return cat({w.out, be16(crc16(w.out))});
}

bytes constant_frame(std::uint64_t number, unsigned block) {
    bit_writer w;
    w.out = frame_header(number, block, 1);
    for (int ch = 0; ch < 2; ++ch) {
        w.put(0, 8);
        w.put(0x0102u * (ch + 1), 16);
    }
    return cat({w.out, be16(crc16(w.out))});
}

// The block size in a header built above.
std::uint64_t samples_of(const bytes& frame) {
    std::size_t ones = 0;
    while (frame[4] & (0x80 >> ones))
        ++ones;
    const std::size_t at = 4 + (ones == 0 ? 1 : ones);
    return (std::uint64_t{frame[at]} << 8 | frame[at + 1]) + 1;
}

constexpr std::int64_t at = 7;

walked_item item(std::int64_t start, std::size_t size) {
    return {media_type::flac, start, start + static_cast<std::int64_t>(size), ".flac"};
}

walk_case embedded(std::string name, const bytes& s, std::size_t found) {
    std::vector<walked_item> expected;
    if (found > 0) expected.push_back(item(at, found));
    return {std::move(name), cat({inert_noise(at, 21), s, inert_noise(300, 22)}), expected};
}

std::vector<walk_case> cases() {
    std::vector<walk_case> c;
    const bytes f0 = verbatim_frame(0, inert_noise(64, 1));
    const bytes f1 = verbatim_frame(1, inert_noise(64, 2));
    const bytes f2 = verbatim_frame(2, inert_noise(20, 3));
    // The stream with STREAMINFO's total and without: the item holds its metadata and its first
    // `kept` frames (none: dropped).
    const auto both = [&](std::string name, std::vector<bytes> frames, std::size_t kept_with_total,
                          std::size_t kept_unknown) {
        std::uint64_t total = 0;
        for (const auto& f : frames)
            total += samples_of(f);
        const auto add = [&](std::string n, std::uint64_t t, std::size_t kept) {
            stream_params p = mono;
            p.total = t;
            bytes s = head(p), item = s;
            for (std::size_t i = 0; i < frames.size(); ++i) {
                s = cat({s, frames[i]});
                if (i < kept) item = cat({item, frames[i]});
            }
            c.push_back(embedded(std::move(n), s, kept > 0 ? item.size() : 0));
        };
        add(name + "WithTotal", total, kept_with_total);
        add(name + "TotalUnknown", 0, kept_unknown);
    };
    both("ThreeFrames", {f0, f1, f2}, 3, 3);
    both("OneFrame", {f0}, 1, 1);
    // A copy of the next header inside the samples: with the CRC-16 not zero before it, and
    // with the CRC-16 zero but the frame number wrong.
    both("FalseSyncCrc16NotZero",
         {f0, verbatim_frame(1, with_false_sync(60, 5, frame_header(2, 20), 1, false)), f2}, 3, 3);
    both("FalseSyncNumberWrong",
         {f0, verbatim_frame(1, with_false_sync(60, 5, frame_header(7, 20), 1, true)), f2}, 3, 3);
    {
        bytes bad_crc8 = frame_header(2, 20);
        bad_crc8.back() ^= 1;
        both("FalseSyncCrc8Wrong",
             {f0, verbatim_frame(1, with_false_sync(60, 5, bad_crc8, 1, true)), f2}, 3, 3);
    }
    {
        // Only the subframes tell where the last frame ends: its samples hold the CRC-16 of
        // the bytes before them, where a walk that took the first zero CRC would stop.
        const bytes last = verbatim_frame(2, with_false_sync(10, 8, inert_noise(6, 9), 2, true));
        both("LastFrameCrc16ZeroInside", {f0, f1, last}, 3, 3);
    }
    {
        bytes bad = f1;
        bad[20] ^= 1;
        // Without a total the item ends after the last frame proven whole.
        both("BadCrc16", {f0, bad, f2}, 0, 1);
        bytes bad_last = f2;
        bad_last[bad_last.size() - 1] ^= 1;
        both("BadCrc16InLastFrame", {f0, f1, bad_last}, 0, 2);
        // Two channels, its CRC-8 right: not what STREAMINFO says.
        const bytes two_channels = cat({frame_header(1, 64, 1), slice(f1, 8, f1.size())});
        both("ChannelsNotStreamInfos", {f0, two_channels, f2}, 0, 1);
    }
    c.push_back(embedded("MoreFramesThanTotal", mono_stream(100, {f0, f1, f2}), 0));
    c.push_back(embedded("FewerFramesThanTotal", mono_stream(400, {f0, f1, f2}), 0));
    {
        const bytes whole = mono_stream(148, {f0, f1, f2});
        c.push_back({"TruncatedInLastFrame", slice(whole, 0, whole.size() - 3), {}});
        c.push_back({"TruncatedBetweenFrames", slice(whole, 0, whole.size() - f2.size()), {}});
        // Without a total the stream may end at any frame.
        const bytes unknown = mono_stream(0, {f0, f1, f2});
        c.push_back({"TotalUnknownCutBetweenFrames",
                     slice(unknown, 0, unknown.size() - f2.size()),
                     {item(0, unknown.size() - f2.size())}});
        // The total says where the stream ends, whatever frame follows.
        const bytes after = verbatim_frame(3, inert_noise(20, 4));
        c.push_back(embedded("FrameAfterTheTotal", cat({whole, after}), whole.size()));
        c.push_back({"TotalUnknownCutInFrame",
                     slice(unknown, 0, unknown.size() - 3),
                     {item(0, unknown.size() - f2.size())}});
    }
    {
        const bytes var = mono_stream(148, {verbatim_frame(0, inert_noise(64, 1), true),
                                            verbatim_frame(64, inert_noise(64, 2), true),
                                            verbatim_frame(128, inert_noise(20, 3), true)});
        c.push_back(embedded("VariableBlocksBySampleNumber", var, var.size()));
        const bytes by_frame = mono_stream(148, {verbatim_frame(0, inert_noise(64, 1), true),
                                                 verbatim_frame(1, inert_noise(64, 2), true),
                                                 verbatim_frame(2, inert_noise(20, 3), true)});
        c.push_back(embedded("VariableBlocksNumberedByFrame", by_frame, 0));
    }
    {
        const stream_params stereo{2, 16, 4096 + 64};
        const bytes s = cat({head(stereo), constant_frame(0, 4096), rich_frame(1, 64)});
        c.push_back(embedded("LastFrameOfEverySubframeKind", s, s.size()));
        const bytes s_unknown = cat({head({2, 16, 0}), constant_frame(0, 4096), rich_frame(1, 64)});
        c.push_back(
            embedded("LastFrameOfEverySubframeKindTotalUnknown", s_unknown, s_unknown.size()));
    }
    {
        // Metadata: a seek table, comments, padding, a reserved type; then the frames.
        const bytes blocks = cat(
            {head(mono, {metadata_block(3, zeros(18), false),
                         metadata_block(4, inert_noise(30, 4), false),
                         metadata_block(1, zeros(100), false), metadata_block(9, zeros(3), false)}),
             f0, f1, f2});
        c.push_back(embedded("MetadataBlocks", blocks, blocks.size()));
        const bytes invalid = cat({head(mono, {metadata_block(127, zeros(4), false)}), f0});
        c.push_back(embedded("MetadataTypeInvalid", invalid, 0));
        const bytes second_info =
            cat({head(mono, {metadata_block(0, streaminfo(mono), false)}), f0});
        c.push_back(embedded("SecondStreamInfo", second_info, 0));
        bytes past = cat({head(mono, {metadata_block(1, zeros(10), false)}), f0});
        past[4 + 38 + 3] = 200; // the padding's length past the file
        c.push_back({"MetadataPastTheFile", past, {}});
        bytes no_frame = cat({head(mono), inert_noise(40, 4)});
        c.push_back(embedded("NoFrameAfterMetadata", no_frame, 0));
    }
    {
        const bytes s = mono_stream(148, {f0, f1, f2});
        const bytes tag = cat({ascii("TAG"), inert_noise(125, 6)});
        c.push_back(embedded("Id3v1AtTheEnd", cat({s, tag}), s.size() + tag.size()));
        c.push_back({"Id3v1CutAtEndOfFile", cat({s, slice(tag, 0, 100)}), {item(0, s.size())}});
        // An ID3v2 tag before: the item starts at the tag, and "fLaC" is a candidate too.
        const bytes body =
            cat({ascii("TIT2"), be16(0), be16(6), bytes{0, 0, 0}, ascii("title"), zeros(150)});
        const bytes id3 =
            cat({ascii("ID3"),
                 bytes{3, 0, 0, 0, 0, 1, static_cast<std::uint8_t>(body.size() - 128)}, body});
        const std::int64_t flac_at = at + static_cast<std::int64_t>(id3.size());
        c.push_back({"Id3v2Before",
                     cat({inert_noise(at, 21), id3, s, inert_noise(30, 22)}),
                     {item(at, id3.size() + s.size()), item(flac_at, s.size())}});
        c.push_back(embedded("Id3v2BeforeSomethingElse",
                             cat({id3, ascii("xLaC"), slice(s, 4, s.size())}), 0));
    }
    return c;
}

class flac_walk : public ::testing::TestWithParam<walk_case> {};

TEST_P(flac_walk, FindsExactlyTheStream) {
    EXPECT_EQ(walk_all(GetParam().data, {media_type::flac}), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(cases, flac_walk, ::testing::ValuesIn(cases()), case_name);

} // namespace
} // namespace quarrybin::testing
