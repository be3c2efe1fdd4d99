#include "engine/item_output.h"

#include <cerrno>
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

item_output::item_output(scan_state& state, run_view& view)
    : state_(state), view_(view), copy_buffer_(new std::uint8_t[copy_chunk]) {}

item_output::~item_output() = default;

std::string item_output::refusal(const scan_state& state) {
    if (state.out_path.empty()) return std::string(error_no_output);
    return {};
}

void item_output::begin_source(const item_origin& origin) {
    source_path_.assign(origin.path);
    source_ = origin.copy;
    source_size_ = origin.size;
    source_keep_ = origin.keep;
    read_errors_ = origin.read_errors;
    file_finds_ = 0;
    source_ended_ = false;
}

void item_output::enter(std::string_view subfolder) {
    // The oldest item is taken back before the folders are looked up: that may look them up
    // again.
    if (writer_ && writer_->full()) take_written();
    std::string& root = state_.out_path;
    if (root.size() > 1 && root.back() == '/') root.pop_back();
    // A later run into the same folder writes below a folder of its own.
    type_subfolder_.assign(state_.run_folder);
    if (!type_subfolder_.empty() && !subfolder.empty() && subfolder.front() == '/')
        subfolder.remove_prefix(1);
    if (!type_subfolder_.empty() && type_subfolder_.back() != '/') type_subfolder_ += '/';
    type_subfolder_.append(subfolder);
    join_path_into(state_.type_dir, root, type_subfolder_);
    subfolder = type_subfolder_;
    // A folder that cannot be made shows up as the item write's failure.
    type_fd_ = tree_.folder(root, subfolder);
    folder_error_ = type_fd_ < 0 ? errno : 0;
}

int item_output::look_up_again(std::string_view subfolder) {
    tree_.forget();
    if (!writer_ || writer_->empty()) tree_.close_forgotten();
    const int fd = tree_.folder(state_.out_path, subfolder);
    folder_error_ = fd < 0 ? errno : 0;
    return fd;
}

std::int64_t found_item::length() const {
    if (pieces.empty()) return end - start;
    std::int64_t n = 0;
    for (const byte_range& p : pieces)
        n += p.length;
    return n;
}

bool item_output::size_allowed(media_type kind, std::int64_t length) const {
    const std::int64_t most = max_item_of(state_, kind);
    return length >= state_.min_item && (most < 0 || length <= most);
}

void item_output::put(const found_item& item, item_number number) {
    // Outside the run's size limits: neither numbered nor counted as found, only as passed
    // over.
    if (!size_allowed(item.kind, item.length())) {
        ++state_.items_passed_over;
        return;
    }
    enter(info_of(item.kind).subfolder);
    std::int64_t& found = state_.found_of(item.kind);
    if (number == item_number::next) {
        ++found;
        if (item.kind != media_type::swf) ++file_finds_;
    }
    save(number == item_number::as_next ? found + 1 : found, item);
}

void item_output::save(std::int64_t number, const found_item& item) {
    // Once the output disk is full nothing more is written: the rest of the block's finds are
    // counted, as finds stopped by a request are.
    if (state_.output_full) return;
    leaf_ = std::to_string(number);
    leaf_ += item.infix;
    leaf_ += item.ext;
    // Only items with an infix share a name (the thumbnails of one JPEG, all under its
    // number). The one before must be whole before the next is handed out, or two writers
    // could publish them the other way round and the earlier would win.
    if (!item.infix.empty()) {
        if (leaf_ == shared_leaf_ && settle_items())
            type_fd_ = tree_.folder(state_.out_path, type_subfolder_);
        shared_leaf_ = leaf_;
    }
    // Copies go by offset, so the scan's own read position is never disturbed.
    if (write_items_ && hand_out(item)) return;
    // Items copied here come after those handed out; taking those back may have looked the
    // folders up again.
    if (settle_items()) type_fd_ = tree_.folder(state_.out_path, type_subfolder_);
    const std::string name = state_.type_dir + leaf_;
    if (!write_items_) {
        show(item.kind, name, item.start, item.end, item.pieces, copy_outcome::done, 0, {});
        return;
    }
    const copy_outcome done =
        copy(type_subfolder_, type_fd_, leaf_, source_, item.start, item.end, item.pieces);
    show(item.kind, name, item.start, item.end, item.pieces, done, copy_error_, copy_unreadable_);
}

copy_outcome item_output::copy(std::string_view subfolder, int& folder, const std::string& leaf,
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
            done = write_item({folder, leaf.c_str(), source_keep_}, source, pieces,
                              copy_buffer_.get(), copy_chunk, copy_unreadable_, stop_, copy_error_);
        else if (folder_error_ != 0)
            copy_error_ = folder_error_; // why the folder could not be had
        if (done != copy_outcome::failed || copy_error_ != ENOENT) break;
    }
    return done;
}

