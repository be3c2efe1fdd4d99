// Every candidate that passes a signature costs a walk, so on data that holds no items the
// signatures must almost never pass.
#include "tests/engine/formats/family_fixture.h"

#include <gtest/gtest.h>
#include <random>

namespace quarrybin::testing {
namespace {

TEST(extended_signatures, almost_never_pass_on_random_data) {
    constexpr std::size_t size = std::size_t{16} << 20;
    bytes data(8 + size + 32);
    std::mt19937_64 rng(13);
    for (std::size_t i = 8; i < 8 + size; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(data.data() + i, &v, 8);
    }
    for (media_type kind : {media_type::jpeg, media_type::png, media_type::gif}) {
        const formats::format_row& row = row_for(kind);
        std::size_t candidates = 0, passed = 0;
        for (std::size_t i = 8; i < 8 + size; ++i) {
            if (data[i] != row.first_byte) continue;
            ++candidates;
            passed += row.signature(data.data() + i);
        }
        SCOPED_TRACE(std::string(info_of(kind).cli_name));
        EXPECT_GT(candidates, size / 512); // about one byte in 256 is the candidate byte
        // JPEG's three fixed bytes and a marker: under one pass in 10^7 candidates-bytes.
        EXPECT_LE(passed, 3u);
    }
}

} // namespace
} // namespace quarrybin::testing
