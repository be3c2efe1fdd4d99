#pragma once
// Finds, many bytes at a time, the positions of a block at which some recogniser could act.
// Every such position is marked (a superset: the recogniser itself decides), so the scanner
// visits a few positions per block instead of every byte.
//
// Each recogniser's first test is a pair of adjacent bytes (or, for a TGA header, a byte and
// the one sixteen places on). Bytes are sorted into eight classes by two table look-ups on
// their nibbles, as many at a time as the vector unit holds; a pair hits when its first byte's
// class meets its second byte's. A hit marks the pair's first position and the one after it,
// since JPEG starts, GIF trailers and FLI/FLC types are dispatched on their second byte.

#include "engine/media_type.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace quarrybin {

enum class filter_impl { portable, ssse3, avx2 };

// Number of mask words that cover a whole block, and of summary words that cover those.
inline constexpr std::size_t candidate_words = 1024;
inline constexpr std::size_t summary_words = candidate_words / 64;

// The pairs the filter looks for. A run for a few kinds looks only for theirs: its scan visits
// fewer positions, and where no TGA is wanted it skips the look sixteen bytes on.
struct filter_tables {
    // A byte v is in class k of a table when bit k is set in both lo[v & 15] and hi[v >> 4].
    std::array<std::uint8_t, 16> first_lo{}, first_hi{}, second_lo{}, second_hi{}, sixteenth_lo{},
        sixteenth_hi{};
    // The same classes by whole byte, for the portable filter.
    std::array<std::uint8_t, 256> first{}, second{}, sixteenth{};
    bool uses_sixteenth = false;
};

// The pairs of the recognisers of `wanted` (indexed by media_type), in the classic profile or
// the extended one.
filter_tables make_filter_tables(const std::array<bool, media_type_count>& wanted, bool extended);
// Every pair of both profiles.
const filter_tables& every_pair();

// Sets bit j of masks[w] when position 64 * w + j (< len) is a candidate, clears all other
// bits of the first ceil(len / 64) words. Reads block[0] to block[roundup(len, 64) + 48],
// which the scanner's buffer keeps readable. Where `summary` (summary_words words) is given,
// bit w of it tells whether masks[w] has a bit set, so that a scan of a quiet block passes
// its words by sixty-four at a time.
void find_candidates_with(filter_impl impl, const filter_tables& tables, const std::uint8_t* block,
                          std::size_t len, std::uint64_t* masks, std::uint64_t* summary = nullptr);
inline void find_candidates_with(filter_impl impl, const std::uint8_t* block, std::size_t len,
                                 std::uint64_t* masks) {
    find_candidates_with(impl, every_pair(), block, len, masks);
}

// The fastest implementation this processor runs; portable where nothing else does.
filter_impl best_filter_impl();
bool filter_impl_available(filter_impl impl);
const char* filter_impl_name(filter_impl impl);

// A necessary condition of every recogniser at one position (reads b[-1] to b[16]); every
// implementation marks at least the positions where it holds.
inline bool could_act(const std::uint8_t* b) {
    const unsigned b0 = b[0], bm1 = b[-1], b1 = b[1], b7 = b[7], b16 = b[16];
    const bool tga16 = (b16 == 0x08) | (b16 == 0x10) | (b16 == 0x18) | (b16 == 0x20);
    return ((b0 == 0x47) & (b1 == 0x49)) |  // GIF8
           ((b0 == 0x3B) & (bm1 == 0x00)) | // GIF trailer
           ((b0 == 0x89) & (b1 == 0x50)) |  // PNG signature
           ((b0 == 0x49) & (b1 == 0x45)) |  // IEND
           ((b0 == 0xD8) & (bm1 == 0xFF)) | // JPEG start of image
           ((b0 == 0xFF) & (b1 == 0xD9)) |  // JPEG end of image
           ((b0 <= 0x01) & tga16) |         // TGA header
           ((b0 == 0x54) & (b1 == 0x52)) |  // TRUEVISION
           ((b0 == 0x42) & (b1 == 0x4D)) |  // BM
           ((b0 == 0x46) & (b1 == 0x57)) |  // FWS
           ((b0 == 0x52) & (b1 == 0x49)) |  // RIFF
           ((b0 == 0xAF) & (b7 == 0x08) &
            ((bm1 == 0x11) | (bm1 == 0x12) | (bm1 == 0x44) | (bm1 == 0x30))); // FLI/FLC
}

// The same for the extended profile's structure walks, which also take up compressed SWF, any
// FLI/FLC depth and a TGA header by its colour map and image types (reads b[-1] to b[16]).
inline bool could_act_extended(const std::uint8_t* b) {
    const unsigned b0 = b[0], bm1 = b[-1], b1 = b[1];
    return could_act(b) | (((b0 == 0x43) | (b0 == 0x5A)) & (b1 == 0x57)) | // CWS, ZWS
           ((b0 <= 0x01) & (((b1 >= 0x01) & (b1 <= 0x03)) | ((b1 >= 0x09) & (b1 <= 0x0B)))) |
           ((b0 == 0xAF) & ((bm1 == 0x11) | (bm1 == 0x12) | (bm1 == 0x44) | (bm1 == 0x30)));
}

} // namespace quarrybin
