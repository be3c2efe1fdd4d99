#include "engine/carver.h"

#include "engine/candidate_filter.h"
#include "engine/parallel_carve.h"
#include "platform/file_copy.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarrybin {
namespace {

constexpr std::size_t copy_chunk = std::size_t{1} << 20;

} // namespace

void join_path_into(std::string& out, std::string_view folder, std::string_view rest) {
    out.assign(folder);
    if (!out.empty() && out.back() == '/' && !rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    out += rest;
}

std::string join_path(std::string_view folder, std::string_view rest) {
    std::string out;
    join_path_into(out, folder, rest);
    return out;
}

carver::carver(scan_state& state, run_view& view)
    : state_(state), view_(view), copy_buffer_(new std::uint8_t[copy_chunk]),
      candidates_(new std::uint64_t[classify_scratch_words]()),
      read_errors_(
          [this](std::int64_t at, std::int64_t n) { view_.read_error(source_path_, at, n); }) {}

carver::~carver() {
    if (input_) state_.source = -1;
}

std::string carver::refusal(const scan_state& state) {
    if (state.out_path.empty()) return std::string(error_no_output);
    return {};
}

void carver::pr_dir(std::string_view subfolder) {
    // The oldest item is taken back before the folders are looked up: that may look them up
    // again.
    if (writer_ && writer_->full()) take_written();
    std::string& root = state_.out_path;
    if (root.size() > 1 && root.back() == '/') root.pop_back();
    join_path_into(state_.type_dir, root, subfolder);
    type_subfolder_.assign(subfolder);
    // A folder that cannot be made shows up as the item write's failure.
    type_fd_ = tree_.folder(root, subfolder);
}

int carver::look_up_again(std::string_view subfolder) {
    tree_.forget();
    if (!writer_ || writer_->empty()) tree_.close_forgotten();
    return tree_.folder(state_.out_path, subfolder);
}

bool carver::open_item(output_tree::item_file& file) {
    settle_items();
    if (type_fd_ >= 0 && output_tree::open_item(type_fd_, file)) return true;
    if (type_fd_ >= 0 && errno != ENOENT) return false;
    // The kept folder may have been removed or replaced meanwhile: look once more.
    type_fd_ = look_up_again(type_subfolder_);
    if (type_fd_ < 0) return false;
    return output_tree::open_item(type_fd_, file);
}

bool carver::publish_item(output_tree::item_file& file, std::string_view leaf) {
    return output_tree::publish(type_fd_, file, std::string(leaf).c_str(), source_keep());
}

void carver::discard_item(output_tree::item_file& file) {
    output_tree::discard(type_fd_, file);
}

copy_outcome carver::copy_item(std::string_view subfolder, int& folder, const std::string& leaf,
                               const copy_source& source, std::int64_t start, std::int64_t end,
                               std::span<const byte_range> pieces) {
    const byte_range run{start, end - start};
    if (pieces.empty()) pieces = {&run, 1};
    copy_outcome done = copy_outcome::failed;
    copy_error_ = ENOENT;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The kept folder may have been removed or replaced meanwhile: look once more.
        if (attempt > 0) folder = look_up_again(subfolder);
        copy_unreadable_.clear();
        if (folder >= 0)
            done = write_item({folder, leaf.c_str(), source_keep()}, source, pieces,
                              copy_buffer_.get(), copy_chunk, copy_unreadable_, stop_, copy_error_);
        if (done != copy_outcome::failed || copy_error_ != ENOENT) break;
    }
    return done;
}

