// MP3: an ID3v2 tag, a chain of frame headers, an ID3v1 tag at the end.

#include "engine/formats/byte_cursor.h"
#include "engine/formats/families.h"

namespace quarrybin::formats {

std::span<const format_row> mp3_rows() {
    return {};
}

} // namespace quarrybin::formats
