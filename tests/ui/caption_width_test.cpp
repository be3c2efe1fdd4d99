// Every text a window shows in a control of its own (labels, check boxes, buttons, group box
// titles, tab captions, the filter list, the report name) must fit that control in the font
// in use, and every such control must lie inside its parent: in the font the windows prefer
// and in the desktop's fallback sans serif, where the check boxes have to grow.

#include "engine/scan_state.h"
#include "tests/ui/caption_fonts.h"
#include "tests/ui/scripted_presenter.h"
#include "ui/MessedgForm.h"
#include "ui/main_opendialog.h"
#include "ui/picker_lists.h"
#include "ui/rip.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <filesystem>
#include <gtest/gtest.h>

namespace quarrybin {
namespace {

// What a caption shows: "&" marks the accelerator and is not drawn, "&&" draws one "&".
QString shown_text(QString text) {
    text.replace(QLatin1String("&&"), QStringLiteral("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return text;
}

int advance(const QWidget* w, const QString& text) {
    return w->fontMetrics().horizontalAdvance(shown_text(text));
}

struct misfit {
    QString control;
    QString text;
    int needed;
    int room;
};

std::ostream& operator<<(std::ostream& out, const misfit& m) {
    return out << m.control.toStdString() << " \"" << m.text.toStdString() << "\" needs "
               << m.needed << " px, has " << m.room;
}

// Each text's width against the room its control gives it; each control against its parent.
std::vector<misfit> misfits_of(QWidget& window) {
    std::vector<misfit> out;
    auto check = [&](const QWidget* w, const QString& text, int needed, int room) {
        if (needed > room) out.push_back({w->objectName(), text, needed, room});
    };
    for (const QWidget* w : window.findChildren<QWidget*>()) {
        if (!w->isVisibleTo(&window) || w->objectName().startsWith(QLatin1String("qt_"))) continue;
        if (const QWidget* parent = w->parentWidget();
            parent != nullptr && !qobject_cast<const QTabWidget*>(w->parentWidget()) &&
            !w->inherits("QStackedWidget") && !w->inherits("QScrollBar") &&
            !parent->inherits("QAbstractScrollArea") && !parent->inherits("QComboBox")) {
            const QRect g = w->geometry();
            if (!parent->rect().contains(g))
                out.push_back({w->objectName(), QStringLiteral("(outside its parent)"),
                               std::max(g.right() - parent->rect().right(), -g.left()), 0});
        }
        if (auto* l = qobject_cast<const QLabel*>(w)) {
            if (l->text().isEmpty()) continue;
            // Only a label with a buddy takes "&" for an accelerator; others draw it.
            check(l, l->text(),
                  l->buddy() != nullptr ? advance(l, l->text())
                                        : l->fontMetrics().horizontalAdvance(l->text()),
                  l->contentsRect().width() - 2 * l->margin());
        } else if (auto* c = qobject_cast<const QCheckBox*>(w)) {
            QStyleOptionButton opt;
            opt.initFrom(c);
            opt.text = c->text();
            const QRect contents = c->style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, c);
            check(c, c->text(), advance(c, c->text()), contents.width());
        } else if (auto* b = qobject_cast<const QPushButton*>(w)) {
            const int margin = b->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, b);
            check(b, b->text(), advance(b, b->text()) + 2 * margin, b->width());
        } else if (auto* g = qobject_cast<const QGroupBox*>(w)) {
            if (g->title().isEmpty()) continue;
            QStyleOptionGroupBox opt;
            opt.initFrom(g);
            opt.text = g->title();
            opt.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
            const QRect label =
                g->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, g);
            check(g, g->title(), label.left() + advance(g, g->title()), g->width());
        } else if (auto* t = qobject_cast<const QTabBar*>(w)) {
            for (int i = 0; i < t->count(); ++i)
                check(t, t->tabText(i), advance(t, t->tabText(i)), t->tabRect(i).width());
        } else if (auto* f = qobject_cast<const ui::filter_list*>(w)) {
            QStyleOptionComboBox opt;
            opt.initFrom(f);
            const QRect field = f->style()->subControlRect(QStyle::CC_ComboBox, &opt,
                                                           QStyle::SC_ComboBoxEditField, f);
            check(f, f->currentText(), f->fontMetrics().horizontalAdvance(f->currentText()),
                  field.width());
        } else if (auto* e = qobject_cast<const QLineEdit*>(w)) {
            if (e->text().isEmpty()) continue;
            const int frame = e->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, e);
            const QMargins m = e->textMargins();
            // QLineEdit keeps two pixels of its own on either side of the text.
            check(e, e->text(), e->fontMetrics().horizontalAdvance(e->text()),
                  e->width() - 2 * frame - m.left() - m.right() - 4);
        }
    }
    return out;
}

