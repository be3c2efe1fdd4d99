/*
 * Presents a run on two streams and in an optional report file: log lines, statistics or the JSON
 * object go to out_, errors and progress to err_. Errors meet in note, which prints them at once
 * and, under --json, also gathers them, because the errors array comes after the items in the
 * object. Since both streams may be the same terminal, the bar is erased and out_ flushed before a
 * message goes to err_. At the end finish_json or finish_statistics writes the summary, and
 * finish_out must follow to flush it and tell whether the output arrived.
 */
#include "cli/terminal_view.h"

#include "cli/json_text.h"
#include "cli/signal_stop.h"
#include "input/run_driver.h"
#include "platform/file_copy.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace quarrybin::cli {
namespace {

// Report lines are gathered up to this much before each write.
constexpr std::size_t report_chunk = std::size_t{1} << 16;

void print_line(std::FILE* to, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), to);
    std::fputc('\n', to);
}

// The length of the UTF-8 character at the start of `s`, 0 when it does not start with one.
// Overlong forms, surrogates and code points past U+10FFFF are no characters.
std::size_t utf8_length(std::string_view s) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = at(0);
    std::size_t n = 0;
    // Narrowing the second byte's range is enough to refuse the bad forms: E0 80 80 fails because
    // 80 is below A0, and the surrogate ED A0 80 because A0 is above 9F.
    unsigned char low = 0x80, high = 0xBF; // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The size is tested before at(1) is read, so a character cut off by the end counts as none.
    if (s.size() < n || at(1) < low || at(1) > high) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (at(i) < 0x80 || at(i) > 0xBF) return 0;
    return n;
}

void append_escape(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '\\';
    switch (c) {
    case '\n':
        out += 'n';
        break;
    case '\r':
        out += 'r';
        break;
    case '\t':
        out += 't';
        break;
    default:
        out += 'x';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
}

} // namespace

// Makes text fit for a terminal: a file name holding ESC or a line break is shown as \x1b or \n
// instead of steering the cursor or splitting the line. Whole UTF-8 characters other than C1
// controls stay readable.
std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            append_escape(out, c);
            ++i;
            continue;
        }
        // Printable ASCII is settled here, so utf8_length, which answers 0 for ASCII, is asked
        // only about bytes from 0x80 up.
        if (c < 0x80) {
            out += text[i++];
            continue;
        }
        const std::size_t n = utf8_length(text.substr(i));
        if (n == 0) {
            // A byte of no character: 0x80..0x9F is a C1 control to a terminal that does not
            // read UTF-8.
            if (c <= 0x9F)
                append_escape(out, c);
            else
                out += text[i];
            ++i;
        } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080..U+009F: byte by byte, so that the escape tells it from the lone byte.
            append_escape(out, c);
            // U+009B, stored as C2 9B, comes out as \xc2\x9b, while a lone 9B comes out as \x9b.
            append_escape(out, static_cast<unsigned char>(text[i + 1]));
            i += 2;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

terminal_view::terminal_view(const carve_options& options, std::FILE* out, std::FILE* err,
                             progress_style progress, bool out_is_terminal)
    : options_(options), out_(out), err_(err), progress_(progress),
      out_is_terminal_(out_is_terminal) {}

// finish_report and a failed flush set report_fd_ to -1, so the descriptor is not closed twice.
// The two streams belong to the caller and stay open.
terminal_view::~terminal_view() {
    if (report_fd_ >= 0) ::close(report_fd_);
    if (errors_spool_ != nullptr) std::fclose(errors_spool_);
}

// Starts the counters and the clock that the rate is measured from. Without a positive total
// input_size_ stands in; if that is not positive either, draw_progress shows nothing.
void terminal_view::set_progress_max(std::int64_t total) {
    max_ = total > 0 ? total : input_size_;
    files_done_ = file_size_ = file_scanned_ = 0;
    started_ = std::chrono::steady_clock::now();
    draw_progress(true);
}

