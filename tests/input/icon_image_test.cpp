/*
 * Checks the bytes of the icon files that write_icon_image produces and the colour matching done
 * by nearest_standard_colour. The layout tests paint an ARGB image, pass it through written and
 * compare slices at fixed offsets: 6 bytes of directory, 16 of entry, 40 of bitmap header and 64
 * of colour table, so the pixels start at 126 and the mask follows them. Expected values are
 * spelled out or worked out from row sizes, which keeps them independent of the writer.
 */
#include "input/icon_image.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace quarrybin {
namespace {

using testing::bytes;
using testing::cat;
using testing::le16;
using testing::le32;
using testing::slice;
using testing::zeros;

// EXPECT_TRUE records a refusal and goes on; ASSERT_TRUE would not compile in a function that
// returns a value.
bytes written(const QImage& image) {
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(write_icon_image(image, out));
    return out;
}

QImage transparent(int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(qRgba(0, 0, 0, 0));
    return image;
}

// 766 is 126 bytes of headers and table, 32 rows of 16 colour bytes (512) and 32 rows of 4 mask
// bytes (128).
TEST(IconImage, HeadOf32x32ImageIsTheFixedForm) {
    const bytes out = written(transparent(32, 32));
    ASSERT_EQ(out.size(), 766u);
    bytes table;
    // Entries are stored blue first with a zero fourth byte, so {128, 0, 0} becomes 0, 0, 128, 0.
    for (const auto& [r, g, b] : std::vector<std::array<std::uint8_t, 3>>{{0, 0, 0},
                                                                          {128, 0, 0},
                                                                          {0, 128, 0},
                                                                          {128, 128, 0},
                                                                          {0, 0, 128},
                                                                          {128, 0, 128},
                                                                          {0, 128, 128},
                                                                          {192, 192, 192},
                                                                          {128, 128, 128},
                                                                          {255, 0, 0},
                                                                          {0, 255, 0},
                                                                          {255, 255, 0},
                                                                          {0, 0, 255},
                                                                          {255, 0, 255},
                                                                          {0, 255, 255},
                                                                          {255, 255, 255}})
        table = cat({table, bytes{b, g, r, 0}});
    // The entry gives 744 bytes of image data, 766 less the 22 bytes before it. The bitmap height
    // is 64, twice 32, because colour and mask rows count together, while 512 covers the colour
    // rows alone.
    const bytes expected = cat({
        le16(0),
        le16(1),
        le16(1), // directory
        bytes{32, 32},
        le16(4),
        le16(0),
        le16(0),
        le32(744),
        le32(22), // entry
        le32(40),
        le32(32),
        le32(64),
        le16(1),
        le16(4),
        le32(0),
        le32(512),
        zeros(16),
        table,
    });
    EXPECT_EQ(slice(out, 0, 126), expected);
    EXPECT_EQ(out[8], 4);
    EXPECT_EQ(out[9], 0);
    EXPECT_EQ(slice(out, 10, 14), zeros(4));
}

// A byte holds two pixels: 9 and 15 at the start of the top row give 0x9F, and 10 followed by
// black gives 0xA0. The mask has one bit per pixel, set where it is transparent, so two opaque
// pixels and then transparent ones give 0x3F.
TEST(IconImage, RowsGoBottomUpFirstPixelInTheHighHalfAndTransparencyToTheMask) {
    QImage image = transparent(32, 32);
    image.setPixel(0, 0, qRgba(255, 0, 0, 255));     // 9, top row
    image.setPixel(1, 0, qRgba(255, 255, 255, 128)); // 15, just opaque enough
    image.setPixel(2, 0, qRgba(0, 255, 0, 127));     // 10, just transparent: colour kept
    image.setPixel(31, 31, qRgba(0, 0, 128, 255));   // 4, bottom row
    const bytes out = written(image);
    const std::size_t colour = 126, mask = 126 + 512;

    // The bottom row comes first.
    EXPECT_EQ(out[colour + 15], 0x04);
    EXPECT_EQ(slice(out, mask, mask + 4), (bytes{0xFF, 0xFF, 0xFF, 0xFE}));
    // The top row comes last.
    EXPECT_EQ(out[colour + 31 * 16], 0x9F);
    EXPECT_EQ(out[colour + 31 * 16 + 1], 0xA0);
    EXPECT_EQ(slice(out, mask + 31 * 4, mask + 32 * 4), (bytes{0x3F, 0xFF, 0xFF, 0xFF}));
    // Everything else is black and transparent.
    EXPECT_EQ(slice(out, colour + 16, colour + 31 * 16), zeros(30 * 16));
}

// For side 20 the pixels fill 10 bytes padded to 12, and the 20 mask bits fill 3 bytes padded to
// 4, hence 12 * 20 = 240 and 4 * 20 = 80.
TEST(IconImage, OtherSizesPadEveryRowToWholeWords) {
    struct size_case {
        int side;
        std::size_t total;
        std::size_t colour_row;
        std::size_t mask_row;
    };
    for (const size_case& c :
         {size_case{16, 318, 8, 4}, size_case{20, 6 + 16 + 104 + 240 + 80, 12, 4},
          size_case{48, 1662, 24, 8}}) {
        SCOPED_TRACE(c.side);
        QImage image(c.side, c.side, QImage::Format_ARGB32);
        image.fill(qRgba(255, 255, 255, 255)); // white: every pixel nibble is 0xF
        const bytes out = written(image);
        ASSERT_EQ(out.size(), c.total);
        EXPECT_EQ(icon_image_bytes(c.side, c.side), c.total);
        EXPECT_EQ(out[6], c.side);
        EXPECT_EQ(slice(out, 14, 18), le32(static_cast<std::uint32_t>(c.total - 22)));
        EXPECT_EQ(slice(out, 42, 46), le32(static_cast<std::uint32_t>(
                                          c.colour_row * static_cast<std::size_t>(c.side))));
        // Bytes that hold pixels: 10 for side 20, leaving 2 of zero padding. For 16 and 48 the row
        // is already whole words and the padding slice is empty.
        const std::size_t used = static_cast<std::size_t>(c.side) / 2;
        const bytes first_row = slice(out, 126, 126 + c.colour_row);
        EXPECT_EQ(slice(first_row, 0, used), bytes(used, 0xFF));
        EXPECT_EQ(slice(first_row, used, c.colour_row), zeros(c.colour_row - used));
        const std::size_t mask_at = 126 + c.colour_row * static_cast<std::size_t>(c.side);
        EXPECT_EQ(slice(out, mask_at, mask_at + c.mask_row), zeros(c.mask_row)); // opaque
    }
}

// The vector starts with content, so that a refusal is seen to leave it alone and not clear it.
TEST(IconImage, NoIconOrOneTooLargeWritesNothing) {
    std::vector<std::uint8_t> out{1, 2, 3};
    EXPECT_FALSE(write_icon_image(QImage(), out));
    EXPECT_FALSE(write_icon_image(transparent(257, 32), out));
    EXPECT_EQ(out, (bytes{1, 2, 3}));
}

TEST(NearestStandardColour, PicksTheClosestTableEntryAndTheLowerOneOnATie) {
    // An exact table colour must give its own index. This also needs a table without duplicates,
    // since a later copy would come back with the lower index.
    for (std::size_t i = 0; i < standard_colours.size(); ++i) {
        const rgb_colour& c = standard_colours[i];
        EXPECT_EQ(nearest_standard_colour(qRgb(c.r, c.g, c.b)), i);
    }
    struct colour_case {
        QRgb rgb;
        int index;
    };
    for (const colour_case& c : {
             colour_case{qRgb(200, 190, 180), 7},      // light grey
             colour_case{qRgb(150, 20, 10), 1},        // dark red
             colour_case{qRgb(240, 30, 20), 9},        // red
             colour_case{qRgb(250, 250, 60), 11},      // yellow
             colour_case{qRgb(90, 90, 100), 8},        // grey
             colour_case{qRgb(64, 0, 0), 0},           // as near black as dark red: black
             colour_case{qRgba(255, 255, 255, 0), 15}, // alpha plays no part
         }) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(nearest_standard_colour(c.rgb), c.index);
    }
}

} // namespace
} // namespace quarrybin
