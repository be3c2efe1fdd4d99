#pragma once
// Finds, many bytes at a time, the positions of a block at which some recogniser could act.
// Every such position is marked (a superset: the recogniser itself decides), so the scanner
// visits a few positions per block instead of every byte.
//
// Each recogniser's first test is a pair of adjacent bytes (or, for a TGA header, a byte and
// the one sixteen places on), which its kind's row lists (filter_pair). Bytes are sorted into
// eight classes by two table look-ups on their nibbles, as many at a time as the vector unit
// holds; a pair hits when its first byte's class meets its second byte's. A hit marks the
// pair's first position and the one after it, since JPEG starts, GIF trailers and FLI/FLC
// types are dispatched on their second byte.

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

// The pairs of the kinds of `wanted` (indexed by media_type), in the classic profile or the
// extended one, sorted into the eight classes so that they add few false hits.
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

// Whether one of the kinds' pairs holds at b (its first byte at b[0], or at b[-1] so that b is
// the position after it): a necessary condition of every recogniser there, of the classic
// profile or of the extended one. Reads b[-1] to b[16]; for tests, one pair at a time.
bool could_act(const std::uint8_t* b);
bool could_act_extended(const std::uint8_t* b);

} // namespace quarrybin
