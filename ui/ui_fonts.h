#pragma once
// The windows' fonts are given by pixel height. The windows were drawn for a narrow sans
// serif that a POSIX desktop lacks; a font with the same widths as the common Windows sans
// serif (Liberation Sans, or Arimo) comes closest, so it is asked for before the desktop's
// own sans serif takes over.

#include <QFont>
#include <QStringList>

namespace quarrybin::ui {

// The families the windows ask for, first installed one wins. Tests change it to see the
// windows in the fallback font.
QStringList& window_font_families();

inline QFont window_font(int pixels, bool bold = false) {
    QFont f;
    f.setFamilies(window_font_families());
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

} // namespace quarrybin::ui