bool carver::hand_out(std::string_view leaf, std::int64_t start, std::int64_t end,
                      std::span<const byte_range> pieces) {
    const int threads = item_writers();
    if (threads == 0 || type_fd_ < 0) return false;
    // The items of a block are all taken back when it ends: those of a file of one block
    // would be waited for at once, and a writer's wake-up costs more than their copy.
    if (source_size_ <= block_size) return false;
    // Starting the writers costs more than a few small copies: a run that finds only those
    // (one small file, say) makes them here.
    if (!writer_ && copied_here_ < copies_before_writers && end - start < large_copy) {
        ++copied_here_;
        return false;
    }
    if (!writer_ || writer_->threads() != threads) {
        settle_items();
        writer_ = std::make_unique<item_writer>(threads);
    }
    if (writer_->full()) return false;
    item_copy& c = writer_->next();
    c.kind = writing_kind_;
    c.subfolder.assign(type_subfolder_);
    c.folder = type_fd_;
    c.leaf.assign(leaf);
    c.name.assign(state_.type_dir);
    c.name.append(leaf);
    c.source = item_source();
    c.start = start;
    c.end = end;
    c.pieces.assign(pieces.begin(), pieces.end());
    c.keep = source_keep();
    c.stop = stop_;
    writer_->submit();
    return true;
}

void carver::take_written() {
    item_copy& c = writer_->front();
    copy_outcome done = c.outcome;
    int error = c.error;
    std::span<const byte_range> unreadable = c.unreadable;
    if (done == copy_outcome::failed && c.error == ENOENT) {
        // The folder went away after the item was handed out. Once the items after it are
        // written too (they may have used the same descriptor), it is looked up again as a
        // copy on this thread would.
        writer_->wait_all();
        int folder = tree_.folder(state_.out_path, c.subfolder);
        done = copy_item(c.subfolder, folder, c.leaf, c.source, c.start, c.end, c.pieces);
        error = copy_error_;
        unreadable = copy_unreadable_;
    } else if (stop_requested()) {
        // The stop came before this item's turn: on one thread it would not have been kept.
        if (done == copy_outcome::done) ::unlinkat(c.folder, c.leaf.c_str(), 0);
        done = copy_outcome::stopped;
    }
    show_item(c.kind, c.name, c.start, c.end, c.pieces, done, error, unreadable);
    writer_->pop();
}

bool carver::settle_items() {
    if (!writer_ || writer_->empty()) return false;
    while (!writer_->empty())
        take_written();
    tree_.close_forgotten();
    return true;
}

void carver::show_item(media_type kind, const std::string& name, std::int64_t start,
                       std::int64_t end, std::span<const byte_range> pieces, copy_outcome done,
                       int error, std::span<const byte_range> unreadable) {
    if (done == copy_outcome::stopped) return;
    if (done == copy_outcome::source_ended && end <= source_size_) {
        // The file was cut after it was opened. Said once for the file, when it ends: the
        // input is to blame, not the output.
        source_ended_ = true;
        return;
    }
    const bool damaged = !unreadable.empty();
    if (damaged) {
        read_errors_.note(unreadable);
        read_errors_.before_item(start, end);
    }
    if (done != copy_outcome::done) {
        write_failed(name, error);
        return;
    }
    // One record for all items: its strings keep their memory.
    record_.kind = kind;
    record_.path.assign(name);
    record_.source.assign(source_path_);
    record_.start = start;
    record_.end = end;
    record_.fragments.assign(pieces.begin(), pieces.end());
    // Said in the log under its file's line: the item is not one run of the input.
    if (pieces.size() > 1)
        joined_.push_back("      " + name + " - joined from " + std::to_string(pieces.size()) +
                          " pieces");
    record_.damaged = damaged;
    record_.copied = true;
    item_written(record_);
}

void carver::write_failed(const std::string& name, int error) {
    if (state_.output_full) return;
    if (error == ENOSPC || error == EDQUOT) {
        // Every item after it would fail alike and leave nothing: the run ends here.
        state_.output_full = true;
        view_.show_failure(std::string(error_output_full) + std::to_string(state_.items_written) +
                           " items written");
        return;
    }
    view_.show_error(error_write_file, name);
}

void carver::item_written(const item_record& item) {
    ++state_.items_written;
    view_.item_written(item);
}

