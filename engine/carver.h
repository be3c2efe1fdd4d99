#pragma once
// The carving engine: scans one file block by block and writes every find into the output
// tree.

#include "engine/block_events.h"
#include "engine/candidate_filter.h"
#include "engine/descriptor_budget.h"
#include "engine/ext_files.h"
#include "engine/file_record.h"
#include "engine/formats/format.h"
#include "engine/indirect_blocks.h"
#include "engine/input_source.h"
#include "engine/item_output.h"
#include "engine/media_type.h"
#include "engine/ntfs_files.h"
#include "engine/parallel_carve.h"
#include "engine/run_view.h"
#include "engine/scan_state.h"
#include "engine/source_reader.h"
#include "engine/split_finder.h"
#include "engine/walk_ahead.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarrybin {

inline constexpr std::string_view error_open_file = "Error open file";
inline constexpr std::string_view error_input_shrank = "File shrank during the run: ";
inline constexpr std::string_view error_output_on_device =
    "Output folder is on the device being carved; choose a folder on another disk";

// How a block is searched. Both give the same items, counters and log; `reference` runs the
// recogniser selection on every byte and serves as the yardstick for `fast`.
enum class scan_method { fast, reference };

// Which recognition rules a run uses: `classic` is the exact behaviour of the window's rules;
// `extended` walks each format's real structure (engine/formats/).
enum class recognition_profile { classic, extended };

// The per-file context of one ripper_proc call.
struct file_scan {
    bool gif_open = false;
    std::int64_t gif_start = 0;
    bool png_open = false;
    std::int64_t png_start = 0;
    bool tga_open = false;
    std::int64_t tga_start = 0;
    bool jpeg_open = false;
    std::int64_t jpeg_start = 0;
    std::int64_t jpeg_outer_start = 0;
    bool jpeg_thumbnail = false; // the open JPEG is a thumbnail: infix "tn"
    // Extended profile: where the last item of each kind ends. A candidate of the same kind
    // inside it is part of it, not an item of its own.
    std::array<std::int64_t, media_type_count> covered_end{};
    // Extended profile: items whose walk could not check them past the header, held until the
    // scan is past their end: a checked item that starts inside one shows that its header was
    // not what it said, and it is dropped.
    struct unchecked_item {
        media_type kind;
        std::int64_t start, end;
        std::string_view ext;
        std::vector<byte_range> pieces; // when restored from a file record
    };
    std::vector<unchecked_item> unchecked;
};

class carver {
public:
    carver(scan_state& state, run_view& view);
    ~carver();
    carver(const carver&) = delete;
    carver& operator=(const carver&) = delete;

    // Why a run cannot start with this state, or empty when it can.
    static std::string refusal(const scan_state& state) { return item_output::refusal(state); }

    // Carves the file at `path`.
    void ripper_proc(const std::string& path);
    void ripper_proc(const source_name& file);
    // Carves every file of `files` in order: with jobs() > 1, workers open, read and classify
    // the next files and the ranges of a large one while the calling thread commits, with the
    // same calls on the view, in the same order, as one ripper_proc after another.
    void carve_files(carve_list& files);
    void set_method(scan_method method) { method_ = method; }
    void set_profile(recognition_profile profile) { profile_ = profile; }
    // Worker threads for scanning (1 = everything on the calling thread); results are the
    // same whatever the number.
    void set_jobs(int jobs) {
        jobs_ = jobs < 1 ? 1 : jobs;
        output_.set_jobs(jobs_);
    }
    // A single file up to this size is carved on the calling thread alone, whatever jobs():
    // it is done before workers would have started.
    void set_parallel_threshold(std::int64_t bytes) { parallel_threshold_ = bytes; }
    // A worker leaves the rest of its range to the committer once it holds this many events,
    // so that the events waiting stay small on inputs dense with candidates.
    void set_task_event_cap(std::size_t events) { task_event_cap_ = events; }
    int jobs() const { return jobs_; }
    // Shares out the descriptors to be had (the soft limit raised to the hard one with
    // jobs() > 1) among the files read ahead and the folders listed ahead, with what is open
    // now as the program's own; its jobs are those the share keeps busy, for the caller to
    // set. A parallel carving made before any fit fits at its start.
    const descriptor_budget& fit_descriptors();
    const descriptor_budget& descriptors() const { return descriptors_; }
    recognition_profile profile() const { return profile_; }
    // The candidate filter of the fast method; the fastest this processor runs by default.
    void set_filter(filter_impl impl) { filter_ = impl; }
    // How the input's blocks are fetched: mapped or read; the same blocks either way.
    void set_read_mode(read_mode mode) { read_mode_ = mode; }
    // Where the input's bytes come from; the system's reads unless a test stands in.
    void set_input_reader(const input_reader& reader) { input_reader_ = &reader; }

    // Off only for measuring the scan alone: finds are counted and reported, nothing is
    // copied.
    void set_write_items(bool on) { output_.set_write_items(on); }
    // Threads that create and copy the items while this one goes on scanning (0: it copies
    // them itself). Results are the same whatever the number. By default up to four with
    // jobs() > 1: an item is linked in by name only once it is whole, and four threads keep
    // that wait, and each folder's lock, off the dense-media path.
    void set_item_writers(int threads) { output_.set_item_writers(threads); }
    int item_writers() const { return output_.item_writers(); }

    // A flag that, once set (from a signal handler or another thread), stops the run: the
    // copy in progress stops within one chunk and its partial file is removed, the scan stops
    // before its next block, a walk of the extended profile at its next read. Null for none.
    void set_stop_flag(const std::atomic<bool>* flag) {
        stop_ = flag;
        walk_source_.set_stop_flag(flag);
        splits_.set_stop_flag(flag);
        output_.set_stop_flag(flag);
    }
    // Also once the output disk is full.
    bool stop_requested() const { return output_.stop_requested(); }

