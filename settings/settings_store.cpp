/*
 * Moves the paths, item sizes and check boxes between a settings_file and the running program, in
 * both directions. Both functions walk the same box_values table, so a box is read from the key it
 * was written to. "status" ties them together: store_settings writes 1 last, and load_settings
 * takes nothing else unless it reads 1. A settings_error ends either one at the value that failed,
 * with the message shown and earlier values left as they are.
 */
#include "settings/settings_store.h"

namespace quarrybin {
namespace {

struct box_value {
    std::string_view section;
    std::string_view name;
    std::string_view box;
};

constexpr auto box_values = [] {
    // Three fixed boxes come first, then one per media type, so i = 0 lands in values[3]; a fourth
    // fixed box would shift that offset here and in settings_boxes.
    std::array<box_value, settings_boxes.size()> values{};
    values[0] = {"Setup", "inform", show_statistic_box};
    values[1] = {"Setup", "save statist", save_report_box};
    values[2] = {"Setup", "extended", extended_profile_box};
    for (std::size_t i = 0; i < media_type_count; ++i)
        values[3 + i] = {"Format", media_table[i].settings_key, media_table[i].box_name};
    return values;
}();

void show_paths(const scan_state& state, settings_view& view) {
    view.set_out_label(state.out_path.empty() ? out_path_hint : state.out_path);
    view.set_in_label(state.in_path.empty() ? in_path_hint : state.in_path);
}

} // namespace

bool load_settings(const settings_location& where, scan_state& state, settings_view& view) {
    const settings_file file(where);
    try {
        if (file.read_integer("Format", "status", 0) == 1) {
            state.out_path = file.read_string("Path", "out_path", "");
            state.in_path = file.read_string("Path", "in_path", "");
            state.single_file = file.read_bool("Path", "bool", false);
            // A size that does not read as one keeps the default.
            const auto min = parse_size_text(file.read_string("Setup", "min size", "0"));
            const auto max = parse_size_text(file.read_string("Setup", "max size", ""));
            state.min_item = min.value_or(0);
            state.max_item = max.value_or(profile_size_limit);
            show_paths(state, view);
            for (const auto& v : box_values) {
                // The box's present state is the default, so a missing or non-numeric value leaves
                // the box alone and runs no click handler.
                const bool current = view.checked(v.box);
                const bool stored = file.read_bool(v.section, v.name, current);
                if (stored != current) view.set_checked(v.box, stored);
            }
        } else {
            show_paths(state, view);
        }
    } catch (const settings_error& e) {
        // Labels that showed a hint while a path was already loaded would hide where a run
        // is going to write.
        show_paths(state, view);
        view.show_failure(e.what());
        return false;
    }
    return true;
}

bool store_settings(const settings_location& where, const scan_state& state, settings_view& view) {
    try {
        settings_file file(where);
        file.write_string("Path", "out_path", state.out_path);
        file.write_string("Path", "in_path", state.in_path);
        file.write_bool("Path", "bool", state.single_file);
        for (const auto& v : box_values)
            file.write_bool(v.section, v.name, view.checked(v.box));
        file.write_string("Setup", "min size", size_text(state.min_item));
        file.write_string("Setup", "max size",
                          state.max_item < 0 ? std::string() : size_text(state.max_item));
        // If a first store fails before this, "status" is missing and the next load ignores the
        // partial values. Over an older complete store it still reads 1, and new and old values
        // are loaded together.
        file.write_integer("Format", "status", 1);
    } catch (const settings_error& e) {
        view.show_failure(e.what());
        return false;
    }
    return true;
}

} // namespace quarrybin