void terminal_view::step_progress(std::int64_t bytes) {
    // A new file is opened: the one before it is done, whatever its blocks said.
    files_done_ += file_size_;
    // files_done_ now covers the earlier files and file_size_ only the open one. With files of 100
    // and 50 bytes and 20 bytes of the second scanned, progress_done gives 100 + 20 = 120.
    file_size_ = bytes;
    file_scanned_ = 0;
    // The bar is redrawn regardless of the time limit once the total is reached, as no later step
    // may come to show it full.
    draw_progress(progress_ == progress_style::bar && progress_done() >= max_);
}

void terminal_view::block_scanned(std::int64_t bytes) {
    blocks_seen_ = true;
    file_scanned_ += bytes;
    draw_progress(false);
}

std::int64_t terminal_view::progress_done() const {
    // Engines that report no blocks move the progress by whole files as they are opened.
    const std::int64_t in_file = blocks_seen_ ? std::min(file_scanned_, file_size_) : file_size_;
    // Both limits matter: blocks may add up to more than the file's size, and files to more than
    // the total. draw_progress relies on the result not exceeding max_.
    return std::min(files_done_ + in_file, max_);
}

// Ends the display. In lines style a last line is forced out, reading "done" or "stopped"; a bar
// is simply erased.
void terminal_view::reset_progress() {
    if (progress_ == progress_style::lines && max_ > 0) {
        // A run that went to its end has read all it could: files that could not be read
        // count as done. A stopped one says how far it got.
        if (!stopped_) {
            files_done_ = max_;
            file_size_ = file_scanned_ = 0;
        }
        draw_progress(true);
    }
    clear_bar();
    progress_ = progress_style::none; // the run is over
}

void terminal_view::clear_log() {
    if (!options_.report) return;
    const std::string& name = *options_.report;
    // An earlier report is emptied, not appended to. O_NOCTTY keeps a terminal given as the report
    // from becoming the controlling one. After a failed open the descriptor is negative, and
    // append_log gathers nothing for the report.
    report_fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (report_fd_ < 0) show_failure(std::string(error_create_report) + name);
}

void terminal_view::append_log(std::string_view line) {
    if (report_fd_ >= 0) {
        // The bytes as they are: the report keeps names literally.
        report_buffer_.append(line);
        report_buffer_ += "\r\n";
        if (report_buffer_.size() >= report_chunk) flush_report();
    }
    if (!options_.log) return;
    clear_bar();
    // Standard output carries the one JSON object alone under --json.
    if (options_.json) {
        // Item text still buffered for out_ goes first, so that the two streams keep their order
        // where they share a terminal.
        flush_out();
        print_line(err_, escape_controls(line));
        return;
    }
    // Only a terminal needs the escapes; a pipe or a file gets the names byte for byte.
    if (out_is_terminal_)
        put_out(escape_controls(line));
    else
        put_out(line);
    put_out("\n");
}

// After a broken pipe further text is dropped. As the stream is buffered, a failure may show only
// at a later write or at flush_out, so both check for it.
void terminal_view::put_out(std::string_view text) {
    if (out_broken_) return;
    if (std::fwrite(text.data(), 1, text.size(), out_) != text.size()) out_failed(errno);
}

void terminal_view::flush_out() {
    if (!out_broken_ && std::fflush(out_) != 0) out_failed(errno);
}

// Only EPIPE stops the run. For another error the stream's own error mark remains set, and
// finish_out reads it.
void terminal_view::out_failed(int error) {
    // Other failures are told once the run is over, by whoever ends the program.
    if (error != EPIPE) return;
    out_broken_ = true;
    stop_for_broken_pipe();
}

// A broken pipe counts as success here because main asks out_broken() separately and ends with the
// signal's status. ferror also remembers a failure from long before the last flush.
bool terminal_view::finish_out() {
    flush_out();
    return out_broken_ || std::ferror(out_) == 0;
}

