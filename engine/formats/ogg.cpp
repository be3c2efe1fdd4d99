// Ogg: one stream's pages with their CRCs, from its first page to its last.

#include "engine/formats/byte_cursor.h"
#include "engine/formats/families.h"

namespace quarrybin::formats {

std::span<const format_row> ogg_rows() {
    return {};
}

} // namespace quarrybin::formats
