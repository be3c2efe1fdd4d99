#pragma once
// The twelve media kinds and everything attached to each of them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarrybin {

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
    mpeg
};

inline constexpr std::size_t media_type_count = 12;

struct media_info {
    media_type type;
    std::string_view cli_name;     // name in quarrybin-carve --types and --json
    std::string_view box_name;     // the Setup check box
    std::string_view box_caption;  // its caption
    std::string_view settings_key; // value name in the "Format" section
    std::string_view subfolder;    // below the output root, with both separators; empty for mpeg
    std::string_view extension;    // ".fli" stands for flic; the FLC variant picks ".flc" itself
    std::string_view stats_label;  // row label of the statistics window
};

inline constexpr std::array<media_info, media_type_count> media_table{{
    {media_type::jpeg, "jpeg", "jpeg", "JPEG", "jpg", "/jpeg/", ".jpg", "JPG"},
    {media_type::gif, "gif", "gif", "GIF", "gif", "/gif/", ".gif", "GIF"},
    {media_type::png, "png", "png", "PNG", "png", "/png/", ".png", "PNG"},
    {media_type::bmp, "bmp", "bmp", "BMP", "bmp", "/bmp/", ".bmp", "BMP"},
    {media_type::avi, "avi", "avi", "AVI", "avi", "/riff/avi/", ".avi", "AVI"},
    {media_type::ani, "ani", "ani", "ANI", "ani", "/riff/ani/", ".ani", "ANI"},
    {media_type::flic, "flic", "flic", "FLI/FLC", "flc", "/flic/", ".fli", "FLC/FLIC"},
    {media_type::tga, "tga", "tga", "TGA", "tga", "/tga/", ".tga", "TGA"},
    {media_type::wav, "wav", "wav", "WAV", "wav", "/riff/wav/", ".wav", "WAV"},
    {media_type::swf, "swf", "SWF", "SWF", "swf", "/swf/", ".swf", "SWF"},
    {media_type::icon, "icon", "ICO", "ICON", "icon", "/icon/", ".ico", "ICO"},
    {media_type::mpeg, "mpeg", "MPEG", "MPEG", "mpeg", "", "", "MPEG"},
}};

constexpr std::size_t index_of(media_type t) {
    return static_cast<std::size_t>(t);
}
constexpr const media_info& info_of(media_type t) {
    return media_table[index_of(t)];
}

// The kind whose quarrybin-carve name is `name`, if any.
std::optional<media_type> media_type_from_cli_name(std::string_view name);

} // namespace quarrybin
