// MP3 walks: ID3v2 tags and chains of Layer III frames, CBR and VBR, with the tags that follow
// the last frame; chains too short, broken or cut short, and headers that change mid-chain.

#include "tests/engine/formats/family_fixture.h"

#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <zlib.h>

namespace quarrybin::testing {
namespace {

// Second header byte: version and layer, with the CRC bit clear (a CRC follows) or set.
constexpr std::uint8_t mpeg1 = 0xFB, mpeg1_crc = 0xFA, mpeg2 = 0xF3, mpeg25 = 0xE3;
constexpr std::uint8_t stereo = 0x00, joint = 0x40, mono = 0xC0;

// Third header byte: bitrate index, sample rate index, padding.
constexpr std::uint8_t rate_byte(int bitrate, int rate, bool pad = false) {
    return static_cast<std::uint8_t>(bitrate << 4 | rate << 2 | (pad ? 2 : 0));
}

// One frame of `length` bytes (the header's own length, written out here): zero side
// information, which a decoder reads as an empty granule, then inert bytes. `side` overwrites
// the side information's first bytes.
bytes frame(std::uint8_t b1, std::uint8_t b2, std::uint8_t b3, std::size_t length,
            std::uint32_t seed = 1, const bytes& side = {}) {
    const std::size_t side_at = (b1 & 1) ? 4 : 6;
    bytes f = cat({u8s({0xFF, b1, b2, b3}), zeros(side_at - 4 + 32),
                   inert_noise(length - side_at - 32, seed)});
    put(f, side_at, side);
    return f;
}

// MPEG-1, 128 kbit/s at 44,100 Hz: 417 bytes, 418 with the padding byte.
bytes cbr(std::uint32_t seed = 1, bool pad = false, const bytes& side = {}) {
    return frame(mpeg1, rate_byte(9, 0, pad), joint, pad ? 418 : 417, seed, side);
}

bytes frames(int n, std::uint32_t seed = 1) {
    bytes out;
    for (int i = 0; i < n; ++i)
        out = cat({out, cbr(seed + static_cast<std::uint32_t>(i))});
    return out;
}

// LAME's first frame: a header, empty side information, then "Info" (CBR) or "Xing" (VBR).
bytes info_frame(std::string_view tag = "Info") {
    bytes f = cbr(99);
    put(f, 36, ascii(tag));
    return f;
}

bytes syncsafe(std::uint32_t n) {
    return u8s({static_cast<std::uint8_t>(n >> 21 & 0x7F),
                static_cast<std::uint8_t>(n >> 14 & 0x7F), static_cast<std::uint8_t>(n >> 7 & 0x7F),
                static_cast<std::uint8_t>(n & 0x7F)});
}

// An ID3v2.3 tag with one title frame and `padding` zero bytes, all counted in its size.
bytes id3v2(std::size_t padding = 0, std::uint8_t version = 3, std::uint8_t flags = 0,
            std::int64_t size_delta = 0) {
    const bytes title = cat({ascii("TIT2"), u8s({0, 0, 0, 5, 0, 0, 0}), ascii("tone")});
    const bytes body = cat({title, zeros(padding)});
    const auto size =
        static_cast<std::uint32_t>(static_cast<std::int64_t>(body.size()) + size_delta);
    return cat({ascii("ID3"), u8s({version, 0, flags}), syncsafe(size), body});
}

// ID3v1: "TAG" and 125 bytes of title, artist, album, year, comment and genre.
bytes id3v1() {
    return cat({ascii("TAG"), ascii("title"), zeros(119), u8s({12})});
}

bytes ape_item(std::string_view key, std::string_view value) {
    return cat({le32(static_cast<std::uint32_t>(value.size())), le32(0), ascii(key), zeros(1),
                ascii(value)});
}

// An APE tag: header (version 2 only) and footer around its items, the size counting the
// items and the footer.
bytes ape(std::uint32_t version, bool header, std::uint32_t count_delta = 0) {
    const bytes items = cat({ape_item("Title", "tone"), ape_item("MP3GAIN_MINMAX", "090,180")});
    const auto size = le32(static_cast<std::uint32_t>(items.size() + 32));
    const auto count = le32(2 + count_delta);
    const auto head = [&](std::uint32_t flags) {
        return cat({ascii("APETAGEX"), le32(version), size, count, le32(flags), zeros(8)});
    };
    return cat({header ? head(0xA0000000u) : bytes{}, items, head(header ? 0x80000000u : 0)});
}

bytes lyrics3v2() {
    const bytes body = cat({ascii("LYRICSBEGIN"), ascii("IND00002"), ascii("10"), ascii("LYR00012"),
                            ascii("[00:01]la la")});
    char size[7];
    std::snprintf(size, sizeof size, "%06zu", body.size());
    return cat({body, ascii(size), ascii("LYRICS200")});
}

bytes deflated(const bytes& in) {
    uLongf n = compressBound(static_cast<uLong>(in.size()));
    bytes out(n);
    if (compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), 6) != Z_OK)
        throw std::runtime_error("compress2");
    out.resize(n);
    return out;
}

