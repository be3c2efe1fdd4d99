#pragma once
// Runs the carving engine over files built from bytes, once with each scan method.

#include "engine/carver.h"
#include "tests/support/recording_view.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quarrybin::testing {

// An item as the tests describe it: its file below the output root, and its range.
struct found_item {
    std::string file;
    std::int64_t start;
    std::int64_t end;
    bool operator==(const found_item&) const = default;
};

inline void PrintTo(const found_item& f, std::ostream* os) {
    *os << f.file << " [" << f.start << ", " << f.end << ")";
}

class carve_test : public ::testing::TestWithParam<scan_method> {
protected:
    carve_test() {
        state.out_path = dir / "out";
        state.wanted.fill(true);
        engine.set_method(GetParam());
    }

    // Writes `content` as `name` below the test folder and carves it.
    std::string carve(const bytes& content, const std::string& name = "input.bin") {
        const std::string path = dir / name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        write_file(path, content);
        input = content;
        engine.ripper_proc(path);
        return path;
    }

    // The items written, in write order, with their files relative to the output root; and
    // each one's content checked against the input it came from.
    std::vector<found_item> items() const {
        std::vector<found_item> out;
        for (const auto& it : view.items) {
            std::string rel = it.path.substr(state.out_path.size());
            out.push_back({rel, it.start, it.end});
        }
        return out;
    }

    void expect_items_are_exact_copies() const {
        for (const auto& it : view.items) {
            if (it.source != last_source()) continue;
            EXPECT_EQ(read_file(it.path), slice(input, static_cast<std::size_t>(it.start),
                                                static_cast<std::size_t>(it.end)))
                << it.path;
        }
    }

    std::string last_source() const { return view.items.empty() ? "" : view.items.back().source; }

    temp_dir dir;
    scan_state state;
    recording_view view;
    carver engine{state, view};
    bytes input;
};

inline std::string method_name(const ::testing::TestParamInfo<scan_method>& info) {
    return info.param == scan_method::fast ? "fast" : "reference";
}

#define QUARRYBIN_BOTH_METHODS(suite)                                                              \
    INSTANTIATE_TEST_SUITE_P(                                                                      \
        Methods, suite, ::testing::Values(scan_method::fast, scan_method::reference), method_name)

// Items of each format, `n` bytes long in all, with inert filling.
bytes gif_item(std::size_t n, std::uint32_t seed = 1);
bytes png_item(std::size_t n, std::uint32_t seed = 2);
bytes jpeg_item(std::size_t n, std::uint32_t seed = 3);
bytes tga_item(std::size_t n, std::uint32_t seed = 4);
bytes bmp_item(std::size_t n, std::uint32_t seed = 5);
bytes swf_item(std::size_t n, std::uint32_t seed = 6);
bytes riff_item(std::string_view form, std::size_t n, std::uint32_t seed = 7);
bytes flic_item(std::size_t n, std::uint8_t type_low = 0x11, std::uint32_t seed = 8);

} // namespace quarrybin::testing
