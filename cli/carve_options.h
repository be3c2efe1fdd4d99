#pragma once
// The command line of quarrybin-carve.

#include "engine/carver.h"
#include "engine/media_type.h"

#include <array>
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

// `arg` made absolute against the working folder, without resolving symbolic links: "."
// segments and doubled or trailing separators are dropped, ".." is kept (a link may stand
// before it).
std::string absolute_path(std::string_view arg);

} // namespace quarrybin::cli
