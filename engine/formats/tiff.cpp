// TIFF and the camera raws built on it: the IFDs and their strips, tiles and blocks.

#include "engine/formats/byte_cursor.h"
#include "engine/formats/families.h"

namespace quarrybin::formats {

std::span<const format_row> tiff_rows() {
    return {};
}

} // namespace quarrybin::formats
