#include "engine/candidate_filter.h"

#include <algorithm>
#include <array>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#define QUARRYBIN_X86 1
#include <immintrin.h>
#endif

namespace quarrybin {
namespace {

// One class being built: the pairs in it, as the nibbles of their bytes. A class holds the
// product of its nibbles, a superset of its pairs.
struct byte_class {
    std::uint16_t first_lo = 0, first_hi = 0, second_lo = 0, second_hi = 0, sixteenth_lo = 0,
                  sixteenth_hi = 0;

    static void add(std::uint16_t& lo, std::uint16_t& hi, std::uint8_t v) {
        lo = static_cast<std::uint16_t>(lo | 1u << (v & 15));
        hi = static_cast<std::uint16_t>(hi | 1u << (v >> 4));
    }
    byte_class merged(const byte_class& o) const {
        return {static_cast<std::uint16_t>(first_lo | o.first_lo),
                static_cast<std::uint16_t>(first_hi | o.first_hi),
                static_cast<std::uint16_t>(second_lo | o.second_lo),
                static_cast<std::uint16_t>(second_hi | o.second_hi),
                static_cast<std::uint16_t>(sixteenth_lo | o.sixteenth_lo),
                static_cast<std::uint16_t>(sixteenth_hi | o.sixteenth_hi)};
    }
    // How often a byte of real data falls in the product of `lo` and `hi`: zeros and 0xFF
    // fill much of what is carved (counted 32 and 8 times), the other values count alike.
    static double weight(std::uint16_t lo, std::uint16_t hi) {
        const auto both = [&](unsigned nibble) { return (lo >> nibble & 1) & (hi >> nibble & 1); };
        return bits(lo) * bits(hi) + 31.0 * both(0) + 7.0 * both(15);
    }
    // The set bits of a nibble mask (the library's popcount is a call without the instruction).
    static int bits(unsigned v) {
        v = v - ((v >> 1) & 0x5555u);
        v = (v & 0x3333u) + ((v >> 2) & 0x3333u);
        v = (v + (v >> 4)) & 0x0F0Fu;
        return static_cast<int>((v + (v >> 8)) & 0x1Fu);
    }
    // The false hits the class lets through, in proportion. A second or sixteenth byte class
    // may not hold 0x00: the zeros past a block's end must never complete a pair.
    double cost() const {
        const bool zero = ((second_lo & second_hi) | (sixteenth_lo & sixteenth_hi)) & 1;
        if (zero) return 1e30;
        return weight(first_lo, first_hi) *
               (weight(second_lo, second_hi) + weight(sixteenth_lo, sixteenth_hi));
    }
};

} // namespace

filter_tables make_filter_tables(const std::array<bool, media_type_count>& wanted, bool extended) {
    // One class per pair and second byte to begin with; then the two classes whose union adds
    // the fewest false hits are merged until eight are left.
    std::vector<byte_class> classes;
    for (const auto& kind : media_table) {
        if (!wanted[index_of(kind.type)] || (kind.extended_only && !extended)) continue;
        for (const auto& pair : kind.pairs) {
            if (pair.extended_only && !extended) continue;
            const auto atom = [&](std::string_view seconds) {
                byte_class c;
                for (const char f : pair.first)
                    byte_class::add(c.first_lo, c.first_hi, static_cast<std::uint8_t>(f));
                auto& lo = pair.distance == 16 ? c.sixteenth_lo : c.second_lo;
                auto& hi = pair.distance == 16 ? c.sixteenth_hi : c.second_hi;
                for (const char s : seconds)
                    byte_class::add(lo, hi, static_cast<std::uint8_t>(s));
                return c;
            };
            // A pair whose second bytes' nibbles would make 0x00 is split by second byte.
            std::vector<byte_class> atoms{atom(pair.second)};
            if (atoms.front().cost() >= 1e30) {
                atoms.clear();
                for (std::size_t k = 0; k < pair.second.size(); ++k)
                    atoms.push_back(atom(pair.second.substr(k, 1)));
            }
            for (const byte_class& c : atoms)
                if (std::find_if(classes.begin(), classes.end(), [&](const byte_class& o) {
                        return o.merged(c).cost() == o.cost();
                    }) == classes.end())
                    classes.push_back(c);
        }
    }
    std::vector<double> costs;
    for (const byte_class& c : classes)
        costs.push_back(c.cost());
    while (classes.size() > 8) {
        std::size_t best_i = 0, best_j = 1;
        double best = 1e300;
        for (std::size_t i = 0; i < classes.size(); ++i)
            for (std::size_t j = i + 1; j < classes.size(); ++j) {
                const double added = classes[i].merged(classes[j]).cost() - costs[i] - costs[j];
                if (added < best) {
                    best = added;
                    best_i = i;
                    best_j = j;
                }
            }
        classes[best_i] = classes[best_i].merged(classes[best_j]);
        costs[best_i] = classes[best_i].cost();
        classes.erase(classes.begin() + static_cast<std::ptrdiff_t>(best_j));
        costs.erase(costs.begin() + static_cast<std::ptrdiff_t>(best_j));
    }
    filter_tables t;
    for (std::size_t k = 0; k < classes.size(); ++k) {
        const auto bit = static_cast<std::uint8_t>(1u << k);
        const byte_class& c = classes[k];
        for (unsigned n = 0; n < 16; ++n) {
            if (c.first_lo >> n & 1) t.first_lo[n] |= bit;
            if (c.first_hi >> n & 1) t.first_hi[n] |= bit;
            if (c.second_lo >> n & 1) t.second_lo[n] |= bit;
            if (c.second_hi >> n & 1) t.second_hi[n] |= bit;
            if (c.sixteenth_lo >> n & 1) t.sixteenth_lo[n] |= bit;
            if (c.sixteenth_hi >> n & 1) t.sixteenth_hi[n] |= bit;
        }
        if (c.sixteenth_lo != 0) t.uses_sixteenth = true;
    }
    for (unsigned v = 0; v < 256; ++v) {
        t.first[v] = static_cast<std::uint8_t>(t.first_lo[v & 15] & t.first_hi[v >> 4]);
        t.second[v] = static_cast<std::uint8_t>(t.second_lo[v & 15] & t.second_hi[v >> 4]);
        t.sixteenth[v] = static_cast<std::uint8_t>(t.sixteenth_lo[v & 15] & t.sixteenth_hi[v >> 4]);
    }
    return t;
}

namespace {

bool pair_holds(const std::uint8_t* b, bool extended) {
    for (const auto& kind : media_table) {
        if (kind.extended_only && !extended) continue;
        for (const auto& pair : kind.pairs) {
            if (pair.extended_only && !extended) continue;
            const auto in = [](std::string_view set, std::uint8_t v) {
                return set.find(static_cast<char>(v)) != std::string_view::npos;
            };
            for (int at = -1; at <= 0; ++at)
                if (in(pair.first, b[at]) && in(pair.second, b[at + pair.distance])) return true;
        }
    }
    return false;
}

} // namespace

bool could_act(const std::uint8_t* b) {
    return pair_holds(b, false);
}
bool could_act_extended(const std::uint8_t* b) {
    return pair_holds(b, true);
}

const filter_tables& every_pair() {
    static const filter_tables all = [] {
        std::array<bool, media_type_count> wanted{};
        wanted.fill(true);
        return make_filter_tables(wanted, true);
    }();
    return all;
}

namespace {

// Stores each word's hits, marking a pair's second position too (carried across words), and
// position 0 always, whose byte before reads as zero and so closes a GIF without a pair in the
// block; and notes the words with a mark.
struct mask_sink {
    std::uint64_t* masks;
    std::uint64_t* summary; // may be null
    std::uint64_t carry = 1;
    std::uint64_t marked = 0; // the summary word being filled

