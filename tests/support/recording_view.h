/*
 * Each override either stores its argument in a public field or answers from one, so a test sets
 * the answers beforehand and reads the rest afterwards. Texts arrive as string views and are
 * copied into strings, because the caller's buffers may be gone by the time a test looks. The
 * single-valued fields keep the latest call, while errors, failures and items grow in call order.
 */
#pragma once
// A run_view that records everything shown, for tests of the engine and the run driver.

#include "engine/run_view.h"
#include "engine/scan_state.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quarrybin::testing {

struct recorded_error {
    std::string message;
    std::string path;
    // Lets a test compare the whole errors vector with a list of expected pairs.
    bool operator==(const recorded_error&) const = default;
};

class recording_view : public run_view {
public:
    void set_status(std::string_view text) override { status = std::string(text); }
    void set_progress_max(std::int64_t total) override { progress_max = total; }
    // Sums the amounts and counts the calls apart: steps of 3 and 4 leave progress at 7 and
    // progress_steps at 2.
    void step_progress(std::int64_t n) override {
        progress += n;
        ++progress_steps;
    }
    // Leaves progress_steps and progress_max alone, so the step count runs on across resets.
    void reset_progress() override { progress = 0; }
    // Earlier lines are lost here; log holds what was appended since the last clear.
    void clear_log() override { log.clear(); }
    void append_log(std::string_view line) override { log.emplace_back(line); }
    std::vector<std::string> log_lines() const override { return log; }
    bool show_statistic() const override { return statistic; }
    bool save_report() const override { return report; }
    std::string report_name() const override { return report_file; }
    void set_start_caption(std::string_view caption) override {
        start_caption = std::string(caption);
    }
    void show_error(std::string_view message, std::string_view path) override {
        errors.push_back({std::string(message), std::string(path)});
    }
    void show_failure(std::string_view message) override { failures.emplace_back(message); }
    void pump_events() override { ++pumps; }
    // Copies the counts at the moment of the call, so later changes to the state do not show in
    // the record.
    void show_statistics(const scan_state& state) override {
        ++statistics_shown;
        shown_found = state.found;
        shown_total_files = state.total_files;
    }
    void item_written(const item_record& item) override { items.push_back(item); }

    // What the view answers.
    bool statistic = true;
    bool report = false;
    std::string report_file = "report.txt";

    // What it was shown.
    std::string status;
    std::int64_t progress_max = 0;
    std::int64_t progress = 0;
    int progress_steps = 0;
    std::vector<std::string> log;
    std::string start_caption;
    std::vector<recorded_error> errors;
    std::vector<std::string> failures;
    int pumps = 0;
    int statistics_shown = 0;
    std::array<std::int64_t, media_type_count> shown_found{};
    // -1 tells "never shown" apart from a run shown with zero files.
    std::int64_t shown_total_files = -1;
    std::vector<item_record> items;
};

} // namespace quarrybin::testing
