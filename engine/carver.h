#pragma once
// The carving engine: scans one file block by block and writes every find into the output
// tree.

#include "engine/candidate_filter.h"
#include "engine/formats/format.h"
#include "engine/input_source.h"
#include "engine/media_type.h"
#include "engine/output_tree.h"
#include "engine/run_view.h"
#include "engine/scan_state.h"
#include "engine/source_reader.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarrybin {

inline constexpr std::string_view error_open_file = "Error open file";
inline constexpr std::string_view error_write_file = "Error write file";
inline constexpr std::string_view error_no_output = "No output folder chosen";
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
    std::int64_t file_finds = 0;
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
};

class carver {
public:
    carver(scan_state& state, run_view& view);
    ~carver();
    carver(const carver&) = delete;
    carver& operator=(const carver&) = delete;

    // Why a run cannot start with this state, or empty when it can.
    static std::string refusal(const scan_state& state);

    // Carves the file at `path`.
    void ripper_proc(const std::string& path);
    // type_dir := out_path + subfolder, created with its parents when missing.
    void pr_dir(std::string_view subfolder);
    // Writes [start, end) of the open source to type_dir + number + infix + ext.
    void save_file(std::int64_t number, std::string_view infix, std::string_view ext,
                   std::int64_t start, std::int64_t end);
    // Creates `leaf` in the folder of the last pr_dir, replacing any entry of that name but
    // the file being carved; the descriptor is open for writing and reading back, or -1.
    int create_item(std::string_view leaf);
    // Removes `leaf` from the folder of the last pr_dir.
    void remove_item(std::string_view leaf);

    void set_method(scan_method method) { method_ = method; }
    void set_profile(recognition_profile profile) { profile_ = profile; }
    // Worker threads for scanning (1 = everything on the calling thread); results are the
    // same whatever the number.
    void set_jobs(int jobs) { jobs_ = jobs < 1 ? 1 : jobs; }
    int jobs() const { return jobs_; }
    recognition_profile profile() const { return profile_; }
    // The candidate filter of the fast method; the fastest this processor runs by default.
    void set_filter(filter_impl impl) { filter_ = impl; }
    // How the input's blocks are fetched: mapped or read; the same blocks either way.
    void set_read_mode(read_mode mode) { read_mode_ = mode; }
    // Where the input's bytes come from; the system's reads unless a test stands in.
    void set_input_reader(const input_reader& reader) { input_reader_ = &reader; }

    // Off only for measuring the scan alone: finds are counted and reported, nothing is
    // copied.
    void set_write_items(bool on) { write_items_ = on; }

    // A flag that, once set (from a signal handler or another thread), stops the run: the
    // copy in progress stops within one chunk and its partial file is removed, the scan stops
    // before its next block. Null for none.
    void set_stop_flag(const std::atomic<bool>* flag) { stop_ = flag; }
    bool stop_requested() const {
        return stop_ != nullptr && stop_->load(std::memory_order_relaxed);
    }

    scan_state& state() { return state_; }
    run_view& view() { return view_; }

private:
    // What a recogniser knows about the block it looks at.
    struct block_context {
        const block_view& view; // the block's bytes, each with zeroed margins around the block
        std::int64_t len;       // valid bytes
        std::int64_t base;      // file offset of index 0
        std::int64_t rest_base; // rest of the file at index 0
    };
    enum class copy_outcome { done, failed, stopped };
    copy_outcome copy_item(std::string_view leaf, std::int64_t start, std::int64_t end);
    void find(file_scan& fs, media_type kind, std::int64_t start, std::int64_t end,
              std::string_view infix, std::string_view ext);
    void scan_block(file_scan& fs, const block_view& block);
    void visit(file_scan& fs, const block_context& ctx, std::int64_t i);
    void note_copy_errors(std::int64_t start, std::int64_t end);
    void dispatch(file_scan& fs, const block_context& ctx, std::int64_t i);
    void dispatch_extended(file_scan& fs, const block_context& ctx, std::int64_t i);
    void write_log_line(const std::string& path, const file_scan& fs);

    scan_state& state_;
    run_view& view_;
    scan_method method_ = scan_method::fast;
    recognition_profile profile_ = recognition_profile::classic;
    int jobs_ = 1;
    filter_impl filter_ = best_filter_impl();
    bool write_items_ = true;
    read_mode read_mode_ = read_mode::automatic;
    const input_reader* input_reader_ = &system_reader();
    const std::atomic<bool>* stop_ = nullptr;
    media_type writing_kind_ = media_type::mpeg;
    std::string source_path_;
    std::int64_t source_size_ = 0;
    std::pair<std::uint64_t, std::uint64_t> source_id_; // device and inode of the source
    std::int64_t read_pos_ = 0;
    std::unique_ptr<std::uint8_t[]> copy_buffer_;
    output_tree tree_;
    source_reader walk_source_;  // the file being carved, for the extended profile's walks
    std::string type_subfolder_; // of the last pr_dir
    int type_fd_ = -1;           // its folder, or -1 when it could not be made
    std::unique_ptr<std::uint64_t[]> candidates_;
    // The read path of the file being carved.
    std::unique_ptr<input_source> input_;
    block_fetcher fetcher_;
    std::unique_ptr<read_error_log> read_errors_;
    std::vector<byte_range> copy_unreadable_; // of the item being copied
    bool item_damaged_ = false;
};

// Joins a folder and a name without doubling the separator.
std::string join_path(std::string_view folder, std::string_view rest);

} // namespace quarrybin
