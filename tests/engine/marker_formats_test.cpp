// GIF, PNG, JPEG and TGA: items between a start signature and an end marker.
#include "tests/engine/carve_fixture.h"

namespace quarrybin::testing {
namespace {

using markers = carve_test;
QUARRYBIN_BOTH_METHODS(markers);

TEST_P(markers, EachFormatEmbeddedInNoiseIsWrittenWholeUnderItsFolder) {
    const bytes noise = inert_noise(300, 9);
    const bytes file = cat({noise, gif_item(200), noise, png_item(300), noise, jpeg_item(400),
                            noise, tga_item(500), noise});
    carve(file);
    // Ends are exclusive. Each item is preceded by 300 bytes of noise: the GIF takes 300 to 500,
    // so the PNG starts at 800, and so on.
    EXPECT_EQ(items(), (std::vector<found_item>{{"/gif/1.gif", 300, 500},
                                                {"/png/1.png", 800, 1100},
                                                {"/jpeg/1.jpg", 1400, 1800},
                                                {"/tga/1.tga", 2100, 2600}}));
    expect_items_are_exact_copies();
    EXPECT_EQ(state.found_of(media_type::gif), 1);
    EXPECT_EQ(state.found_of(media_type::tga), 1);
    EXPECT_TRUE(view.errors.empty());
}

TEST_P(markers, StartSignaturesAndEndMarkersFollowTheirRules) {
    // Expected ranges come from adding up the pieces: a six-byte signature, 40 bytes of noise and
    // a two-byte trailer make 48, and a second start after 46 bytes ends at 94.
    struct case_ {
        const char* name;
        bytes file;
        std::vector<found_item> expected;
    };
    const bytes n = inert_noise(40, 11);
    const std::vector<case_> cases{
        {"GIF87a opens a GIF as GIF89a does",
         cat({ascii("GIF87a"), n, {0x00, 0x3B}}),
         {{"/gif/1.gif", 0, 48}}},
        {"GIF8 followed by anything opens a GIF",
         cat({ascii("GIF8"), {0xEE}, n, {0x00, 0x3B}}),
         {{"/gif/1.gif", 0, 47}}},
        {"a GIF is cut at the first 00 3B; a later one writes nothing",
         cat({ascii("GIF89a"), n, {0x00, 0x3B}, n, {0x00, 0x3B}}),
         {{"/gif/1.gif", 0, 48}}},
        {"two GIF starts then one end give one item from the second",
         cat({ascii("GIF89a"), n, ascii("GIF89a"), n, {0x00, 0x3B}}),
         {{"/gif/1.gif", 46, 94}}},
        {"a trailer not preceded by 00 does not close",
         cat({ascii("GIF89a"), n, {0x05, 0x3B}, n}),
         {}},
        {"PNG runs to the CRC of the first IEND after its signature",
         cat({slice(png_item(60), 0, 52),
              n,
              ascii("IEND"),
              {1, 2, 3, 4},
              n,
              ascii("IEND"),
              {5, 6, 7, 8}}),
         {{"/png/1.png", 0, 52 + 40 + 8}}},
        {"a JPEG beginning FF D8 FF E1 is not found",
         cat({{0xFF, 0xD8, 0xFF, 0xE1}, n, {0xFF, 0xD9}}),
         {}},
        {"FF D9 of an unfound JPEG still closes the open one",
         cat({{0xFF, 0xD8, 0xFF, 0xE0}, n, {0xFF, 0xD8, 0xFF, 0xE1}, n, {0xFF, 0xD9}}),
         {{"/jpeg/1.jpg", 0, 90}}},
        {"a TGA without the footer is never written", cat({slice(tga_item(80), 0, 62), n}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected names start again at number 1 in each case, so recorded items and scan
        // state are reset before every carve.
        view.items.clear();
        init_prog(state);
        carve(c.file);
        EXPECT_EQ(items(), c.expected);
        expect_items_are_exact_copies();
    }
}

// The bare signature at 0 is dropped when the full PNG begins at 8 + 20 = 28; the item ends 60
// bytes later, at 88, and nothing is written for the first start.
TEST_P(markers, SecondPngSignatureMovesTheStart) {
    const bytes head = slice(png_item(60), 0, 8);
    carve(cat({head, inert_noise(20, 3), png_item(60)}));
    EXPECT_EQ(items(), (std::vector<found_item>{{"/png/1.png", 28, 88}}));
}

TEST_P(markers, JpegInsideJpegIsItsThumbnailUnderTheSameNumber) {
    // Four JPEGs first, so the enclosing one is the fifth.
    bytes file;
    for (int i = 0; i < 4; ++i)
        file = cat({file, jpeg_item(30, 20 + i)});
    // The outer image begins at 120, after four of 30 bytes. Its 4-byte start and 50 bytes of
    // noise put the inner one at 174, and 4 + 50 + 100 + 50 + 2 makes the outer 206 bytes long.
    const bytes inner = jpeg_item(100, 40);
    const bytes outer = cat(
        {{0xFF, 0xD8, 0xFF, 0xE0}, inert_noise(50, 41), inner, inert_noise(50, 42), {0xFF, 0xD9}});
    file = cat({file, outer});
    state.last_log_dir.clear();
    carve(file);
    // Items appear in the order their end markers are met, so the thumbnail comes before the image
    // that holds it.
    EXPECT_EQ(items(), (std::vector<found_item>{{"/jpeg/1.jpg", 0, 30},
                                                {"/jpeg/2.jpg", 30, 60},
                                                {"/jpeg/3.jpg", 60, 90},
                                                {"/jpeg/4.jpg", 90, 120},
                                                {"/jpeg/5tn.jpg", 174, 274},
                                                {"/jpeg/5.jpg", 120, 120 + 206}}));
    expect_items_are_exact_copies();
    // The thumbnail is an item of its own but does not raise the count, which is why both files
    // carry the number 5.
    EXPECT_EQ(state.found_of(media_type::jpeg), 5);
    ASSERT_EQ(view.log.size(), 2u);
    EXPECT_EQ(view.log[1], "   input.bin - 5 resource ");
}

TEST_P(markers, JpegStartInsideAThumbnailLosesTheEnclosingStart) {
    // outer(0) > thumb(10) > thumb2(30): thumb2 is written as a thumbnail, then the image goes
    // on from the first thumbnail's start.
    const bytes soi{0xFF, 0xD8, 0xFF, 0xE0}, eoi{0xFF, 0xD9};
    // The starts fall at 0, 10 and 30, and the end markers finish at 46 and 58. The first end
    // closes the start at 30, the second the one at 10; nothing is written from 0.
    const bytes file = cat({soi, inert_noise(6, 1), soi, inert_noise(16, 2), soi,
                            inert_noise(10, 3), eoi, inert_noise(10, 4), eoi});
    carve(file);
    EXPECT_EQ(items(),
              (std::vector<found_item>{{"/jpeg/1tn.jpg", 30, 46}, {"/jpeg/1.jpg", 10, 58}}));
    EXPECT_EQ(state.found_of(media_type::jpeg), 1);
}

TEST_P(markers, GifInsideJpegIsWrittenOnItsOwnAndAsPartOfTheJpeg) {
    const bytes file = cat({{0xFF, 0xD8, 0xFF, 0xE0},
                            inert_noise(30, 1),
                            gif_item(100),
                            inert_noise(30, 2),
                            {0xFF, 0xD9}});
    carve(file);
    // The GIF starts after 4 + 30 bytes and closes first, at 134. Kinds are tracked apart, so its
    // trailer leaves the open JPEG alone, which runs on to 166 with the GIF's bytes inside.
    EXPECT_EQ(items(), (std::vector<found_item>{{"/gif/1.gif", 34, 134}, {"/jpeg/1.jpg", 0, 166}}));
    expect_items_are_exact_copies();
}

TEST_P(markers, LatestHeaderPositionBeforeTheFooterStartsTheTga) {
    // A zero run followed sixteen bytes on by 24 passes the header test again.
    const bytes fake_header = cat({zeros(3), filled(13, 0x05), {0x18, 0x05, 0x05}});
    const bytes tga = tga_item(100);
    // The second TGA begins at 60, but the false header after 40 of its bytes moves the start to
    // 100. Those 19 bytes and the remaining 60 bring the end to 179.
    carve(cat({tga_item(60), slice(tga, 0, 40), fake_header, slice(tga, 40, 100)}));
    EXPECT_EQ(items(), (std::vector<found_item>{{"/tga/1.tga", 0, 60}, {"/tga/2.tga", 100, 179}}));
}

TEST_P(markers, TgaFooterInTheLastSeventeenBytesFailsTheWriteAndClosesTheTga) {
    const bytes tga = tga_item(60);
    // The footer starts at 42; its ten tested bytes are there, its last eight are not.
    const std::string path = carve(slice(tga, 0, 55));
    EXPECT_TRUE(items().empty());
    // The find is counted although its write failed, so the count can exceed the number of items
    // written.
    EXPECT_EQ(state.found_of(media_type::tga), 1);
    ASSERT_EQ(view.errors.size(), 1u);
    EXPECT_EQ(view.errors[0].message, "Error write file");
    EXPECT_EQ(view.errors[0].path, state.out_path + "/tga/1.tga");
    // Nothing of it is left: a file cut short is no item.
    EXPECT_TRUE(std::filesystem::is_empty(state.out_path + "/tga"));
    EXPECT_TRUE(view.failures.empty());
    (void)path;
}

// With GIF off, the bytes 0 to 100 yield neither an item nor a folder, and the PNG after them is
// still found at 100 to 200 as number 1.
TEST_P(markers, SwitchedOffKindOpensNothingAndItsEndsDoNothing) {
    state.wants(media_type::gif) = false;
    carve(cat({gif_item(100), png_item(100)}));
    EXPECT_EQ(items(), (std::vector<found_item>{{"/png/1.png", 100, 200}}));
    EXPECT_FALSE(exists(state.out_path + "/gif"));
}

} // namespace
} // namespace quarrybin::testing
