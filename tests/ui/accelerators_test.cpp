// Accelerators: one letter for one control in each window, and each of the main window's
// does what its caption says.

#include "engine/scan_state.h"
#include "tests/ui/qt_printers.h"
#include "tests/ui/scripted_presenter.h"
#include "ui/MessedgForm.h"
#include "ui/main_opendialog.h"
#include "ui/picker_lists.h"
#include "ui/rip.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QMap>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>

namespace quarrybin {
namespace {

// The letter after a lone '&' ("&&" is an ampersand), lower-cased; 0 when there is none.
QChar accelerator_of(const QString& text) {
    // Stopping one short of the end keeps text[i + 1] in range, and means a trailing '&' yields no
    // letter.
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != QLatin1Char('&')) continue;
        if (text[i + 1] == QLatin1Char('&')) {
            // Together with the loop's own step this passes over both characters. In "Fish &&
            // &Chips" the pair at 5 and 6 is skipped, and the '&' at 8 then gives 'c'.
            ++i;
            continue;
        }
        return text[i + 1].toLower();
    }
    return {};
}

// Every caption of the window and its widgets that can carry an accelerator, with who
// carries it.
std::vector<std::pair<QString, QString>> captions_of(QWidget& window) {
    std::vector<std::pair<QString, QString>> out;
    QList<QWidget*> widgets = window.findChildren<QWidget*>();
    // findChildren returns descendants at any depth but not the window itself.
    widgets.prepend(&window);
    for (QWidget* w : widgets) {
        const QString who = w->objectName();
        if (auto* b = qobject_cast<QAbstractButton*>(w)) out.emplace_back(who, b->text());
        if (auto* g = qobject_cast<QGroupBox*>(w)) out.emplace_back(who, g->title());
        if (auto* l = qobject_cast<QLabel*>(w)) out.emplace_back(who, l->text());
        // One tab bar carries a letter for each tab, so the carrier is named by the tab's text;
        // the bar's object name could not tell them apart.
        if (auto* t = qobject_cast<QTabBar*>(w))
            for (int i = 0; i < t->count(); ++i)
                out.emplace_back(QStringLiteral("tab %1").arg(t->tabText(i)), t->tabText(i));
    }
    return out;
}

// The accelerators used more than once, with their carriers.
std::string letters_used_twice(QWidget& window) {
    // The letters are already lower-cased, so "&Main" and "&merge" would land under the same key.
    // The map's key order keeps the message stable.
    QMap<QChar, QStringList> by_letter;
    for (const auto& [who, text] : captions_of(window))
        if (const QChar c = accelerator_of(text); !c.isNull()) by_letter[c].append(who);
    // Stays empty when there is no clash, so a test compares it with "" and a failure prints the
    // letters and their carriers.
    std::string twice;
    for (auto it = by_letter.cbegin(); it != by_letter.cend(); ++it)
        if (it.value().size() > 1)
            twice += QStringLiteral("%1: %2; ").arg(it.key(), it.value().join(", ")).toStdString();
    return twice;
}

TEST(Accelerators, FindsTheLetterAndPassesOverDoubledAmpersands) {
    // A null QChar as the expected letter stands for "no accelerator".
    const std::pair<const char*, QChar> cases[] = {
        {"S&etup", QLatin1Char('e')},
        {"&Main", QLatin1Char('m')},
        {"Fish && &Chips", QLatin1Char('c')},
        {"A && B", QChar()},
        {"Plain", QChar()},
        {"trailing&", QChar()},
    };
    for (const auto& [text, letter] : cases)
        EXPECT_EQ(accelerator_of(QString::fromUtf8(text)), letter) << text;
}

TEST(Accelerators, NoLetterServesTwoControlsInAnyWindow) {
    scan_state state;
    testing::scripted_presenter shows;
    ui::tmainform main_window(state, shows);
    ui::Tmain_opendialog_f picker(state, shows);
    ui::TMessedgForm_f statistics(state);
    for (QWidget* window : std::initializer_list<QWidget*>{&main_window, &picker, &statistics}) {
        // Names the window in a failure, since the expectation below is shared by all three.
        SCOPED_TRACE(window->objectName().toStdString());
        EXPECT_EQ(letters_used_twice(*window), "");
    }
    // The walk sees the tabs, the buttons and the labels.
    int found = 0;
    for (const auto& [who, text] : captions_of(main_window))
        found += !accelerator_of(text).isNull();
    EXPECT_GE(found, 8);
    EXPECT_EQ(letters_used_twice(picker), "");
    EXPECT_EQ(accelerator_of(picker.Label1->text()), QLatin1Char('d'));
    // Qt moves the focus to a label's buddy when its accelerator is pressed; without a buddy the
    // letter would do nothing.
    EXPECT_EQ(picker.Label1->buddy(), static_cast<QWidget*>(picker.DeviceList1));
}

TEST(Accelerators, EachOfTheMainWindowsDoesWhatItsCaptionSays) {
    scan_state state;
    // The folder that Alt+F is expected to open further down.
    state.out_path = "/srv/carved";
    testing::scripted_presenter shows;
    ui::tmainform window(state, shows);
    window.show();
    // Qt delivers shortcuts to the active window, so the key presses below would be lost before
    // this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    std::vector<QString> modal;
    // Notes the title, then rejects the dialog so that it closes without a choice being made.
    shows.on_modal = [&](QDialog& d) {
        modal.push_back(d.windowTitle());
        d.reject();
    };
    auto alt = [&](Qt::Key key) { QTest::keyClick(&window, key, Qt::AltModifier); };

    // A button's accelerator clicks it the way a press looks: a moment later.
    alt(Qt::Key_I);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !modal.empty(); }, 2000));
    EXPECT_EQ(modal, (std::vector<QString>{"Choose input"}));
    alt(Qt::Key_O);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shows.folder_titles.empty(); }, 2000));
    EXPECT_EQ(shows.folder_titles, (std::vector<QString>{"Choose output folder"}));
    alt(Qt::Key_F); // disabled until a run has ended
    // The click comes with a delay, so checking at once would pass even with a click on its way.
    // Showing that nothing happens takes a fixed wait longer than that delay.
    QTest::qWait(300);
    EXPECT_TRUE(shows.urls.empty());
    // Enabled by hand, which spares the test a whole run.
    window.open_out_button->setEnabled(true);
    alt(Qt::Key_F);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shows.urls.empty(); }, 2000));
    // Stops the test here if the count is wrong, because the next line indexes the list.
    ASSERT_EQ(shows.urls.size(), 1u);
    EXPECT_EQ(shows.urls[0], QUrl::fromLocalFile(QStringLiteral("/srv/carved")));

    // Tab accelerators switch the page at once, so no wait is needed. The order E, A, M makes each
    // press leave a different page, and the last one has to come back to the first tab.
    alt(Qt::Key_E);
    EXPECT_EQ(window.PageControl1->currentWidget(), window.TabSheet2);
    alt(Qt::Key_A);
    EXPECT_EQ(window.PageControl1->currentWidget(), window.TabSheet3);
    alt(Qt::Key_M);
    EXPECT_EQ(window.PageControl1->currentWidget(), window.TabSheet1);

    // Starting at -1 means that a 0 can only have come from the callback, which has to be in place
    // before Alt+X is sent.
    int ended = -1;
    window.end_process = [&](int code) { ended = code; };
    alt(Qt::Key_X);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ended == 0; }, 2000));
}

} // namespace
} // namespace quarrybin
