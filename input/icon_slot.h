#pragma once
// What a run needs of the window's icon, whatever shows it: the run empties it at its end.
// Free of the image classes, so that the run driver builds without them.

namespace quarrybin {

class icon_slot {
public:
    virtual ~icon_slot() = default;
    virtual void clear() = 0;
};

// For front ends without a window: there is nothing to empty.
class no_icon_slot : public icon_slot {
public:
    void clear() override {}
};

} // namespace quarrybin
