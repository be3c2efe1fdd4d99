#pragma once
// The one narrow way from the engine and the run driver to whatever shows a run: the main
// window, a terminal, or a test's recorder.

#include "engine/media_type.h"
#include "platform/input_read.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarrybin {

struct scan_state;

// One item file as written, so that every item can be traced back to its bytes.
struct item_record {
    media_type kind;
    std::string path;   // the item file
    std::string source; // the file it was copied from
    std::int64_t start; // [start, end) in the source
    std::int64_t end;
    bool damaged = false; // some of its bytes could not be read and were written as zeros
    bool copied = true;   // false when the item was made, not copied: start and end mean nothing
    // The pieces of the source it was made of, in order, when not the one run [start, end).
    std::vector<byte_range> fragments{};
};

class run_view {
public:
    virtual ~run_view() = default;

    // The status line.
    virtual void set_status(std::string_view text) = 0;
    // The progress bar; values are bytes.
    virtual void set_progress_max(std::int64_t total) = 0;
    virtual void step_progress(std::int64_t bytes) = 0;
    virtual void reset_progress() = 0;
    // The log pane.
    virtual void clear_log() = 0;
    virtual void append_log(std::string_view line) = 0;
    virtual std::vector<std::string> log_lines() const = 0;
    // "Show statistic": read when each file's scan ends.
    virtual bool show_statistic() const = 0;
    // "Save statistic file" and the report name: read when a run ends.
    virtual bool save_report() const = 0;
    virtual std::string report_name() const = 0;
    // The Start button's caption.
    virtual void set_start_caption(std::string_view caption) = 0;
    // A modal confirmation box with `message`; `path` names what it is about (a terminal
    // prints it, the window shows the message alone).
    virtual void show_error(std::string_view message, std::string_view path) = 0;
    // The window system's own error box, for failures that end a step (a report file that
    // cannot be created).
    virtual void show_failure(std::string_view message) = 0;
    // Lets the window system handle pending events, then yields the time slice.
    virtual void pump_events() = 0;
    // The statistics window at the end of a run.
    virtual void show_statistics(const scan_state& state) = 0;
    // Called after each item file has been written whole.
    virtual void item_written(const item_record& item) { (void)item; }
    // A range of the source that could not be read; it was scanned and copied as zeros.
    // Called once per merged range, in file order, before the items that cross it.
    virtual void read_error(std::string_view path, std::int64_t offset, std::int64_t length) {
        (void)path;
        (void)offset;
        (void)length;
    }
    // Bytes of the current file scanned by the block just done: the progress in bytes read,
    // where step_progress tells the size of each file as it is opened.
    virtual void block_scanned(std::int64_t bytes) { (void)bytes; }
    // The item file `path` could not be written; `error` is the errno of the failure (never
    // a full output disk, which ends the run through show_failure). Counted in
    // scan_state::items_failed. By default shown as every other error.
    virtual void item_failed(std::string_view path, int error) {
        (void)error;
        show_error(error_write_file_text, path);
    }
    // The run ends before it has read everything: a stop was asked for or the output disk is
    // full. Called before the report is saved and the statistics are shown.
    virtual void run_stopped() {}

    static constexpr std::string_view error_write_file_text = "Error write file";
};

// A view that shows nothing and answers "Show statistic" checked and no report: for
// measurements and tools that only want the items.
class null_run_view : public run_view {
public:
    void set_status(std::string_view) override {}
    void set_progress_max(std::int64_t) override {}
    void step_progress(std::int64_t) override {}
    void reset_progress() override {}
    void clear_log() override {}
    void append_log(std::string_view) override {}
    std::vector<std::string> log_lines() const override { return {}; }
    bool show_statistic() const override { return true; }
    bool save_report() const override { return false; }
    std::string report_name() const override { return {}; }
    void set_start_caption(std::string_view) override {}
    void show_error(std::string_view, std::string_view) override {}
    void show_failure(std::string_view) override {}
    void pump_events() override {}
    void show_statistics(const scan_state&) override {}
};

} // namespace quarrybin
