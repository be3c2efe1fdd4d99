// ISO base media (MP4, MOV, 3GP, M4A, HEIC, AVIF): boxes from ftyp.

#include "engine/formats/byte_cursor.h"
#include "engine/formats/families.h"

namespace quarrybin::formats {

std::span<const format_row> isobmff_rows() {
    return {};
}

} // namespace quarrybin::formats
