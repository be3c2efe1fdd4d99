#pragma once
// Saves the icon of each executable or library that a folder walk meets, and throws it
// away again when it is one of the generic icons handed out for files without their own.

#include "engine/carver.h"
#include "input/window_icon.h"

#include <array>
#include <cstdint>
#include <string>

namespace quarrybin {

inline constexpr std::size_t icon_image_size = 766;

class icon_harvester {
public:
    icon_harvester(carver& engine, window_icon& icon);

    // Fills the two reference images from RES1 and RES2; leaves the window icon empty.
    void build_reference_icons();
    // Harvests the icon of the file at `path` into out_path + "/icon/".
    void ShowIcon(const std::string& path);

    const std::array<std::array<std::uint8_t, icon_image_size>, 2>& reference_icons() const {
        return reference_icons_;
    }
    const std::array<std::size_t, 2>& reference_lengths() const { return reference_lengths_; }

private:
    carver& engine_;
    window_icon& icon_;
    std::array<std::array<std::uint8_t, icon_image_size>, 2> reference_icons_{};
    // How many bytes of each reference image are real; positions past them match nothing.
    std::array<std::size_t, 2> reference_lengths_{};
};

} // namespace quarrybin