void terminal_view::flush_report() {
    if (report_fd_ < 0) return;
    const bool ok = write_all(report_fd_, report_buffer_.data(), report_buffer_.size());
    // Emptied even after a failure, so no line is written twice or kept for a report that is
    // closed.
    report_buffer_.clear();
    if (!ok) {
        // Told once; the lines after it have nowhere to go.
        ::close(report_fd_);
        report_fd_ = -1;
        show_failure(std::string(error_write_report) + *options_.report);
    }
}

void terminal_view::finish_report() {
    if (report_fd_ < 0) return;
    flush_report();
    // flush_report may just have failed, closed the descriptor and told of it; going on would
    // close -1 and report a second failure.
    if (report_fd_ < 0) return;
    const int fd = report_fd_;
    report_fd_ = -1;
    // Some file systems report a failed write only at close, so its result counts as well.
    if (::close(fd) != 0) show_failure(std::string(error_write_report) + *options_.report);
}

namespace {
// Gathered error text of this size, 1 MiB, is moved to a temporary file, which bounds the memory
// taken by a run with very many errors.
constexpr std::size_t spool_above = std::size_t{1} << 20;
} // namespace

// The common end of show_error, item_failed, show_failure and read_error. The line is for the
// reader at the terminal; the fields of the error go separately into the JSON. Errors are counted
// with or without --json.
void terminal_view::note(const reported_error& error, const std::string& line) {
    clear_bar();
    flush_out();
    print_line(err_, escape_controls(line));
    // The comma depends on the count, not on errors_json_ being empty: that text is also empty
    // right after it was spooled, when a comma is still needed.
    const bool first = errors_++ == 0;
    if (!options_.json) return;
    if (!first) errors_json_ += ',';
    errors_json_ +=
        "{\"message\":" + json_string(error.message) + ",\"path\":" + json_string(error.path);
    // An offset of -1 marks an error without a position; 0 is a real offset and is written.
    if (error.offset >= 0)
        errors_json_ += ",\"offset\":" + std::to_string(error.offset) +
                        ",\"length\":" + std::to_string(error.length);
    if (!error.reason.empty()) errors_json_ += ",\"reason\":" + json_string(error.reason);
    errors_json_ += '}';
    if (errors_json_.size() < spool_above || spool_failed_) return;
    if (errors_spool_ == nullptr) errors_spool_ = std::tmpfile();
    if (errors_spool_ != nullptr &&
        std::fwrite(errors_json_.data(), 1, errors_json_.size(), errors_spool_) ==
            errors_json_.size() &&
        std::fflush(errors_spool_) == 0) {
        // Counted only after fflush succeeded, since fwrite alone may leave the bytes in the
        // stream's buffer. spooled_ is thus the length known to be whole, which the cut below and
        // finish_json go by.
        spooled_ += static_cast<long>(errors_json_.size());
        errors_json_.clear();
        return;
    }
    // Where the unnamed file cannot be made or has no room, the errors stay in memory: what
    // did reach it is kept, the rest is cut off it.
    spool_failed_ = true;
    // If the second part fails halfway, the file is cut back to the first. errors_json_ still
    // holds the whole second part and goes on growing in memory.
    if (errors_spool_ != nullptr && ::ftruncate(::fileno(errors_spool_), spooled_) != 0) {
        std::fclose(errors_spool_);
        errors_spool_ = nullptr;
    }
}

void terminal_view::show_error(std::string_view message, std::string_view path) {
    std::string line(message);
    line += ": ";
    line += path;
    note({std::string(message), std::string(path), -1, 0, {}}, line);
}

void terminal_view::item_failed(std::string_view path, int error) {
    const reported_error e{std::string(error_write_file), std::string(path), -1, 0,
                           std::strerror(error)};
    note(e, e.message + ": " + e.path + ": " + e.reason);
}

