#pragma once
// Where the finds go: the output tree, the writer threads, the numbering of the items and how
// each one is shown (the counters, the view's calls, the file's log line). The carver and the
// icon harvester hand it one value per item; they know nothing of folders, names or writers.

#include "engine/input_source.h"
#include "engine/item_writer.h"
#include "engine/media_type.h"
#include "engine/output_tree.h"
#include "engine/run_view.h"
#include "engine/scan_state.h"
#include "platform/file_copy.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace quarrybin {

inline constexpr std::string_view error_write_file = run_view::error_write_file_text;
inline constexpr std::string_view error_no_output = "No output folder chosen";
inline constexpr std::string_view error_output_full = "Output disk is full: ";

// One item: its kind, the name's infix and extension after its number, and the bytes it is
// made of: [start, end) of the source, or its `pieces` one after another, in which case
// [start, end) is the range they lie in.
struct found_item {
    media_type kind = media_type::mpeg;
    std::string_view infix;
    std::string_view ext;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::span<const byte_range> pieces{};
    // The bytes the item file will hold.
    std::int64_t length() const;
};

// The file that items are copied from.
struct item_origin {
    std::string_view path; // as shown and recorded
    copy_source copy;
    std::int64_t size = 0;          // taken at opening
    std::pair<dev_t, ino_t> keep{}; // the file itself: no item may replace it
    read_error_log* read_errors =
        nullptr; // its unreadable ranges, told before the items they cross
};

// How an item is numbered: as the next of its kind, counted; or, uncounted, under the number
// of the item of its kind that encloses it (a JPEG's thumbnail), which is the last one counted
// or, when the enclosing item is written after it, the next.
enum class item_number { next, as_last, as_next };

// What the maker of a hand-made item finds in the file it wrote: keep it, drop it (its number
// stays free), or the file could not be checked (errno set; its number is passed over).
enum class made_check { keep, drop, failed };

class item_output {
public:
    item_output(scan_state& state, run_view& view);
    ~item_output();
    item_output(const item_output&) = delete;
    item_output& operator=(const item_output&) = delete;

    // Why no item can be written with this state, or empty when they can.
    static std::string refusal(const scan_state& state);

    // Off only for measuring the scan alone: items are counted and shown, nothing is copied.
    void set_write_items(bool on) { write_items_ = on; }
    // Writer threads (0: items are copied on the calling thread); -1: up to four when the scan
    // runs more than one job.
    void set_item_writers(int threads) { item_writers_ = threads < 0 ? 0 : threads; }
    void set_jobs(int jobs) { jobs_ = jobs; }
    int item_writers() const {
        return item_writers_ >= 0 ? item_writers_ : jobs_ > 1 ? std::min(jobs_, 4) : 0;
    }
    void set_stop_flag(const std::atomic<bool>* flag) { stop_ = flag; }
    // A stop was asked for, or the output disk is full.
    bool stop_requested() const {
        return state_.output_full || (stop_ != nullptr && stop_->load(std::memory_order_relaxed));
    }
    // Folders made below the output root so far (see output_tree::folders_made).
    std::uint64_t folders_made() const { return tree_.folders_made(); }

    // The file the next items come from, until end_source.
    void begin_source(const item_origin& origin);
    // Whether an item of `kind` and `length` bytes lies within the run's size limits.
    bool size_allowed(media_type kind, std::int64_t length) const;
    // Numbers, counts and writes an item of the source; one outside the size limits is only
    // counted as passed over.
    void put(const found_item& item, item_number number = item_number::next);
    // Takes back every item the writers hold, shown as they were handed out: before the view
    // is shown anything that is not about an item.
    void settle();
    // An item of the source ran past its end (the file was cut while it was carved).
    bool source_ended() const { return source_ended_; }
    // Writes the source's line in the log (its count of finds and its items made of pieces).
    void end_source(const std::string& path);

    // An item made by hand (an icon): `bytes` written nameless in its kind's folder, `check`ed
    // on the file written, then named as the next of its kind (numbered from 0) or dropped.
    // `item.start` is -1 when it is not a range of `source`. Empty `bytes` is a failed write
    // that leaves its number to the next item.
    void put_made(const found_item& item, std::string_view source,
                  std::span<const std::uint8_t> bytes,
                  const std::function<made_check(int fd)>& check);

private:
    // type_dir := out_path + subfolder, made with its parents when missing.
    void enter(std::string_view subfolder);
    void save(std::int64_t number, const found_item& item);
    copy_outcome copy(std::string_view subfolder, int& folder, const std::string& leaf,
                      const copy_source& source, std::int64_t start, std::int64_t end,
                      std::span<const byte_range> pieces);
    // Drops the kept folders after one was found missing and looks `subfolder` up again.
    int look_up_again(std::string_view subfolder);
    // Hands the item to a writer; false when it must be copied here.
    bool hand_out(const found_item& item);
    // Takes the oldest item back from the writers and shows how it went.
    void take_written();
    bool settle_items();
    bool open_item(output_tree::item_file& file);
    void show(media_type kind, const std::string& name, std::int64_t start, std::int64_t end,
              std::span<const byte_range> pieces, copy_outcome done, int error,
              std::span<const byte_range> unreadable);
    // Shows that the item `name` could not be written; a full output disk ends the run.
    void write_failed(const std::string& name, int error);
    void written(const item_record& item);

    scan_state& state_;
    run_view& view_;
    bool write_items_ = true;
    int item_writers_ = -1;
    int jobs_ = 1;
    const std::atomic<bool>* stop_ = nullptr;
    output_tree tree_;
    std::unique_ptr<std::uint8_t[]> copy_buffer_;
    // The source being carved.
    std::string source_path_;
    copy_source source_;
    std::int64_t source_size_ = 0;
    std::pair<dev_t, ino_t> source_keep_{};
    read_error_log* read_errors_ = nullptr;
    std::int64_t file_finds_ = 0;             // its finds, as its log line counts them
    bool source_ended_ = false;               // one of its items ran past its end
    std::vector<std::string> joined_;         // log lines of its items made of pieces
    std::string type_subfolder_;              // of the last enter
    int type_fd_ = -1;                        // its folder, or -1 when it could not be made
    std::string leaf_;                        // of the item being saved
    std::string shared_leaf_;                 // of the last one with an infix
    item_record record_;                      // of the item being shown
    std::vector<byte_range> copy_unreadable_; // of the item being copied
    int copy_error_ = 0;                      // and the errno of its failure
    int folder_error_ = 0;                    // the errno of the last folder not had
    std::unique_ptr<item_writer> writer_;     // made once the items are worth it
    static constexpr int copies_before_writers = 8;
    static constexpr std::int64_t large_copy = std::int64_t{1} << 20;
    int copied_here_ = 0; // items copied on this thread before the writers started
};

// Joins a folder and a name without doubling the separator; the second into `out`, whose
// memory is kept.
std::string join_path(std::string_view folder, std::string_view rest);
void join_path_into(std::string& out, std::string_view folder, std::string_view rest);

} // namespace quarrybin
