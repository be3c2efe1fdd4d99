#include "engine/candidate_filter.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define QUARRYBIN_X86 1
#include <immintrin.h>
#endif

namespace quarrybin {
namespace {

void portable_candidates(const std::uint8_t* block, std::size_t len, std::uint64_t* masks) {
    const std::size_t words = (len + 63) / 64;
    for (std::size_t w = 0; w < words; ++w) {
        const std::uint8_t* p = block + w * 64;
        std::uint64_t m = 0;
        for (unsigned j = 0; j < 64; ++j)
            m |= static_cast<std::uint64_t>(could_act(p + j)) << j;
        masks[w] = m;
    }
}

#ifdef QUARRYBIN_X86

inline __m128i sse2_load(const std::uint8_t* q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}
inline __m128i sse2_eq(__m128i v, int c) {
    return _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(c)));
}
inline __m128i sse2_pair(__m128i a, int ca, __m128i b, int cb) {
    return _mm_and_si128(sse2_eq(a, ca), sse2_eq(b, cb));
}

// 16 positions starting at p.
inline unsigned sse2_chunk(const std::uint8_t* p) {
    const __m128i v0 = sse2_load(p), vm1 = sse2_load(p - 1), v1 = sse2_load(p + 1),
                  v7 = sse2_load(p + 7), v16 = sse2_load(p + 16);
    const __m128i tga16 = _mm_or_si128(_mm_or_si128(sse2_eq(v16, 0x08), sse2_eq(v16, 0x10)),
                                       _mm_or_si128(sse2_eq(v16, 0x18), sse2_eq(v16, 0x20)));
    const __m128i small = _mm_cmpeq_epi8(_mm_min_epu8(v0, _mm_set1_epi8(1)), v0);
    __m128i m = _mm_and_si128(small, tga16);
    m = _mm_or_si128(m, sse2_pair(v0, 0x47, v1, 0x49));
    m = _mm_or_si128(m, sse2_pair(v0, 0x3B, vm1, 0x00));
    m = _mm_or_si128(m, sse2_pair(v0, 0x89, v1, 0x50));
    m = _mm_or_si128(m, sse2_pair(v0, 0x49, v1, 0x45));
    m = _mm_or_si128(m, sse2_pair(v0, 0xD8, vm1, 0xFF));
    m = _mm_or_si128(m, sse2_pair(v0, 0xFF, v1, 0xD9));
    m = _mm_or_si128(m, sse2_pair(v0, 0x54, v1, 0x52));
    m = _mm_or_si128(m, sse2_pair(v0, 0x42, v1, 0x4D));
    m = _mm_or_si128(m, sse2_pair(v0, 0x46, v1, 0x57));
    m = _mm_or_si128(m, sse2_pair(v0, 0x52, v1, 0x49));
    m = _mm_or_si128(m, sse2_pair(v0, 0xAF, v7, 0x08));
    return static_cast<unsigned>(_mm_movemask_epi8(m));
}

void sse2_candidates(const std::uint8_t* block, std::size_t len, std::uint64_t* masks) {
    const std::size_t words = (len + 63) / 64;
    for (std::size_t w = 0; w < words; ++w) {
        const std::uint8_t* p = block + w * 64;
        masks[w] = static_cast<std::uint64_t>(sse2_chunk(p)) |
                   static_cast<std::uint64_t>(sse2_chunk(p + 16)) << 16 |
                   static_cast<std::uint64_t>(sse2_chunk(p + 32)) << 32 |
                   static_cast<std::uint64_t>(sse2_chunk(p + 48)) << 48;
    }
}

#define QB_AVX2 __attribute__((target("avx2"), always_inline)) inline

QB_AVX2 __m256i avx2_load(const std::uint8_t* q) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
}
QB_AVX2 __m256i avx2_eq(__m256i v, int c) {
    return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(c)));
}
QB_AVX2 __m256i avx2_pair(__m256i a, int ca, __m256i b, int cb) {
    return _mm256_and_si256(avx2_eq(a, ca), avx2_eq(b, cb));
}

