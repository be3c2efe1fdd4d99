#pragma once
// Saves the icon of each executable or library that a folder walk meets, and throws it
// away again when it is one of the generic icons handed out for files without their own.

#include "engine/carver.h"
#include "input/icon_reader.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace quarrybin {

class window_icon;

inline constexpr std::size_t icon_image_size = 766;

class icon_harvester {
public:
    // Icons read in this process with the image classes, each shown in `icon` while it is
    // harvested (the window's title bar).
    icon_harvester(carver& engine, window_icon& icon);
    // Icons read by `reader`.
    icon_harvester(carver& engine, std::unique_ptr<icon_reader> reader);
    ~icon_harvester();
    icon_harvester(const icon_harvester&) = delete;
    icon_harvester& operator=(const icon_harvester&) = delete;

    // Fills the two reference images from RES1 and RES2; leaves the window icon empty. Done
    // by the first ShowIcon when nobody did it before.
    void build_reference_icons();
    // Harvests the icon of the file at `path` into out_path + "/icon/".
    void ShowIcon(const std::string& path);

    const std::array<std::array<std::uint8_t, icon_image_size>, 2>& reference_icons() const {
        return reference_icons_;
    }
    const std::array<std::size_t, 2>& reference_lengths() const { return reference_lengths_; }

private:
    carver& engine_;
    std::unique_ptr<icon_reader> reader_;
    bool references_built_ = false;
    bool unavailable_told_ = false;
    std::array<std::array<std::uint8_t, icon_image_size>, 2> reference_icons_{};
    // How many bytes of each reference image are real; positions past them match nothing.
    std::array<std::size_t, 2> reference_lengths_{};
};

} // namespace quarrybin
