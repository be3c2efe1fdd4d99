#pragma once
// GIF: screen descriptor, colour tables, extensions and images with their sub-blocks, to the
// trailer.

#include "engine/formats/format.h"

namespace quarrybin::formats {

extern const format_row gif_row;

} // namespace quarrybin::formats
