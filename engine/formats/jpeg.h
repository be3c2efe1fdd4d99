#pragma once
// JPEG: segments by their lengths, entropy-coded data to the real end of image, and the EXIF
// thumbnail of an APP1 segment as the inner item.

#include "engine/formats/format.h"

namespace quarrybin::formats {

extern const format_row jpeg_row;

} // namespace quarrybin::formats
