/*
 * Builds the statistics window from a scan_state and checks what it shows: the counts per kind,
 * the outcome rows below them, the fixed geometry, and how the Ok button ends it. Each test fills
 * the state before constructing the form, then reads labels back by object name or through the
 * form's public members. Tests that ask isVisible() show the form first, while the others inspect
 * it as constructed. Only the last test runs an event loop, through the real presenter.
 */
#include "engine/scan_state.h"
#include "tests/ui/qt_printers.h"
#include "ui/MessedgForm.h"
#include "ui/presenter.h"

#include <QApplication>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

namespace quarrybin {
namespace {

using ui::TMessedgForm_f;

// One row of the window, whose two labels share the same top. Both object names are spelled out
// because their numbers follow no rule: TGA has its name in Label16 and its value in Label15.
struct row_case {
    int top;
    const char* name_label;
    const char* value_label;
    const char* text;
    media_type kind;
};

// Screen order: ANI above AVI, labels that differ from the Setup captions.
const row_case rows[] = {
    {48, "Label1", "Label8", "JPG", media_type::jpeg},
    {71, "Label2", "Label9", "GIF", media_type::gif},
    {93, "Label3", "Label10", "PNG", media_type::png},
    {116, "Label4", "Label11", "BMP", media_type::bmp},
    {139, "Label5", "Label12", "ANI", media_type::ani},
    {161, "Label6", "Label13", "AVI", media_type::avi},
    {184, "Label7", "Label14", "FLC/FLIC", media_type::flic},
    {208, "Label16", "Label15", "TGA", media_type::tga},
    {232, "Label18", "Label17", "WAV", media_type::wav},
    {256, "Label25", "Label26", "SWF", media_type::swf},
    {280, "Label28", "Label27", "ICO", media_type::icon},
};

// Finds a label at any depth below the window. The check is an EXPECT because gtest's fatal ASSERT
// forms can't be used in a function that returns a value.
QLabel* label(const QWidget& w, const char* name) {
    auto* l = w.findChild<QLabel*>(QString::fromLatin1(name));
    EXPECT_NE(l, nullptr) << name;
    return l;
}

TEST(StatisticsWindow, RowsShowTheCountersOfTheStateInScreenOrder) {
    scan_state state;
    // 7 is less than any single count below, so a total added up from the kinds instead of taken
    // from total_files would not match.
    state.total_files = 7;
    // Distinct counts per kind, so a row bound to the wrong kind shows the wrong number.
    for (std::size_t i = 0; i < media_type_count; ++i)
        state.found[i] = static_cast<std::int64_t>(10 + i);
    TMessedgForm_f form(state);

    EXPECT_EQ(label(form, "Label20")->text(), "Total files:");
    EXPECT_EQ(label(form, "Label20")->pos(), QPoint(24, 16));
    EXPECT_EQ(label(form, "Label19")->text(), "7");
    EXPECT_EQ(label(form, "Label19")->pos(), QPoint(128, 16));
    for (const row_case& r : rows) {
        SCOPED_TRACE(r.text);
        QLabel* name = label(form, r.name_label);
        QLabel* value = label(form, r.value_label);
        EXPECT_EQ(name->text(), r.text);
        EXPECT_EQ(name->pos(), QPoint(32, r.top));
        // The expected number follows the kind, not the row's place in the table: a kind with
        // index 3 was given 13, wherever its row stands.
        EXPECT_EQ(value->text(), QString::number(10 + static_cast<int>(index_of(r.kind))));
        EXPECT_EQ(value->pos(), QPoint(132, r.top));
        // isHidden() is true only for a label hidden in its own right. isVisible() would be false
        // for every label here, as the form is not shown.
        EXPECT_FALSE(name->isHidden());
        EXPECT_FALSE(value->isHidden());
        EXPECT_EQ(name->font().pixelSize(), 13);
        EXPECT_EQ(value->font().pixelSize(), 13);
    }
    EXPECT_EQ(label(form, "Label20")->font().pixelSize(), 13);
    EXPECT_EQ(label(form, "Label19")->font().pixelSize(), 13);
}

TEST(StatisticsWindow, MpegRowExistsButIsNeverShown) {
    scan_state state;
    TMessedgForm_f form(state);
    // Without this, isVisible() would be false for every label and the hidden row would prove
    // nothing. Label8, checked last, confirms that ordinary rows do appear.
    form.show();
    QLabel* name = label(form, "Label31");
    QLabel* value = label(form, "Label32");
    EXPECT_EQ(name->text(), "MPEG");
    EXPECT_EQ(name->pos(), QPoint(32, 304));
    EXPECT_EQ(value->text(), "0");
    EXPECT_FALSE(name->isVisible());
    EXPECT_FALSE(value->isVisible());
    EXPECT_TRUE(label(form, "Label8")->isVisible());
}

TEST(StatisticsWindow, LargeCountsAreShownWhole) {
    scan_state state;
    // Both counts exceed 4294967295, so passing through a 32-bit integer anywhere on the way would
    // change the digits.
    state.total_files = 123456789012;
    state.found_of(media_type::flic) = 9876543210;
    TMessedgForm_f form(state);
    for (const char* name : {"Label19", "Label14"}) {
        QLabel* l = label(form, name);
        // The right text can still be cut off on screen, so the label must be at least as wide as
        // its text in its own font.
        EXPECT_GE(l->width(), l->fontMetrics().horizontalAdvance(l->text())) << name;
    }
    EXPECT_EQ(label(form, "Label19")->text(), "123456789012");
    EXPECT_EQ(label(form, "Label14")->text(), "9876543210");
}

TEST(StatisticsWindow, FrameRulesBadgeAndButton) {
    scan_state state;
    TMessedgForm_f form(state);
    EXPECT_EQ(form.windowTitle(), "Info");
    EXPECT_EQ(form.size(), QSize(225, 513));
    EXPECT_EQ(form.pos(), QPoint(413, 64));
    EXPECT_TRUE(form.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(form.font().pixelSize(), 11);
    EXPECT_EQ(form.GroupBox1->geometry(), QRect(0, 0, 225, 513));
    EXPECT_TRUE(form.GroupBox1->title().isEmpty());
    for (const auto& [name, top] : {std::pair{"Label22", 32}, std::pair{"Label21", 312}}) {
        QLabel* rule = label(form, name);
        EXPECT_EQ(rule->text(), QString(35, QLatin1Char('_')));
        // 210 wide as drawn, or as wide as the font's underscores need.
        EXPECT_EQ(rule->pos(), QPoint(8, top));
        EXPECT_EQ(rule->height(), 13);
        // A size hint of 180 leaves the rule 210 wide, while one of 245 widens it to 245.
        EXPECT_EQ(rule->width(), std::max(210, rule->sizeHint().width()));
    }
    EXPECT_EQ(form.AnimatedImage1->geometry(), QRect(64, 432, 88, 32));
    ASSERT_FALSE(form.AnimatedImage1->pixmap().isNull());
    EXPECT_EQ(form.AnimatedImage1->pixmap().size(), QSize(88, 32));
    EXPECT_EQ(form.Button1->text(), "Ok");
    EXPECT_EQ(form.Button1->geometry(), QRect(72, 472, 75, 25));
    EXPECT_EQ(form.Button1->parentWidget(), &form);
}

TEST(StatisticsWindow, BelowTheKindsItSaysWhatBecameOfTheItems) {
    for (const bool stopped : {false, true}) {
        scan_state state;
        state.found_of(media_type::gif) = 9;
        state.items_written = 5;
        state.items_failed = 4;
        state.items_passed_over = 2;
        state.stopped = stopped;
        TMessedgForm_f form(state);
        form.show();
        const std::pair<QLabel*, QLabel*> item_rows[] = {{form.written_label, form.written_value},
                                                         {form.failed_label, form.failed_value},
                                                         {form.passed_label, form.passed_value}};
        const char* names[] = {"Written:", "Failed:", "Size passed:"};
        const char* values[] = {"5", "4", "2"};
        // Starts at the lower edge of the second rule and moves down row by row, so the rows must
        // keep their order without overlapping. A row at y 330 with height 13 has its bottom at
        // 342, so the next may start at 343.
        int top = form.Label21->y() + form.Label21->height();
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(item_rows[i].first->text(), names[i]);
            EXPECT_EQ(item_rows[i].second->text(), values[i]);
            EXPECT_GT(item_rows[i].first->y(), top) << names[i];
            EXPECT_EQ(item_rows[i].second->y(), item_rows[i].first->y());
            EXPECT_LT(item_rows[i].first->geometry().right(), item_rows[i].second->x());
            top = item_rows[i].first->geometry().bottom();
        }
        EXPECT_EQ(form.stopped_label->isVisible(), stopped);
        EXPECT_LT(form.stopped_label->geometry().bottom(), form.AnimatedImage1->y());
    }
}

TEST(StatisticsWindow, OkEndsTheRealModalLoop) {
    scan_state state;
    TMessedgForm_f form(state);
    ui::qt_presenter presenter;
    bool clicked = false;
    // Queued before run_modal, which does not return until the dialog ends. The zero timer fires
    // once the modal loop is running, so the click reaches an open dialog.
    QTimer::singleShot(0, &form, [&] {
        // Recorded before the click, because the form stops being the active modal widget once it
        // closes.
        clicked = QApplication::activeModalWidget() == &form;
        form.Button1->click();
    });
    presenter.run_modal(form);
    EXPECT_TRUE(clicked);
    EXPECT_EQ(form.result(), QDialog::Accepted);
    EXPECT_FALSE(form.isVisible());
}

} // namespace
} // namespace quarrybin
