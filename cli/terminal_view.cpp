#include "cli/terminal_view.h"

#include "cli/json_text.h"
#include "input/run_driver.h"

#include <array>
#include <cinttypes>

namespace quarrybin::cli {
namespace {

// The statistics window lists ANI before AVI and never shows MPEG.
constexpr std::array<media_type, 11> statistics_rows{
    media_type::jpeg, media_type::gif, media_type::png,  media_type::bmp,
    media_type::ani,  media_type::avi, media_type::flic, media_type::tga,
    media_type::wav,  media_type::swf, media_type::icon};

std::string human_size(std::int64_t bytes) {
    static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes);
    std::size_t u = 0;
    while (v >= 1024.0 && u + 1 < std::size(units)) {
        v /= 1024.0;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
    return buf;
}

} // namespace

terminal_view::terminal_view(const carve_options& options, std::FILE* out, std::FILE* err,
                             bool progress_bar)
    : options_(options), out_(out), err_(err), bar_(progress_bar) {}

void terminal_view::set_progress_max(std::int64_t total) {
    max_ = total;
    done_ = 0;
    draw_bar(true);
}

void terminal_view::step_progress(std::int64_t bytes) {
    done_ += bytes;
    draw_bar(done_ >= max_); // a full bar is always shown
}

void terminal_view::reset_progress() {
    clear_bar();
    done_ = 0;
    bar_ = false; // the run is over
}

void terminal_view::append_log(std::string_view line) {
    if (options_.report) log_.emplace_back(line);
    if (!options_.log) return;
    clear_bar();
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fputc('\n', out_);
}

void terminal_view::show_error(std::string_view message, std::string_view path) {
    clear_bar();
    std::fflush(out_);
    std::fprintf(err_, "%.*s: %.*s\n", static_cast<int>(message.size()), message.data(),
                 static_cast<int>(path.size()), path.data());
    errors_.push_back({std::string(message), std::string(path)});
}

void terminal_view::show_failure(std::string_view message) {
    clear_bar();
    std::fflush(out_);
    std::fprintf(err_, "%.*s\n", static_cast<int>(message.size()), message.data());
    errors_.push_back({std::string(message), {}});
}

void terminal_view::item_written(const item_record& item) {
    if (options_.json) items_.push_back(item);
}

void terminal_view::draw_bar(bool force) {
    if (!bar_ || max_ <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && bar_shown_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    constexpr int width = 30;
    const std::int64_t done = done_ < max_ ? done_ : max_;
    const int filled = static_cast<int>(done * width / max_);
    const int percent = static_cast<int>(done * 100 / max_);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(width - filled), '-');
    std::fflush(out_);
    std::fprintf(err_, "\r[%s] %3d%%  %s / %s\033[K", bar.c_str(), percent,
                 human_size(done).c_str(), human_size(max_).c_str());
    std::fflush(err_);
    bar_shown_ = true;
}

void terminal_view::clear_bar() {
    if (!bar_shown_) return;
    std::fputs("\r\033[K", err_);
    std::fflush(err_);
    bar_shown_ = false;
}

void print_statistics(std::FILE* out, const scan_state& state, std::chrono::nanoseconds elapsed) {
    std::fprintf(out, "%s\n", operating_time_text(elapsed).c_str());
    std::fprintf(out, "Total files: %" PRId64 "\n", state.total_files);
    for (const auto kind : statistics_rows) {
        const auto label = info_of(kind).stats_label;
        std::fprintf(out, "  %-11.*s%" PRId64 "\n", static_cast<int>(label.size()), label.data(),
                     state.found_of(kind));
    }
}

void print_json_summary(std::FILE* out, const scan_state& state, const terminal_view& view,
                        std::chrono::nanoseconds elapsed) {
    std::string j = "{\"total_files\":" + std::to_string(state.total_files) + ",\"found\":{";
    bool first = true;
    for (const auto& m : media_table) {
        if (m.type == media_type::mpeg) continue;
        if (!first) j += ',';
        first = false;
        j += json_string(m.cli_name) + ':' + std::to_string(state.found_of(m.type));
    }
    j += "},\"items\":[";
    first = true;
    for (const auto& item : view.items()) {
        if (!first) j += ',';
        first = false;
        j += "{\"path\":" + json_string(item.path) +
             ",\"kind\":" + json_string(info_of(item.kind).cli_name) +
             ",\"source\":" + json_string(item.source) +
             ",\"start\":" + std::to_string(item.start) + ",\"end\":" + std::to_string(item.end) +
             '}';
    }
    j += "],\"errors\":[";
    first = true;
    for (const auto& e : view.errors()) {
        if (!first) j += ',';
        first = false;
        j += "{\"message\":" + json_string(e.message) + ",\"path\":" + json_string(e.path) + '}';
    }
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.3f", std::chrono::duration<double>(elapsed).count());
    j += "],\"elapsed_s\":";
    j += secs;
    j += "}\n";
    std::fwrite(j.data(), 1, j.size(), out);
}

} // namespace quarrybin::cli
