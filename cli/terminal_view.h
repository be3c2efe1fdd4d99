#pragma once
// The run as a terminal shows it: log lines on stdout, messages and the progress on stderr,
// the statistics or a JSON summary at the end. Nothing grows with the number of items: the
// JSON's items and the report's lines are written out as they come.

#include "cli/carve_options.h"
#include "engine/run_view.h"
#include "engine/scan_state.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace quarrybin::cli {

struct reported_error {
    std::string message;
    std::string path;         // empty for failures that name no file
    std::int64_t offset = -1; // a read error's range; -1 for other messages
    std::int64_t length = 0;
    std::string reason; // the system's words for a failed item write
};

// `text` with every control character written as an escape: \n, \r, \t, and \xNN for each
// byte of the others (C0, DEL, and C1 both as UTF-8 and as lone bytes that are no UTF-8), so
// that a file name cannot move the cursor, forge a line or send the terminal a command.
// Everything else, valid UTF-8 or not, is kept as it is.
std::string escape_controls(std::string_view text);

enum class progress_style {
    none,
    bar,   // redrawn in place on a terminal
    lines, // one line a second, for logs
};

class terminal_view : public run_view {
public:
    // `out_is_terminal`: log lines on `out` are escaped as on stderr.
    terminal_view(const carve_options& options, std::FILE* out, std::FILE* err,
                  progress_style progress, bool out_is_terminal = false);
    ~terminal_view() override;
    terminal_view(const terminal_view&) = delete;
    terminal_view& operator=(const terminal_view&) = delete;

    void set_status(std::string_view) override {}
    void set_progress_max(std::int64_t total) override;
    void step_progress(std::int64_t bytes) override;
    void reset_progress() override;
    // A run starts: the report file, when asked for, is created now and filled as lines come.
    void clear_log() override;
    void append_log(std::string_view line) override;
    std::vector<std::string> log_lines() const override { return {}; }
    bool show_statistic() const override { return options_.log || options_.report.has_value(); }
    // The report is written here as the run goes, so the run driver has none to save.
    bool save_report() const override { return false; }
    std::string report_name() const override { return options_.report.value_or(""); }
    void set_start_caption(std::string_view) override {}
    void show_error(std::string_view message, std::string_view path) override;
    void show_failure(std::string_view message) override;
    void pump_events() override { draw_progress(false); }
    // The run is over: the report file is completed.
    void show_statistics(const scan_state&) override { finish_report(); }
    void item_written(const item_record& item) override;
    void read_error(std::string_view path, std::int64_t offset, std::int64_t length) override;
    void block_scanned(std::int64_t bytes) override;
    void item_failed(std::string_view path, int error) override;
    // The last progress line says where the run stopped rather than "done".
    void run_stopped() override { stopped_ = true; }

    // The size of a single input (a file or a device), which the size pre-pass does not
    // count: the progress total when it would be 0.
    void set_input_size(std::int64_t bytes) { input_size_ = bytes; }
    // A message of the image library about the file at `path`: shown under --verbose only.
    void library_message(std::string_view message, std::string_view path);

    bool any_error() const { return errors_ > 0; }

    // Ends the one JSON object of --json: the items streamed so far, then the counters.
    void finish_json(const scan_state& state, std::chrono::nanoseconds elapsed, bool interrupted);
    // The rows of the statistics window, in its order and with its labels.
    void finish_statistics(const scan_state& state, std::chrono::nanoseconds elapsed);
    // Flushes `out`; false when a write to it failed, for another reason than its reader
    // having gone.
    bool finish_out();
    // A write to `out` found its reader gone (EPIPE): the run was stopped as for SIGPIPE,
    // and nothing more is written there.
    bool out_broken() const { return out_broken_; }

private:
    std::int64_t progress_done() const;
    void draw_progress(bool force);
    void clear_bar();
    std::string progress_figures() const;
    void open_json();
    void flush_report();
    void finish_report();
    void note(const reported_error& error, const std::string& line);
    // Everything for `out` goes through these two.
    void put_out(std::string_view text);
    void flush_out();
    void out_failed(int error);

    const carve_options& options_;
    std::FILE* out_;
    std::FILE* err_;
    progress_style progress_;
    bool out_is_terminal_;
    bool out_broken_ = false;
    bool bar_shown_ = false;
    std::int64_t input_size_ = 0;
    std::int64_t max_ = 0;
    std::int64_t files_done_ = 0; // bytes of the files before the current one
    std::int64_t file_size_ = 0;  // the current file's size
    std::int64_t file_scanned_ = 0;
    bool blocks_seen_ = false; // the engine reports its blocks: progress moves per block
    bool stopped_ = false;     // the run ended before it had read everything
    std::chrono::steady_clock::time_point started_{};
    std::chrono::steady_clock::time_point last_draw_{};
    std::size_t errors_ = 0;
    // The errors array of --json so far: held in memory up to a point, then moved to an
    // unnamed file, so that a disk with countless bad ranges costs no more memory than one
    // with a few.
    std::string errors_json_;
    std::FILE* errors_spool_ = nullptr;
    long spooled_ = 0; // bytes of errors_json_ moved there
    bool spool_failed_ = false;
    bool json_open_ = false;
    bool first_item_ = true;
    int report_fd_ = -1;
    std::string report_buffer_;
};

} // namespace quarrybin::cli