void terminal_view::show_failure(std::string_view message) {
    note({std::string(message), {}, -1, 0, {}}, std::string(message));
}

void terminal_view::read_error(std::string_view path, std::int64_t offset, std::int64_t length) {
    const std::string line = "Read error in " + std::string(path) + " at offset " +
                             std::to_string(offset) + ", " + std::to_string(length) + " bytes";
    note({"Read error", std::string(path), offset, length, {}}, line);
}

// Printed without going through note, so a library message is neither counted as an error nor put
// into the JSON.
void terminal_view::library_message(std::string_view message, std::string_view path) {
    if (!options_.verbose) return;
    std::string line(message);
    line += ": ";
    line += path;
    clear_bar();
    flush_out();
    print_line(err_, escape_controls(line));
}

// Called by item_written and again by finish_json, so that a run without items still opens the
// object, and does so once.
void terminal_view::open_json() {
    if (json_open_) return;
    json_open_ = true;
    put_out("{\"items\":[");
}

void terminal_view::item_written(const item_record& item) {
    if (!options_.json) return;
    open_json();
    // The separator goes before each item, because it is not known when one is written whether
    // another follows.
    std::string j = first_item_ ? "\n" : ",\n";
    first_item_ = false;
    j += "{\"path\":" + json_string(item.path) +
         ",\"kind\":" + json_string(info_of(item.kind).cli_name) +
         ",\"source\":" + json_string(item.source) + ",\"start\":";
    // An item not marked as copied has null for both positions and no fragments, though the keys
    // start and end are still present.
    j += item.copied ? std::to_string(item.start) : "null";
    j += ",\"end\":";
    j += item.copied ? std::to_string(item.end) : "null";
    if (item.copied && !item.fragments.empty()) {
        j += ",\"fragments\":[";
        for (std::size_t i = 0; i < item.fragments.size(); ++i) {
            const byte_range& f = item.fragments[i];
            if (i > 0) j += ',';
            // Each pair holds a beginning and an end, not a length, in line with start and end
            // above.
            j += '[' + std::to_string(f.offset) + ',' + std::to_string(f.end()) + ']';
        }
        j += ']';
    }
    if (item.damaged) j += ",\"damaged\":true";
    j += '}';
    put_out(j);
}

// Closes the items array and writes the rest of the object in order: counts, errors, time. It must
// come once, after the last item and error, as nothing can be added afterwards.
void terminal_view::finish_json(const scan_state& state, std::chrono::nanoseconds elapsed,
                                bool interrupted) {
    open_json();
    std::string j = first_item_ ? "]" : "\n]";
    j += ",\"total_files\":" + std::to_string(state.total_files) + ",\"found\":{";
    bool first = true;
    for (const auto& m : media_table) {
        if (!shown_in_statistics(m.type, state.extended)) continue;
        if (!first) j += ',';
        first = false;
        j += json_string(m.cli_name) + ':' + std::to_string(state.found_of(m.type));
    }
    j += "},\"written\":" + std::to_string(state.items_written) +
         ",\"failed\":" + std::to_string(state.items_failed) +
         ",\"passed_over\":" + std::to_string(state.items_passed_over) + ",\"errors\":[";
    put_out(j);
    if (errors_spool_ != nullptr) {
        // The stream stands at its end after the writes and must be repositioned before it can be
        // read. The spooled errors are the older ones, so they go out before errors_json_, whose
        // text already starts with the comma that joins them.
        std::rewind(errors_spool_);
        char buf[65536];
        for (long left = spooled_; left > 0;) {
            const std::size_t n = std::fread(
                buf, 1, static_cast<std::size_t>(std::min<long>(left, sizeof buf)), errors_spool_);
            // Without this a read that yields nothing would leave the count unchanged and the loop
            // would not end.
            if (n == 0) break;
            put_out({buf, n});
            left -= static_cast<long>(n);
        }
    }
    put_out(errors_json_);
    j.clear();
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.3f", std::chrono::duration<double>(elapsed).count());
    j += "],\"elapsed_s\":";
    j += secs;
    j += ",\"interrupted\":";
    j += interrupted ? "true" : "false";
    j += "}\n";
    put_out(j);
}

