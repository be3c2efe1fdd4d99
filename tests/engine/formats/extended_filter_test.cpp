// The candidate filter marks every position where an extended row could start, in every
// implementation alike, and still every position of the classic rules.

#include "engine/candidate_filter.h"
#include "engine/scan_state.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace quarrybin::testing {
namespace {

TEST(extended_filter, MarksEveryPositionOfTheWalksInEveryImplementation) {
    block_buffer buffer;
    std::vector<std::uint64_t> expected(candidate_words), got(candidate_words);
    // Few distinct values, so that the pairs of both profiles turn up often.
    static constexpr std::uint8_t alphabet[] = {0x00, 0x01, 0x02, 0x03, 0x09, 0x0A, 0x0B, 0x08,
                                                0x10, 0x43, 0x5A, 0x46, 0x57, 0x53, 0x42, 0x4D,
                                                0x52, 0x49, 0x11, 0x12, 0x44, 0x30, 0xAF, 0x4A};
    std::size_t extended_only = 0;
    for (std::uint32_t seed = 1; seed <= 30; ++seed) {
        std::mt19937 rng(seed);
        const std::size_t len = seed % 3 == 0 ? 65535 : rng() % 65536;
        for (std::size_t i = 0; i < len; ++i)
            buffer.data()[i] = alphabet[rng() % sizeof alphabet];
        buffer.clear_from(len);
        find_candidates_with(filter_impl::portable, buffer.data(), len, expected.data());
        for (std::size_t i = 0; i < len; ++i) {
            const std::uint8_t* b = buffer.data() + i;
            const bool marked = (expected[i / 64] >> (i % 64)) & 1;
            // The extended condition holds wherever the classic one does.
            if (could_act(b)) {
                ASSERT_TRUE(could_act_extended(b)) << i;
            }
            if (could_act_extended(b)) {
                ASSERT_TRUE(marked) << i << " of " << len;
                extended_only += could_act(b) ? 0 : 1;
            }
        }
        for (auto impl : {filter_impl::ssse3, filter_impl::avx2}) {
            if (!filter_impl_available(impl)) continue;
            find_candidates_with(impl, buffer.data(), len, got.data());
            for (std::size_t w = 0; w < (len + 63) / 64; ++w)
                ASSERT_EQ(got[w], expected[w]) << "word " << w << " of " << len << " bytes";
        }
    }
    EXPECT_GT(extended_only, 1000u); // the new pairs were really met
}

} // namespace
} // namespace quarrybin::testing
