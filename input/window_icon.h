#pragma once
// The main window's icon object as the icon harvester and the run driver use it: it holds
// one icon at a time, shown in the title bar; empty, the window shows the program's icon.

#include "input/icon_slot.h"

#include <QImage>

namespace quarrybin {

class window_icon : public icon_slot {
public:
    virtual void set(const QImage& icon) = 0;
    virtual QImage current() const = 0;
};

// A window icon that only holds the image: for tests.
class plain_window_icon : public window_icon {
public:
    void set(const QImage& icon) override { icon_ = icon; }
    void clear() override { icon_ = QImage(); }
    QImage current() const override { return icon_; }

private:
    QImage icon_;
};

} // namespace quarrybin