bool item_output::hand_out(const found_item& item) {
    const int threads = item_writers();
    if (threads == 0 || type_fd_ < 0) return false;
    // The items of a block are all taken back when it ends: those of a file of one block
    // would be waited for at once, and a writer's wake-up costs more than their copy.
    if (source_size_ <= block_size) return false;
    // Starting the writers costs more than a few small copies: a run that finds only those
    // (one small file, say) makes them here.
    if (!writer_ && copied_here_ < copies_before_writers && item.end - item.start < large_copy) {
        ++copied_here_;
        return false;
    }
    if (!writer_ || writer_->threads() != threads) {
        settle_items();
        writer_ = std::make_unique<item_writer>(threads);
    }
    if (writer_->full()) return false;
    item_copy& c = writer_->next();
    c.kind = item.kind;
    c.subfolder.assign(type_subfolder_);
    c.folder = type_fd_;
    c.leaf.assign(leaf_);
    c.name.assign(state_.type_dir);
    c.name.append(leaf_);
    c.source = source_;
    c.start = item.start;
    c.end = item.end;
    c.pieces.assign(item.pieces.begin(), item.pieces.end());
    c.keep = source_keep_;
    c.stop = stop_;
    writer_->submit();
    return true;
}

void item_output::take_written() {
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
        done = copy(c.subfolder, folder, c.leaf, c.source, c.start, c.end, c.pieces);
        error = copy_error_;
        unreadable = copy_unreadable_;
    } else if (stop_requested()) {
        // The stop came before this item's turn: on one thread it would not have been kept.
        if (done == copy_outcome::done) ::unlinkat(c.folder, c.leaf.c_str(), 0);
        done = copy_outcome::stopped;
    }
    show(c.kind, c.name, c.start, c.end, c.pieces, done, error, unreadable);
    writer_->pop();
}

bool item_output::settle_items() {
    if (!writer_ || writer_->empty()) return false;
    while (!writer_->empty())
        take_written();
    tree_.close_forgotten();
    return true;
}

void item_output::settle() {
    settle_items();
}

void item_output::show(media_type kind, const std::string& name, std::int64_t start,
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
        read_errors_->note(unreadable);
        read_errors_->before_item(start, end);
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
    written(record_);
}

void item_output::write_failed(const std::string& name, int error) {
    if (state_.output_full) return;
    if (error == ENOSPC || error == EDQUOT) {
        // Every item after it would fail alike and leave nothing: the run ends here.
        state_.output_full = true;
        view_.show_failure(std::string(error_output_full) + std::to_string(state_.items_written) +
                           " items written");
        return;
    }
    ++state_.items_failed;
    view_.item_failed(name, error);
}

void item_output::written(const item_record& item) {
    ++state_.items_written;
    view_.item_written(item);
}

void item_output::end_source(const std::string& path) {
    if (file_finds_ <= 0 || !view_.show_statistic()) {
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
    view_.append_log("   " + path.substr(split) + " - " + std::to_string(file_finds_) +
                     " resource ");
    for (const std::string& line : joined_)
        view_.append_log(line);
    joined_.clear();
}

bool item_output::open_item(output_tree::item_file& file) {
    settle_items();
    if (type_fd_ >= 0 && output_tree::open_item(type_fd_, file)) return true;
    if (type_fd_ >= 0 && errno != ENOENT) return false;
    // The kept folder may have been removed or replaced meanwhile: look once more.
    type_fd_ = look_up_again(type_subfolder_);
    if (type_fd_ < 0) return false;
    return output_tree::open_item(type_fd_, file);
}

void item_output::put_made(const found_item& item, std::string_view source,
                           std::span<const std::uint8_t> bytes,
                           const std::function<made_check(int fd)>& check) {
    enter(info_of(item.kind).subfolder);
    std::int64_t& found = state_.found_of(item.kind);
    const std::string leaf =
        std::to_string(found) + std::string(item.infix) + std::string(item.ext);
    const std::string name = state_.type_dir + leaf;
    if (bytes.empty()) {
        // Nothing to write: the number stays for the next item.
        view_.show_error(error_write_file, name);
        return;
    }
    // Made like every item: nameless in its folder until it is known to be kept.
    output_tree::item_file file;
    const bool wrote = open_item(file) && write_all(file.fd, bytes.data(), bytes.size());
    const made_check verdict = wrote ? check(file.fd) : made_check::failed;
    if (verdict == made_check::failed) {
        // Its number is passed over, as a copied item's is, so that one name that cannot be
        // made does not hold up every item after it.
        const int error = errno;
        output_tree::discard(type_fd_, file);
        ++found;
        write_failed(name, error);
        return;
    }
    if (verdict == made_check::drop) {
        output_tree::discard(type_fd_, file);
        return;
    }
    ++found;
    if (!output_tree::publish(type_fd_, file, leaf.c_str(), source_keep_)) {
        write_failed(name, errno);
        return;
    }
    // An item made rather than copied has no bytes in the source to point at.
    item_record made{item.kind, name, std::string(source), item.start, item.end};
    made.copied = item.start >= 0;
    if (!made.copied) made.start = made.end = -1;
    written(made);
}

} // namespace quarrybin
