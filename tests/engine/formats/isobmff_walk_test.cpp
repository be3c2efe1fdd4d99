// ISO base media walks: the top-level boxes from the ftyp, the extension its brands name, an
// mdat sized 0 bounded by the movie's sample tables, and files that are cut short, broken or
// only look like one.

#include "tests/engine/formats/family_fixture.h"

#include <tuple>

namespace quarrybin::testing {
namespace {

bytes be64(std::uint64_t v) {
    return cat({be32(static_cast<std::uint32_t>(v >> 32)), be32(static_cast<std::uint32_t>(v))});
}

bytes box(std::string_view type, const bytes& body) {
    return cat({be32(static_cast<std::uint32_t>(body.size() + 8)), ascii(type), body});
}

// A box with a 64-bit size (size field 1).
bytes large_box(std::string_view type, const bytes& body) {
    return cat({be32(1), ascii(type), be64(body.size() + 16), body});
}

bytes full_box(std::string_view type, std::uint8_t version, const bytes& body) {
    return box(type, cat({bytes{version, 0, 0, 0}, body}));
}

bytes ftyp(std::string_view major, const std::vector<std::string_view>& compatible) {
    bytes b = cat({ascii(major), be32(0x200)});
    for (const auto brand : compatible)
        b = cat({b, ascii(brand)});
    return box("ftyp", b);
}

const bytes mvhd = full_box("mvhd", 0, zeros(96));

// A track whose samples are the chunk offsets given, with `per_chunk` samples in every chunk
// and each sample `size` bytes (stsz with no table).
bytes trak(const std::vector<std::uint32_t>& chunks, std::uint32_t per_chunk, std::uint32_t size) {
    bytes stco = be32(static_cast<std::uint32_t>(chunks.size()));
    for (auto off : chunks)
        stco = cat({stco, be32(off)});
    const auto samples = static_cast<std::uint32_t>(chunks.size()) * per_chunk;
    return box(
        "trak",
        box("mdia",
            box("minf", box("stbl", cat({
                                        full_box("stsd", 0, be32(0)),
                                        full_box("stsc", 0,
                                                 cat({be32(1), be32(1), be32(per_chunk), be32(1)})),
                                        full_box("stsz", 0, cat({be32(size), be32(samples)})),
                                        full_box("stco", 0, stco),
                                    })))));
}

bytes moov(std::initializer_list<bytes> tracks = {}) {
    return box("moov", cat({mvhd, cat(tracks)}));
}

// An image file's meta: handler, primary item, and one item of each type given, from 1.
bytes meta(std::initializer_list<std::string_view> item_types = {"hvc1"}, std::uint16_t primary = 1,
           const bytes& more = {}) {
    bytes infes;
    std::uint16_t id = 1;
    for (const auto type : item_types)
        infes = cat({infes, full_box("infe", 2, cat({be16(id++), be16(0), ascii(type)}))});
    return full_box(
        "meta", 0,
        cat({full_box("hdlr", 0, cat({be32(0), ascii("pict"), zeros(13)})),
             full_box("pitm", 0, be16(primary)),
             full_box("iinf", 0, cat({be16(static_cast<std::uint16_t>(item_types.size())), infes})),
             more}));
}

// Where items lie: one extent each, 32-bit offsets and lengths, no base offset. Version 1
// gives each its construction method (0 from the file, 1 from the meta's idat).
struct extent {
    std::uint32_t offset, length;
    std::uint16_t method = 0;
};

bytes iloc(std::uint8_t version, const std::vector<extent>& items) {
    bytes b = cat({be16(0x4400), be16(static_cast<std::uint16_t>(items.size()))});
    std::uint16_t id = 1;
    for (const auto& e : items)
        b = cat({b, be16(id++), version > 0 ? be16(e.method) : bytes{}, be16(0), be16(1),
                 be32(e.offset), be32(e.length)});
    return full_box("iloc", version, b);
}

bytes mdat(std::size_t n, std::uint32_t seed = 5) {
    return box("mdat", inert_noise(n, seed));
}

constexpr std::int64_t at = 6;

// The item in the middle of other bytes; found with `ext`, or not at all when it is empty.
walk_case embedded(std::string name, const bytes& item, std::string ext) {
    const bytes data = cat({inert_noise(at, 1), item, inert_noise(20, 2)});
    std::vector<walked_item> expected;
    if (!ext.empty())
        expected.push_back(
            {media_type::isobmff, at, at + static_cast<std::int64_t>(item.size()), ext});
    return {std::move(name), data, expected};
}

// `data` as the whole file, the item found as [0, end) or not at all when end is 0.
walk_case whole(std::string name, const bytes& data, std::int64_t end, std::string ext = ".mp4") {
    std::vector<walked_item> expected;
    if (end > 0) expected.push_back({media_type::isobmff, 0, end, ext});
    return {std::move(name), data, expected};
}

std::int64_t len(const bytes& b) {
    return static_cast<std::int64_t>(b.size());
}

std::vector<walk_case> cases() {
    std::vector<walk_case> c;
    // The extension the brands name: the major brand's, else the first compatible brand's.
    struct brands {
        std::string name;
        std::string_view major;
        std::vector<std::string_view> compatible;
        std::string ext;
    };
    const brands movies[] = {
        {"Isom", "isom", {"isom", "iso2", "avc1", "mp41"}, ".mp4"},
        {"Mp42", "mp42", {"mp42", "isom"}, ".mp4"},
        {"Dash", "dash", {"iso6", "mp41"}, ".mp4"},
        {"Iso5NoCompatible", "iso5", {}, ".mp4"},
        {"M4v", "M4V ", {"M4V ", "M4A ", "mp42", "isom"}, ".m4v"},
        {"QuickTime", "qt  ", {"qt  "}, ".mov"},
        {"QuickTimeZeroBrandPadding", "qt  ", {"qt  ", "\0\0\0\0"sv}, ".mov"},
        {"Gpp", "3gp5", {"3gp5", "isom"}, ".3gp"},
        {"Gpp2", "3g2a", {"3g2a"}, ".3g2"},
        {"M4a", "M4A ", {"M4A ", "mp42", "isom"}, ".m4a"},
        {"M4b", "M4B ", {"M4B ", "isom"}, ".m4a"},
        {"Cr3", "crx ", {"crx ", "isom"}, ".cr3"},
        {"UnknownMajorKnownCompatible", "XYZW", {"abcd", "mp42"}, ".mp4"},
        {"MajorBeforeCompatible", "qt  ", {"isom"}, ".mov"},
        {"NoBrandKnown", "XYZW", {"abcd"}, ""},
    };
    for (const auto& m : movies)
        c.push_back(embedded("Brand" + m.name, cat({ftyp(m.major, m.compatible), moov(), mdat(12)}),
                             m.ext));
    const brands images[] = {
        {"Heic", "heic", {"mif1", "heic"}, ".heic"},
        {"Heix", "heix", {"mif1"}, ".heic"},
        {"Avif", "avif", {"avif", "mif1", "miaf"}, ".avif"},
        {"Mif1NamedByCompatible", "mif1", {"mif1", "heic"}, ".heic"},
        {"MovieBrandNeedsMoov", "isom", {"mif1"}, ""},
    };
    for (const auto& m : images)
        c.push_back(embedded("Brand" + m.name, cat({ftyp(m.major, m.compatible), meta(), mdat(12)}),
                             m.ext));
    // A generic HEIF brand: the primary item's coding, else any HEVC or AV1 item's.
    c.push_back(embedded("Mif1HevcItem",
                         cat({ftyp("mif1", {"mif1", "miaf"}), meta({"hvc1"}), mdat(9)}), ".heic"));
    c.push_back(embedded("Mif1Av1Primary",
                         cat({ftyp("mif1", {"mif1"}), meta({"hvc1", "av01"}, 2), mdat(9)}),
                         ".avif"));
    c.push_back(embedded("Mif1GridOfHevc",
                         cat({ftyp("mif1", {"mif1"}), meta({"grid", "hvc1", "hvc1"}), mdat(9)}),
                         ".heic"));
    c.push_back(
        embedded("Mif1JpegItems", cat({ftyp("mif1", {"mif1"}), meta({"jpeg"}), mdat(9)}), ".heif"));
    // An image sequence: meta and moov.
    c.push_back(embedded("AvisSequence",
                         cat({ftyp("avis", {"avif", "msf1"}), meta({"av01"}), moov(), mdat(20)}),
                         ".avif"));

    // Layouts.
    const bytes head = ftyp("isom", {"isom", "mp41"});
    c.push_back(embedded("MdatFirst", cat({head, box("free", {}), mdat(30), moov()}), ".mp4"));
    c.push_back(embedded("QuickTimeWideBeforeMdat",
                         cat({ftyp("qt  ", {"qt  "}), box("wide", {}), mdat(30), moov()}), ".mov"));
    c.push_back(embedded(
        "Fragmented",
        cat({head, moov(), box("moof", cat({full_box("mfhd", 0, be32(1)), box("traf", zeros(16))})),
             mdat(40), box("moof", full_box("mfhd", 0, be32(2))), mdat(8),
             box("mfra", full_box("mfro", 0, be32(16)))}),
        ".mp4"));
    c.push_back(embedded("Segments",
                         cat({head, moov(), box("styp", ascii("msdhmsdh")),
                              full_box("sidx", 0, zeros(24)), box("moof", {}), mdat(4)}),
                         ".mp4"));
    c.push_back(embedded("LargeSizeMdat",
                         cat({head, moov(), large_box("mdat", inert_noise(33, 4))}), ".mp4"));
    c.push_back(embedded("LargeSizeMoov",
                         cat({head, large_box("moov", cat({mvhd, trak({}, 1, 1)})), mdat(8)}),
                         ".mp4"));
    // QuickTime closes a list with four zero bytes.
    c.push_back(embedded(
        "MoovEndsInZeroTerminator",
        cat({head, box("moov", cat({mvhd, box("udta", zeros(4)), zeros(4)})), mdat(8)}), ".mp4"));
    c.push_back(embedded(
        "Cr3WithUuidBoxes",
        cat({ftyp("crx ", {"crx ", "isom"}), moov(), box("uuid", inert_noise(40, 3)), mdat(16)}),
        ".cr3"));

    // Where the item ends: at the first bytes that are no top-level box.
    {
        const bytes item = cat({head, moov(), mdat(24)});
        const bytes jpeg_after =
            cat({item, u8s({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}), ascii("JFIF"), zeros(10)});
        c.push_back(whole("EndsBeforeAJpeg", jpeg_after, len(item)));
        c.push_back(
            whole("EndsBeforeAnUnknownBox", cat({item, box("junk", zeros(16))}), len(item)));
        c.push_back(whole("EndsBeforeShortZeros", cat({item, zeros(5)}), len(item)));
        const bytes second = cat({ftyp("qt  ", {"qt  "}), moov(), mdat(10)});
        c.push_back({"TwoItemsBackToBack",
                     cat({item, second}),
                     {{media_type::isobmff, 0, len(item), ".mp4"},
                      {media_type::isobmff, len(item), len(item) + len(second), ".mov"}}});
        // "ftyp" inside the mdat that heads no item of its own.
        const bytes inner = cat({head,
                                 box("mdat", cat({inert_noise(7, 3), be32(24), ascii("ftypisom"),
                                                  zeros(12), inert_noise(7, 4)})),
                                 moov()});
        c.push_back(whole("FtypLookAlikeInMdat", inner, len(inner)));
        c.push_back(whole("SecondMoovEndsTheItem", cat({item, moov()}), len(item)));
        // An ftyp whose size field would begin before the file.
        c.push_back(whole(
            "FtypSizeBeforeFileStart",
            cat({be16(24), ascii("ftypisom"), be32(0), ascii("isommp41"), moov(), mdat(8)}), 0));
    }

    // An mdat sized 0 ends at the last sample the movie's tables place.
    {
        const bytes h = ftyp("isom", {"isom"});
        // Two tracks, from the mdat's body: chunks of 2 samples of 10 bytes at 0, far_a and 40
        // (the furthest not the last listed), chunks of 1 sample of 7 bytes at 30 and far_b.
        const auto build = [&](std::uint32_t far_a, std::uint32_t far_b, const bytes& after) {
            const std::uint32_t body = static_cast<std::uint32_t>(
                h.size() + moov({trak({0, 0, 0}, 2, 10), trak({0, 0}, 1, 7)}).size() + 8);
            const bytes mv = moov({trak({body, body + far_a, body + 40}, 2, 10),
                                   trak({body + 30, body + far_b}, 1, 7)});
            const std::uint32_t last = std::max(far_a + 20, far_b + 7);
            return cat({h, mv, be32(0), ascii("mdat"), inert_noise(last, 6), after});
        };
        const bytes tail = inert_noise(300, 8);
        for (const auto& [name, far_a, far_b] :
             {std::tuple{"SizeZeroMdatBoundedByFirstTrack", 100u, 60u},
              std::tuple{"SizeZeroMdatBoundedBySecondTrack", 50u, 110u}}) {
            const bytes data = build(far_a, far_b, tail);
            c.push_back(whole(name, data, len(data) - len(tail)));
        }
        // The last sample lies past the file.
        const bytes full = build(100, 60, {});
        c.push_back(whole("SizeZeroMdatSamplePastFile", slice(full, 0, full.size() - 1), 0));
        // With no sample tables to bound it (an empty movie, or the mdat first) it is dropped.
        c.push_back(whole("SizeZeroMdatEmptyMoov",
                          cat({h, moov(), be32(0), ascii("mdat"), inert_noise(40, 2)}), 0));
        c.push_back(whole("SizeZeroMdatFirst",
                          cat({h, be32(0), ascii("mdat"), inert_noise(40, 2), moov()}), 0));
        c.push_back(whole("SizeZeroFree",
                          cat({h, moov({trak({60}, 1, 4)}), be32(0), ascii("free"), zeros(40)}),
                          0));
    }
    {
        // An image file's mdat sized 0 ends at its last item; items in the meta's own data
        // (method 1) take nothing from the file. An image sequence ends at the later of its
        // samples and its items.
        const bytes h = ftyp("heic", {"mif1", "heic"});
        const bytes tail = inert_noise(200, 4);
        struct image_case {
            std::string name;
            std::uint8_t version;
            std::vector<extent> items; // offsets from the mdat's body
            bool sequence;
            std::int64_t end; // from the mdat's body, or -1: dropped
        };
        const image_case located[] = {
            {"SizeZeroMdatBoundedByItems", 0, {{0, 20}, {30, 15}, {20, 10}}, false, 45},
            {"SizeZeroMdatIdatItemsIgnored", 1, {{0, 20}, {900, 50, 1}}, false, 20},
            {"SizeZeroMdatItemToTheEnd", 0, {{0, 20}, {20, 0}}, false, -1},
            {"SizeZeroMdatSequenceItemAfterSamples", 1, {{40, 30}}, true, 70},
            {"SizeZeroMdatSequenceSamplesAfterItems", 1, {{0, 10}}, true, 50},
        };
        for (const auto& im : located) {
            const auto build = [&](std::uint32_t body) {
                std::vector<extent> moved;
                for (auto e : im.items)
                    moved.push_back(
                        {e.method == 0 ? body + e.offset : e.offset, e.length, e.method});
                const bytes loc = iloc(im.version, moved);
                // A sequence's one track: a chunk of 5 samples of 8 bytes at 10.
                return cat({h, meta({"hvc1", "hvc1", "hvc1"}, 1, loc),
                            im.sequence ? moov({trak({body + 10}, 5, 8)}) : bytes{}});
            };
            const auto body = static_cast<std::uint32_t>(build(0).size() + 8);
            const bytes data = cat({build(body), be32(0), ascii("mdat"), inert_noise(70, 5), tail});
            c.push_back(whole(im.name, data, im.end < 0 ? 0 : body + im.end, ".heic"));
        }
        c.push_back(whole("SizeZeroMdatImageWithoutLocations",
                          cat({h, meta(), be32(0), ascii("mdat"), inert_noise(70, 5)}), 0));
    }
    {
        // co64, stz2 with 4-, 8- and 16-bit sizes, and runs of chunks: chunks 1 and 2 hold 3
        // samples, chunk 3 on 1; the furthest chunk is the last, at 28 from the mdat's body, its
        // one sample (the eighth) 9 bytes.
        const bytes h = ftyp("mp42", {"mp42"});
        const std::uint8_t sizes[] = {1, 2, 3, 4, 5, 6, 7, 9};
        for (const std::uint8_t bits : {4, 8, 16}) {
            bytes packed;
            for (std::size_t i = 0; i < 8; ++i) {
                if (bits == 4 && i % 2 == 0)
                    packed.push_back(static_cast<std::uint8_t>(sizes[i] << 4 | sizes[i + 1]));
                if (bits == 8) packed.push_back(sizes[i]);
                if (bits == 16) packed = cat({packed, be16(sizes[i])});
            }
            const auto stbl = [&](std::uint64_t base) {
                return box(
                    "trak",
                    box("mdia",
                        box("minf",
                            box("stbl", cat({
                                            full_box("stsc", 0,
                                                     cat({be32(2), be32(1), be32(3), be32(1),
                                                          be32(3), be32(1), be32(1)})),
                                            full_box("stz2", 0, cat({be32(bits), be32(8), packed})),
                                            full_box("co64", 0,
                                                     cat({be32(4), be64(base), be64(base + 6),
                                                          be64(base + 21), be64(base + 28)})),
                                        })))));
            };
            const std::uint64_t base = h.size() + box("moov", cat({mvhd, stbl(0)})).size() + 8;
            const bytes data = cat({h, box("moov", cat({mvhd, stbl(base)})), be32(0), ascii("mdat"),
                                    inert_noise(37, 3), inert_noise(50, 9)});
            c.push_back(whole("SizeZeroMdatWideOffsets" + std::to_string(bits) + "BitSizes", data,
                              static_cast<std::int64_t>(base) + 37));
        }
    }
    {
        // Broken tables: the runs of chunks not starting at chunk 1, a count past its box.
        const bytes h = ftyp("isom", {"isom"});
        const auto with_stbl = [&](const bytes& tables) {
            return cat(
                {h,
                 box("moov",
                     cat({mvhd, box("trak", box("mdia", box("minf", box("stbl", tables))))})),
                 be32(0), ascii("mdat"), inert_noise(60, 2)});
        };
        c.push_back(
            whole("SizeZeroMdatRunsNotFromChunk1",
                  with_stbl(cat({full_box("stsc", 0, cat({be32(1), be32(2), be32(1), be32(1)})),
                                 full_box("stsz", 0, cat({be32(4), be32(1)})),
                                 full_box("stco", 0, cat({be32(1), be32(70)}))})),
                  0));
        c.push_back(
            whole("ChunkCountPastItsBox",
                  with_stbl(cat({full_box("stsc", 0, cat({be32(1), be32(1), be32(1), be32(1)})),
                                 full_box("stsz", 0, cat({be32(4), be32(1)})),
                                 full_box("stco", 0, cat({be32(3), be32(70)}))})),
                  0));
    }

    // Truncated and broken.
    {
        const bytes item = cat({head, moov(), mdat(40)});
        c.push_back(whole("WholeFile", item, len(item)));
        c.push_back(whole("LastBoxCutShort", slice(item, 0, item.size() - 1), 0));
        c.push_back(whole("CutInsideFtyp", slice(item, 0, 14), 0));
        const bytes mdat_first = cat({head, mdat(40), moov()});
        c.push_back(whole("MoovCutShort", slice(mdat_first, 0, mdat_first.size() - 3), 0));
        c.push_back(whole("LargeSizeHeaderCut",
                          cat({head, moov(), be32(1), ascii("mdat"), u8s({0, 0, 0})}), 0));
    }
    c.push_back(embedded("NoMoov", cat({head, mdat(40)}), ""));
    c.push_back(
        embedded("MoovWithoutMvhd", cat({head, box("moov", box("trak", {})), mdat(8)}), ""));
    c.push_back(
        embedded("BoxSizeBelowHeader", cat({head, moov(), be32(4), ascii("free"), mdat(8)}), ""));
    c.push_back(embedded("LargeSizeBelowHeader",
                         cat({head, moov(), be32(1), ascii("mdat"), be64(12), zeros(8)}), ""));
    c.push_back(embedded(
        "MoovChildPastMoov",
        cat({head, box("moov", cat({mvhd, be32(40), ascii("trak"), zeros(8)})), mdat(8)}), ""));
    c.push_back(embedded("MoovTailNotZero",
                         cat({head, box("moov", cat({mvhd, u8s({0, 0, 0, 7})})), mdat(8)}), ""));
    c.push_back(embedded(
        "MetaVersion1",
        cat({ftyp("heic", {"mif1"}), full_box("meta", 1, full_box("hdlr", 0, zeros(20))), mdat(8)}),
        ""));
    c.push_back(embedded(
        "MetaWithoutHandler",
        cat({ftyp("heic", {"mif1"}), full_box("meta", 0, full_box("pitm", 0, be16(1))), mdat(8)}),
        ""));
    c.push_back(
        embedded("CompatibleBrandNotText", cat({ftyp("isom", {"iso\x01"}), moov(), mdat(8)}), ""));
    // The ftyp's own size: too small, too large, not whole brands.
    for (const std::uint32_t size : {12u, 2048u, 22u}) {
        const bytes odd = cat({be32(size), ascii("ftypisom"), be32(0), ascii("isom"),
                               zeros(size > 20 && size < 1024 ? size - 20 : 0), moov(), mdat(8)});
        c.push_back(embedded("FtypSize" + std::to_string(size), odd, ""));
    }
    return c;
}

class isobmff_walk : public ::testing::TestWithParam<walk_case> {};

TEST_P(isobmff_walk, FindsExactlyTheBoxes) {
    EXPECT_EQ(walk_all(GetParam().data, {media_type::isobmff}), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(cases, isobmff_walk, ::testing::ValuesIn(cases()), case_name);

} // namespace
} // namespace quarrybin::testing
