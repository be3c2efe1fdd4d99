#pragma once
// The paths and switches that persist from one start to the next: loaded when the main
// window is created, stored when Exit is pressed, and at no other moment.
//
// Stored values, in the order both operations handle them, all as text:
//   [Path]   out_path, in_path (the paths as held), bool (single_file, "1"/"0")
//   [Setup]  inform (graf_othet), save statist (file_othet), extended (the recognition
//            profile's switch, "1": extended)
//   [Format] jpg gif png bmp avi ani flc tga wav swf icon mpeg (the type boxes), then
//   [Setup]  min size, max size (the item size limits as the Setup page takes them: "0",
//            "10M"; an empty max size is the profile's default), then
//   [Format] status ("1": settings have been stored; written last, read first)

#include "engine/media_type.h"
#include "engine/scan_state.h"
#include "settings/settings_file.h"

#include <array>
#include <string_view>

namespace quarrybin {

// The two log switches and the recognition switch (unchecked: the classic rules); the twelve
// type boxes are named by media_table's box_name.
inline constexpr std::string_view show_statistic_box = "graf_othet";
inline constexpr std::string_view save_report_box = "file_othet";
inline constexpr std::string_view extended_profile_box = "extended_box";

// Every box the store handles, in the order it handles them.
inline constexpr auto settings_boxes = [] {
    std::array<std::string_view, 3 + media_type_count> boxes{};
    boxes[0] = show_statistic_box;
    boxes[1] = save_report_box;
    boxes[2] = extended_profile_box;
    for (std::size_t i = 0; i < media_type_count; ++i)
        boxes[3 + i] = media_table[i].box_name;
    return boxes;
}();

// What the path labels show while their path is empty.
inline constexpr std::string_view in_path_hint = "DoubleClick to select in directory/file.";
inline constexpr std::string_view out_path_hint = "DoubleClick to select output directory.";

// What the store needs of the main window; tests implement it without widgets.
class settings_view {
public:
    virtual ~settings_view() = default;

    // Whether the check box named `box` (one of settings_boxes) is checked.
    virtual bool checked(std::string_view box) const = 0;
    // Sets the box to `on` and then runs its click handler, just as a user's click would:
    // for file_othet that enables the report name box when it is checked and disables it
    // otherwise. The store calls it only for a box whose state changes. (QCheckBox's
    // setChecked emits toggled(), not clicked(): hang the handler on toggled or call it.)
    virtual void set_checked(std::string_view box, bool on) = 0;
    // The texts of file_in_namelabel and file_out_namelabel.
    virtual void set_in_label(std::string_view text) = 0;
    virtual void set_out_label(std::string_view text) = 0;
    // The window system's error box. Same signature and meaning as run_view::show_failure,
    // so one override in the window serves both.
    virtual void show_failure(std::string_view message) = 0;
};

// Loads in_path, out_path and single_file into `state` and the fifteen boxes into `view`,
// provided "status" reads 1, and sets both path labels to the paths (or their hints). Call it
// once, when the window is created and before it is shown. Returns false when a value could
// not be read: the error has been shown, what was read before it is in force, the rest keeps
// its initial state, and the labels show the paths in force.
bool load_settings(const settings_location& where, scan_state& state, settings_view& view);

// Writes all nineteen values, every time, "status" last. Returns false when a write failed:
// the error has been shown, the values written before it stay written, and the caller must
// not end the program, so that the user can press Exit again or close the window.
bool store_settings(const settings_location& where, const scan_state& state, settings_view& view);

} // namespace quarrybin