constexpr std::int64_t at = 5;

std::int64_t len(const bytes& b) {
    return static_cast<std::int64_t>(b.size());
}

walked_item mp3(std::int64_t start, std::int64_t end) {
    return {media_type::mp3, start, end, ".mp3"};
}

// The item between inert bytes; `taken` is how much of it the walk keeps (0: dropped).
walk_case embedded(std::string name, const bytes& item, std::int64_t taken) {
    std::vector<walked_item> expected;
    if (taken > 0) expected.push_back(mp3(at, at + taken));
    return {std::move(name), cat({inert_noise(at, 1), item, inert_noise(40, 2)}), expected};
}

walk_case whole(std::string name, const bytes& item) {
    return embedded(std::move(name), item, len(item));
}

// The item as a whole file: what its end leaves.
walk_case at_end(std::string name, const bytes& item, std::int64_t taken) {
    std::vector<walked_item> expected;
    if (taken > 0) expected.push_back(mp3(0, taken));
    return {std::move(name), item, expected};
}

std::vector<walk_case> cases() {
    std::vector<walk_case> c;
    const bytes tag = id3v2(20);
    // Well formed.
    c.push_back(whole("TagAndFrames", cat({tag, frames(3)})));
    c.push_back(whole("TagAndTwoFrames", cat({tag, frames(2)})));
    c.push_back(embedded("TagAndOneFrame", cat({tag, frames(1)}), 0));
    c.push_back(whole("TagVersion22", cat({id3v2(0, 2), frames(3)})));
    c.push_back(whole("TagVersion24WithFooter",
                      cat({id3v2(0, 4, 0x10), ascii("3DI"), u8s({4, 0, 0x10}),
                           syncsafe(static_cast<std::uint32_t>(id3v2().size() - 10)), frames(3)})));
    {
        // The second tag is an item's start too, when nothing hides it.
        const bytes first = id3v2(4), both = cat({first, id3v2(0, 4), frames(2)});
        c.push_back({"TwoTagsBackToBack",
                     cat({inert_noise(at, 1), both, inert_noise(40, 2)}),
                     {mp3(at, at + len(both)), mp3(at + len(first), at + len(both))}});
    }
    c.push_back(whole("ZerosAfterTheTagItsSizeLeavesOut", cat({tag, zeros(300), frames(2)})));
    c.push_back(whole("Id3v1AtTheEnd", cat({tag, frames(3), id3v1()})));
    c.push_back(whole("Id3v1AfterABareChain", cat({frames(8), id3v1()})));
    c.push_back(whole("InfoFrameThenOneFrame", cat({info_frame(), frames(1)})));
    c.push_back(whole("XingFrameThenFrames", cat({info_frame("Xing"), frames(3)})));
    c.push_back(whole("PaddingBit", cat({tag, cbr(1, true), cbr(2), cbr(3, true), cbr(4, true)})));
    // VBR: 128, 320, 32 and 160 kbit/s.
    c.push_back(
        whole("VariableBitrate", cat({tag, cbr(1), frame(mpeg1, rate_byte(14, 0), joint, 1044, 2),
                                      frame(mpeg1, rate_byte(1, 0, true), joint, 105, 3),
                                      frame(mpeg1, rate_byte(10, 0), stereo, 522, 4)})));
    // Joint and plain stereo alternate, as encoders switch them frame by frame.
    c.push_back(whole("StereoModesAlternate",
                      cat({tag, cbr(1), frame(mpeg1, rate_byte(9, 0), stereo, 417, 2), cbr(3)})));
    // MPEG-2 mono at 22,050 Hz, 32 kbit/s (104 bytes); MPEG-2.5 at 11,025 Hz, 8 kbit/s (52).
    {
        bytes m2, m25;
        for (std::uint32_t i = 0; i < 8; ++i) {
            m2 = cat({m2, frame(mpeg2, rate_byte(4, 0), mono, 104, i)});
            m25 = cat({m25, frame(mpeg25, rate_byte(1, 0), mono, 52, i)});
        }
        c.push_back(whole("Mpeg2MonoBareChain", m2));
        c.push_back(whole("Mpeg25MonoBareChain", m25));
        // With a CRC after each header: 320 kbit/s at 48,000 Hz, 960 bytes.
        bytes crc;
        for (std::uint32_t i = 0; i < 3; ++i)
            crc = cat({crc, frame(mpeg1_crc, rate_byte(14, 1), stereo, 960, i)});
        c.push_back(whole("Mpeg1WithCrc", cat({tag, crc})));
    }
    // The tags after the last frame.
    c.push_back(whole("ApeTagBeforeId3v1", cat({tag, frames(2), ape(2000, true), id3v1()})));
    c.push_back(whole("ApeTagAfterId3v1", cat({tag, frames(2), id3v1(), ape(2000, true)})));
    c.push_back(whole("ApeTagWithoutHeader", cat({tag, frames(2), ape(1000, false)})));
    c.push_back(embedded("ApeTagCountWrong", cat({tag, frames(2), ape(2000, true, 1)}),
                         len(tag) + 2 * 417));
    c.push_back(whole("Lyrics3BeforeId3v1", cat({tag, frames(2), lyrics3v2(), id3v1()})));
    c.push_back(
        embedded("Lyrics3WithoutId3v1", cat({tag, frames(2), lyrics3v2()}), len(tag) + 2 * 417));

    // The chain ends at the first header that changes what a stream keeps.
    const std::int64_t two = len(tag) + 2 * 417;
    c.push_back(embedded("SampleRateChanges",
                         cat({tag, frames(2), frame(mpeg1, rate_byte(9, 1), joint, 384)}), two));
    c.push_back(embedded("VersionChanges",
                         cat({tag, frames(2), frame(mpeg2, rate_byte(9, 0), joint, 208)}), two));
    c.push_back(embedded("ChannelsChange",
                         cat({tag, frames(2), frame(mpeg1, rate_byte(9, 0), mono, 417)}), two));
    c.push_back(embedded("CrcBitChanges",
                         cat({tag, frames(2), frame(mpeg1_crc, rate_byte(9, 0), joint, 417)}),
                         two));
    // Layer II (FF FD) is another kind of file.
    c.push_back(embedded("LayerChanges",
                         cat({tag, frames(2), u8s({0xFF, 0xFD, 0x90, 0x44}), inert_noise(413, 5)}),
                         two));
    c.push_back(
        embedded("JunkBetweenFrames", cat({tag, frames(2), u8s({0x20, 0x20}), frames(2)}), two));
    // A second stream's Info frame starts an item of its own.
    {
        const bytes one = cat({info_frame(), frames(3)});
        c.push_back({"AnotherStreamsInfoFrame",
                     cat({one, one}),
                     {mp3(0, len(one)), mp3(len(one), 2 * len(one))}});
    }
    // A frame whose side information a decoder refuses ends the chain.
    c.push_back(whole("BigValuesAtTheLimit",
                      cat({tag, frames(2), cbr(3, false, u8s({0, 0, 0, 0, 0x90}))})));
    c.push_back(embedded("BigValuesPastTheLimit",
                         cat({tag, frames(2), cbr(3, false, u8s({0, 0, 0, 0, 0x91}))}), two));
    c.push_back(whole("BlockSwitchToShortBlocks",
                      cat({tag, frames(2), cbr(3, false, u8s({0, 0, 0, 0, 0, 0, 0x06}))})));
    c.push_back(embedded("BlockSwitchToLongBlocks",
                         cat({tag, frames(2), cbr(3, false, u8s({0, 0, 0, 0, 0, 0, 0x04}))}), two));
    // 4,095 Huffman bits: more than the frame's 381 bytes hold, fewer than with 511 bytes of
    // the frames before.
    c.push_back(embedded("HuffmanBitsPastTheFrame",
                         cat({tag, frames(2), cbr(3, false, u8s({0, 0, 0x0F, 0xFF}))}), two));
    c.push_back(whole("HuffmanBitsInTheReservoir",
                      cat({tag, frames(2), cbr(3, false, u8s({0xFF, 0x80, 0x0F, 0xFF}))})));

    // Chains too short to be believed without a tag.
    c.push_back(embedded("EightBareFrames", frames(8), 8 * 417));
    c.push_back(embedded("SevenBareFrames", frames(7), 0));
    c.push_back(embedded("InfoFrameAlone", info_frame(), 0));
    c.push_back(
        embedded("LoneHeader", cat({u8s({0xFF, 0xFB, 0x90, 0x44}), inert_noise(600, 3)}), 0));
    // Reserved and free values in the first header.
    for (const auto& [name, b2, b3] :
         std::vector<std::tuple<std::string, std::uint8_t, std::uint8_t>>{
             {"FreeBitrate", rate_byte(0, 0), joint},
             {"BitrateIndex15", rate_byte(15, 0), joint},
             {"ReservedSampleRate", rate_byte(9, 3), joint},
             {"ReservedEmphasis", rate_byte(9, 0), 0x42}})
        c.push_back(embedded(name, cat({tag, frame(mpeg1, b2, b3, 417), frames(2)}), 0));
    // Broken tags.
    c.push_back(embedded("TagSizePastItsEnd", cat({id3v2(20, 3, 0, 4), frames(2)}), 0));
    c.push_back(embedded("TagVersion5", cat({id3v2(20, 5), frames(2)}), 0));
    c.push_back(embedded("TagUnknownFlag", cat({id3v2(20, 3, 0x10), frames(2)}), 0));
    c.push_back(embedded("TagFooterMissing", cat({id3v2(0, 4, 0x10), frames(3)}), 0));
    c.push_back(embedded("TagWithoutFrames", cat({tag, inert_noise(500, 4)}), 0));

    // At the end of the file.
    const bytes song = cat({tag, frames(3)});
    c.push_back(at_end("WholeFile", song, len(song)));
    c.push_back(at_end("LastFrameCut", slice(song, 0, song.size() - 10), two));
    c.push_back(at_end("SecondFrameCut", slice(song, 0, song.size() - 417 - 10), 0));
    c.push_back(at_end("TagCut", slice(tag, 0, tag.size() - 3), 0));
    c.push_back(at_end("Id3v1Cut", cat({song, slice(id3v1(), 0, 100)}), len(song)));
    const bytes bare = frames(9);
    c.push_back(at_end("BareChainCutToSeven", slice(bare, 0, bare.size() - 417 - 10), 0));
    return c;
}

class mp3_walk : public ::testing::TestWithParam<walk_case> {};

TEST_P(mp3_walk, FindsExactlyTheStream) {
    EXPECT_EQ(walk_all(GetParam().data, {media_type::mp3}), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(cases, mp3_walk, ::testing::ValuesIn(cases()), case_name);

// Frame syncs are everywhere in random and compressed bytes (FF Ex and FF Fx pairs); none of
// them may chain into an item.
TEST(mp3_walk_noise, NoStreamInRandomOrCompressedBytes) {
    std::mt19937 rng(42);
    bytes noise(std::size_t{1} << 21);
    for (auto& b : noise)
        b = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(walk_all(noise, {media_type::mp3}), std::vector<walked_item>{});
    std::string text;
    for (int i = 0; text.size() < (std::size_t{4} << 20); ++i)
        text += "line " + std::to_string(rng() % 100000) + " of " + std::to_string(i) + "\n";
    EXPECT_EQ(walk_all(deflated(ascii(text)), {media_type::mp3}), std::vector<walked_item>{});
}

} // namespace
} // namespace quarrybin::testing