// 32 positions starting at p.
QB_AVX2 std::uint32_t avx2_chunk(const std::uint8_t* p) {
    const __m256i v0 = avx2_load(p), vm1 = avx2_load(p - 1), v1 = avx2_load(p + 1),
                  v7 = avx2_load(p + 7), v16 = avx2_load(p + 16);
    const __m256i tga16 = _mm256_or_si256(_mm256_or_si256(avx2_eq(v16, 0x08), avx2_eq(v16, 0x10)),
                                          _mm256_or_si256(avx2_eq(v16, 0x18), avx2_eq(v16, 0x20)));
    const __m256i small = _mm256_cmpeq_epi8(_mm256_min_epu8(v0, _mm256_set1_epi8(1)), v0);
    __m256i m = _mm256_and_si256(small, tga16);
    m = _mm256_or_si256(m, avx2_pair(v0, 0x47, v1, 0x49));
    m = _mm256_or_si256(m, avx2_pair(v0, 0x3B, vm1, 0x00));
    m = _mm256_or_si256(m, avx2_pair(v0, 0x89, v1, 0x50));
    m = _mm256_or_si256(m, avx2_pair(v0, 0x49, v1, 0x45));
    m = _mm256_or_si256(m, avx2_pair(v0, 0xD8, vm1, 0xFF));
    m = _mm256_or_si256(m, avx2_pair(v0, 0xFF, v1, 0xD9));
    m = _mm256_or_si256(m, avx2_pair(v0, 0x54, v1, 0x52));
    m = _mm256_or_si256(m, avx2_pair(v0, 0x42, v1, 0x4D));
    m = _mm256_or_si256(m, avx2_pair(v0, 0x46, v1, 0x57));
    m = _mm256_or_si256(m, avx2_pair(v0, 0x52, v1, 0x49));
    m = _mm256_or_si256(m, avx2_pair(v0, 0xAF, v7, 0x08));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(m));
}

__attribute__((target("avx2"))) void avx2_candidates(const std::uint8_t* block, std::size_t len,
                                                     std::uint64_t* masks) {
    const std::size_t words = (len + 63) / 64;
    for (std::size_t w = 0; w < words; ++w) {
        const std::uint8_t* p = block + w * 64;
        masks[w] = static_cast<std::uint64_t>(avx2_chunk(p)) |
                   static_cast<std::uint64_t>(avx2_chunk(p + 32)) << 32;
    }
}

#endif

using filter_fn = void (*)(const std::uint8_t*, std::size_t, std::uint64_t*);

filter_fn fn_of(filter_impl impl) {
    switch (impl) {
#ifdef QUARRYBIN_X86
    case filter_impl::avx2:
        return avx2_candidates;
    case filter_impl::sse2:
        return sse2_candidates;
#endif
    default:
        return portable_candidates;
    }
}

filter_fn best_fn() {
    static const filter_fn fn = fn_of(best_filter_impl());
    return fn;
}

} // namespace

bool filter_impl_available(filter_impl impl) {
    switch (impl) {
    case filter_impl::portable:
        return true;
#ifdef QUARRYBIN_X86
    case filter_impl::sse2:
        return __builtin_cpu_supports("sse2");
    case filter_impl::avx2:
        return __builtin_cpu_supports("avx2");
#endif
    default:
        return false;
    }
}

filter_impl best_filter_impl() {
    if (filter_impl_available(filter_impl::avx2)) return filter_impl::avx2;
    if (filter_impl_available(filter_impl::sse2)) return filter_impl::sse2;
    return filter_impl::portable;
}

void find_candidates_with(filter_impl impl, const std::uint8_t* block, std::size_t len,
                          std::uint64_t* masks) {
    if (len == 0) return;
    fn_of(filter_impl_available(impl) ? impl : filter_impl::portable)(block, len, masks);
    // Positions past the block are not the scanner's to visit.
    if (const std::size_t tail = len % 64; tail != 0)
        masks[len / 64] &= (std::uint64_t{1} << tail) - 1;
}

void find_candidates(const std::uint8_t* block, std::size_t len, std::uint64_t* masks) {
    if (len == 0) return;
    best_fn()(block, len, masks);
    if (const std::size_t tail = len % 64; tail != 0)
        masks[len / 64] &= (std::uint64_t{1} << tail) - 1;
}

} // namespace quarrybin
