#pragma once
// One whole run, from Start to the button reading "Start" again: reset, size pre-pass, one
// file or a folder walk, report file, elapsed time, statistics.

#include <cstdint>
#include <string>

#include "engine/carver.h"
#include "engine/run_view.h"
#include "engine/scan_state.h"
#include "input/icon_harvester.h"
#include "input/window_icon.h"

namespace quarrybin {

enum class run_outcome {
    finished,      // ran to its end
    refused,       // not started: no output folder, or a folder run without an input
    report_failed, // the report file could not be created; the run was finished all the same
    busy,          // a run is already going: the press is ignored
};

class run_driver {
public:
    // `icons` may be null when icons are never harvested (it is needed only with
    // wanted[icon] in a folder run).
    run_driver(carver& engine, window_icon& icon, icon_harvester* icons);

    // The whole run, with the switches given in `wanted` (the type check boxes in
    // media_type order).
    run_outcome riperClick(const std::array<bool, media_type_count>& wanted);
    bool running() const { return running_; }

private:
    carver& engine_;
    window_icon& icon_;
    icon_harvester* icons_;
    bool running_ = false;
};

} // namespace quarrybin