    scan_state& state() { return state_; }
    // Folders made below the output root so far (see output_tree::folders_made).
    std::uint64_t output_folders_made() const { return output_.folders_made(); }
    run_view& view() { return view_; }
    // Where the items go; the icon harvester hands its icons there too.
    item_output& output() { return output_; }

private:
    static constexpr std::int64_t seam_half = 48; // reach before and after, rounded up
    // Commits the files of a parallel carving: the parallel scan's calls, on this carver.
    struct parallel_file;
    void find(media_type kind, std::int64_t start, std::int64_t end, std::string_view infix,
              std::string_view ext, std::span<const byte_range> pieces = {},
              item_number number = item_number::next);
    void prepare_rules();
    // The opened file's first steps, shared by both ways of carving: false when it is not
    // carved (refused, not opened, or a device holding the output folder).
    bool begin_file(const std::string& path, opened_input& in, bool take);
    void end_file(const std::string& path, file_scan& fs);
    // Counts the block down as the loop does; false after the stop flag was seen.
    bool next_block();
    // Classifies and commits block j of the current input, read through `fetcher`.
    void scan_block(file_scan& fs, block_fetcher& fetcher, std::int64_t j);
    // What follows the block's events, in the same order for both ways of carving.
    void commit_scanned(file_scan& fs, std::span<const byte_range> bad, const block_event* events,
                        std::size_t count, const walked_candidate* ahead = nullptr);
    // The extended profile's candidate of format row `row` at file offset k.
    // `ahead`: its walk made by a worker, or null.
    void commit_extended(file_scan& fs, std::size_t row, std::int64_t k,
                         const walked_candidate* ahead);
    // The item of format row `row` at `start`, walked as the bytes lie to `r`, joined from the
    // pieces its file system split it in, if it was so; none otherwise. `ahead` as above.
    std::optional<joined_item> join_split(const formats::format_row& row, std::int64_t start,
                                          const formats::walk_result& r,
                                          const walked_candidate* ahead);
    // Writes the unchecked items that end at or before `offset`, in order.
    void write_unchecked(file_scan& fs, std::int64_t offset);
    // The extended profile's events of a block, with the candidates near its edges judged
    // again on the file's own bytes around them.
    // `ahead`: the workers' walks of the events, one each, or null.
    void commit_extended_block(file_scan& fs, const block_event* events, std::size_t count,
                               const walked_candidate* ahead);
    // Judges the positions [from, to) of the block at `base` on `bytes`, the file's bytes from
    // `bytes_at` on.
    void commit_extended_edge(file_scan& fs, std::int64_t base, std::int64_t from, std::int64_t to,
                              const std::uint8_t* bytes, std::int64_t bytes_at);
    // Reads the bytes around the block boundary at `at` into seam_; false when they cannot be
    // read.
    bool read_seam(std::int64_t at);
    void commit_block(file_scan& fs, const block_event* events, std::size_t count,
                      const walked_candidate* ahead);
    void carve_serial(const source_name& file);
    void carve_parallel(carve_list& files);
    // Events a worker's range may hold: the extended profile's carry their walks, within the
    // same memory.
    std::size_t event_cap() const {
        return rules_.extended ? task_event_cap_ * sizeof(block_event) /
                                     (sizeof(block_event) + sizeof(walked_candidate))
                               : task_event_cap_;
    }

    scan_state& state_;
    run_view& view_;
    scan_method method_ = scan_method::fast;
    recognition_profile profile_ = recognition_profile::classic;
    int jobs_ = 1;
    std::int64_t parallel_threshold_ = std::int64_t{8} << 20;
    std::size_t task_event_cap_ = std::size_t{1} << 17; // 1 MiB of events
    filter_impl filter_ = best_filter_impl();
    read_mode read_mode_ = read_mode::automatic;
    const input_reader* input_reader_ = &system_reader();
    const std::atomic<bool>* stop_ = nullptr;
    std::string source_path_;
    std::int64_t source_size_ = 0;
    std::pair<std::uint64_t, std::uint64_t> source_id_; // device and inode of the source
    std::int64_t read_pos_ = 0;
    source_reader walk_source_;           // the file being carved, for the extended profile's walks
    file_record_finder records_;          // the file system records among its bytes
    split_finder splits_;                 // the items its file system split in two
    indirect_finder indirect_;            // and the indirect blocks among a file's data
    ext_files ext_files_;                 // the files of its ext file systems
    ntfs_files ntfs_files_;               // and of its NTFS volumes
    std::vector<byte_range> file_pieces_; // of the file the item being walked begins
    std::vector<byte_range> pieces_;      // of the item being walked
    std::unique_ptr<std::uint64_t[]> candidates_;
    // The read path of the file being carved.
    input_source* input_ = nullptr;           // the input being carved, or null
    std::unique_ptr<input_source> own_input_; // it, when this thread opened it
    block_fetcher fetcher_;
    read_error_log read_errors_; // of the file being carved
    // After the read path: it goes first, once the items in the writers' hands, which read the
    // file, are written.
    item_output output_;
    classify_rules rules_;                 // fixed while files are carved
    std::vector<block_event> events_;      // of the block being scanned on this thread
    std::vector<block_event> edge_events_; // of a block edge judged again
    // The file's bytes around the last block boundary read (seam_at_, -1 for none): the
    // extended profile's candidates near it are judged on them, not on the zero margins.
    std::array<std::uint8_t, 2 * seam_half> seam_{};
    std::int64_t seam_at_ = -1;
    std::unique_ptr<parallel_carve> parallel_; // made for the first carving with jobs > 1
    descriptor_budget descriptors_;            // of the last fit
};

} // namespace quarrybin
