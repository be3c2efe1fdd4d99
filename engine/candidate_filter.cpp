#include "engine/candidate_filter.h"

#include <array>
#include <initializer_list>

#if defined(__x86_64__) || defined(__i386__)
#define QUARRYBIN_X86 1
#include <immintrin.h>
#endif

namespace quarrybin {
namespace {

// Nibble tables: a byte v is in class k of a table when bit k is set in both lo[v & 15] and
// hi[v >> 4]. A class thus holds the product of the nibbles of its members: a superset.
struct nibble_table {
    std::array<std::uint8_t, 16> lo{}, hi{};
    constexpr void add(int bit, std::initializer_list<std::uint8_t> values) {
        for (auto v : values) {
            lo[v & 15] |= static_cast<std::uint8_t>(1u << bit);
            hi[v >> 4] |= static_cast<std::uint8_t>(1u << bit);
        }
    }
};

struct class_tables {
    nibble_table first, second, sixteenth; // classes of b[q], b[q + 1], b[q + 16]
};

constexpr class_tables make_tables() {
    class_tables t;
    auto pair = [&t](int bit, std::initializer_list<std::uint8_t> x,
                     std::initializer_list<std::uint8_t> y) {
        t.first.add(bit, x);
        t.second.add(bit, y);
    };
    // Pairs share a class where the nibble products add few false hits.
    pair(0, {0x47, 0x52}, {0x49});                   // GI (GIF8), RI (RIFF)
    pair(1, {0x89, 0x54}, {0x50, 0x52});             // PNG signature, TRUEVISION
    pair(2, {0x49}, {0x45});                         // IEND
    pair(3, {0xFF}, {0xD8, 0xD9});                   // start of image (on D8), end of image
    pair(4, {0x42, 0x46, 0x43, 0x5A}, {0x4D, 0x57}); // BM, FWS, and CWS, ZWS for the walks
    pair(5, {0x00, 0x01}, {0x3B});                   // GIF trailer (on 3B) ...
    t.sixteenth.add(5, {0x10, 0x20});                // ... and a TGA header of depth 16 or 32
    pair(6, {0x11, 0x12, 0x44, 0x30}, {0xAF});       // FLI/FLC type (on AF)
    t.first.add(7, {0x00, 0x01});                    // a TGA header of depth 8 or 24
    t.sixteenth.add(7, {0x08, 0x18});
    // A TGA header's colour map type and image type, where the walks take it up.
    t.second.add(7, {0x01, 0x02, 0x03, 0x09, 0x0A, 0x0B});
    return t;
}

constexpr class_tables tables = make_tables();

constexpr std::uint8_t class_of(const nibble_table& t, std::uint8_t v) {
    return static_cast<std::uint8_t>(t.lo[v & 15] & t.hi[v >> 4]);
}

struct byte_tables {
    std::array<std::uint8_t, 256> first{}, second{}, sixteenth{};
};

constexpr byte_tables make_byte_tables() {
    byte_tables b;
    for (unsigned v = 0; v < 256; ++v) {
        b.first[v] = class_of(tables.first, static_cast<std::uint8_t>(v));
        b.second[v] = class_of(tables.second, static_cast<std::uint8_t>(v));
        b.sixteenth[v] = class_of(tables.sixteenth, static_cast<std::uint8_t>(v));
    }
    return b;
}

constexpr byte_tables bytes_of = make_byte_tables();

// Marks a pair's second position too, carrying across words; and position 0 always, whose
// byte before reads as zero and so closes a GIF without a pair in the block.
void widen(std::uint64_t* masks, std::size_t words) {
    std::uint64_t carry = 1;
    for (std::size_t w = 0; w < words; ++w) {
        const std::uint64_t m = masks[w];
        masks[w] = m | (m << 1) | carry;
        carry = m >> 63;
    }
}

void portable_candidates(const std::uint8_t* block, std::size_t words, std::uint64_t* masks) {
    for (std::size_t w = 0; w < words; ++w) {
        const std::uint8_t* p = block + w * 64;
        std::uint64_t m = 0;
        for (unsigned j = 0; j < 64; ++j) {
            const unsigned hit =
                bytes_of.first[p[j]] & (bytes_of.second[p[j + 1]] | bytes_of.sixteenth[p[j + 16]]);
            m |= static_cast<std::uint64_t>(hit != 0) << j;
        }
        masks[w] = m;
    }
}

#ifdef QUARRYBIN_X86

#define QB_SSSE3 __attribute__((target("ssse3"), always_inline)) inline
#define QB_AVX2 __attribute__((target("avx2"), always_inline)) inline

QB_SSSE3 __m128i ssse3_table(const std::array<std::uint8_t, 16>& t) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data()));
}

QB_SSSE3 __m128i ssse3_class(__m128i v, __m128i lo, __m128i hi) {
    const __m128i nib = _mm_set1_epi8(0x0F);
    return _mm_and_si128(_mm_shuffle_epi8(lo, _mm_and_si128(v, nib)),
                         _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi16(v, 4), nib)));
}