void carver::save_file(std::int64_t number, std::string_view infix, std::string_view ext,
                       std::int64_t start, std::int64_t end, std::span<const byte_range> pieces) {
    // Once the output disk is full nothing more is written: the rest of the block's finds are
    // counted, as finds stopped by a request are.
    if (state_.output_full) return;
    leaf_ = std::to_string(number);
    leaf_ += infix;
    leaf_ += ext;
    // Only items with an infix share a name (the thumbnails of one JPEG, all under its
    // number). The one before must be whole before the next is handed out, or two writers
    // could publish them the other way round and the earlier would win.
    if (!infix.empty()) {
        if (leaf_ == shared_leaf_ && settle_items())
            type_fd_ = tree_.folder(state_.out_path, type_subfolder_);
        shared_leaf_ = leaf_;
    }
    // Copies go by offset, so the scan's own read position (resume_pos) is never disturbed.
    if (write_items_ && hand_out(leaf_, start, end, pieces)) return;
    // Items copied here come after those handed out; taking those back may have looked the
    // folders up again.
    if (settle_items()) type_fd_ = tree_.folder(state_.out_path, type_subfolder_);
    const std::string name = state_.type_dir + leaf_;
    if (!write_items_) {
        show_item(writing_kind_, name, start, end, pieces, copy_outcome::done, 0, {});
        return;
    }
    const copy_outcome done =
        copy_item(type_subfolder_, type_fd_, leaf_, item_source(), start, end, pieces);
    show_item(writing_kind_, name, start, end, pieces, done, copy_error_, copy_unreadable_);
}

void carver::find(file_scan& fs, media_type kind, std::int64_t start, std::int64_t end,
                  std::string_view infix, std::string_view ext,
                  std::span<const byte_range> pieces) {
    pr_dir(info_of(kind).subfolder);
    ++state_.found_of(kind);
    if (kind != media_type::swf) ++fs.file_finds;
    state_.resume_pos = read_pos_;
    writing_kind_ = kind;
    save_file(state_.found_of(kind), infix, ext, start, end, pieces);
}

void carver::prepare_rules() {
    rules_.wanted = state_.wanted;
    rules_.every_byte = method_ == scan_method::reference;
    rules_.extended = profile_ == recognition_profile::extended;
    rules_.filter = filter_;
    rules_.pairs = make_filter_tables(rules_.wanted, rules_.extended);
}

opened_input open_input(int dir, const std::string& name, const input_reader& reader) {
    opened_input in;
    in.source = input_source::open_at(dir, name, reader);
    in.opened = in.source != nullptr;
    if (in.opened) {
        in.size = in.source->size();
        in.device = in.source->is_device();
        in.rdev = in.source->device_number();
        in.id = {in.source->st_dev(), in.source->st_ino()};
    }
    return in;
}

void carver::ripper_proc(const std::string& path) {
    ripper_proc(source_name{path, AT_FDCWD, path, {}});
}