    __attribute__((always_inline)) void put(std::size_t w, std::uint64_t hits) {
        const std::uint64_t m = hits | (hits << 1) | carry;
        carry = hits >> 63;
        masks[w] = m;
        marked |= static_cast<std::uint64_t>(m != 0) << (w % 64);
        if (w % 64 == 63) flush(w / 64);
    }
    void finish(std::size_t words) {
        if (words % 64 != 0) flush(words / 64);
    }
    void flush(std::size_t s) {
        if (summary != nullptr) summary[s] = marked;
        marked = 0;
    }
};

void portable_candidates(const filter_tables& t, const std::uint8_t* block, std::size_t words,
                         mask_sink& out) {
    for (std::size_t w = 0; w < words; ++w) {
        const std::uint8_t* p = block + w * 64;
        std::uint64_t m = 0;
        for (unsigned j = 0; j < 64; ++j) {
            const unsigned hit = t.first[p[j]] & (t.second[p[j + 1]] | t.sixteenth[p[j + 16]]);
            m |= static_cast<std::uint64_t>(hit != 0) << j;
        }
        out.put(w, m);
    }
}

#ifdef QUARRYBIN_X86

// The processor's own prefetcher stops at the end of each 4 KiB page, so a scan of mapped
// page-cache pages would wait on memory at the start of every page: the next page is asked
// for one page ahead (20% off the wall time of a one-core scan of cached data). A prefetch
// never faults, so asking past the block's end is harmless.
__attribute__((always_inline)) inline void prefetch_ahead(const std::uint8_t* p) {
    _mm_prefetch(reinterpret_cast<const char*>(p + 4096), _MM_HINT_T0);
}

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

template <bool Sixteenth>
__attribute__((target("ssse3"))) void ssse3_candidates(const filter_tables& t,
                                                       const std::uint8_t* block, std::size_t words,
                                                       mask_sink& out) {
    const __m128i a_lo = ssse3_table(t.first_lo), a_hi = ssse3_table(t.first_hi);
    const __m128i b_lo = ssse3_table(t.second_lo), b_hi = ssse3_table(t.second_hi);
    const __m128i c_lo = ssse3_table(t.sixteenth_lo), c_hi = ssse3_table(t.sixteenth_hi);
    const __m128i zero = _mm_setzero_si128();
    for (std::size_t w = 0; w < words; ++w) {
        prefetch_ahead(block + w * 64);
        std::uint64_t m = 0;
        for (unsigned part = 0; part < 4; ++part) {
            const std::uint8_t* p = block + w * 64 + part * 16;
            auto load = [](const std::uint8_t* q) {
                return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
            };
            __m128i second = ssse3_class(load(p + 1), b_lo, b_hi);
            if constexpr (Sixteenth)
                second = _mm_or_si128(second, ssse3_class(load(p + 16), c_lo, c_hi));
            const __m128i hit = _mm_and_si128(ssse3_class(load(p), a_lo, a_hi), second);
            const auto miss = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(hit, zero)));
            m |= static_cast<std::uint64_t>(~miss & 0xFFFFu) << (part * 16);
        }
        out.put(w, m);
    }
}

