#pragma once
// One whole run, from Start to the button reading "Start" again: reset, size pre-pass, one
// file or a folder walk, report file, elapsed time, statistics.

#include "engine/carver.h"
#include "engine/run_view.h"
#include "engine/scan_state.h"
#include "input/icon_harvester.h"
#include "input/icon_slot.h"
#include "platform/folder_search.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quarrybin {

inline constexpr std::string_view error_no_input = "No input folder chosen";
inline constexpr std::string_view error_create_report = "Cannot create file ";
inline constexpr std::string_view error_write_report = "Cannot write file ";
// A folder of a walk that could not be opened for want of descriptors: told, where one that
// cannot be opened at all is passed by.
inline constexpr std::string_view error_open_folder = "Error open folder";

enum class run_outcome {
    finished,      // ran to its end
    refused,       // not started: no output folder, or a folder run without an input
    report_failed, // the report file could not be created; the run was finished all the same
    busy,          // a run is already going: the press is ignored
};

// How a folder walk treats a listed entry, by its attribute bits.
enum class entry_kind { file, folder, passed_over };
entry_kind classify(const search_entry& entry);

// Whether a folder walk offers the file at `path` to the icon harvester (the extension is
// compared byte for byte with the eight that name executables and libraries).
bool is_icon_candidate(std::string_view path);

// The elapsed time as minutes (of the hour, no leading zero), a colon and two-digit
// seconds, truncated: 65 min 3.9 s gives "5:03".
std::string format_elapsed(std::chrono::nanoseconds elapsed);
// "Operating time:  " + format_elapsed + "  Seconds".
std::string operating_time_text(std::chrono::nanoseconds elapsed);

// The bytes a single input holds: a regular file's size, a block device's capacity; 0 when
// it cannot be told (the scan then says why).
std::int64_t input_size(const std::string& path);
// The folder the run's items go to: out_path, or the run's own folder below it.
std::string run_output_folder(const scan_state& state);
// Where a report named `name` is saved: in the run's output folder (made when missing)
// unless the name is a full path.
std::string report_path(const scan_state& state, const std::string& name);

enum class report_result { saved, cannot_create, cannot_write };
// Writes `lines`, each followed by CR LF, to `name` (relative to the working folder),
// replacing any file of that name.
report_result write_report(const std::string& name, const std::vector<std::string>& lines);

class run_driver {
public:
    using clock_fn = std::function<std::chrono::steady_clock::time_point()>;
    // Called with the full path of each executable or library of a folder walk, before the
    // file is carved, while wanted[icon] is on.
    using icon_hook = std::function<void(const std::string& path)>;

    run_driver(carver& engine, icon_slot& icon, icon_hook show_icon = {});
    // `icons` may be null when icons are never harvested.
    run_driver(carver& engine, icon_slot& icon, icon_harvester* icons)
        : run_driver(engine, icon,
                     icons ? icon_hook([icons](const std::string& path) { icons->ShowIcon(path); })
                           : icon_hook{}) {}

    // The whole run over the engine's scan_state, with the switches given in `wanted` (the
    // type check boxes in media_type order). Messages go to the engine's run_view.
    run_outcome riperClick(const std::array<bool, media_type_count>& wanted);
    bool running() const { return running_; }

    // The size pre-pass: adds the sizes of exactly the files that Dorecurse(path) hands to
    // the scanner to total_bytes, and returns total_bytes.
    std::int64_t count_size(const std::string& path);
    // The walk: carves every file below the folder `path`.
    void Dorecurse(const std::string& path);

    // Whether a folder run adds up its sizes first: the progress bar's maximum. A front end
    // that shows no progress turns it off and spares the second walk of the tree.
    void set_size_pre_pass(bool on) { size_pre_pass_ = on; }

    // Off (the default): a run into a folder that holds items of an earlier run writes below
    // a new folder of its own (scan_state::run_folder). On: into the folder itself, replacing
    // items of the same name.
    void set_replace(bool on) { replace_ = on; }

    // The time source for the elapsed time; steady_clock::now unless replaced.
    void set_clock(clock_fn clock) { clock_ = std::move(clock); }
    // The elapsed time of the last run that was started (pre-pass, scan and report).
    std::chrono::nanoseconds last_elapsed() const { return last_elapsed_; }

private:
    class output_ids;
    class output_guard;
    struct walk_level;
    class folder_list;
    class tree_walk;
    class listed_walk;
    void count_folder(const std::string& path, bool top);
    // The engine's share of descriptors, fitted now when it has none.
    const descriptor_budget& descriptors();
    void before_carve(const source_name& file);

    carver& engine_;
    icon_slot& icon_;
    icon_hook show_icon_;
    clock_fn clock_;
    bool size_pre_pass_ = true;
    bool replace_ = false;
    bool running_ = false;
    std::chrono::nanoseconds last_elapsed_{0};
};

} // namespace quarrybin
