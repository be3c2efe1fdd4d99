#pragma once
// The statistics window that ends every run: files scanned and items found per kind.

#include "engine/media_type.h"

#include <QDialog>
#include <array>

class QGroupBox;
class QLabel;
class QPushButton;

namespace quarrybin {
struct scan_state;
}

namespace quarrybin::ui {

class TMessedgForm_f : public QDialog {
    Q_OBJECT
public:
    // Reads the counters once, here; the window keeps nothing of the run afterwards.
    explicit TMessedgForm_f(const scan_state& state, QWidget* parent = nullptr);

    struct row {
        QLabel* name;
        QLabel* value;
    };

    QGroupBox* GroupBox1;
    QLabel* Label20; // "Total files:"
    QLabel* Label19; // its value
    QLabel* Label22; // upper rule
    QLabel* Label21; // lower rule
    // Below it: the items written, those that failed and those passed over for their size,
    // and whether the run was stopped before the end.
    QLabel* written_label;
    QLabel* written_value;
    QLabel* failed_label;
    QLabel* failed_value;
    QLabel* passed_label;
    QLabel* passed_value;
    QLabel* stopped_label; // shown only for a stopped run
    QLabel* AnimatedImage1;
    QPushButton* Button1;
    // Top to bottom as on screen, in statistics_order; the last one (MPEG) is never shown,
    // the extended profile's own kinds only after a run of that profile.
    std::array<row, media_type_count> rows{};

    void Button1Click();

private:
    void FormCreate(const scan_state& state);
};

} // namespace quarrybin::ui
