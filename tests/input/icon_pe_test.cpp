/*
 * Builds small PE files and bitmaps in memory and checks which icon comes back from them, down to
 * the pixels. read_pe_icon returns a status and an image in its stored size, while associated_icon
 * takes a path, scales to 32 x 32 and falls back to a generic icon chosen by the extension. The
 * tests go from the choice of group and image through decoding to the fallbacks, and end with cut,
 * patched or undecodable files that must give no_icon. Solid colours tell candidate images apart;
 * pattern checks colours and transparency together.
 */
#include "input/icon_shell.h"
#include "input/pe_icon.h"
#include "tests/input/icon_fixtures.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace quarrybin {
namespace {

using namespace quarrybin::testing;

pe_icon read_bytes(const bytes& file) {
    memory_source src(file);
    return read_pe_icon(src, standard_icon_size);
}

// A 32 x 32 pattern in standard colours with a transparent border, so that every depth
// has colours, transparent pixels and opaque ones to get right.
QImage pattern(const std::vector<QRgb>& colours) {
    QImage image(32, 32, QImage::Format_ARGB32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            // The index moves by 7 along a row and by 3 down a column. With 16 colours, 7 shares
            // no factor with 16, so sixteen neighbours in a row take sixteen different entries;
            // with 2 colours the result is a checkerboard.
            const QRgb c = colours[static_cast<std::size_t>(x * 7 + y * 3) % colours.size()];
            const bool border = x < 2 || y < 2 || x > 29 || y > 29;
            image.setPixel(x, y, border ? qRgba(0, 0, 0, 0) : c);
        }
    return image;
}

// Two pixels match when both are transparent (alpha below 128) or both are opaque with the same
// colour; the colour under a transparent pixel is ignored. The size check comes first because the
// loop reads both images by the dimensions of want. Mismatches are counted, so a bad image gives
// one failure and not up to 1024.
void expect_same_pixels(const QImage& got, const QImage& want) {
    ASSERT_EQ(got.size(), want.size());
    const QImage a = got.convertToFormat(QImage::Format_ARGB32);
    const QImage b = want.convertToFormat(QImage::Format_ARGB32);
    int wrong = 0;
    for (int y = 0; y < b.height(); ++y)
        for (int x = 0; x < b.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            const bool clear_p = qAlpha(p) < 128, clear_q = qAlpha(q) < 128;
            if (clear_p != clear_q || (!clear_q && (p & 0xFFFFFF) != (q & 0xFFFFFF))) ++wrong;
        }
    EXPECT_EQ(wrong, 0);
}

// Group items give the side, the colour bits and the image id, so the 32 x 32 image is id 3, last
// in the group. Each size has its own colour, and lime shows that the choice went by size and not
// by position.
TEST(PeIcon, GroupWithSeveralSizesGivesIts32x32Image) {
    const std::vector<QRgb> palette = standard_palette();
    const bytes d16 = dib_of(solid(16, qRgb(255, 0, 0)), 4, palette);
    const bytes d32 = dib_of(solid(32, qRgb(0, 255, 0)), 4, palette);
    const bytes d48 = dib_of(solid(48, qRgb(0, 0, 255)), 4, palette);
    const bytes file =
        pe_file({{rt_icon, 1, d16},
                 {rt_icon, 2, d48},
                 {rt_icon, 3, d32},
                 {rt_group_icon, 1, icon_group({{16, 4, 1}, {48, 4, 2}, {32, 4, 3}})}});
    const pe_icon got = read_bytes(file);
    ASSERT_EQ(got.status, pe_icon_status::icon);
    expect_same_pixels(got.image, solid(32, qRgb(0, 255, 0)));
}

TEST(PeIcon, PreferenceIsExactSizeThenNearestLargerFirstThenDeepestColour) {
    struct choice_case {
        std::vector<icon_entry> entries;
        std::size_t best;
    };
    // The result is an order of indices into entries, best first. For a target of 32, 16 and 48
    // are both 16 away and the larger wins, but 24 beats 64 because 8 is less than 32: being
    // larger only settles a tie.
    for (const choice_case& c : std::vector<choice_case>{
             {{{16, 16, 4}, {32, 32, 4}, {48, 48, 4}}, 1},
             {{{16, 16, 4}, {48, 48, 4}}, 1}, // equally near: the larger
             {{{64, 64, 4}, {24, 24, 4}}, 1},
             {{{256, 256, 32}, {16, 16, 4}}, 1},
             {{{32, 32, 4}, {32, 32, 32}, {32, 32, 8}}, 1}, // one size: deepest colour
             {{{48, 48, 8}}, 0},
         }) {
        EXPECT_EQ(icon_preference(c.entries, 32).front(), c.best);
    }
}

// The 48 x 48 image wins the tie with the 16 x 16 one and is scaled down. It is a single colour,
// so scaling cannot blend in others and the result can be compared exactly.
TEST(PeIcon, NearestSizeIsScaledTo32x32) {
    temp_dir dir;
    const std::vector<QRgb> palette = standard_palette();
    const bytes d16 = dib_of(solid(16, qRgb(255, 0, 0)), 4, palette);
    const bytes d48 = dib_of(solid(48, qRgb(0, 0, 255)), 4, palette);
    write_file(dir / "tool.exe",
               pe_file({{rt_icon, 1, d16},
                        {rt_icon, 2, d48},
                        {rt_group_icon, 1, icon_group({{16, 4, 1}, {48, 4, 2}})}}));
    const QImage icon = associated_icon(dir / "tool.exe");
    expect_same_pixels(icon, solid(32, qRgb(0, 0, 255)));
}

// Group 9 is listed before group 4 and points to image 2, the lime one. Getting lime shows that
// the order of the entries decides, not the lower group number.
TEST(PeIcon, FirstGroupInResourceOrderWins) {
    const std::vector<QRgb> palette = standard_palette();
    const bytes red = dib_of(solid(32, qRgb(255, 0, 0)), 4, palette);
    const bytes lime = dib_of(solid(32, qRgb(0, 255, 0)), 4, palette);
    const pe_icon got = read_bytes(pe_file({{rt_icon, 1, red},
                                            {rt_icon, 2, lime},
                                            {rt_group_icon, 9, icon_group({{32, 4, 2}})},
                                            {rt_group_icon, 4, icon_group({{32, 4, 1}})}}));
    ASSERT_EQ(got.status, pe_icon_status::icon);
    expect_same_pixels(got.image, solid(32, qRgb(0, 255, 0)));
}

// Red at 16 x 16 shows two things: the search stays in the named group after a failed image
// instead of moving on to group 1, which would give lime, and read_pe_icon leaves scaling to its
// caller.
TEST(PeIcon, NamedGroupComesBeforeNumberedOnesAndABrokenImageGivesWayToTheNextBest) {
    const std::vector<QRgb> palette = standard_palette();
    const bytes red = dib_of(solid(16, qRgb(255, 0, 0)), 4, palette);
    const bytes lime = dib_of(solid(32, qRgb(0, 255, 0)), 4, palette);
    // The named group's 32 x 32 image (id 3) is missing; its 16 x 16 one stands in.
    const pe_icon got =
        read_bytes(pe_file({{rt_icon, 1, red},
                            {rt_icon, 2, lime},
                            {rt_group_icon, 0, icon_group({{32, 4, 3}, {16, 4, 1}}), "MAINICON"},
                            {rt_group_icon, 1, icon_group({{32, 4, 2}})}}));
    ASSERT_EQ(got.status, pe_icon_status::icon);
    expect_same_pixels(got.image, solid(16, qRgb(255, 0, 0)));
}

TEST(PeIcon, DecodesEveryColourDepthWithItsMask) {
    const std::vector<QRgb> standard = standard_palette();
    const std::vector<QRgb> mono = {qRgb(0, 0, 0), qRgb(255, 255, 255)};
    struct depth_case {
        int bits;
        std::vector<QRgb> palette;
        bool alpha;
    };
    // An empty palette means the depth stores colours directly, and the pattern then takes the
    // standard colours. 32 bits runs with the alpha argument on and off, and the transparent
    // border has to come back both times.
    for (const depth_case& c : std::vector<depth_case>{{1, mono, false},
                                                       {4, standard, false},
                                                       {8, standard, false},
                                                       {24, {}, false},
                                                       {32, {}, true},
                                                       {32, {}, false}}) {
        SCOPED_TRACE(::testing::Message() << c.bits << " bits, alpha " << c.alpha);
        const QImage image = pattern(c.palette.empty() ? standard : c.palette);
        const bytes dib = dib_of(image, c.bits, c.palette, c.alpha);
        const pe_icon got = read_bytes(
            pe_file({{rt_icon, 1, dib}, {rt_group_icon, 1, icon_group({{32, c.bits, 1}})}}));
        ASSERT_EQ(got.status, pe_icon_status::icon);
        expect_same_pixels(got.image, image);
    }
}

// The PNG is stored under id 5 and the group refers to it by that id, so the lookup cannot rely on
// images being numbered from 1.
TEST(PeIcon, PngImageIsDecodedWithItsTransparency) {
    const QImage image = pattern(standard_palette());
    const pe_icon got = read_bytes(
        pe_file({{rt_icon, 5, png_of(image)}, {rt_group_icon, 1, icon_group({{32, 32, 5}})}}));
    ASSERT_EQ(got.status, pe_icon_status::icon);
    expect_same_pixels(got.image, image);
}

// The 64-bit optional header places its data directories 16 bytes later than the 32-bit one, so
// reading the resource slot at the 32-bit offset would miss the icon. The upper-case extension has
// to be accepted too.
TEST(PeIcon, SixtyFourBitLibraryHasItsIconRead) {
    temp_dir dir;
    const QImage image = pattern(standard_palette());
    write_file(dir / "lib.DLL", pe_with_icon(image, 32, {.wide = true, .dll = true}));
    expect_same_pixels(associated_icon(dir / "lib.DLL"), image);
}

// The extension alone picks the generic icon, in either case: .exe gives RES1, and .dll, .bpl and
// .dpl give RES2. The content does not matter, so plain text, an empty file and a bare MZ are
// treated like a PE file that has no icon.
TEST(AssociatedIcon, FileWithoutAnIconOfItsOwnGetsTheGenericIconOfItsKind) {
    temp_dir dir;
    const bytes no_icon = pe_file({{rt_version, 1, zeros(64)}});
    const bytes no_resources = pe_file(bytes{});
    struct generic_case {
        const char* name;
        bytes content;
        const char* generic;
    };
    for (const generic_case& c : std::vector<generic_case>{
             {"tool.exe", no_icon, "RES1"},
             {"TOOL.EXE", ascii("just text"), "RES1"},
             {"lib.dll", no_icon, "RES2"},
             {"LIB.DLL", no_resources, "RES2"},
             {"pack.bpl", bytes{}, "RES2"},
             {"PACK.BPL", no_icon, "RES2"},
             {"pack.dpl", ascii("MZ"), "RES2"},
             {"PACK.DPL", no_icon, "RES2"},
         }) {
        SCOPED_TRACE(c.name);
        write_file(dir / c.name, c.content);
        const QImage generic = load_resource_icon(c.generic);
        // Without this check two null images would compare equal and the test would pass with no
        // icon at all.
        ASSERT_FALSE(generic.isNull());
        EXPECT_EQ(associated_icon(dir / c.name), generic);
    }
}

// A name ending in .exe is not enough for the generic icon: a missing file and a folder both give
// a null image.
TEST(AssociatedIcon, FileThatCannotBeReadGetsNoIcon) {
    temp_dir dir;
    EXPECT_TRUE(associated_icon(dir / "missing.exe").isNull());
    std::filesystem::create_directory(dir / "folder.exe");
    EXPECT_TRUE(associated_icon(dir / "folder.exe").isNull());
}

TEST(ResourceIcons, AreThirtyTwoSquareInTheStandardColoursWhateverTheNameCase) {
    for (const char* name : {"RES1", "RES2", "MAINICON"}) {
        SCOPED_TRACE(name);
        const QImage icon = load_resource_icon(name);
        ASSERT_EQ(icon.size(), QSize(32, 32));
        bool some_clear = false;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                const QRgb p = icon.pixel(x, y);
                some_clear = some_clear || qAlpha(p) == 0;
                const rgb_colour c = standard_colours[nearest_standard_colour(p)];
                // Setting the alpha bits leaves just the colour to compare, so transparent pixels
                // must hold a standard colour as well.
                EXPECT_EQ(qRgb(c.r, c.g, c.b), p | 0xFF000000) << x << "," << y;
            }
        EXPECT_TRUE(some_clear);
    }
    EXPECT_EQ(load_resource_icon("res1"), load_resource_icon("RES1"));
    EXPECT_TRUE(load_resource_icon("RES3").isNull());
}

