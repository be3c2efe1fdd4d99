#pragma once
// The media kinds, one row each with everything attached to it: names, folder, the byte
// pairs the candidate filter marks for it, and the extended profile's walks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quarrybin {

namespace formats {
struct format_row;
// Each family's walks, defined in its own file under engine/formats.
std::span<const format_row> jpeg_rows();
std::span<const format_row> gif_rows();
std::span<const format_row> png_rows();
std::span<const format_row> bmp_rows();
std::span<const format_row> avi_rows();
std::span<const format_row> ani_rows();
std::span<const format_row> flic_rows();
std::span<const format_row> tga_rows();
std::span<const format_row> wav_rows();
std::span<const format_row> swf_rows();
std::span<const format_row> webp_rows();
std::span<const format_row> tiff_rows();
std::span<const format_row> isobmff_rows();
std::span<const format_row> mp3_rows();
std::span<const format_row> ogg_rows();
std::span<const format_row> flac_rows();
} // namespace formats

enum class media_type : std::uint8_t {
    jpeg,
    gif,
    png,
    bmp,
    avi,
    ani,
    flic,
    tga,
    wav,
    swf,
    icon,
    mpeg,
    // Kinds of the extended profile only.
    webp,
    tiff,
    isobmff,
    mp3,
    ogg,
    flac,
};

inline constexpr std::size_t media_type_count = 18;
// The kinds the classic rules know come first; the classic profile never offers the others.
inline constexpr std::size_t classic_type_count = 12;

// Two bytes the candidate filter looks for: a byte of `first` and, `distance` places on, a byte
// of `second`. A hit marks the first byte's position and the one after it. The filter sorts
// the pairs of the kinds a run wants into its eight byte classes by itself.
struct filter_pair {
    std::string_view first;
    std::string_view second;
    int distance = 1;           // 1 or 16
    bool extended_only = false; // marked only for the extended profile's walks
};

struct media_info {
    media_type type;
    std::string_view cli_name;     // name in quarrybin-carve --types and --json
    std::string_view box_name;     // the Setup check box
    std::string_view box_caption;  // its caption
    std::string_view settings_key; // value name in the "Format" section
    std::string_view subfolder;    // below the output root, with both separators; empty for mpeg
    std::string_view extension;    // ".fli" stands for flic; the FLC variant picks ".flc" itself
    std::string_view stats_label;  // row label of the statistics window
    bool extended_only = false;    // no classic rule: offered in the extended profile only
    std::span<const filter_pair> pairs{};
    std::span<const formats::format_row> (*walks)() = nullptr; // the extended profile's rows
};

using namespace std::string_view_literals;

namespace pairs_of {
// Closing pairs (a trailer, an end chunk, a footer) belong to the kind whose header opened
// the item, so a kind that is off needs none of its pairs.
inline constexpr filter_pair jpeg[] = {{"\xFF"sv, "\xD8\xD9"sv}}; // start (on D8), end of image
inline constexpr filter_pair gif[] = {{"G"sv, "I"sv}, {"\x00"sv, ";"sv}}; // GIF8, trailer (on 3B)
inline constexpr filter_pair png[] = {{"\x89"sv, "P"sv}, {"I"sv, "E"sv}}; // signature, IEND
inline constexpr filter_pair bmp[] = {{"B"sv, "M"sv}};
inline constexpr filter_pair riff[] = {{"R"sv, "I"sv}};
inline constexpr filter_pair flic[] = {{"\x11\x12\x44\x30"sv, "\xAF"sv}}; // type (on AF)
inline constexpr filter_pair tga[] = {
    {"T"sv, "R"sv},                                        // TRUEVISION
    {"\x00\x01"sv, "\x08\x10\x18\x20"sv, 16},              // colour map type, depth
    {"\x00\x01"sv, "\x01\x02\x03\x09\x0A\x0B"sv, 1, true}, // colour map, image type
};
inline constexpr filter_pair swf[] = {{"F"sv, "W"sv}, {"CZ"sv, "W"sv, 1, true}};
inline constexpr filter_pair tiff[] = {{"I"sv, "I"sv}, {"M"sv, "M"sv}};
inline constexpr filter_pair isobmff[] = {{"f"sv, "t"sv}}; // "ftyp", four bytes in
inline constexpr filter_pair mp3[] = {{"I"sv, "D"sv}, {"\xFF"sv, "\xE2\xE3\xF2\xF3\xFA\xFB"sv}};
inline constexpr filter_pair ogg[] = {{"O"sv, "g"sv}};
inline constexpr filter_pair flac[] = {{"f"sv, "L"sv}, {"I"sv, "D"sv}}; // fLaC, an ID3v2 tag
} // namespace pairs_of

