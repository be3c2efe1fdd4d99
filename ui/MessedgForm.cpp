/*
 * Builds a fixed-layout statistics dialog in two steps: the constructor creates and places the
 * labels, then FormCreate writes the counters into them. Both walk rows and statistics_order with
 * the same index, so the two arrays must stay in step. The number of visible rows decides how far
 * all that follows them moves down and how tall the window gets. After construction the only thing
 * left to happen is the button closing the dialog.
 */
#include "ui/MessedgForm.h"

#include "engine/media_type.h"
#include "engine/scan_state.h"
#include "ui/ui_fonts.h"

#include <QGroupBox>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <algorithm>
#include <string>

namespace quarrybin::ui {
namespace {

// The statistics rows in statistics_order, 23 or 24 pixels apart as drawn; the extended
// profile's own kinds below ICO, in the room of the hidden MPEG row and after it.
constexpr int row_top(std::size_t i) {
    // Past the table the rows go on 24 pixels apart: i = 11 gives 304 and i = 12 gives 328.
    constexpr std::array<int, 11> drawn{48, 71, 93, 116, 139, 161, 184, 208, 232, 256, 280};
    return i < drawn.size() ? drawn[i] : 304 + 24 * static_cast<int>(i - drawn.size());
}
// The labels' object names as drawn: name and value of each row.
constexpr std::array<std::pair<const char*, const char*>, 11> drawn_names{{
    {"Label1", "Label8"},
    {"Label2", "Label9"},
    {"Label3", "Label10"},
    {"Label4", "Label11"},
    {"Label5", "Label12"},
    {"Label6", "Label13"},
    {"Label7", "Label14"},
    {"Label16", "Label15"},
    {"Label18", "Label17"},
    {"Label25", "Label26"},
    {"Label28", "Label27"},
}};

// The rules are text, so their width hangs on the font; the constructor widens their labels to
// fit.
const QString rule = QString(35, QLatin1Char('_'));
// The rows of written, failed and passed-over items and the stopped line.
constexpr int items_rows_height = 88;

// The label comes back without text, so its size means nothing until set_text or a resize follows.
// Its Qt parent owns it.
QLabel* text_label(QWidget* parent, const char* name, int x, int y, int pixels) {
    auto* l = new QLabel(parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setFont(window_font(pixels));
    l->move(x, y);
    return l;
}

// No layout manages these labels: without adjustSize a longer text would be cut off at the old
// size.
void set_text(QLabel* l, const QString& text) {
    l->setText(text);
    l->adjustSize();
}

} // namespace

// FormCreate has to come last, since it writes to labels made here.
TMessedgForm_f::TMessedgForm_f(const scan_state& state, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("MessedgForm_f"));
    setWindowTitle(QStringLiteral("Info"));
    // CustomizeWindowHint switches off the default title bar set, so just the hints named here
    // apply and there is no maximize button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFont(window_font(11));
    move(413, 64);

