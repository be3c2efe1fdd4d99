#pragma once
// PNG: the chunks by their lengths, each CRC checked, from IHDR to IEND.

#include "engine/formats/format.h"

namespace quarrybin::formats {

extern const format_row png_row;

} // namespace quarrybin::formats
