#pragma once
// The fonts the windows are checked and pictured in: the families they prefer (the
// metric-compatible sans serif where it is installed), and the sans serif a Debian desktop
// falls back to without it.

#include "ui/ui_fonts.h"

#include <QStringList>
#include <string>
#include <vector>

namespace quarrybin::testing {

struct caption_font {
    std::string name;
    QStringList families;
};

inline std::vector<caption_font> caption_fonts() {
    return {{"preferred", ui::window_font_families()},
            {"fallback", {QStringLiteral("DejaVu Sans")}}};
}

// The windows made while it lives ask for `font`'s families.
class font_families_for_test {
public:
    explicit font_families_for_test(const caption_font& font) : saved_(ui::window_font_families()) {
        ui::window_font_families() = font.families;
    }
    ~font_families_for_test() { ui::window_font_families() = saved_; }
    font_families_for_test(const font_families_for_test&) = delete;
    font_families_for_test& operator=(const font_families_for_test&) = delete;

private:
    QStringList saved_;
};

} // namespace quarrybin::testing