// The whole file must give an icon first, or the count of zero below would prove nothing. The loop
// then tries each shorter length, from the empty file to one byte short.
TEST(PeIconHostile, EveryTruncationOfAGoodFileIsReadSafely) {
    const bytes good = pe_with_icon(pattern(standard_palette()), 4);
    ASSERT_EQ(read_bytes(good).status, pe_icon_status::icon);
    // The group comes last, so every cut loses part of what the icon needs.
    int with_icon = 0;
    for (std::size_t len = 0; len < good.size(); ++len)
        if (read_bytes(slice(good, 0, len)).status == pe_icon_status::icon) ++with_icon;
    EXPECT_EQ(with_icon, 0);
}

TEST(PeIconHostile, MalformedTreesGiveNoIcon) {
    const bytes good_section =
        resource_section({{rt_icon, 1, dib_of(solid(32, qRgb(255, 0, 0)), 4, standard_palette())},
                          {rt_group_icon, 1, icon_group({{32, 4, 1}})}});
    // Offsets in good_section: root at 0 with 2 types; the name directory of the icons at 32,
    // of the groups at 56; their language directories at 80 and 104; data entries at 128.
    struct hostile_case {
        const char* what;
        std::size_t at;
        std::uint32_t value;
    };
    // A directory has a 16-byte header and 8-byte entries whose second half is the offset, so 16 +
    // 8 + 4 = 28 is the offset of the root's second entry, the group type. The top bit of an
    // offset marks a subdirectory, which is how a patched value can form a loop. Data entries are
    // 16 bytes, so the group's is at 128 + 16, with its size 4 bytes in.
    for (const hostile_case& c : std::vector<hostile_case>{
             {"group type leads back to the root", 16 + 8 + 4, 0x80000000u},
             {"group name leads back to the root", 56 + 16 + 4, 0x80000000u},
             {"group language leads to its own directory", 104 + 16 + 4, 0x80000000u | 104},
             {"group data entry is a directory", 104 + 16 + 4, 0x80000000u | 128},
             {"absurd entry count at the root", 12, 0xFFFFFFFFu},
             {"subdirectory past the section", 16 + 8 + 4, 0x80FFFFF0u},
             {"group data outside every section", 128 + 16, 0x00F00000u},
             {"entry count beyond the section", 14, 60000},
             {"group data size beyond the section", 128 + 16 + 4, 0xF000},
             {"icon data size of 100 MiB", 128 + 4, 100u << 20},
         }) {
        SCOPED_TRACE(c.what);
        // Each case patches a fresh copy, so damage does not add up from one case to the next.
        bytes section = good_section;
        put32_at(section, c.at, c.value);
        EXPECT_EQ(read_bytes(pe_file(section)).status, pe_icon_status::no_icon);
    }
    // The unpatched section still gives an icon, so the failures above come from the patches and
    // not from the way the file is put together.
    EXPECT_EQ(read_bytes(pe_file(good_section)).status, pe_icon_status::icon);
}

