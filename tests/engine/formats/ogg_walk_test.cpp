// Ogg walks: pages with their CRCs from the first page to the last end-of-stream page, each
// codec's extension, multiplexed and chained streams, and streams that are damaged or cut.

#include "tests/engine/formats/family_fixture.h"

namespace quarrybin::testing {
namespace {

constexpr std::uint8_t bos = 0x02, eos = 0x04;

std::uint32_t ogg_crc(const bytes& b) {
    std::uint32_t crc = 0;
    for (const std::uint8_t v : b) {
        crc ^= std::uint32_t{v} << 24;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// One page holding `body` as one packet; `crc_delta` damages its CRC.
bytes page(std::uint8_t flags, std::uint32_t serial, std::uint32_t sequence, const bytes& body,
           std::uint32_t crc_delta = 0) {
    bytes lacing(body.size() / 255, 255);
    lacing.push_back(static_cast<std::uint8_t>(body.size() % 255));
    bytes p = cat({ascii("OggS"), bytes{0, flags}, zeros(8), le32(serial), le32(sequence), zeros(4),
                   bytes{static_cast<std::uint8_t>(lacing.size())}, lacing, body});
    put(p, 22, le32(ogg_crc(p) + crc_delta));
    return p;
}

bytes packet(std::string_view magic, std::size_t n, std::uint32_t seed) {
    return cat({ascii(magic), inert_noise(n, seed)});
}

const std::string_view vorbis_id("\x01vorbis", 7);
const std::string_view theora_id("\x80theora", 7);

// A stream of one codec: its first page, `pages` more, the last with the end-of-stream flag.
bytes stream(std::string_view id, std::uint32_t serial, int pages = 3, bool ended = true) {
    bytes s = page(bos, serial, 0, packet(id, 23, serial));
    for (int i = 1; i <= pages; ++i)
        s = cat({s, page(i == pages && ended ? eos : 0, serial, static_cast<std::uint32_t>(i),
                         inert_noise(40 + 300 * (i % 2), serial + static_cast<std::uint32_t>(i)))});
    return s;
}

// Theora and Vorbis: both first pages, then their pages interleaved.
bytes multiplexed(bool vorbis_ends = true) {
    return cat({page(bos, 7, 0, packet(theora_id, 35, 1)),
                page(bos, 9, 0, packet(vorbis_id, 23, 2)), page(0, 7, 1, inert_noise(90, 3)),
                page(0, 9, 1, inert_noise(300, 4)), page(0, 7, 2, inert_noise(60, 5)),
                page(eos, 7, 3, inert_noise(20, 6)),
                page(vorbis_ends ? eos : 0, 9, 2, inert_noise(50, 7))});
}

constexpr std::int64_t at = 5;

walked_item item(std::int64_t start, std::size_t size, std::string ext) {
    return {media_type::ogg, start, start + static_cast<std::int64_t>(size), std::move(ext)};
}

// `item` between noise; `found` bytes of it make the item (0: none).
walk_case embedded(std::string name, const bytes& stream, std::size_t found,
                   std::string ext = ".ogg") {
    std::vector<walked_item> expected;
    if (found > 0) expected.push_back(item(at, found, std::move(ext)));
    return {std::move(name), cat({inert_noise(at, 11), stream, inert_noise(70, 12)}), expected};
}

std::vector<walk_case> cases() {
    std::vector<walk_case> c;
    const auto whole = [&](std::string name, const bytes& s, std::string ext) {
        c.push_back(embedded(std::move(name), s, s.size(), std::move(ext)));
    };
    whole("Vorbis", stream(vorbis_id, 1), ".ogg");
    whole("Opus", stream("OpusHead", 2), ".opus");
    whole("Theora", stream(theora_id, 3), ".ogv");
    whole("FlacInOgg",
          stream("\x7F"
                 "FLAC",
                 4),
          ".oga");
    whole("Speex", stream("Speex   ", 5), ".spx");
    whole("UnknownCodec", stream("\x01video\x01", 6), ".ogg");
    whole("OnePageStream", page(bos | eos, 6, 0, packet(vorbis_id, 23, 6)), ".ogg");
    whole("PacketsAcrossLacing", stream(vorbis_id, 8, 4), ".ogg");
    whole("TheoraAndVorbis", multiplexed(), ".ogv");
    // The index stream names no codec: the first stream after it does.
    whole("SkeletonThenTheora",
          cat({page(bos, 20, 0, packet(std::string_view("fishead\0", 8), 56, 1)),
               page(bos, 21, 0, packet(theora_id, 35, 2)), page(eos, 20, 1, zeros(0)),
               page(eos, 21, 1, inert_noise(80, 3))}),
          ".ogv");
    {
        const bytes one = multiplexed(false);
        // The item ends where its last good page does, whatever follows.
        c.push_back(embedded("MultiplexedOneStreamNeverEnds", one, one.size(), ".ogv"));
        const bytes cut = stream(vorbis_id, 1, 3, false);
        c.push_back(embedded("MissingEndOfStream", cut, cut.size()));
    }
    {
        const bytes s = stream(vorbis_id, 1, 4);
        const bytes two = stream(vorbis_id, 1, 2, false);
        // Everything up to the damaged page, the gap, the page from elsewhere.
        const auto first_pages = [&](int n) {
            std::size_t size = 0;
            bytes rest = s;
            for (int i = 0; i < n; ++i) {
                const std::size_t segments = rest[26];
                std::size_t len = 27 + segments;
                for (std::size_t k = 0; k < segments; ++k)
                    len += rest[27 + k];
                size += len;
                rest = slice(rest, len, rest.size());
            }
            return size;
        };
        const std::size_t three = first_pages(3);
        bytes bad_crc = s;
        bad_crc[three + 40] ^= 0x10;
        c.push_back(embedded("BadCrcEndsAtPageBefore", bad_crc, three));
        bytes gap = cat({two, page(eos, 1, 4, inert_noise(40, 9))});
        c.push_back(embedded("SequenceGapEndsAtPageBefore", gap, two.size()));
        c.push_back(embedded("UnknownSerialEndsAtPageBefore",
                             cat({two, page(eos, 99, 3, inert_noise(40, 9))}), two.size()));
        c.push_back(embedded("FirstPageAgainEndsAtPageBefore",
                             cat({two, page(bos, 31, 0, packet(vorbis_id, 23, 9))}), two.size()));
        c.push_back(embedded(
            "FirstPageCrcBad",
            cat({page(bos, 1, 0, packet(vorbis_id, 23, 1), 1), slice(s, first_pages(1), s.size())}),
            0));
        c.push_back(embedded("HeaderPagesOnly", page(bos, 1, 0, packet(vorbis_id, 23, 1)), 0));
        c.push_back(embedded(
            "SecondPageNumberedZero",
            cat({page(bos, 1, 0, packet(vorbis_id, 23, 1)), page(eos, 1, 0, inert_noise(40, 2))}),
            0));
        // Cut in its last page at the end of the file.
        c.push_back(
            {"TruncatedInLastPage", slice(s, 0, s.size() - 10), {item(0, first_pages(4), ".ogg")}});
        c.push_back({"TruncatedInSegmentTable", slice(s, 0, first_pages(4) + 27 + 0), {}});
        c.back().expected = {item(0, first_pages(4), ".ogg")};
        bytes flags = s;
        flags[5] = 0x0A; // a flag no page has
        c.push_back(embedded("UnknownHeaderFlag", flags, 0));
        bytes version = s;
        version[4] = 1;
        c.push_back(embedded("VersionOne", version, 0));
    }
    {
        // Chained: a second link right after the first one's last page belongs to the item; its
        // first page is a candidate of its own too (the scanner hides it inside the item).
        const bytes one = stream(vorbis_id, 1), two = stream("OpusHead", 2);
        const bytes chain = cat({one, two});
        const std::int64_t second = at + static_cast<std::int64_t>(one.size());
        c.push_back({"ChainedLinksAreOneItem",
                     cat({inert_noise(at, 11), chain, inert_noise(70, 12)}),
                     {item(at, chain.size(), ".ogg"), item(second, two.size(), ".opus")}});
        const bytes apart = cat({one, zeros(3), two});
        c.push_back({"LinksApartAreTwoItems",
                     cat({inert_noise(at, 11), apart, inert_noise(70, 12)}),
                     {item(at, one.size(), ".ogg"), item(second + 3, two.size(), ".opus")}});
        const bytes cut_second = stream("OpusHead", 2, 2, false);
        c.push_back(embedded("ChainedSecondLinkCut", cat({one, cut_second}),
                             one.size() + cut_second.size()));
        c.back().expected.push_back(item(second, cut_second.size(), ".opus"));
    }
    return c;
}

class ogg_walk : public ::testing::TestWithParam<walk_case> {};

TEST_P(ogg_walk, FindsExactlyTheStream) {
    EXPECT_EQ(walk_all(GetParam().data, {media_type::ogg}), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(cases, ogg_walk, ::testing::ValuesIn(cases()), case_name);

} // namespace
} // namespace quarrybin::testing
