/*
 * Checks the main window against tables of its controls, fonts and keyboard order, then drives its
 * handlers with clicks, keys and drop events. The fixture builds a tmainform over a scan_state and
 * a scripted presenter, which records messages and web addresses and answers dialogs, so a test
 * reads the outcome from the state, the labels and shows. Calls that report progress, log lines
 * and read errors are made directly, without a run. The Presenter tests at the end use the real
 * qt_presenter instead: its boxes block the caller, so the answer is queued on a timer before the
 * box is opened.
 */
#include "engine/carver.h"
#include "engine/scan_state.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/qt_printers.h"
#include "tests/ui/scripted_presenter.h"
#include "ui/presenter.h"
#include "ui/rip.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace quarrybin {
namespace {

using ui::tmainform;

// Each kind of widget keeps its caption under a different property, so the casts try them in turn;
// none of these classes derives from another, so their order does not matter. QAbstractButton
// covers push buttons and check boxes alike. A tab widget or progress bar falls through to an
// empty string, which is what the table lists for them.
QString text_of(const QWidget* w) {
    if (auto* b = qobject_cast<const QAbstractButton*>(w)) return b->text();
    if (auto* l = qobject_cast<const QLabel*>(w)) return l->text();
    if (auto* g = qobject_cast<const QGroupBox*>(w)) return g->title();
    if (auto* e = qobject_cast<const QLineEdit*>(w)) return e->text();
    if (auto* m = qobject_cast<const QPlainTextEdit*>(w)) return m->toPlainText();
    return {};
}

// Names the controls whose drawn width is a lower bound and not an exact value. A control that
// starts to grow with its text has to be added here, or the exact size check will fail in wider
// fonts.
bool grows_to_text(const std::string& name) {
    for (const char* n : {"graf_othet", "file_othet", "extended_box", "Label2", "Label3", "Label4",
                          "Label5", "Label6", "Label7"})
        if (name == n) return true;
    return false;
}

class MainWindow : public ::testing::Test {
protected:
    // state and shows stand before window because it is built from both; members are destroyed in
    // reverse order, so they also outlive it.
    scan_state state;
    testing::scripted_presenter shows;
    tmainform window{state, shows};
};

TEST_F(MainWindow, ControlsHaveTheirKindPlaceTextAndInitialState) {
    // No real width is negative, so the size check can tell these rows apart. QRect stores
    // corners, but width() still gives back -1: x 16 with width -1 puts the right edge at 14, and
    // 14 - 16 + 1 is -1.
    constexpr int automatic = -1; // auto-size label: only the position is fixed
    struct control {
        const char* name;
        const char* kind;
        const char* parent;
        QRect geometry;
        const char* text;
        bool enabled;
        bool shown;
    };
    // Positions are relative to the parent named in the third column, so moving a group box does
    // not change the rows of the controls inside it.
    const control controls[] = {
        {"PageControl1", "QTabWidget", "mainform", {0, 0, 385, 361}, "", true, true},
        {"GroupBox1", "QGroupBox", "TabSheet1", {8, 16, 361, 41}, "Input file", true, true},
        {"file_in_namelabel",
         "QLabel",
         "GroupBox1",
         {16, 16, automatic, automatic},
         "",
         true,
         true},
        {"in_button", "QPushButton", "GroupBox1", {278, 12, 75, 23}, "&Input...", true, true},
        {"GroupBox2", "QGroupBox", "TabSheet1", {8, 72, 361, 41}, "Output dir", true, true},
        {"file_out_namelabel",
         "QLabel",
         "GroupBox2",
         {16, 16, automatic, automatic},
         "",
         true,
         true},
        {"out_button", "QPushButton", "GroupBox2", {278, 12, 75, 23}, "&Output...", true, true},
        {"Label1", "QLabel", "TabSheet1", {8, 120, automatic, automatic}, "", true, true},
        {"ProgressBar1", "QProgressBar", "TabSheet1", {8, 136, 361, 16}, "", true, true},
        {"riper", "QPushButton", "TabSheet1", {24, 168, 75, 25}, "&Start", true, true},
        // Enabled once a run has ended.
        {"open_out_button",
         "QPushButton",
         "TabSheet1",
         {123, 168, 131, 25},
         "Open output &folder",
         false,
         true},
        {"Button1", "QPushButton", "TabSheet1", {278, 168, 75, 25}, "E&xit", true, true},
        {"MemoBox1", "QGroupBox", "TabSheet1", {8, 200, 361, 129}, "", true, true},
        {"Memo1", "QPlainTextEdit", "MemoBox1", {8, 16, 345, 105}, "", true, true},
        {"GroupBox3", "QGroupBox", "TabSheet2", {8, 8, 217, 177}, "Files to extract", true, true},
        {"jpeg", "QCheckBox", "GroupBox3", {24, 24, 97, 17}, "JPEG", true, true},
        {"gif", "QCheckBox", "GroupBox3", {24, 48, 97, 17}, "GIF", true, true},
        {"png", "QCheckBox", "GroupBox3", {24, 72, 97, 17}, "PNG", true, true},
        {"bmp", "QCheckBox", "GroupBox3", {24, 96, 97, 17}, "BMP", true, true},
        {"avi", "QCheckBox", "GroupBox3", {24, 120, 97, 17}, "AVI", true, true},
        {"ani", "QCheckBox", "GroupBox3", {24, 144, 97, 17}, "ANI", true, true},
        {"flic", "QCheckBox", "GroupBox3", {120, 24, 97, 17}, "FLI/FLC", true, true},
        {"tga", "QCheckBox", "GroupBox3", {120, 48, 97, 17}, "TGA", true, true},
        {"wav", "QCheckBox", "GroupBox3", {120, 72, 97, 17}, "WAV", true, true},
        {"SWF", "QCheckBox", "GroupBox3", {120, 96, 97, 17}, "SWF", true, true},
        {"ICO", "QCheckBox", "GroupBox3", {120, 120, 97, 17}, "ICON", true, true},
        {"MPEG", "QCheckBox", "GroupBox3", {120, 144, 97, 17}, "MPEG", true, false},
        // Enabled with "Extended recognition", which is off at first.
        {"GroupBox6", "QGroupBox", "TabSheet2", {232, 8, 137, 177}, "More kinds", false, true},
        {"GroupBox4", "QGroupBox", "TabSheet2", {8, 192, 361, 49}, "", true, true},
        {"graf_othet", "QCheckBox", "GroupBox4", {8, 16, 97, 17}, "Show statistic", true, true},
        {"file_othet",
         "QCheckBox",
         "GroupBox4",
         {128, 16, 97, 17},
         "Save statistic file",
         true,
         true},
        {"report", "QLineEdit", "GroupBox4", {240, 16, 113, 21}, "report.txt", false, true},
        {"GroupBox5", "QGroupBox", "TabSheet2", {8, 248, 361, 41}, "", true, true},
        {"extended_box",
         "QCheckBox",
         "GroupBox5",
         {8, 16, 145, 17},
         "Extended recognition",
         true,
         true},
        {"Label2", "QLabel", "TabSheet3", {32, 16, 274, 16}, "Quarrybin  Version 1.4", true, true},
        {"Label3", "QLabel", "TabSheet3", {54, 66, 199, 16}, "Quarrybin developers", true, true},
        {"Label6", "QLabel", "TabSheet3", {48, 88, 53, 16}, "Website:", true, true},
        {"Label4",
         "QLabel",
         "TabSheet3",
         {112, 88, 156, 16},
         " https://quarrybin.example/",
         true,
         true},
        {"Label7", "QLabel", "TabSheet3", {64, 112, 37, 16}, "Email:", true, true},
        {"Label5",
         "QLabel",
         "TabSheet3",
         {112, 112, 112, 16},
         " quarrybin@example.org",
         true,
         true},
    };
    for (const control& c : controls) {
        SCOPED_TRACE(c.name);
        // The search goes through all levels below the window, so a size of exactly 1 also catches
        // a name given to two widgets.
        const auto found = window.findChildren<QWidget*>(QString::fromLatin1(c.name));
        ASSERT_EQ(found.size(), 1);
        const QWidget* w = found.front();
        // The meta object names the most derived class declared with Q_OBJECT, so replacing a
        // control with such a subclass fails here even though a cast would still work.
        EXPECT_STREQ(w->metaObject()->className(), c.kind);
        EXPECT_EQ(w->parentWidget()->objectName(), c.parent);
        // c.name is a plain char pointer; without the std::string, == would compare addresses
        // instead of text.
        if (c.name == std::string("file_othet")) {
            // In a wide font it grows into the free room before it as well.
            EXPECT_EQ(w->y(), c.geometry.y());
            EXPECT_LE(w->x(), c.geometry.x());
        } else {
            EXPECT_EQ(w->pos(), c.geometry.topLeft());
        }
        if (grows_to_text(c.name)) {
            // Drawn for a narrower font: at least the given size, and wide enough for the text
            // where there is room.
            EXPECT_EQ(w->height(), c.geometry.height());
            EXPECT_GE(w->width(), c.geometry.width());
            // Labels must fit their whole text. The growing check boxes are held only to their
            // minimum width, since a neighbour may limit them.
            if (qobject_cast<const QLabel*>(w)) {
                EXPECT_GE(w->width(), w->sizeHint().width());
            }
        } else if (c.geometry.width() != automatic) {
            EXPECT_EQ(w->size(), c.geometry.size());
        }
        EXPECT_EQ(text_of(w), c.text);
        EXPECT_EQ(w->isEnabled(), c.enabled);
        // The window is not shown in this test, so isVisible() would be false for every control.
        // isHidden() tells whether the control itself was hidden, as the MPEG box is.
        EXPECT_EQ(!w->isHidden(), c.shown);
        if (auto* box = qobject_cast<const QCheckBox*>(w)) {
            // Boxes in the two option groups start off. The file kinds start checked, and that
            // includes the hidden MPEG box.
            const bool off_at_start =
                c.parent == std::string("GroupBox4") || c.parent == std::string("GroupBox5");
            EXPECT_EQ(box->isChecked(), !off_at_start);
        }
    }
    // The extended profile's own kinds: one box each in "More kinds", in table order down one
    // column, inside the group and clear of each other, checked and disabled at first.
    int below = 0;
    for (const auto& kind : media_table) {
        if (!kind.extended_only) continue;
        SCOPED_TRACE(std::string(kind.box_name));
        // type_box finds a box by its kind, so this also checks that the lookup agrees with the
        // table's names and captions.
        const QCheckBox* box = window.type_box(kind.type);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->objectName().toStdString(), kind.box_name);
        EXPECT_EQ(box->parentWidget(), window.GroupBox6);
        EXPECT_EQ(box->text().toStdString(), kind.box_caption);
        EXPECT_EQ(box->x(), 8);
        EXPECT_GT(box->y(), below);
        // Carries this box's lower edge into the next round, where the following box has to start
        // beneath it.
        below = box->geometry().bottom();
        // The box's geometry is relative to the group, so the group's own width and height are the
        // limits, less 4 pixels for its border.
        EXPECT_LT(box->geometry().right(), window.GroupBox6->width() - 4);
        EXPECT_LT(below, window.GroupBox6->height() - 4);
        EXPECT_TRUE(box->isChecked());
        EXPECT_FALSE(box->isEnabled());
    }
    EXPECT_EQ(window.type_box(media_type::webp)->geometry(), QRect(8, 24, 121, 17));
    // Grown captions stay clear of their neighbours.
    EXPECT_LT(window.graf_othet->geometry().right(), window.file_othet->x());
    EXPECT_LT(window.file_othet->geometry().right(), window.report->x());
    EXPECT_LT(window.GroupBox4->geometry().bottom(), window.GroupBox5->y());
    EXPECT_LE(window.GroupBox5->geometry().bottom(), window.TabSheet2->height());
    EXPECT_LT(window.Label6->geometry().right(), window.Label4->x());
    EXPECT_LT(window.Label7->geometry().right(), window.Label5->x());
    EXPECT_LE(window.Label4->geometry().right(), window.TabSheet3->width());
    EXPECT_EQ(window.ProgressBar1->minimum(), 0);
    EXPECT_EQ(window.ProgressBar1->maximum(), 100);
    EXPECT_EQ(window.ProgressBar1->value(), 0);
    EXPECT_EQ(window.Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(window.Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(window.Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_FALSE(window.Memo1->isReadOnly());
    // type_boxes and media_table share one index, so reordering either alone would tie a box to
    // the wrong kind. The names are passed on as C strings, so box_name has to point at text that
    // ends in a zero.
    for (std::size_t i = 0; i < media_type_count; ++i)
        EXPECT_EQ(window.type_boxes[i]->objectName(),
                  QLatin1String(media_table[i].box_name.data()));
}

TEST_F(MainWindow, FrameFontsAndPages) {
    EXPECT_EQ(window.windowTitle(), "Quarrybin");
    EXPECT_EQ(window.size(), QSize(385, 361));
    // Equal limits fix the window's size, which goes with the missing maximize button below.
    EXPECT_EQ(window.minimumSize(), window.maximumSize());
    EXPECT_FALSE(window.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(window.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(window.windowFlags() & Qt::WindowCloseButtonHint);

    ASSERT_EQ(window.PageControl1->count(), 3);
    EXPECT_EQ(window.PageControl1->tabText(0), "&Main");
    EXPECT_EQ(window.PageControl1->tabText(1), "S&etup");
    EXPECT_EQ(window.PageControl1->tabText(2), "&About");
    EXPECT_EQ(window.PageControl1->currentWidget(), window.TabSheet1);

    struct font_case {
        QWidget* w;
        int pixels;
        bool bold;
    };
    // Qt hands a group box's font down to its children. The groups are bold, so the labels,
    // buttons and check boxes inside have to set their weight back, and the table pairs groups
    // with their children to show it.
    const font_case fonts[] = {
        {&window, 11, false},
        {window.riper, 11, false},
        {window.in_button, 11, false},
        {window.out_button, 11, false},
        {window.Memo1, 11, false},
        {window.GroupBox1, 11, true},
        {window.file_in_namelabel, 11, false},
        {window.GroupBox2, 11, true},
        {window.file_out_namelabel, 11, false},
        {window.GroupBox3, 11, true},
        {window.type_boxes[0], 11, false},
        {window.graf_othet, 11, false},
        {window.Label2, 13, true},
        {window.Label3, 13, false},
        {window.Label4, 13, false},
        {window.Label5, 13, false},
        {window.Label6, 13, false},
        {window.Label7, 13, false},
    };
    for (const font_case& f : fonts) {
        EXPECT_EQ(f.w->font().pixelSize(), f.pixels) << f.w->objectName().toStdString();
        EXPECT_EQ(f.w->font().bold(), f.bold) << f.w->objectName().toStdString();
    }
    // A QLabel with plain text does not look clickable, so the underline, the dark blue and the
    // hand cursor are what tells the two links from the plain labels beside them.
    for (QLabel* link : {window.Label4, window.Label5}) {
        EXPECT_TRUE(link->font().underline());
        EXPECT_EQ(link->palette().color(QPalette::WindowText), QColor(0, 0, 128));
        EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);
    }
    for (QLabel* plain : {window.Label6, window.Label7})
        EXPECT_FALSE(plain->font().underline());
    // The hand also marks the two path boxes, where a double click opens a chooser.
    EXPECT_EQ(window.GroupBox1->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(window.file_in_namelabel->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(window.GroupBox2->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(window.file_out_namelabel->cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(MainWindow, KeyboardOrder) {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // Each walk starts from the tab bar, so the result does not depend on where the focus was
    // left. The bar itself is not recorded; the first press lands on the first control of the
    // current page.
    auto tab_through = [&](int presses) {
        window.PageControl1->tabBar()->setFocus();
        std::vector<QString> order;
        for (int i = 0; i < presses; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            order.push_back(QApplication::focusWidget()->objectName());
        }
        return order;
    };
    // The disabled Open output folder is passed over until a run has ended.
    EXPECT_EQ(tab_through(5),
              (std::vector<QString>{"in_button", "out_button", "riper", "Button1", "Memo1"}));
    window.open_out_button->setEnabled(true);
    // One more control in the chain takes one more press, six instead of five. Both walks end on
    // Memo1, so no Tab is ever sent to the log pane itself.
    EXPECT_EQ(tab_through(6), (std::vector<QString>{"in_button", "out_button", "riper",
                                                    "open_out_button", "Button1", "Memo1"}));

    // The hidden MPEG box and the disabled report name are passed over.
    window.PageControl1->setCurrentIndex(1);
    EXPECT_EQ(tab_through(14),
              (std::vector<QString>{"jpeg", "gif", "png", "bmp", "avi", "ani", "flic", "tga", "wav",
                                    "SWF", "ICO", "graf_othet", "file_othet", "extended_box"}));
    // Checking the box enables the report name, so the page has fifteen stops instead of fourteen.
    window.file_othet->setChecked(true);
    const auto with_report = tab_through(15);
    // The kinds before these were compared above, so the last four are enough. The report name
    // comes before its check box in the keyboard order although it stands to the right of it.
    EXPECT_EQ(std::vector<QString>(with_report.end() - 4, with_report.end()),
              (std::vector<QString>{"graf_othet", "report", "file_othet", "extended_box"}));

    for (QWidget* w : std::initializer_list<QWidget*>{window.GroupBox1, window.GroupBox2,
                                                      window.MemoBox1, window.file_in_namelabel,
                                                      window.Label1, window.ProgressBar1})
        EXPECT_EQ(w->focusPolicy(), Qt::NoFocus) << w->objectName().toStdString();
}

TEST_F(MainWindow, SaveStatisticFileEnablesTheReportName) {
    // A text other than the preset one, so the end of the test shows that switching the field on
    // and off leaves the name alone.
    window.report->setText(QStringLiteral("mine.txt"));
    QTest::mouseClick(window.file_othet, Qt::LeftButton);
    EXPECT_TRUE(window.file_othet->isChecked());
    EXPECT_TRUE(window.report->isEnabled());
    // The program's own change fires the handler as a click does.
    window.file_othet->setChecked(false);
    // Only the enabled state goes back; the name typed before has to stay for the next time the
    // box is checked.
    EXPECT_FALSE(window.report->isEnabled());
    EXPECT_EQ(window.report->text(), "mine.txt");
}

TEST_F(MainWindow, OnlyTheLinkLabelsOpenTheDesktopsHandlers) {
    window.PageControl1->setCurrentIndex(2);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Clicked while the list of addresses is still empty, so a plain label that opened something
    // would be noticed.
    for (QLabel* plain : {window.Label6, window.Label7, window.Label2, window.Label3})
        QTest::mouseClick(plain, Qt::LeftButton);
    EXPECT_TRUE(shows.urls.empty());
    QTest::mouseClick(window.Label4, Qt::LeftButton);
    QTest::mouseClick(window.Label5, Qt::LeftButton);
    ASSERT_EQ(shows.urls.size(), 2u);
    // The label's text starts with a blank, which must not get into the address.
    EXPECT_EQ(shows.urls[0], QUrl(QStringLiteral("https://quarrybin.example/")));
    // The label shows a bare mail address; the scheme and the subject are added on the click.
    EXPECT_EQ(shows.urls[1].toString(), "mailto:quarrybin@example.org?Subject=Quarrybin");
}

TEST_F(MainWindow, DoubleClicksOnThePathBoxesOpenTheirChoosers) {
    window.PageControl1->setCurrentIndex(0);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    int pickers = 0;
    // Counts the picker and turns it away at once, so Open1Click returns and the input stays as it
    // was.
    shows.on_modal = [&](QDialog& d) {
        ++pickers;
        d.reject();
    };
    // QTest hands the event to the widget it is given, so the group box gets this click although
    // in_button also covers the point (278 to 352 across, 12 to 34 down).
    QTest::mouseDClick(window.GroupBox1, Qt::LeftButton, {}, QPoint(300, 30));
    QTest::mouseDClick(window.file_in_namelabel, Qt::LeftButton);
    EXPECT_EQ(pickers, 2);
    EXPECT_TRUE(shows.folder_titles.empty());
    QTest::mouseDClick(window.GroupBox2, Qt::LeftButton, {}, QPoint(300, 30));
    QTest::mouseDClick(window.file_out_namelabel, Qt::LeftButton);
    // Still two: the output side asks for a folder through the presenter and opens no picker.
    EXPECT_EQ(pickers, 2);
    EXPECT_EQ(shows.folder_titles,
              (std::vector<QString>{"Choose output folder", "Choose output folder"}));
}

TEST_F(MainWindow, AFileFolderOrDeviceDroppedOnTheWindowBecomesTheInput) {
    testing::temp_dir tmp;
    testing::write_file(tmp / "card.img", testing::ascii("image"));
    std::filesystem::create_directory(tmp / "photos");
    // Needs the right to make device nodes; without it the other cases still run and the device
    // case is left out.
    const bool has_device = ::mknod((tmp / "disk").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0;
    auto url = [&](const char* rel) {
        return QUrl::fromLocalFile(QString::fromStdString(tmp / rel));
    };
    // offered and in_path are separate because the two events judge different things. The drag is
    // welcome when it carries one local path, without a look at the disk, and the drop then checks
    // what is there. So "a file that is gone" is offered and still changes nothing.
    struct drop_case {
        const char* name;
        QList<QUrl> urls;
        bool offered;        // the drag is welcome
        std::string in_path; // empty: the drop changes nothing
        bool single_file;
        const char* status;
    };
    // A vector, because the device case is added later if a node could be made. The folder's
    // address ends in a slash and the expected path does not, so the separator has to be cut
    // before the path is stored.
    std::vector<drop_case> cases = {
        {"a file", {url("card.img")}, true, tmp / "card.img", true, "Input: the dropped file"},
        {"a folder",
         {url("photos/")},
         true,
         tmp / "photos",
         false,
         "Input: the dropped folder with all its subfolders"},
        {"a file that is gone", {url("gone.img")}, true, "", false, ""},
        {"two files", {url("card.img"), url("photos")}, false, "", false, ""},
        {"a web address",
         {QUrl(QStringLiteral("https://quarrybin.example/a.img"))},
         false,
         "",
         false,
         ""},
    };
    if (has_device)
        cases.push_back(
            {"a device", {url("disk")}, true, tmp / "disk", true, "Input: the dropped device"});
    EXPECT_TRUE(window.acceptDrops());
    // A text pane takes drops for itself by default. With that turned off, a file dropped on the
    // log goes on to the window, which makes it the input.
    EXPECT_FALSE(window.Memo1->acceptDrops());
    for (const drop_case& c : cases) {
        SCOPED_TRACE(c.name);
        state.in_path = "/earlier";
        // The opposite of what the case expects, so an accepted drop has to write the flag, and a
        // refused one is seen to leave it.
        state.single_file = !c.single_file;
        window.set_in_label(state.in_path);
        window.set_status("");
        QMimeData mime;
        mime.setUrls(c.urls);
        QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &mime, Qt::LeftButton, {});
        QApplication::sendEvent(&window, &enter);
        EXPECT_EQ(enter.isAccepted(), c.offered);
        // Sent even where the drag was turned away, which a real drag would not do, so the drop
        // handler has to refuse bad data by itself.
        QDropEvent drop(QPointF(100, 100), Qt::CopyAction, &mime, Qt::LeftButton, {});
        QApplication::sendEvent(&window, &drop);
        EXPECT_EQ(drop.isAccepted(), !c.in_path.empty());
        // A refused drop must leave no trace: the path, the flag, the label and the status line
        // are compared with what was set before the events.
        if (c.in_path.empty()) {
            EXPECT_EQ(state.in_path, "/earlier");
            EXPECT_EQ(state.single_file, !c.single_file);
            EXPECT_EQ(window.file_in_namelabel->text(), "/earlier");
            EXPECT_EQ(window.Label1->text(), "");
            continue;
        }
        EXPECT_EQ(state.in_path, c.in_path);
        EXPECT_EQ(state.single_file, c.single_file);
        EXPECT_EQ(window.file_in_namelabel->text().toStdString(), c.in_path);
        EXPECT_EQ(window.Label1->text(), c.status);
    }
    // Comes after the loop, so the other cases have been checked by the time the test is marked as
    // skipped.
    if (!has_device) GTEST_SKIP() << "no device node could be made here; the rest was checked";
}

TEST_F(MainWindow, TheOutputChooserSetsTheFolderOnlyWhenConfirmed) {
    state.out_path = "/before";
    ui::set_auto_text(window.file_out_namelabel, QStringLiteral("/before"));
    // No value stands for a cancelled chooser; state and label must then keep the earlier folder.
    shows.folder_answer = std::nullopt;
    window.Save1Click();
    EXPECT_EQ(state.out_path, "/before");
    EXPECT_EQ(window.file_out_namelabel->text(), "/before");

    // The first path has a blank in it and the second is the bare root, whose only character is
    // its separator; both have to be stored exactly as chosen.
    for (const char* chosen : {"/srv/carved out", "/"}) {
        shows.folder_answer = QString::fromUtf8(chosen);
        window.Save1Click();
        EXPECT_EQ(state.out_path, chosen);
        EXPECT_EQ(window.file_out_namelabel->text(), chosen);
        // The label was sized for "/before", so it has to be measured again for each new path;
        // otherwise the longer one would be cut off.
        EXPECT_GE(
            window.file_out_namelabel->width(),
            window.file_out_namelabel->fontMetrics().horizontalAdvance(QString::fromUtf8(chosen)));
    }
}

TEST_F(MainWindow, ProgressBarShowsTotalsBeyondTheIntRangeToScale) {
    window.set_progress_max(0);
    window.step_progress(4096);
    // 4096 of a total of 0 has no ratio, so the scaling has to treat a zero total as a case of its
    // own and leave the bar at its start.
    window.block_scanned(4096);
    // A zero total shows an empty bar, not Qt's busy indicator.
    EXPECT_LT(window.ProgressBar1->minimum(), window.ProgressBar1->maximum());
    EXPECT_EQ(window.ProgressBar1->value(), 0);
    window.reset_progress();

    // 5 << 30 is 5368709120, more than the 2147483647 an int can hold, and QProgressBar counts in
    // int. The window therefore keeps the real numbers in 64 bits and scales them for the bar. The
    // 5 has to be widened before the shift, or the shift itself would overflow.
    const std::int64_t five_gib = std::int64_t{5} << 30;
    window.set_progress_max(five_gib);
    // A file's size when it is opened moves nothing; the blocks read do.
    window.step_progress(five_gib);
    EXPECT_EQ(window.ProgressBar1->value(), 0);
    window.block_scanned(five_gib / 2);
    // The window's own counters give back the exact 64-bit values; scaling affects only what the
    // bar shows.
    EXPECT_EQ(window.progress_maximum(), five_gib);
    EXPECT_EQ(window.progress_position(), five_gib / 2);
    // The test does not fix how many steps the bar has, so it compares the share shown; the
    // tolerance allows for rounding to whole steps.
    const double shown = double(window.ProgressBar1->value()) / window.ProgressBar1->maximum();
    EXPECT_NEAR(shown, 0.5, 0.001);
    // block_scanned adds to the position, so half the total plus the whole makes one and a half
    // times the total. The bar has to stop at its end.
    window.block_scanned(five_gib);
    EXPECT_EQ(window.ProgressBar1->value(), window.ProgressBar1->maximum());
    window.reset_progress();
    EXPECT_EQ(window.ProgressBar1->value(), 0);
}

TEST_F(MainWindow, LogPaneGivesBackItsLinesByteForByteUntilTheUserEditsIt) {
    EXPECT_TRUE(window.log_lines().empty());
    // \xe9 followed by '-' is not valid UTF-8, so the pane's text cannot carry it. The line comes
    // back unchanged only if the window keeps the bytes it was given. The leading blanks have to
    // survive as well.
    const std::string raw = std::string("   caf\xe9-latin1.bin - 1 file");
    window.append_log("/data/");
    window.append_log(raw);
    EXPECT_EQ(window.log_lines(), (std::vector<std::string>{"/data/", raw}));
    // Two lines have one break between them: nothing follows the last line, so the pane does not
    // end in an empty one.
    EXPECT_EQ(window.Memo1->toPlainText().count(QLatin1Char('\n')), 1);

    window.Memo1->appendPlainText(QStringLiteral("typed by the user"));
    // After an edit the pane's text counts, so the typed line is included. The line with the odd
    // byte is not compared here, since the widget can show it only with a replacement.
    const auto edited = window.log_lines();
    ASSERT_EQ(edited.size(), 3u);
    EXPECT_EQ(edited[2], "typed by the user");
    // A final line break ends the last line rather than starting an empty one.
    window.Memo1->setPlainText(QStringLiteral("one\ntwo\n"));
    EXPECT_EQ(window.log_lines(), (std::vector<std::string>{"one", "two"}));
    // Clearing has to empty both the kept lines and the pane; with one left over, log_lines()
    // would bring old lines back.
    window.clear_log();
    EXPECT_TRUE(window.log_lines().empty());
    EXPECT_TRUE(window.Memo1->toPlainText().isEmpty());
}

TEST_F(MainWindow, WindowIconHoldsOneIconAndFallsBackToTheProgramsIcon) {
    QImage red(32, 32, QImage::Format_ARGB32);
    red.fill(Qt::red);
    // set keeps the image as well as making a window icon of it, so current() can return the very
    // pixels it was given.
    window.set(red);
    EXPECT_EQ(window.current(), red);
    EXPECT_FALSE(window.windowIcon().isNull());
    window.clear();
    EXPECT_TRUE(window.current().isNull());
    // QIcon has no equality operator. Equal cache keys mean that both share the same icon data, so
    // the window has gone back to the program's icon and not to an empty one.
    EXPECT_EQ(window.windowIcon().cacheKey(), QApplication::windowIcon().cacheKey());
}

TEST_F(MainWindow, EngineMessagesGoToTheConfirmationAndErrorBoxes) {
    // The box shows only the message; the path in the second argument does not appear in the
    // recorded text.
    window.show_error("Error write file", "/out/gif/1.gif");
    // show_failure goes through another call of the presenter, so the two kinds of message end up
    // in separate lists.
    window.show_failure("Cannot create file report.txt");
    EXPECT_EQ(shows.confirms, (std::vector<QString>{"Error write file"}));
    EXPECT_EQ(shows.failures, (std::vector<QString>{"Cannot create file report.txt"}));
    // The engine asks for the options through these calls, and each answer follows the control's
    // present state, so changing a box shows at once.
    EXPECT_FALSE(window.show_statistic());
    window.graf_othet->setChecked(true);
    EXPECT_TRUE(window.show_statistic());
    window.file_othet->setChecked(true);
    window.report->setText(QStringLiteral("log.txt"));
    EXPECT_TRUE(window.save_report());
    EXPECT_EQ(window.report_name(), "log.txt");
}

TEST_F(MainWindow, ReadErrorsAreLogLinesWhenShowStatisticIsOnAndNeverABox) {
    // With Show statistic off, the error leaves no log line, and the call after the switch brings
    // only its own: nothing is held back for later.
    window.read_error("/dev/sdb", 4096, 512);
    EXPECT_TRUE(window.log_lines().empty());
    window.graf_othet->setChecked(true);
    window.read_error("/dev/sdb", 4096, 512);
    // 5 << 40 is 5497558138880, far beyond 32 bits, so the offset has to stay 64 bits wide all the
    // way into the text.
    window.read_error("/dev/sdb", std::int64_t{5} << 40, 65536);
    EXPECT_EQ(window.log_lines(),
              (std::vector<std::string>{"Read error at offset 4096, 512 bytes",
                                        "Read error at offset 5497558138880, 65536 bytes"}));
    EXPECT_TRUE(shows.confirms.empty());
    EXPECT_TRUE(shows.failures.empty());
}

TEST_F(MainWindow, StartAppliesTheRecognitionSwitch) {
    // No output root: the run is refused at once, after Start has set the profile.
    state.in_path.clear();
    state.out_path.clear();
    // A dialog opened on the way is accepted at once, so riperClick returns instead of waiting for
    // a user.
    shows.on_modal = [](QDialog& d) { d.accept(); };
    EXPECT_EQ(window.engine().profile(), recognition_profile::classic);
    window.extended_box->setChecked(true);
    EXPECT_EQ(window.engine().profile(), recognition_profile::classic); // not before Start
    window.riperClick();
    EXPECT_EQ(window.engine().profile(), recognition_profile::extended);
    // A refused run has no output to open.
    EXPECT_FALSE(window.open_out_button->isEnabled());
    window.extended_box->setChecked(false);
    // Start sets the profile both ways. If it acted only on a checked box, the extended profile of
    // the run before would stay in force.
    window.riperClick();
    EXPECT_EQ(window.engine().profile(), recognition_profile::classic);
    EXPECT_TRUE(window.checked(extended_profile_box) == window.extended_box->isChecked());
    // The constant extended_profile_box stands for the same check box in checked and set_checked,
    // so reading and writing through it must both agree with extended_box.
    window.set_checked(extended_profile_box, true);
    EXPECT_TRUE(window.extended_box->isChecked());
}

TEST(Presenter, ConfirmationBoxHasQuestionIconCaptionAndOneOk) {
    ui::qt_presenter presenter;
    // The starting values differ from the expected ones, so the checks at the end fail if the
    // timer never got to look at the box.
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title, text;
    qsizetype buttons = 0;
    bool modal = false;
    // confirm blocks in its own event loop, so the inspection has to be queued first. The timer
    // fires once that loop runs, when the box is the active modal widget. The values are copied
    // out because the box may be gone after confirm returns.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        modal = box->isModal();
        icon = box->icon();
        title = box->windowTitle();
        text = box->text();
        buttons = box->buttons().size();
        // The click closes the box and so lets confirm return to the test.
        box->button(QMessageBox::Ok)->click();
    });
    presenter.confirm(nullptr, QStringLiteral("Error open file"));
    EXPECT_TRUE(modal);
    EXPECT_EQ(icon, QMessageBox::Question);
    EXPECT_EQ(title, "Confirm");
    EXPECT_EQ(text, "Error open file");
    EXPECT_EQ(buttons, 1);
}

TEST(Presenter, FolderChooserOffersFoldersOnlyAndCancelGivesNothing) {
    ui::qt_presenter presenter;
    const QString folder = QDir::tempPath();
    // Cancelling and confirming go through the same call, so the test shows that only the answer
    // differs, not the title or the mode.
    for (const bool confirm : {false, true}) {
        QString title;
        bool folders_only = false;
        // Queued before choose_folder, which blocks until the dialog closes. Capturing by
        // reference holds because the locals live until that call has returned.
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            title = dialog->windowTitle();
            // Directory mode makes a folder the thing to choose; ShowDirsOnly keeps the files out
            // of the view.
            folders_only = dialog->fileMode() == QFileDialog::Directory &&
                           dialog->testOption(QFileDialog::ShowDirsOnly);
            if (confirm) {
                dialog->setDirectory(folder);
                dialog->selectFile(folder);
                // accept is protected in QFileDialog, so it cannot be called from here; being a
                // slot, it can be invoked by name.
                QMetaObject::invokeMethod(dialog, "accept");
            } else {
                dialog->reject();
            }
        });
        const std::optional<QString> chosen =
            presenter.choose_folder(nullptr, QStringLiteral("Select Directory"));
        EXPECT_EQ(title, "Select Directory");
        EXPECT_TRUE(folders_only);
        if (confirm) {
            ASSERT_TRUE(chosen.has_value());
            // Both sides are made canonical, because the temporary folder's path may contain a
            // link or come back written in another form.
            EXPECT_EQ(QDir(*chosen).canonicalPath(), QDir(folder).canonicalPath());
        } else {
            // An empty optional, not an empty string, stands for Cancel; it is the answer on which
            // Save1Click leaves the output folder alone.
            EXPECT_FALSE(chosen.has_value());
        }
    }
}

} // namespace
} // namespace quarrybin
