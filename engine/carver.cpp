#include "engine/carver.h"

#include "engine/candidate_filter.h"
#include "engine/parallel_carve.h"
#include "platform/file_copy.h"

#include <bit>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarrybin {
namespace {

constexpr std::size_t copy_chunk = std::size_t{1} << 20;

} // namespace

std::string join_path(std::string_view folder, std::string_view rest) {
    std::string out(folder);
    if (!out.empty() && out.back() == '/' && !rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    out += rest;
    return out;
}

carver::carver(scan_state& state, run_view& view)
    : state_(state), view_(view), copy_buffer_(new std::uint8_t[copy_chunk]),
      candidates_(new std::uint64_t[candidate_words]()) {}

carver::~carver() {
    if (state_.source >= 0) {
        ::close(state_.source);
        state_.source = -1;
    }
}

std::string carver::refusal(const scan_state& state) {
    if (state.out_path.empty()) return std::string(error_no_output);
    return {};
}

void carver::pr_dir(std::string_view subfolder) {
    if (state_.out_path.size() > 1 && state_.out_path.back() == '/') state_.out_path.pop_back();
    state_.type_dir = join_path(state_.out_path, subfolder);
    type_subfolder_ = subfolder;
    // A folder that cannot be made shows up as the item write's failure.
    type_fd_ = tree_.folder(state_.out_path, subfolder);
}

int carver::create_item(std::string_view leaf) {
    const std::string name(leaf);
    const std::pair<dev_t, ino_t> keep{static_cast<dev_t>(source_id_.first),
                                       static_cast<ino_t>(source_id_.second)};
    int fd = type_fd_ >= 0 ? output_tree::create(type_fd_, name.c_str(), keep) : -1;
    if (fd < 0 && (type_fd_ < 0 || errno == ENOENT)) {
        // The kept folder may have been removed or replaced meanwhile: look once more.
        tree_.forget();
        type_fd_ = tree_.folder(state_.out_path, type_subfolder_);
        if (type_fd_ >= 0) fd = output_tree::create(type_fd_, name.c_str(), keep);
    }
    return fd;
}

void carver::remove_item(std::string_view leaf) {
    if (type_fd_ >= 0) ::unlinkat(type_fd_, std::string(leaf).c_str(), 0);
}

carver::copy_outcome carver::copy_item(std::string_view leaf, std::int64_t start,
                                       std::int64_t end) {
    const int out = create_item(leaf);
    if (out < 0) return copy_outcome::failed;
    bool ok =
        copy_range(state_.source, start, end - start, out, copy_buffer_.get(), copy_chunk, stop_);
    if (::close(out) != 0) ok = false;
    if (!ok && stop_requested()) {
        // An interrupted copy leaves nothing behind under the item's name.
        remove_item(leaf);
        return copy_outcome::stopped;
    }
    return ok ? copy_outcome::done : copy_outcome::failed;
}

void carver::save_file(std::int64_t number, std::string_view infix, std::string_view ext,
                       std::int64_t start, std::int64_t end) {
    std::string leaf = std::to_string(number);
    leaf += infix;
    leaf += ext;
    const std::string name = state_.type_dir + leaf;
    // Copies go by offset, so the scan's own read position (resume_pos) is never disturbed.
    const copy_outcome done = write_items_ ? copy_item(leaf, start, end) : copy_outcome::done;
    if (done == copy_outcome::done)
        view_.item_written(item_record{writing_kind_, name, source_path_, start, end});
    else if (done == copy_outcome::failed)
        view_.show_error(error_write_file, name);
}

void carver::find(file_scan& fs, media_type kind, std::int64_t start, std::int64_t end,
                  std::string_view infix, std::string_view ext) {
    pr_dir(info_of(kind).subfolder);
    ++state_.found_of(kind);
    if (kind != media_type::swf) ++fs.file_finds;
    state_.resume_pos = read_pos_;
    writing_kind_ = kind;
    save_file(state_.found_of(kind), infix, ext, start, end);
}

int open_source(int dir, const char* name, struct stat& st) {
    // Non-blocking so that a FIFO cannot stall the open; only regular files are carved, and
    // on those the flag changes nothing, so it stays.
    const int fd = ::openat(dir, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void carver::prepare_rules() {
    rules_.wanted = state_.wanted;
    rules_.every_byte = method_ == scan_method::reference;
    rules_.extended = profile_ == recognition_profile::extended;
    rules_.filter = filter_;
}

void carver::ripper_proc(const std::string& path) {
    ripper_proc(source_name{path, AT_FDCWD, path, {}});
}

void carver::ripper_proc(const source_name& file) {
    if (jobs_ > 1) {
        struct one_file : carve_list {
            const source_name& file;
            bool given = false;
            explicit one_file(const source_name& f) : file(f) {}
            bool next(source_name& out) override {
                if (given) return false;
                out = file;
                given = true;
                return true;
            }
        } source(file);
        carve_parallel(source);
        return;
    }
    prepare_rules();
    carve_serial(file);
}

void carver::carve_files(carve_list& files) {
    if (jobs_ > 1) {
        carve_parallel(files);
        return;
    }
    prepare_rules();
    source_name file;
    while (files.next(file)) {
        files.before_carve(file);
        carve_serial(file);
        files.after_carve(file);
    }
}

bool carver::begin_file(const std::string& path, bool opened, int fd, std::int64_t size,
                        std::pair<std::uint64_t, std::uint64_t> id) {
    if (!refusal(state_).empty()) {
        // Never write below an empty root: that would land in the file-system root.
        view_.show_error(error_no_output, path);
        return false;
    }
    state_.scanning = true;
    if (!opened) {
        state_.scanning = false;
        view_.show_error(error_open_file, path);
        return false;
    }
    state_.source = fd;
    source_path_ = path;
    source_id_ = id;
    view_.set_status(path);
    source_size_ = size;
    state_.bytes_left = source_size_;
    view_.step_progress(source_size_);
    read_pos_ = 0;
    return true;
}

bool carver::next_block() {
    view_.pump_events();
    if (stop_requested()) {
        state_.scanning = false;
        return false;
    }
    state_.bytes_left -= block_size;
    if (state_.bytes_left > 0) {
        state_.block_len = block_size;
    } else {
        state_.block_len = state_.bytes_left + block_size;
        state_.scanning = false;
    }
    return true;
}

void carver::end_file(const std::string& path, const file_scan& fs) {
    write_log_line(path, fs);
    if (state_.source >= 0) ::close(state_.source);
    state_.source = -1;
}

void carver::carve_serial(const source_name& file) {
    // The refusal comes before the file is touched.
    if (!refusal(state_).empty()) {
        begin_file(file.path, false, -1, 0, {});
        return;
    }
    struct stat st {};
    const int fd = open_source(file.dir, file.name.c_str(), st);
    if (!begin_file(file.path, fd >= 0, fd, static_cast<std::int64_t>(st.st_size),
                    {st.st_dev, st.st_ino}))
        return;

    const bool ahead = read_ahead_ && source_size_ > read_ahead_threshold;
    if (ahead) {
        if (!reader_) reader_ = std::make_unique<block_reader>();
        reader_->begin(fd, source_size_);
    }

    file_scan fs;
    while (state_.scanning && next_block()) {
        if (ahead) {
            state_.block_buffer = reader_->next();
        } else {
            read_block(fd, own_block_, static_cast<std::size_t>(state_.block_len), read_pos_);
            state_.block_buffer = own_block_.data();
        }
        read_pos_ += state_.block_len;
        scan_block(fs);
    }
    if (ahead) reader_->end();
    end_file(file.path, fs);
}

void carver::scan_block(file_scan& fs) {
    const block_view block{state_.block_buffer, state_.block_len,
                           state_.bytes_left > 0 ? state_.bytes_left + state_.block_len
                                                 : state_.block_len};
    events_.clear();
    classify_block(rules_, block, candidates_.get(), events_);
    commit_block(fs, events_.data(), events_.size());
}

void carver::commit_block(file_scan& fs, const block_event* events, std::size_t count) {
    const std::int64_t base = read_pos_ - state_.block_len;
    for (std::size_t n = 0; n < count; ++n) {
        const block_event& e = events[n];
        const std::int64_t k = base + e.index;
        switch (e.kind) {
        case block_event_kind::tga_header:
            fs.tga_start = k;
            fs.tga_open = true;
            break;
        case block_event_kind::gif_trailer:
            if (fs.gif_open) {
                find(fs, media_type::gif, fs.gif_start, k + 1, "", ".gif");
                fs.gif_open = false;
            }
            break;
        case block_event_kind::bmp:
            find(fs, media_type::bmp, k, k + e.size, "", ".bmp");
            break;
        case block_event_kind::swf:
            find(fs, media_type::swf, k, k + e.size, "", ".swf");
            break;
        case block_event_kind::gif_header:
            fs.gif_start = k;
            fs.gif_open = true;
            break;
        case block_event_kind::png_end:
            if (fs.png_open) {
                fs.png_open = false;
                find(fs, media_type::png, fs.png_start, k + 8, "", ".png");
            }
            break;
        case block_event_kind::riff: {
            const auto kind = static_cast<media_type>(e.detail);
            find(fs, kind, k, k + 8 + std::int64_t{e.size}, "", info_of(kind).extension);
            break;
        }
        case block_event_kind::tga_footer:
            if (fs.tga_open) {
                fs.tga_open = false;
                find(fs, media_type::tga, fs.tga_start, k + 18, "", ".tga");
            }
            break;
        case block_event_kind::png_header:
            fs.png_start = k;
            fs.png_open = true;
            break;
        case block_event_kind::flic:
            find(fs, media_type::flic, k - 5, k - 5 + e.size, "", e.detail ? ".fli" : ".flc");
            break;
        case block_event_kind::jpeg_start:
            if (fs.jpeg_open) {
                fs.jpeg_outer_start = fs.jpeg_start;
                fs.jpeg_thumbnail = true;
            } else {
                fs.jpeg_open = true;
            }
            fs.jpeg_start = k - 1;
            break;
        case block_event_kind::extended:
            commit_extended(fs, e.detail, k);
            break;
        case block_event_kind::jpeg_end:
            if (fs.jpeg_open) {
                fs.jpeg_open = false;
                find(fs, media_type::jpeg, fs.jpeg_start, k + 2, fs.jpeg_thumbnail ? "tn" : "",
                     ".jpg");
                if (fs.jpeg_thumbnail) {
                    // A thumbnail is written under the enclosing image's number and not counted.
                    fs.jpeg_open = true;
                    fs.jpeg_start = fs.jpeg_outer_start;
                    --state_.found_of(media_type::jpeg);
                    --fs.file_finds;
                    fs.jpeg_thumbnail = false;
                }
            }
            break;
        }
    }
}

void carver::write_log_line(const std::string& path, const file_scan& fs) {
    if (fs.file_finds <= 0 || !view_.show_statistic()) return;
    const std::size_t cut = path.rfind('/');
    const std::size_t split = cut == std::string::npos ? 0 : cut + 1;
    const std::string folder = path.substr(0, split);
    if (folder != state_.last_log_dir) {
        view_.append_log(folder);
        state_.last_log_dir = folder;
    }
    view_.append_log("   " + path.substr(split) + " - " + std::to_string(fs.file_finds) +
                     " resource ");
}

} // namespace quarrybin