__attribute__((target("ssse3"))) void ssse3_candidates(const std::uint8_t* block, std::size_t words,
                                                       std::uint64_t* masks) {
    const __m128i a_lo = ssse3_table(tables.first.lo), a_hi = ssse3_table(tables.first.hi);
    const __m128i b_lo = ssse3_table(tables.second.lo), b_hi = ssse3_table(tables.second.hi);
    const __m128i c_lo = ssse3_table(tables.sixteenth.lo), c_hi = ssse3_table(tables.sixteenth.hi);
    const __m128i zero = _mm_setzero_si128();
    for (std::size_t w = 0; w < words; ++w) {
        std::uint64_t m = 0;
        for (unsigned part = 0; part < 4; ++part) {
            const std::uint8_t* p = block + w * 64 + part * 16;
            auto load = [](const std::uint8_t* q) {
                return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
            };
            const __m128i a = ssse3_class(load(p), a_lo, a_hi);
            const __m128i b = ssse3_class(load(p + 1), b_lo, b_hi);
            const __m128i c = ssse3_class(load(p + 16), c_lo, c_hi);
            const __m128i hit = _mm_and_si128(a, _mm_or_si128(b, c));
            const auto miss = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(hit, zero)));
            m |= static_cast<std::uint64_t>(~miss & 0xFFFFu) << (part * 16);
        }
        masks[w] = m;
    }
}

QB_AVX2 __m256i avx2_table(const std::array<std::uint8_t, 16>& t) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data())));
}

QB_AVX2 __m256i avx2_class(__m256i v, __m256i lo, __m256i hi) {
    const __m256i nib = _mm256_set1_epi8(0x0F);
    return _mm256_and_si256(
        _mm256_shuffle_epi8(lo, _mm256_and_si256(v, nib)),
        _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi16(v, 4), nib)));
}

QB_AVX2 __m256i avx2_load(const std::uint8_t* q) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
}

__attribute__((target("avx2"))) void avx2_candidates(const std::uint8_t* block, std::size_t words,
                                                     std::uint64_t* masks) {
    const __m256i a_lo = avx2_table(tables.first.lo), a_hi = avx2_table(tables.first.hi);
    const __m256i b_lo = avx2_table(tables.second.lo), b_hi = avx2_table(tables.second.hi);
    const __m256i c_lo = avx2_table(tables.sixteenth.lo), c_hi = avx2_table(tables.sixteenth.hi);
    const __m256i zero = _mm256_setzero_si256();
    for (std::size_t w = 0; w < words; ++w) {
        const std::uint8_t* p = block + w * 64;
        std::uint64_t m = 0;
        for (unsigned part = 0; part < 2; ++part, p += 32) {
            const __m256i a = avx2_class(avx2_load(p), a_lo, a_hi);
            const __m256i b = avx2_class(avx2_load(p + 1), b_lo, b_hi);
            const __m256i c = avx2_class(avx2_load(p + 16), c_lo, c_hi);
            const __m256i hit = _mm256_and_si256(a, _mm256_or_si256(b, c));
            const auto miss =
                static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hit, zero)));
            m |= static_cast<std::uint64_t>(~miss) << (part * 32);
        }
        masks[w] = m;
    }
}

#endif

} // namespace

bool filter_impl_available(filter_impl impl) {
    switch (impl) {
    case filter_impl::portable:
        return true;
#ifdef QUARRYBIN_X86
    case filter_impl::ssse3:
        return __builtin_cpu_supports("ssse3");
    case filter_impl::avx2:
        return __builtin_cpu_supports("avx2");
#endif
    default:
        return false;
    }
}

filter_impl best_filter_impl() {
    static const filter_impl best = [] {
        if (filter_impl_available(filter_impl::avx2)) return filter_impl::avx2;
        if (filter_impl_available(filter_impl::ssse3)) return filter_impl::ssse3;
        return filter_impl::portable;
    }();
    return best;
}

const char* filter_impl_name(filter_impl impl) {
    switch (impl) {
    case filter_impl::avx2:
        return "avx2";
    case filter_impl::ssse3:
        return "ssse3";
    default:
        return "portable";
    }
}

void find_candidates_with(filter_impl impl, const std::uint8_t* block, std::size_t len,
                          std::uint64_t* masks) {
    if (len == 0) return;
    const std::size_t words = (len + 63) / 64;
    switch (filter_impl_available(impl) ? impl : filter_impl::portable) {
#ifdef QUARRYBIN_X86
    case filter_impl::avx2:
        avx2_candidates(block, words, masks);
        break;
    case filter_impl::ssse3:
        ssse3_candidates(block, words, masks);
        break;
#endif
    default:
        portable_candidates(block, words, masks);
        break;
    }
    widen(masks, words);
    // Positions past the block are not the scanner's to visit.
    if (const std::size_t tail = len % 64; tail != 0)
        masks[len / 64] &= (std::uint64_t{1} << tail) - 1;
}

} // namespace quarrybin
