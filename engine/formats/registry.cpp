#include "engine/formats/registry.h"

#include "engine/formats/gif.h"
#include "engine/formats/jpeg.h"
#include "engine/formats/png.h"

#include <array>

namespace quarrybin::formats {

// Each family's file defines its rows; this table is the one place that lists them.
// (Add a family's rows here, keeping the table sorted by media_type.)
std::span<const format_row> extended_rows() {
    static const std::array rows{jpeg_row, gif_row, png_row};
    return rows;
}

} // namespace quarrybin::formats