QB_AVX2 __m256i avx2_table(const std::array<std::uint8_t, 16>& t) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data())));
}

QB_AVX2 __m256i avx2_load(const std::uint8_t* q) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
}

// The classes of 32 bytes in all three tables, from one load: the nibbles are split once.
struct avx2_classes {
    __m256i first, second, sixteenth;
};

template <bool Sixteenth> struct avx2_filter {
    __m256i a_lo, a_hi, b_lo, b_hi, c_lo, c_hi;

    QB_AVX2 explicit avx2_filter(const filter_tables& t)
        : a_lo(avx2_table(t.first_lo)), a_hi(avx2_table(t.first_hi)), b_lo(avx2_table(t.second_lo)),
          b_hi(avx2_table(t.second_hi)), c_lo(avx2_table(t.sixteenth_lo)),
          c_hi(avx2_table(t.sixteenth_hi)) {}

    QB_AVX2 avx2_classes classes(const std::uint8_t* q) const {
        const __m256i nib = _mm256_set1_epi8(0x0F);
        const __m256i v = avx2_load(q);
        const __m256i lo = _mm256_and_si256(v, nib);
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nib);
        avx2_classes c;
        c.first = _mm256_and_si256(_mm256_shuffle_epi8(a_lo, lo), _mm256_shuffle_epi8(a_hi, hi));
        c.second = _mm256_and_si256(_mm256_shuffle_epi8(b_lo, lo), _mm256_shuffle_epi8(b_hi, hi));
        if constexpr (Sixteenth)
            c.sixteenth =
                _mm256_and_si256(_mm256_shuffle_epi8(c_lo, lo), _mm256_shuffle_epi8(c_hi, hi));
        return c;
    }

    // The hits among the 32 positions of `x`, whose following 32 bytes are classed in `y`.
    QB_AVX2 static std::uint32_t hits(const avx2_classes& x, const avx2_classes& y) {
        // The second byte's classes one place on, across the lanes: [x.second | y.second] >> 1.
        const __m256i mid = _mm256_permute2x128_si256(x.second, y.second, 0x21);
        __m256i second = _mm256_alignr_epi8(mid, x.second, 1);
        if constexpr (Sixteenth)
            second =
                _mm256_or_si256(second, _mm256_permute2x128_si256(x.sixteenth, y.sixteenth, 0x21));
        const __m256i hit = _mm256_and_si256(x.first, second);
        return ~static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(hit, _mm256_setzero_si256())));
    }
};