    GroupBox1 = new QGroupBox(this);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));

    Label20 = text_label(GroupBox1, "Label20", 24, 16, 13);
    set_text(Label20, QStringLiteral("Total files:"));
    Label19 = text_label(GroupBox1, "Label19", 128, 16, 13);
    Label22 = text_label(GroupBox1, "Label22", 8, 32, 11);
    Label22->setText(rule);
    // 210 wide as drawn, wider where the font's underscores need it.
    Label22->resize(std::max(210, Label22->sizeHint().width()), 13);
    // The rows shown, top to bottom; the others are made and hidden.
    std::size_t shown = 0;
    // Hidden kinds get labels too, so FormCreate can fill each row without testing for null.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const media_type kind = statistics_order[i];
        const bool visible = shown_in_statistics(kind, state.extended);
        // Only a visible kind uses up a slot, so a hidden one in the middle leaves no gap. Hidden
        // rows are parked at 304.
        const int top = visible ? row_top(shown++) : 304;
        // The std::string owns the joined "Count_" name while text_label copies it from c_str().
        const std::string name_of = i < drawn_names.size() ? drawn_names[i].first
                                    : kind == media_type::mpeg
                                        ? "Label31"
                                        : "Count_" + std::string(info_of(kind).cli_name);
        const std::string value_of = i < drawn_names.size() ? drawn_names[i].second
                                     : kind == media_type::mpeg
                                         ? "Label32"
                                         : "Value_" + std::string(info_of(kind).cli_name);
        rows[i].name = text_label(GroupBox1, name_of.c_str(), 32, top, 13);
        rows[i].value = text_label(GroupBox1, value_of.c_str(), 132, top, 13);
        rows[i].name->setVisible(visible);
        rows[i].value->setVisible(visible);
    }
    // What lies below the rows moves down by the rows added past the drawn eleven.
    const int below = 24 * (static_cast<int>(std::max<std::size_t>(shown, 11)) - 11);
    // And below the lower rule by the rows of what became of the items.
    const int after = below + items_rows_height;
    // Up to 11 visible rows give below = 0 and a height of 425 + 88 = 513; 13 rows give below =
    // 48, after = 136 and a height of 561.
    resize(225, 425 + after);
    GroupBox1->setGeometry(0, 0, 225, 425 + after);
    Label21 = text_label(GroupBox1, "Label21", 8, 312 + below, 11);
    Label21->setText(rule);
    Label21->resize(std::max(210, Label21->sizeHint().width()), 13);
    const int items_top = 332 + below;
    written_label = text_label(GroupBox1, "written_label", 24, items_top, 13);
    written_value = text_label(GroupBox1, "written_value", 132, items_top, 13);
    failed_label = text_label(GroupBox1, "failed_label", 24, items_top + 22, 13);
    failed_value = text_label(GroupBox1, "failed_value", 132, items_top + 22, 13);
    passed_label = text_label(GroupBox1, "passed_label", 24, items_top + 44, 13);
    passed_value = text_label(GroupBox1, "passed_value", 132, items_top + 44, 13);
    stopped_label = text_label(GroupBox1, "stopped_label", 24, items_top + 66, 13);

    AnimatedImage1 = new QLabel(GroupBox1);
    AnimatedImage1->setObjectName(QStringLiteral("AnimatedImage1"));
    AnimatedImage1->setGeometry(64, 344 + after, 88, 32);
    AnimatedImage1->setPixmap(QPixmap(QStringLiteral(":/ui/badge.png")));

    Button1 = new QPushButton(QStringLiteral("Ok"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(72, 384 + after, 75, 25);
    // The button is a sibling of GroupBox1, which covers the whole window, so it must lie above
    // the box to be seen and clicked.
    Button1->raise();
    connect(Button1, &QPushButton::clicked, this, &TMessedgForm_f::Button1Click);

    FormCreate(state);
}

// Fills hidden rows as well; which rows are visible was settled in the constructor.
void TMessedgForm_f::FormCreate(const scan_state& state) {
    set_text(Label19, QString::fromStdString(std::to_string(state.total_files)));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const media_info& info = info_of(statistics_order[i]);
        // The label text is passed with its length, so it need not end in a null byte.
        set_text(rows[i].name,
                 QString::fromLatin1(info.stats_label.data(),
                                     static_cast<qsizetype>(info.stats_label.size())));
        set_text(rows[i].value, QString::fromStdString(std::to_string(state.found_of(info.type))));
    }
    const auto number = [](std::int64_t n) { return QString::fromStdString(std::to_string(n)); };
    set_text(written_label, QStringLiteral("Written:"));
    set_text(written_value, number(state.items_written));
    set_text(failed_label, QStringLiteral("Failed:"));
    set_text(failed_value, number(state.items_failed));
    set_text(passed_label, QStringLiteral("Size passed:"));
    set_text(passed_value, number(state.items_passed_over));
    set_text(stopped_label, QStringLiteral("Stopped before the end"));
    // The window's height includes this line in either case; a run that was not stopped leaves the
    // space blank.
    stopped_label->setVisible(state.stopped);
    // A failure is no count to pass over.
    if (state.items_failed > 0) {
        // One palette serves both labels, so the caption turns dark red together with its number.
        QPalette p = failed_value->palette();
        p.setColor(QPalette::WindowText, QColor(160, 0, 0));
        failed_value->setPalette(p);
        failed_label->setPalette(p);
    }
}

void TMessedgForm_f::Button1Click() {
    accept();
}

} // namespace quarrybin::ui