void expect_all_fit(QWidget& window) {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const std::vector<misfit> found = misfits_of(window);
    for (const misfit& m : found)
        ADD_FAILURE() << window.objectName().toStdString() << ": " << m;
}

class CaptionWidths : public ::testing::TestWithParam<testing::caption_font> {
protected:
    testing::font_families_for_test fonts{GetParam()};
};

TEST_P(CaptionWidths, EveryTextFitsItsControlOnEveryPageAndWindow) {
    scan_state state;
    // Long enough to be elided: an elided path must fit too.
    const std::string deep =
        "/home/user/" + std::string(40, 'd') + "/" + std::string(40, 'e') + "/Games/archive.dat";
    state.in_path = deep;
    state.out_path = deep;
    testing::scripted_presenter shows;
    ui::tmainform window(state, shows);
    window.FormCreate();
    window.set_in_label(deep);
    window.set_out_label(deep);
    window.set_status(deep);
    window.set_start_caption("Working");
    for (int page = 0; page < window.PageControl1->count(); ++page) {
        SCOPED_TRACE(window.PageControl1->tabText(page).toStdString());
        window.PageControl1->setCurrentIndex(page);
        expect_all_fit(window);
    }
    for (QLabel* l : {window.file_in_namelabel, window.file_out_namelabel, window.Label1}) {
        EXPECT_EQ(l->toolTip().toStdString(), deep) << l->objectName().toStdString();
        EXPECT_TRUE(l->text().contains(QChar(0x2026))) << l->objectName().toStdString();
    }
    // The report name box is disabled but shown; enabled it reads the same.
    window.file_othet->setChecked(true);
    expect_all_fit(window);

    {
        // The picker's path box shows the working folder: data of any length, not a caption.
        // A short one keeps the measurement independent of where the suite runs.
        const std::filesystem::path was = std::filesystem::current_path();
        std::filesystem::current_path("/");
        ui::Tmain_opendialog_f picker(state, shows);
        expect_all_fit(picker);
        std::filesystem::current_path(was);
    }

    state.total_files = 2147483647;
    for (std::size_t i = 0; i < media_type_count; ++i)
        state.found[i] = 2147483647;
    ui::TMessedgForm_f stats(state);
    expect_all_fit(stats);
}

TEST_P(CaptionWidths, GrownCheckBoxesKeepClearOfTheirNeighbours) {
    scan_state state;
    testing::scripted_presenter shows;
    ui::tmainform window(state, shows);
    EXPECT_LT(window.graf_othet->geometry().right(), window.file_othet->x());
    EXPECT_LT(window.file_othet->geometry().right(), window.report->x());
    EXPECT_EQ(window.report->geometry(), QRect(240, 16, 113, 21));
    // The type boxes were drawn 97 wide, the left column touching the right one; one that
    // had to grow stops short of the next column, or of its group's frame.
    for (QCheckBox* box : window.type_boxes) {
        if (box->width() == 97) continue;
        const QWidget* group = box->parentWidget();
        const int next_column =
            group == window.GroupBox3 && box->x() < 120 ? 120 : group->width() - 8;
        EXPECT_LT(box->geometry().right(), next_column) << box->objectName().toStdString();
    }
}

TEST(CaptionWidthsShortPaths, AShortPathIsShownWholeWithoutATooltip) {
    scan_state state;
    testing::scripted_presenter shows;
    ui::tmainform window(state, shows);
    window.set_in_label("/srv/in");
    window.set_status("/srv/in/a.bin");
    EXPECT_EQ(window.file_in_namelabel->text(), "/srv/in");
    EXPECT_EQ(window.Label1->text(), "/srv/in/a.bin");
    EXPECT_TRUE(window.file_in_namelabel->toolTip().isEmpty());
    EXPECT_TRUE(window.Label1->toolTip().isEmpty());
    // A long one first, then a short one: the tooltip of the long one goes.
    window.set_in_label("/" + std::string(300, 'x'));
    EXPECT_FALSE(window.file_in_namelabel->toolTip().isEmpty());
    window.set_in_label("/srv/in");
    EXPECT_TRUE(window.file_in_namelabel->toolTip().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Fonts, CaptionWidths, ::testing::ValuesIn(testing::caption_fonts()),
                         [](const auto& font) { return font.param.name; });

} // namespace
} // namespace quarrybin
