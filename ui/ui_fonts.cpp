/*
 * Holds the shared, mutable family list that window_font reads.
 */
#include "ui/ui_fonts.h"

namespace quarrybin::ui {

QStringList& window_font_families() {
    static QStringList families{QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"),
                                QStringLiteral("Arimo")};
    // Edits through this reference reach only fonts built afterwards.
    return families;
}

} // namespace quarrybin::ui