inline constexpr std::array<media_info, media_type_count> media_table{{
    // clang-format off
    {media_type::jpeg, "jpeg", "jpeg", "JPEG", "jpg", "/jpeg/", ".jpg", "JPG", false, pairs_of::jpeg, formats::jpeg_rows},
    {media_type::gif, "gif", "gif", "GIF", "gif", "/gif/", ".gif", "GIF", false, pairs_of::gif, formats::gif_rows},
    {media_type::png, "png", "png", "PNG", "png", "/png/", ".png", "PNG", false, pairs_of::png, formats::png_rows},
    {media_type::bmp, "bmp", "bmp", "BMP", "bmp", "/bmp/", ".bmp", "BMP", false, pairs_of::bmp, formats::bmp_rows},
    {media_type::avi, "avi", "avi", "AVI", "avi", "/riff/avi/", ".avi", "AVI", false, pairs_of::riff, formats::avi_rows},
    {media_type::ani, "ani", "ani", "ANI", "ani", "/riff/ani/", ".ani", "ANI", false, pairs_of::riff, formats::ani_rows},
    {media_type::flic, "flic", "flic", "FLI/FLC", "flc", "/flic/", ".fli", "FLC/FLIC", false, pairs_of::flic, formats::flic_rows},
    {media_type::tga, "tga", "tga", "TGA", "tga", "/tga/", ".tga", "TGA", false, pairs_of::tga, formats::tga_rows},
    {media_type::wav, "wav", "wav", "WAV", "wav", "/riff/wav/", ".wav", "WAV", false, pairs_of::riff, formats::wav_rows},
    {media_type::swf, "swf", "SWF", "SWF", "swf", "/swf/", ".swf", "SWF", false, pairs_of::swf, formats::swf_rows},
    {media_type::icon, "icon", "ICO", "ICON", "icon", "/icon/", ".ico", "ICO"},
    {media_type::mpeg, "mpeg", "MPEG", "MPEG", "mpeg", "", "", "MPEG"},
    {media_type::webp, "webp", "webp", "WebP", "webp", "/riff/webp/", ".webp", "WebP", true, pairs_of::riff, formats::webp_rows},
    {media_type::tiff, "tiff", "tiff", "TIFF and raws", "tiff", "/tiff/", ".tif", "TIFF/RAW", true, pairs_of::tiff, formats::tiff_rows},
    {media_type::isobmff, "isobmff", "isobmff", "MP4, MOV, HEIC", "isobmff", "/isobmff/", ".mp4", "MP4/HEIC", true, pairs_of::isobmff, formats::isobmff_rows},
    {media_type::mp3, "mp3", "mp3", "MP3", "mp3", "/mp3/", ".mp3", "MP3", true, pairs_of::mp3, formats::mp3_rows},
    {media_type::ogg, "ogg", "ogg", "Ogg", "ogg", "/ogg/", ".ogg", "OGG", true, pairs_of::ogg, formats::ogg_rows},
    {media_type::flac, "flac", "flac", "FLAC", "flac", "/flac/", ".flac", "FLAC", true, pairs_of::flac, formats::flac_rows},
    // clang-format on
}};

constexpr bool table_in_enum_order() {
    for (std::size_t i = 0; i < media_type_count; ++i)
        if (static_cast<std::size_t>(media_table[i].type) != i) return false;
    for (std::size_t i = 0; i < media_type_count; ++i)
        if (media_table[i].extended_only != (i >= classic_type_count)) return false;
    return true;
}
static_assert(table_in_enum_order(), "media_table lists every kind in media_type order, the "
                                     "classic kinds first");

// The order the statistics window and the command line's summary list the kinds in: the
// classic kinds as the window always had them (ANI before AVI), then the extended profile's
// own kinds in table order, and MPEG, which nothing finds, last and never shown.
inline constexpr std::array<media_type, media_type_count> statistics_order = [] {
    constexpr std::array<media_type, classic_type_count - 1> classic{
        media_type::jpeg, media_type::gif, media_type::png,  media_type::bmp,
        media_type::ani,  media_type::avi, media_type::flic, media_type::tga,
        media_type::wav,  media_type::swf, media_type::icon};
    std::array<media_type, media_type_count> order{};
    std::size_t n = 0;
    for (const auto t : classic)
        order[n++] = t;
    for (std::size_t i = classic_type_count; i < media_type_count; ++i)
        order[n++] = media_table[i].type;
    order[n] = media_type::mpeg;
    return order;
}();

constexpr bool lists_every_kind_once(std::span<const media_type> order, std::size_t count) {
    std::array<int, media_type_count> seen{};
    for (const auto t : order)
        ++seen[static_cast<std::size_t>(t)];
    for (std::size_t i = 0; i < count; ++i)
        if (seen[i] != 1) return false;
    return order.size() == count;
}
static_assert(lists_every_kind_once(statistics_order, media_type_count));

// Whether the statistics and summaries of a run in `extended` show the kind.
constexpr bool shown_in_statistics(media_type t, bool extended) {
    return t != media_type::mpeg &&
           (extended || !media_table[static_cast<std::size_t>(t)].extended_only);
}

constexpr std::size_t index_of(media_type t) {
    return static_cast<std::size_t>(t);
}
constexpr const media_info& info_of(media_type t) {
    return media_table[index_of(t)];
}

// The kind whose quarrybin-carve name is `name`, if any.
std::optional<media_type> media_type_from_cli_name(std::string_view name);

} // namespace quarrybin
