#pragma once
// The windows' fonts are given by pixel height; the family falls back to the desktop's sans
// serif.

#include <QFont>

namespace quarrybin::ui {

inline QFont window_font(int pixels, bool bold = false) {
    QFont f(QStringLiteral("MS Sans Serif"));
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

} // namespace quarrybin::ui
