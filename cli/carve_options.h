#pragma once
// The command line of quarrybin-carve.

#include "engine/carver.h"
#include "engine/media_type.h"
#include "engine/scan_state.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarrybin::cli {

struct carve_options {
    enum class action { run, help, version };
    action what = action::run;
    std::array<bool, media_type_count> wanted{}; // every kind unless --types says otherwise
    bool types_given = false;
    bool log = false;
    bool json = false;
    bool quiet = false;
    bool progress = false; // progress lines even when stderr is not a terminal
    bool verbose = false;  // the image library's messages, with the file they are about
    int jobs = 0;          // worker threads; 0 for one per core
    recognition_profile profile = recognition_profile::classic;
    std::optional<std::string> report;
    // Write into OUTPUT itself even when it holds items of an earlier run.
    bool replace = false;
    // Items outside these sizes in bytes are passed over; by default the profile's maximum.
    std::int64_t min_size = 0;
    std::int64_t max_size = profile_size_limit;
    std::string input;
    std::string output;
};

struct parse_result {
    carve_options options;
    std::string error; // empty when the command line is usable
};

parse_result parse_arguments(const std::vector<std::string_view>& args);

// The most --jobs accepts.
inline constexpr int max_jobs = 1024;

std::string usage_text();

// A size as --min-size and --max-size take it: a whole number of bytes, or with K, M or G
// (1024-based, either case) after it. Nothing when it is none.
std::optional<std::int64_t> parse_size(std::string_view text);

// `arg` made absolute against the working folder, without resolving symbolic links: "."
// segments and doubled or trailing separators are dropped, ".." is kept (a link may stand
// before it).
std::string absolute_path(std::string_view arg);

} // namespace quarrybin::cli
