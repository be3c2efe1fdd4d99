/*
 * Lets a test build an input tree in a temporary folder, run the driver over it and check what
 * reached the view. folder_run and file_run put the paths and the mode into the scan state, then
 * start the driver, whose engine shares that state and view. Traced view calls and icon offers go
 * into one list, so their order relative to each other can be compared. The list is not emptied
 * between runs: a test that runs twice must replace the view or expect both runs in it.
 */
#pragma once
// Shared pieces of the run driver's tests: a view that keeps the order of what it was shown,
// a driver wired to it, and small media fixtures.

#include "engine/carver.h"
#include "input/run_driver.h"
#include "input/window_icon.h"
#include "tests/support/recording_view.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quarrybin::testing {

// Keeps, besides what recording_view keeps, the order of the run's visible steps.
class trace_view : public recording_view {
public:
    // Recorded before the base call, as in the overrides below, and copied, because the text
    // behind a string_view may not outlive the call.
    void set_status(std::string_view text) override {
        trace.push_back("status " + std::string(text));
        recording_view::set_status(text);
    }
    void set_progress_max(std::int64_t total) override {
        trace.push_back("max " + std::to_string(total));
        recording_view::set_progress_max(total);
    }
    void reset_progress() override {
        trace.emplace_back("reset");
        recording_view::reset_progress();
    }
    void clear_log() override {
        trace.emplace_back("clear_log");
        recording_view::clear_log();
    }
    void set_start_caption(std::string_view caption) override {
        trace.push_back("caption " + std::string(caption));
        recording_view::set_start_caption(caption);
    }
    void show_failure(std::string_view message) override {
        trace.push_back("failure " + std::string(message));
        recording_view::show_failure(message);
    }
    void show_statistics(const scan_state& state) override {
        trace.emplace_back("statistics");
        // Taken here because the run resets the bar after the statistics, so progress itself no
        // longer shows how far it got.
        progress_at_statistics = progress;
        recording_view::show_statistics(state);
    }
    void pump_events() override {
        recording_view::pump_events();
        // Yields leave no trace entry. The hook runs inside the yield, so a test can change files
        // or raise a stop flag in mid-run; an empty one is skipped, as calling it would throw.
        if (on_pump) on_pump();
    }

    std::vector<std::string> trace;
    // Stays -1 until statistics are shown, which tells that case from a bar at 0.
    std::int64_t progress_at_statistics = -1;
    std::function<void()> on_pump;
};

inline std::array<bool, media_type_count> all_kinds() {
    std::array<bool, media_type_count> on{};
    on.fill(true);
    return on;
}

class run_test : public ::testing::Test {
protected:
    run_test() {
        // A clock that stands still unless a test moves it.
        driver.set_clock([this] { return clock_now; });
    }

    run_outcome folder_run(const std::string& in, const std::string& out,
                           const std::array<bool, media_type_count>& wanted = all_kinds()) {
        state.in_path = in;
        state.out_path = out;
        state.single_file = false;
        return driver.riperClick(wanted);
    }

    run_outcome file_run(const std::string& in, const std::string& out) {
        state.in_path = in;
        state.out_path = out;
        state.single_file = true;
        return driver.riperClick(all_kinds());
    }

    std::string mkdir(const std::string& rel) {
        const std::string p = tmp / rel;
        std::filesystem::create_directories(p);
        return p;
    }

    std::string file(const std::string& rel, const bytes& content) {
        const std::string p = tmp / rel;
        write_file(p, content);
        return p;
    }

    static std::int64_t size_of(const std::string& path) {
        return static_cast<std::int64_t>(std::filesystem::file_size(path));
    }

    // Order matters: the engine is built from state and view, and the driver from engine and icon,
    // so each is made before its user and destroyed after it.
    temp_dir tmp;
    trace_view view;
    scan_state state;
    carver engine{state, view};
    plain_window_icon icon;
    std::vector<std::string> icon_calls;
    run_driver driver{engine, icon, [this](const std::string& path) {
                          icon_calls.push_back(path);
                          view.trace.push_back("icon " + path);
                      }};
    // Declared after the driver whose clock reads it, which works because that clock is set in the
    // constructor body, once all members exist.
    std::chrono::steady_clock::time_point clock_now{};
};

} // namespace quarrybin::testing
