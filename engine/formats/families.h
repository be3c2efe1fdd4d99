#pragma once
// The structure walks of the size-prefixed families (BMP, TGA, SWF, RIFF, FLI/FLC): each
// family's cheap signature at the candidate byte and its walk, which its file puts in its rows.

#include "engine/byte_order.h"
#include "engine/formats/format.h"

#include <cstdint>
#include <cstring>

namespace quarrybin::formats {

// BMP: the candidate is the 'B' of "BM".
bool bmp_signature(const std::uint8_t* b);
walk_result walk_bmp(source_bytes& src, std::int64_t start);

// TGA: the candidate is the colour map type (0 or 1), the header's second byte, so that the
// ID length before it may take any value.
bool tga_signature(const std::uint8_t* b);
walk_result walk_tga(source_bytes& src, std::int64_t start);

// SWF: the candidate is the first letter of "FWS", "CWS" or "ZWS".
bool swf_signature(const std::uint8_t* b);
walk_result walk_swf(source_bytes& src, std::int64_t start);

// RIFF chunks: a four-character code compared, and an identifier of four printable
// characters ("fmt ", "00dc", "LIST", "VP8 ").
inline bool is_tag(const std::uint8_t* p, const char* tag) {
    return std::memcmp(p, tag, 4) == 0;
}
inline bool printable_id(const std::uint8_t* p) {
    for (int i = 0; i < 4; ++i)
        if (p[i] < 0x20 || p[i] > 0x7E) return false;
    return true;
}

// RIFF: the candidate is the 'R'; one signature per kind, told apart by the form type.
bool riff_avi_signature(const std::uint8_t* b);
bool riff_ani_signature(const std::uint8_t* b);
bool riff_wav_signature(const std::uint8_t* b);
walk_result walk_riff(source_bytes& src, std::int64_t start);

// FLI/FLC: the candidate is 0xAF, the high byte of the type number, five bytes into the header.
bool flic_signature(const std::uint8_t* b);
walk_result walk_flic(source_bytes& src, std::int64_t start);

} // namespace quarrybin::formats