void carver::ripper_proc(const source_name& file) {
    struct stat st {};
    const bool worth_workers =
        jobs_ > 1 && (::fstatat(file.dir, file.name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode) ||
                      st.st_size > parallel_threshold_);
    if (worth_workers) {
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

bool carver::begin_file(const std::string& path, opened_input& in, bool take) {
    if (!refusal(state_).empty()) {
        // Never write below an empty root: that would land in the file-system root.
        view_.show_error(error_no_output, path);
        return false;
    }
    state_.scanning = true;
    if (!in.opened) {
        state_.scanning = false;
        view_.show_error(error_open_file, path);
        return false;
    }
    // Items written to the disk being carved would overwrite the very sectors being searched.
    if (in.device && folder_on_device(state_.out_path, in.rdev)) {
        // Workers may still be reading a file they opened: they let it go when they are done.
        if (take) in.source.reset();
        state_.scanning = false;
        view_.show_error(error_output_on_device, path);
        return false;
    }
    // Workers still read a file they opened while it is committed: it stays theirs.
    if (take) own_input_ = std::move(in.source);
    input_ = take ? own_input_.get() : in.source.get();
    state_.source = input_ ? input_->fd() : -1;
    source_path_ = path;
    source_id_ = in.id;
    view_.set_status(path);
    source_size_ = in.size;
    state_.bytes_left = source_size_;
    view_.step_progress(source_size_);
    read_pos_ = 0;
    seam_at_ = -1;
    source_ended_ = false;
    walk_source_.reset(input_);
    records_.reset();
    indirect_.reset();
    ext_files_.reset();
    read_errors_.start();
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

void carver::end_file(const std::string& path, file_scan& fs) {
    write_unchecked(fs, source_size_);
    settle_items();
    read_errors_.finish();
    // Another program may cut a file while it is carved: what lay past the cut was scanned as
    // zeros, and the items that crossed it were not kept.
    struct stat st {};
    if (input_ && !input_->is_device() && ::fstat(state_.source, &st) == 0 &&
        (source_ended_ || st.st_size < source_size_))
        view_.show_failure(std::string(error_input_shrank) + path + ", " +
                           std::to_string(std::min<std::int64_t>(st.st_size, source_size_)) +
                           " bytes read of " + std::to_string(source_size_));
    walk_source_.reset(nullptr);
    write_log_line(path, fs);
    state_.source = -1;
    input_ = nullptr;
    own_input_.reset();
}

void carver::carve_serial(const source_name& file) {
    // The refusal comes before the file is touched.
    opened_input in;
    if (refusal(state_).empty()) in = open_input(file.dir, file.name, *input_reader_);
    if (!begin_file(file.path, in, true)) return;
    fetcher_.reset(input_, read_mode_);
    file_scan fs;
    for (std::int64_t j = 0; state_.scanning && next_block(); ++j)
        scan_block(fs, fetcher_, j);
    std::vector<byte_range> late;
    fetcher_.collect_late(late);
    read_errors_.note(late);
    fetcher_.reset(nullptr);
    end_file(file.path, fs);
}

void carver::scan_block(file_scan& fs, block_fetcher& fetcher, std::int64_t j) {
    const block_view block = fetcher.block(j);
    state_.block_buffer = block.data;
    const std::int64_t rest =
        state_.bytes_left > 0 ? state_.bytes_left + state_.block_len : state_.block_len;
    events_.clear();
    classify_block(rules_, block, rest, candidates_.get(), events_);
    commit_scanned(fs, block.bad, events_.data(), events_.size());
}

void carver::commit_scanned(file_scan& fs, std::span<const byte_range> bad,
                            const block_event* events, std::size_t count,
                            const walked_candidate* ahead) {
    read_errors_.note(bad);
    read_pos_ += state_.block_len;
    read_errors_.examined(read_pos_);
    commit_block(fs, events, count, ahead);
    settle_items();
    view_.block_scanned(state_.block_len);
}

void carver::commit_block(file_scan& fs, const block_event* events, std::size_t count,
                          const walked_candidate* ahead) {
    if (rules_.extended) {
        commit_extended_block(fs, events, count, ahead);
        return;
    }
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
            commit_extended(fs, e.detail, k, nullptr);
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
    if (fs.file_finds <= 0 || !view_.show_statistic()) {
        joined_.clear();
        return;
    }
    const std::size_t cut = path.rfind('/');
    const std::size_t split = cut == std::string::npos ? 0 : cut + 1;
    const std::string folder = path.substr(0, split);
    if (folder != state_.last_log_dir) {
        view_.append_log(folder);
        state_.last_log_dir = folder;
    }
    view_.append_log("   " + path.substr(split) + " - " + std::to_string(fs.file_finds) +
                     " resource ");
    for (const std::string& line : joined_)
        view_.append_log(line);
    joined_.clear();
}

} // namespace quarrybin