template <bool Sixteenth>
__attribute__((target("avx2"))) void avx2_candidates(const filter_tables& t,
                                                     const std::uint8_t* block, std::size_t words,
                                                     mask_sink& out) {
    const avx2_filter<Sixteenth> f(t);
    // Each 32 bytes are loaded and classed once, and serve as the bytes after the 32 before.
    avx2_classes x = f.classes(block);
    for (std::size_t w = 0; w < words; ++w) {
        const std::uint8_t* p = block + w * 64;
        prefetch_ahead(p);
        const avx2_classes y = f.classes(p + 32);
        const avx2_classes z = f.classes(p + 64);
        out.put(w, static_cast<std::uint64_t>(f.hits(x, y)) |
                       static_cast<std::uint64_t>(f.hits(y, z)) << 32);
        x = z;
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

void find_candidates_with(filter_impl impl, const filter_tables& tables, const std::uint8_t* block,
                          std::size_t len, std::uint64_t* masks, std::uint64_t* summary) {
    if (len == 0) return;
    const std::size_t words = (len + 63) / 64;
    mask_sink out{masks, summary};
    switch (filter_impl_available(impl) ? impl : filter_impl::portable) {
#ifdef QUARRYBIN_X86
    case filter_impl::avx2:
        if (tables.uses_sixteenth)
            avx2_candidates<true>(tables, block, words, out);
        else
            avx2_candidates<false>(tables, block, words, out);
        break;
    case filter_impl::ssse3:
        if (tables.uses_sixteenth)
            ssse3_candidates<true>(tables, block, words, out);
        else
            ssse3_candidates<false>(tables, block, words, out);
        break;
#endif
    default:
        portable_candidates(tables, block, words, out);
        break;
    }
    out.finish(words);
    // Positions past the block are not the scanner's to visit.
    if (const std::size_t tail = len % 64; tail != 0) {
        std::uint64_t& last = masks[len / 64];
        last &= (std::uint64_t{1} << tail) - 1;
        if (last == 0 && summary != nullptr)
            summary[len / 64 / 64] &= ~(std::uint64_t{1} << (len / 64 % 64));
    }
}

} // namespace quarrybin
