/*
 * Builds test items of an exact length n, each with the fixed bytes of one media format around
 * filler. Every builder hands its head and tail to one helper, which puts seeded noise between
 * them. Formats with no closing bytes here declare their length in the head instead, so n sets
 * both that field and the real size.
 */
#include "tests/engine/carve_fixture.h"

namespace quarrybin::testing {
namespace {

bytes fill_to(bytes head, std::size_t n, const bytes& tail, std::uint32_t seed) {
    // n must cover head and tail, or this unsigned subtraction wraps to a huge size. A 40-byte PNG
    // has 8 + 8 fixed bytes and 24 of noise.
    const std::size_t body = n - head.size() - tail.size();
    return cat({head, inert_noise(body, seed), tail});
}

} // namespace

bytes gif_item(std::size_t n, std::uint32_t seed) {
    return fill_to(ascii("GIF89a"), n, {0x00, 0x3B}, seed);
}

bytes png_item(std::size_t n, std::uint32_t seed) {
    return fill_to({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, n,
                   {'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82}, seed);
}

bytes jpeg_item(std::size_t n, std::uint32_t seed) {
    return fill_to({0xFF, 0xD8, 0xFF, 0xE0}, n, {0xFF, 0xD9}, seed);
}

bytes tga_item(std::size_t n, std::uint32_t seed) {
    // Only the first byte of the header is below 2, so no later position passes the header test.
    const bytes header{0x00, 0x00, 0x02, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05,
                       0x05, 0x05, 0x05, 0x40, 0x05, 0x40, 0x05, 0x18, 0x05};
    bytes footer = ascii("TRUEVISION-XFILE.");
    // The closing zero makes the footer 18 bytes, so with the 18-byte header n must be at least
    // 36.
    footer.push_back(0x00);
    return fill_to(header, n, footer, seed);
}

bytes bmp_item(std::size_t n, std::uint32_t seed) {
    bytes head = cat({ascii("BM"),
                      le32(static_cast<std::uint32_t>(n)),
                      {0x33, 0x33, 0x33, 0x33},
                      le32(54),
                      le32(40),
                      le32(16),
                      le32(16),
                      le16(1),
                      le16(24),
                      le32(0)});
    return fill_to(head, n, {}, seed);
}

bytes swf_item(std::size_t n, std::uint32_t seed) {
    return fill_to(cat({ascii("FWS"), {0x0A}, le32(static_cast<std::uint32_t>(n))}), n, {}, seed);
}

bytes riff_item(std::string_view form, std::size_t n, std::uint32_t seed) {
    // The RIFF size leaves out the tag and the size field itself: n = 100 stores 92.
    return fill_to(cat({ascii("RIFF"), le32(static_cast<std::uint32_t>(n - 8)), ascii(form)}), n,
                   {}, seed);
}

bytes flic_item(std::size_t n, std::uint8_t type_low, std::uint32_t seed) {
    // The type is little-endian, so a type_low of 0x11 reads as 0xAF11.
    bytes head = cat({le32(static_cast<std::uint32_t>(n)),
                      {type_low, 0xAF},
                      le16(2),
                      le16(320),
                      le16(200),
                      le16(8),
                      le16(3)});
    return fill_to(head, n, {}, seed);
}

} // namespace quarrybin::testing
