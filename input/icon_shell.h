#pragma once
// Where icons come from: the icon associated with a file, and the program's own icon
// resources. Both give images at the standard icon size.

#include "input/icon_reader.h"

#include <QImage>
#include <optional>
#include <string>
#include <string_view>

namespace quarrybin {

// One of the program's icons ("RES1", "RES2", "MAINICON"; the name's case does not matter),
// at the standard size. Null when there is no such icon.
QImage load_resource_icon(std::string_view name);

// The name of the generic icon handed out for a file without an icon of its own: "RES1"
// for a program (".exe"), "RES2" for a library or any other file.
std::string_view generic_icon_name(std::string_view path);

// The icon of the file at `path`: its own first icon when it is a PE file with one, else
// the generic icon of its kind. Null when the file cannot be read. `range`, when given, learns
// where the image's data lies in the file (none for a generic icon).
QImage associated_icon(const std::string& path, std::optional<image_range>* range = nullptr);

// The icon image form of what associated_icon and load_resource_icon give, as the harvester
// writes it.
std::vector<std::uint8_t> resource_icon_image(std::string_view name);
icon_found icon_image_of(const std::string& path);

// `image` at the standard icon size, scaled smoothly when it has another size.
QImage to_standard_size(const QImage& image);

} // namespace quarrybin
