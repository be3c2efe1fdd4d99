#include "engine/formats/registry.h"

#include "engine/formats/families.h"
#include "engine/formats/gif.h"
#include "engine/formats/jpeg.h"
#include "engine/formats/png.h"

#include <array>

namespace quarrybin::formats {

// Each family's file defines its rows; this table is the one place that lists them.
// (Add a family's rows here, keeping the table sorted by media_type.)
std::span<const format_row> extended_rows() {
    static const std::array rows{
        jpeg_row,
        gif_row,
        png_row,
        format_row{media_type::bmp, 'B', 0, bmp_signature, walk_bmp},
        format_row{media_type::avi, 'R', 0, riff_avi_signature, walk_riff},
        format_row{media_type::ani, 'R', 0, riff_ani_signature, walk_riff},
        format_row{media_type::flic, 0xAF, -5, flic_signature, walk_flic},
        // The colour map type, 0 or 1, after an ID length of any value.
        format_row{media_type::tga, 0x00, -1, tga_signature, walk_tga},
        format_row{media_type::tga, 0x01, -1, tga_signature, walk_tga},
        format_row{media_type::wav, 'R', 0, riff_wav_signature, walk_riff},
        format_row{media_type::swf, 'F', 0, swf_signature, walk_swf},
        format_row{media_type::swf, 'C', 0, swf_signature, walk_swf},
        format_row{media_type::swf, 'Z', 0, swf_signature, walk_swf},
    };
    return rows;
}

} // namespace quarrybin::formats