std::string terminal_view::progress_figures() const {
    const std::int64_t done = progress_done();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    // The average since set_progress_max, not the current speed. With 300 of 1200 bytes done after
    // 3 seconds it is 100 a second, which leaves 900 / 100 = 9 seconds. At a rate of 0 dashes are
    // shown, avoiding a division by zero.
    const double rate = secs > 0 ? static_cast<double>(done) / secs : 0.0;
    std::string out = human_size(static_cast<double>(done)) + " / " +
                      human_size(static_cast<double>(max_)) + "  " + human_size(rate) + "/s  ";
    if (stopped_)
        out += "stopped";
    else if (done >= max_)
        out += "done";
    else if (rate > 0)
        out += clock_text(static_cast<double>(max_ - done) / rate) + " left";
    else
        out += "--:-- left";
    return out;
}

void terminal_view::draw_progress(bool force) {
    if (progress_ == progress_style::none || max_ <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    const auto every = progress_ == progress_style::bar ? std::chrono::milliseconds(100)
                                                        : std::chrono::milliseconds(1000);
    // A last_draw_ still at its default means that nothing was drawn yet, so the first call draws
    // at once. After that the bar waits 100 ms between drawings and lines wait a second, unless
    // forced.
    if (!force && last_draw_ != std::chrono::steady_clock::time_point{} && now - last_draw_ < every)
        return;
    last_draw_ = now;
    const std::int64_t done = progress_done();
    const int percent = static_cast<int>(done * 100 / max_);
    flush_out();
    if (progress_ == progress_style::lines) {
        std::fprintf(err_, "Progress: %3d%%  %s\n", percent, progress_figures().c_str());
        std::fflush(err_);
        return;
    }
    constexpr int width = 30;
    // 300 of 1200 gives 25 percent and 7 of the 30 marks. As done is at most max_, filled stays
    // within width; a larger value would make width - filled negative and, as a size, enormous.
    const int filled = static_cast<int>(done * width / max_);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(width - filled), '-');
    // The carriage return writes over the previous bar, and the closing sequence erases what a
    // longer one left to the right. There is no line break, so clear_bar can remove it the same
    // way.
    std::fprintf(err_, "\r[%s] %3d%%  %s\033[K", bar.c_str(), percent, progress_figures().c_str());
    std::fflush(err_);
    bar_shown_ = true;
}

// Needed before other text is printed, which would otherwise land on the bar's line. The next
// drawing brings the bar back.
void terminal_view::clear_bar() {
    if (!bar_shown_) return;
    std::fputs("\r\033[K", err_);
    std::fflush(err_);
    bar_shown_ = false;
}

void terminal_view::finish_statistics(const scan_state& state, std::chrono::nanoseconds elapsed) {
    std::string text = operating_time_text(elapsed) + '\n';
    text += "Total files: " + std::to_string(state.total_files) + '\n';
    for (const auto kind : statistics_order) {
        if (!shown_in_statistics(kind, state.extended)) continue;
        const auto label = info_of(kind).stats_label;
        char row[64];
        // The label is a view that need not end in a null byte, so its length is passed as the
        // precision. It is padded to 11 columns to line up the counts.
        std::snprintf(row, sizeof row, "  %-11.*s%" PRId64 "\n", static_cast<int>(label.size()),
                      label.data(), state.found_of(kind));
        text += row;
    }
    text += "Items written: " + std::to_string(state.items_written) + '\n';
    text += "Items failed: " + std::to_string(state.items_failed) + '\n';
    text += "Passed over for their size: " + std::to_string(state.items_passed_over) + '\n';
    if (state.stopped) text += "Stopped before the end\n";
    put_out(text);
}

} // namespace quarrybin::cli
