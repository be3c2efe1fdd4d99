#pragma once
// The icon image form: a one-image icon file with a 4-bit colour image in the 16 standard
// colours and a 1-bit mask. Harvested icons and the reference images are both written by
// write_icon_image, so that the generic-icon filter compares like with like.

#include <QImage>
#include <array>
#include <cstdint>
#include <vector>

namespace quarrybin {

// The size at which icons are taken from files and resources.
inline constexpr int standard_icon_size = 32;
// Widths and heights beyond this do not fit the form's one-byte size fields.
inline constexpr int max_icon_side = 256;

struct rgb_colour {
    std::uint8_t r, g, b;
};

// The 16 standard colours in colour-table order.
inline constexpr std::array<rgb_colour, 16> standard_colours{{
    {0, 0, 0},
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
    {255, 255, 255},
}};

// The index of the standard colour nearest to `rgb` (alpha ignored); ties go to the lower
// index, so the reduction never depends on anything but the pixel.
std::uint8_t nearest_standard_colour(QRgb rgb);

// Rows of both bit planes are padded to whole 32-bit words.
constexpr std::size_t icon_row_bytes(int width, int bits) {
    return (static_cast<std::size_t>(width) * static_cast<std::size_t>(bits) + 31) / 32 * 4;
}

// Bytes of the form for a W x H icon.
constexpr std::size_t icon_image_bytes(int width, int height) {
    const auto h = static_cast<std::size_t>(height);
    return 6 + 16 + 40 + 64 + icon_row_bytes(width, 4) * h + icon_row_bytes(width, 1) * h;
}

// Appends `icon` in the icon image form to `stream`: colours reduced to the table by nearest
// colour (the colour of transparent pixels too), pixels with alpha below 128 transparent in
// the mask. Returns false, appending nothing, when there is no icon or it is larger than
// max_icon_side.
bool write_icon_image(const QImage& icon, std::vector<std::uint8_t>& stream);

} // namespace quarrybin
