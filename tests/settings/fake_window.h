#pragma once
// A settings_view with the main window's initial states and no widgets, plus helpers to lay
// out and read back a settings file.

#include "settings/settings_store.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quarrybin::testing {

class fake_window : public settings_view {
public:
    // Every type box checked, both log switches and the recognition switch unchecked, the
    // report box disabled.
    fake_window();

    bool checked(std::string_view box) const override;
    void set_checked(std::string_view box, bool on) override;
    void set_in_label(std::string_view text) override { in_label = std::string(text); }
    void set_out_label(std::string_view text) override { out_label = std::string(text); }
    void show_failure(std::string_view message) override { failures.emplace_back(message); }

    // Box states in settings_boxes order.
    std::vector<bool> states() const;
    static std::vector<bool> initial_states();

    std::map<std::string, bool, std::less<>> boxes;
    // Flipped by file_othet's click handler, so a click too many or too few shows.
    bool report_enabled = false;
    std::map<std::string, int, std::less<>> clicks;
    std::string in_label = "in label before load";
    std::string out_label = "out label before load";
    std::vector<std::string> failures;
    // Runs whenever the store reads a box, to change the world in the middle of a store.
    std::function<void(std::string_view)> on_read;
};

// Writes `text` as the whole settings file at `path`.
void write_settings_text(const std::string& path, std::string_view text);

// Every value of the file at `path` as "Section/name" -> text; a value that QSettings does
// not read back as one string shows as "<not text>".
std::map<std::string, std::string> stored_values(const std::string& path);

} // namespace quarrybin::testing