TEST(PeIconHostile, MalformedHeadersGiveNoIcon) {
    const bytes good = pe_with_icon(solid(32, qRgb(255, 0, 0)), 4);
    struct header_case {
        const char* what;
        std::size_t at;
        bytes value;
    };
    // The PE signature is at 0x80 and the optional header at 0x98. The count of directory slots is
    // 92 bytes into it; a count of 2 leaves slots 0 and 1, while resources are slot 2.
    for (const header_case& c : std::vector<header_case>{
             {"no MZ", 0, ascii("ZM")},
             {"PE header past the end", 0x3C, le32(0xFFFFFFF0u)},
             {"no PE signature", 0x80, ascii("NE")},
             {"65535 sections", 0x86, le16(0xFFFF)},
             {"no sections", 0x86, le16(0)},
             {"unknown optional header", 0x98, le16(0x107)},
             {"optional header too short", 0x94, le16(64)},
             {"no resource directory slot", 0x98 + 92, le32(2)},
         }) {
        SCOPED_TRACE(c.what);
        bytes file = good;
        put(file, c.at, c.value);
        EXPECT_EQ(read_bytes(file).status, pe_icon_status::no_icon);
    }
}

// The eight items have the same size and depth, so none is preferred for its form and each failure
// leads on to another. The upper bound checks the budget; the lower one checks that the reader
// went on after the first failures, since giving up at once would also stay under the budget.
TEST(PeIconHostile, ReadsAtMostTheBudgetForOneIcon) {
    // Eight images of nearly 1 MiB each that all fail to decode: one after another is tried
    // until the budget is spent.
    std::vector<pe_resource> resources;
    std::vector<group_item> items;
    for (std::uint16_t id = 1; id <= 8; ++id) {
        resources.push_back({rt_icon, id, filled(max_icon_resource - 64, 0xEE)});
        items.push_back({32, 4, id});
    }
    resources.push_back({rt_group_icon, 1, icon_group(items)});
    const bytes file = pe_file(resources);
    counting_source src(file);
    EXPECT_EQ(read_pe_icon(src, 32).status, pe_icon_status::no_icon);
    EXPECT_LE(src.total, icon_read_budget);
    EXPECT_GT(src.total, icon_read_budget / 2);
}

} // namespace
} // namespace quarrybin
