// quarrybin-carve: carves one file or a folder tree from the command line, with the same
// items, counters, log lines and report as a run from the window.

#include "cli/carve_options.h"
#include "cli/terminal_view.h"
#include "engine/carver.h"
#include "input/icon_harvester.h"
#include "input/run_driver.h"
#include "input/window_icon.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

constexpr int exit_errors = 1;
constexpr int exit_usage = 2;

int usage_error(const std::string& message) {
    std::fprintf(stderr,
                 "quarrybin-carve: %s\nTry 'quarrybin-carve --help' for more information.\n",
                 message.c_str());
    return exit_usage;
}

} // namespace

int main(int argc, char** argv) {
    using namespace quarrybin;
    std::vector<std::string_view> args(argv + 1, argv + argc);
    const cli::parse_result parsed = cli::parse_arguments(args);
    if (!parsed.error.empty()) return usage_error(parsed.error);
    const cli::carve_options& options = parsed.options;
    if (options.what == cli::carve_options::action::help) {
        std::fputs(cli::usage_text().c_str(), stdout);
        return 0;
    }
    if (options.what == cli::carve_options::action::version) {
        std::printf("quarrybin-carve %s\n", QUARRYBIN_VERSION);
        return 0;
    }

    scan_state state;
    try {
        // Full paths, so that the log's folder lines and the summary's sources say where
        // every item came from.
        state.in_path = cli::absolute_path(options.input);
        state.out_path = cli::absolute_path(options.output);
    } catch (const std::filesystem::filesystem_error& e) {
        std::fprintf(stderr, "quarrybin-carve: %s\n", e.what());
        return exit_errors;
    }
    std::error_code ec;
    state.single_file = !std::filesystem::is_directory(options.input, ec);

    cli::terminal_view view(options, stdout, stderr, !options.quiet && ::isatty(STDERR_FILENO));
    carver engine(state, view);
    plain_window_icon icon;
    std::optional<icon_harvester> harvester;
    if (!state.single_file && options.wanted[index_of(media_type::icon)]) {
        harvester.emplace(engine, icon);
        harvester->build_reference_icons();
    }
    run_driver driver(engine, icon, harvester ? &*harvester : nullptr);

    const run_outcome outcome = driver.riperClick(options.wanted);
    if (outcome == run_outcome::refused) return exit_usage;

    if (options.json)
        cli::print_json_summary(stdout, state, view, driver.last_elapsed());
    else
        cli::print_statistics(stdout, state, driver.last_elapsed());
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "quarrybin-carve: cannot write to standard output\n");
        return exit_errors;
    }
    return view.any_error() ? exit_errors : 0;
}
