// quarrybin-carve: carves one file or a folder tree from the command line, with the same
// items, counters, log lines and report as a run from the window.

#include "cli/carve_options.h"
#include "cli/signal_stop.h"
#include "cli/terminal_view.h"
#include "engine/carver.h"
#include "engine/scan_pool.h"
#include "input/icon_harvester.h"
#include "input/icon_module_client.h"
#include "input/icon_slot.h"
#include "input/run_driver.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sched.h>
#include <string_view>
#include <thread>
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

// Where the icon reader module may be: beside the program (the build tree), then in the
// program-support folder of the prefix it is installed under.
std::vector<std::string> icon_module_candidates() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {std::string(quarrybin::icon_module_name)};
    const std::filesystem::path dir = self.parent_path();
    return {(dir / quarrybin::icon_module_name).string(),
            (dir / QUARRYBIN_ICON_MODULE_DIR / quarrybin::icon_module_name).lexically_normal()};
}

} // namespace

int main(int argc, char** argv) {
    using namespace quarrybin;
    cli::install_stop_signals();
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
    // Anything but a folder is one input: a file, or a block device read as one.
    std::error_code ec;
    state.single_file = !std::filesystem::is_directory(options.input, ec);

    const bool err_tty = ::isatty(STDERR_FILENO) != 0;
    cli::progress_style progress = cli::progress_style::none;
    if (!options.quiet && err_tty)
        progress = cli::progress_style::bar;
    else if (options.progress)
        progress = cli::progress_style::lines;
    cli::terminal_view view(options, stdout, stderr, progress, ::isatty(STDOUT_FILENO) != 0);

    state.min_item = options.min_size;
    state.max_item = options.max_size;

    carver engine(state, view);
    engine.set_profile(options.profile);
    engine.set_jobs(options.jobs > 0 ? options.jobs : usable_cores());
    // Fewer workers than asked for where the descriptors to be had cannot keep them busy.
    const descriptor_budget& fit = engine.fit_descriptors();
    if (fit.jobs < engine.jobs()) {
        if (options.verbose)
            std::fprintf(stderr, "quarrybin-carve: descriptor limit %zu: running %d job%s\n",
                         fit.limit, fit.jobs, fit.jobs == 1 ? "" : "s");
        engine.set_jobs(fit.jobs);
    }
    engine.set_stop_flag(&cli::stop_flag());

    no_icon_slot icon;
    std::optional<icon_harvester> harvester;
    if (!state.single_file && options.wanted[index_of(media_type::icon)]) {
        // The reader, and the GUI library under it, is loaded by the first executable met.
        harvester.emplace(engine, std::make_unique<module_icon_reader>(
                                      icon_module_candidates(),
                                      [&view](std::string_view message, std::string_view path) {
                                          view.library_message(message, path);
                                      }));
    }
    run_driver driver(engine, icon, harvester ? &*harvester : nullptr);
    // The sizes are only the progress display's total.
    driver.set_size_pre_pass(progress != cli::progress_style::none);
    driver.set_replace(options.replace);

    const run_outcome outcome = driver.riperClick(options.wanted);
    if (outcome == run_outcome::refused) return exit_usage;
    const bool interrupted = cli::stop_flag().load();

    if (options.json)
        view.finish_json(state, driver.last_elapsed(), interrupted);
    else
        view.finish_statistics(state, driver.last_elapsed());
    // A reader that went away is no failure to tell: as other programs in a pipe, the
    // program ends quietly with 128 + SIGPIPE.
    const bool out_failed = !view.finish_out();
    if (out_failed) std::fprintf(stderr, "quarrybin-carve: cannot write to standard output\n");
    if (interrupted || view.out_broken()) return 128 + cli::stop_signal();
    if (out_failed) return exit_errors;
    return view.any_error() ? exit_errors : 0;
}
