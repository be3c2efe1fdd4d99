// WebP: a RIFF form WEBP and its image chunks.

#include "engine/formats/byte_cursor.h"
#include "engine/formats/families.h"

namespace quarrybin::formats {

std::span<const format_row> webp_rows() {
    return {};
}

} // namespace quarrybin::formats
