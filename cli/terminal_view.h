#pragma once
// The run as a terminal shows it: log lines on stdout, messages and the progress bar on
// stderr, the statistics or a JSON summary at the end.

#include "cli/carve_options.h"
#include "engine/run_view.h"
#include "engine/scan_state.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quarrybin::cli {

struct reported_error {
    std::string message;
    std::string path; // empty for failures that name no file
};

class terminal_view : public run_view {
public:
    // `progress_bar`: draw a bar on `err` (only sensible when it is a terminal).
    terminal_view(const carve_options& options, std::FILE* out, std::FILE* err, bool progress_bar);

    void set_status(std::string_view) override {}
    void set_progress_max(std::int64_t total) override;
    void step_progress(std::int64_t bytes) override;
    void reset_progress() override;
    void clear_log() override { log_.clear(); }
    void append_log(std::string_view line) override;
    std::vector<std::string> log_lines() const override { return log_; }
    bool show_statistic() const override { return options_.log || options_.report.has_value(); }
    bool save_report() const override { return options_.report.has_value(); }
    std::string report_name() const override { return options_.report.value_or(""); }
    void set_start_caption(std::string_view) override {}
    void show_error(std::string_view message, std::string_view path) override;
    void show_failure(std::string_view message) override;
    void pump_events() override { draw_bar(false); }
    void show_statistics(const scan_state&) override {}
    void item_written(const item_record& item) override;

    bool any_error() const { return !errors_.empty(); }
    const std::vector<reported_error>& errors() const { return errors_; }
    const std::vector<item_record>& items() const { return items_; }

private:
    void draw_bar(bool force);
    void clear_bar();

    const carve_options& options_;
    std::FILE* out_;
    std::FILE* err_;
    bool bar_;
    bool bar_shown_ = false;
    std::int64_t max_ = 0;
    std::int64_t done_ = 0;
    std::chrono::steady_clock::time_point last_draw_{};
    std::vector<std::string> log_;
    std::vector<reported_error> errors_;
    std::vector<item_record> items_;
};

// The rows of the statistics window, in its order and with its labels.
void print_statistics(std::FILE* out, const scan_state& state, std::chrono::nanoseconds elapsed);

// The one JSON object of --json.
void print_json_summary(std::FILE* out, const scan_state& state, const terminal_view& view,
                        std::chrono::nanoseconds elapsed);

} // namespace quarrybin::cli
