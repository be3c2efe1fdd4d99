// FLAC: metadata blocks, then frames with their CRCs.

#include "engine/formats/byte_cursor.h"
#include "engine/formats/families.h"

namespace quarrybin::formats {

std::span<const format_row> flac_rows() {
    return {};
}

} // namespace quarrybin::formats
