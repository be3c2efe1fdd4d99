/*
 * Keeps check boxes, labels and failure messages in plain maps and strings, so that a settings
 * load or store can run without widgets. Each set_checked call on a known box counts as a click,
 * and checked runs the on_read hook first. The free functions lay down a settings file byte for
 * byte and read one back through QSettings.
 */
#include "tests/settings/fake_window.h"

#include <QSettings>
#include <QVariant>
#include <fstream>
#include <stdexcept>

namespace quarrybin::testing {

fake_window::fake_window() {
    for (auto box : settings_boxes)
        boxes[std::string(box)] = true;
    boxes[std::string(show_statistic_box)] = false;
    boxes[std::string(save_report_box)] = false;
    boxes[std::string(extended_profile_box)] = false;
}

namespace {

// Throws for a name not in the map, where operator[] would quietly add a box.
template <typename Map> auto& box_in(Map& boxes, std::string_view box) {
    const auto it = boxes.find(box);
    if (it == boxes.end()) throw std::out_of_range("no check box " + std::string(box));
    return it->second;
}

} // namespace

bool fake_window::checked(std::string_view box) const {
    // Runs before the lookup, so a box the hook changes is returned as changed.
    if (on_read) on_read(box);
    return box_in(boxes, box);
}

void fake_window::set_checked(std::string_view box, bool on) {
    box_in(boxes, box) = on;
    ++clicks[std::string(box)];
    // Toggles whatever `on` is, so a second click undoes the first.
    if (box == save_report_box) report_enabled = !report_enabled;
}

std::vector<bool> fake_window::states() const {
    std::vector<bool> out;
    for (auto box : settings_boxes)
        out.push_back(boxes.find(box)->second);
    return out;
}

std::vector<bool> fake_window::initial_states() {
    return fake_window().states();
}

void write_settings_text(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::map<std::string, std::string> stored_values(const std::string& path) {
    const QSettings settings(QString::fromStdString(path), QSettings::IniFormat);
    std::map<std::string, std::string> out;
    for (const auto& key : settings.allKeys()) {
        const QVariant value = settings.value(key);
        // An unquoted a,b comes back as a list, not a string.
        out[key.toStdString()] =
            value.typeId() == QMetaType::QString ? value.toString().toStdString() : "<not text>";
    }
    return out;
}

} // namespace quarrybin::testing
