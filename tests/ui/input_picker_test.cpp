/*
 * Runs the input chooser dialog against real files in a temporary folder, first by itself and then
 * as opened from the main window. The fixture builds a small tree, moves the process into it and
 * leaves a stale value in the global picked_path, so a test sees what the dialog itself writes.
 * Tests act on the lists or the path box and compare what has to move together: picked_path,
 * state.single_file, the path box and the process's working folder. Error reports land in
 * shows.failures, and for Open1Click the hook shows.on_modal plays the user while the dialog is
 * up. picked_path and the working folder belong to the whole process, so these tests cannot run
 * side by side in one process.
 */
#include "engine/scan_state.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/fake_sysfs.h"
#include "tests/ui/qt_printers.h"
#include "tests/ui/scripted_presenter.h"
#include "ui/main_opendialog.h"
#include "ui/picker_lists.h"
#include "ui/rip.h"

#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace quarrybin {
namespace {

using ui::picked_path;
using ui::Tmain_opendialog_f;

// Trimming lets names compare equal whatever indentation a list puts before them; rows keep their
// list order, so the result also checks the sorting.
QStringList texts(const QListWidget& list) {
    QStringList out;
    for (int i = 0; i < list.count(); ++i)
        out.append(list.item(i)->text().trimmed());
    return out;
}

// Gives the first match from the top, or -1. The folder list begins with the chain from the root,
// so a parent folder with the same name as a subfolder would be found first. Callers pass the
// result straight to setCurrentRow or open_row, so a missing name shows up as a wrong choice
// further on.
int row_of(const QListWidget& list, const QString& text) {
    for (int i = 0; i < list.count(); ++i)
        if (list.item(i)->text().trimmed() == text) return i;
    return -1;
}

// A folder with two files, a hidden file, a subfolder holding one file and a hidden
// subfolder; the process works in it while a test runs.
class InputPicker : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before anything else, because QDir::setCurrent changes the folder for the whole
        // process and TearDown has to put it back.
        saved_cwd_ = QDir::currentPath();
        // The working folder is reported with links resolved, so if the temporary folder lay
        // behind a link, its raw path would not equal QDir::currentPath().
        folder = QDir(QString::fromStdString(tmp.path().string())).canonicalPath();
        testing::write_file(tmp / "b.bin", testing::ascii("b"));
        testing::write_file(tmp / "a.txt", testing::ascii("a"));
        testing::write_file(tmp / ".hidden", testing::ascii("h"));
        std::filesystem::create_directory(tmp / "sub");
        std::filesystem::create_directory(tmp / ".git");
        testing::write_file(tmp / "sub/inner.dat", testing::ascii("i"));
        // The dialog starts on the working folder, so this has to happen before a test constructs
        // a picker.
        QDir::setCurrent(folder);
        // No test expects this text, so a dialog that left picked_path alone on opening would be
        // caught.
        picked_path = "left over from an earlier opening";
    }
    // TearDown runs before the fixture's members are destroyed, so the process has already left
    // the folder when tmp goes.
    void TearDown() override { QDir::setCurrent(saved_cwd_); }

    // Builds on the canonical folder, the form the dialog reports: in("a.txt") is the folder, a
    // slash and a.txt, while in("") ends in the slash and serves as a prefix for raw byte names.
    // The argument is read as Latin-1, so a byte above 0x7F would come out as two UTF-8 bytes;
    // pass ASCII.
    std::string in(const char* rel) const {
        return (folder + QLatin1Char('/') + QLatin1String(rel)).toStdString();
    }

    testing::temp_dir tmp;
    QString folder;
    // Pickers write into this state while they are open, which lets a test read the result here.
    // They are locals of the test bodies, so they are gone before state and shows are destroyed.
    scan_state state;
    testing::scripted_presenter shows;

private:
    QString saved_cwd_;
};

// Opening is already a choice: with nothing clicked, picked_path goes from the stale text to the
// working folder.
TEST_F(InputPicker, OpensOnTheWorkingFolderWithTheFolderAsChoice) {
    // Set to the opposite of the expected value, so the check below proves that the constructor
    // writes the flag.
    state.single_file = true;
    Tmain_opendialog_f picker(state, shows);

    EXPECT_EQ(picked_path, folder.toStdString());
    EXPECT_FALSE(state.single_file);
    EXPECT_EQ(picker.Edit1->text(), folder);
    // Files only, hidden ones left out, by name.
    EXPECT_EQ(texts(*picker.FileListBox1), QStringList({"a.txt", "b.bin"}));
    // A selected file would replace the folder as the choice, so the list must open with rows but
    // no selection.
    EXPECT_TRUE(picker.FileListBox1->selectedItems().isEmpty());
    // From the root down to the working folder, then its visible subfolders.
    QStringList chain = folder.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Splitting with SkipEmptyParts loses the root, so it is put back by hand: /tmp/x splits into
    // tmp and x, and the expected rows become /, tmp, x and then sub. The hidden .git must not
    // follow.
    chain.prepend(QStringLiteral("/"));
    const QString here = chain.back();
    chain.append(QStringLiteral("sub"));
    EXPECT_EQ(texts(*picker.DirectoryListBox1), chain);
    EXPECT_EQ(picker.DirectoryListBox1->currentItem()->text().trimmed(), here);
    EXPECT_EQ(picker.FilterComboBox1->count(), 1);
    EXPECT_EQ(picker.FilterComboBox1->currentText(), "All files (*.*)");
    EXPECT_EQ(picker.DriveComboBox1->itemText(0), "/");
    // The temporary folder may be on a mount of its own, so the expected drive is worked out with
    // drive_of instead of being fixed to the root.
    EXPECT_EQ(picker.DriveComboBox1->currentText(), ui::drive_of(folder, ui::mounted_drives()));
}

TEST_F(InputPicker, WindowAndControls) {
    Tmain_opendialog_f picker(state, shows);
    EXPECT_EQ(picker.windowTitle(), "Choose input");
    EXPECT_EQ(picker.pos(), QPoint(209, 55));
    // Taller than drawn, for the device list below the file lists.
    EXPECT_EQ(picker.size(), QSize(385, 497));
    EXPECT_TRUE(picker.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(picker.windowFlags() & Qt::WindowMinimizeButtonHint);
    // Differing limits mean the user can resize this window, unlike the main window, whose two
    // limits are equal.
    EXPECT_NE(picker.minimumSize(), picker.maximumSize());
    EXPECT_EQ(picker.font().pixelSize(), 11);
    EXPECT_TRUE(picker.GroupBox1->title().isEmpty());

    struct control {
        QWidget* w;
        const char* name;
        QRect geometry;
    };
    // Geometry is relative to the parent, which is GroupBox1 for the controls inside it. Label1
    // sizes itself to its text, so its expected width and height come from its own size hint and
    // hold in any font.
    const control controls[] = {
        {picker.GroupBox1, "GroupBox1", {0, 0, 385, 497}},
        {picker.Edit1, "Edit1", {8, 16, 161, 21}},
        {picker.DirectoryListBox1, "DirectoryListBox1", {8, 56, 161, 225}},
        {picker.FileListBox1, "FileListBox1", {184, 16, 193, 265}},
        {picker.FilterComboBox1, "FilterComboBox1", {8, 296, 161, 21}},
        {picker.DriveComboBox1, "DriveComboBox1", {184, 296, 193, 19}},
        {picker.Label1,
         "Label1",
         {8, 326, picker.Label1->sizeHint().width(), picker.Label1->sizeHint().height()}},
        {picker.DeviceList1, "DeviceList1", {8, 344, 369, 113}},
        {picker.Button1, "Button1", {56, 464, 75, 25}},
        {picker.Button2, "Button2", {240, 464, 75, 25}},
    };
    for (const control& c : controls) {
        EXPECT_EQ(c.w->objectName(), c.name);
        EXPECT_EQ(c.w->geometry(), c.geometry) << c.name;
        if (c.w != picker.GroupBox1) {
            EXPECT_EQ(c.w->parentWidget(), picker.GroupBox1) << c.name;
        }
    }
    EXPECT_EQ(picker.Button1->text(), "OK");
    EXPECT_EQ(picker.Button2->text(), "Cancel");
    EXPECT_EQ(picker.Label1->text(), "&Devices");
    EXPECT_TRUE(picker.Edit1->isEnabled());
    EXPECT_FALSE(picker.Edit1->isReadOnly());
    EXPECT_EQ(picker.FileListBox1->visualItemRect(picker.FileListBox1->item(0)).height(), 13);
    EXPECT_EQ(picker.DirectoryListBox1->visualItemRect(picker.DirectoryListBox1->item(0)).height(),
              16);

    // Keyboard order: the file list first, then the folder list, filter, drive, devices, OK,
    // Cancel and round to the path box.
    picker.show();
    // Focus exists only in an active window. Without this wait focusWidget() could be null, and
    // the key clicks below would have no target.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&picker));
    EXPECT_EQ(QApplication::focusWidget(), picker.FileListBox1);
    std::vector<QWidget*> order{QApplication::focusWidget()};
    // Eight controls are on the ring, so eight presses from the file list give nine entries, and
    // the last must equal the first for the ring to be closed.
    for (int i = 0; i < 8; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order.push_back(QApplication::focusWidget());
    }
    EXPECT_EQ(order, (std::vector<QWidget*>{picker.FileListBox1, picker.DirectoryListBox1,
                                            picker.FilterComboBox1, picker.DriveComboBox1,
                                            picker.DeviceList1, picker.Button1, picker.Button2,
                                            picker.Edit1, picker.FileListBox1}));
    // Ctrl+L and Alt+D reach the path box and the devices from anywhere.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_L, Qt::ControlModifier);
    EXPECT_EQ(QApplication::focusWidget(), picker.Edit1);
    // This key comes from the ampersand in the caption "&Devices": a label cannot take the focus
    // itself and passes it to its buddy widget, here the device list.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_D, Qt::AltModifier);
    EXPECT_EQ(QApplication::focusWidget(), picker.DeviceList1);
}

// Follows the choice from a file to a subfolder and back to the parent. Opening a folder must
// replace the file as the choice and clear single_file, or a folder would be treated as one file.
TEST_F(InputPicker, OpeningAFolderMovesTheChoiceAndTheWorkingFolder) {
    Tmain_opendialog_f picker(state, shows);
    picker.FileListBox1->setCurrentRow(row_of(*picker.FileListBox1, "a.txt"));
    EXPECT_EQ(picked_path, in("a.txt"));
    EXPECT_TRUE(state.single_file);
    EXPECT_EQ(picker.Edit1->text(), QString::fromStdString(in("a.txt")));

    // Enter opens the folder in the list, as a double click does.
    picker.DirectoryListBox1->setCurrentRow(row_of(*picker.DirectoryListBox1, "sub"));
    QTest::keyClick(picker.DirectoryListBox1, Qt::Key_Return);
    EXPECT_EQ(picked_path, in("sub"));
    EXPECT_FALSE(state.single_file);
    EXPECT_EQ(picker.Edit1->text(), QString::fromStdString(in("sub")));
    EXPECT_EQ(texts(*picker.FileListBox1), QStringList({"inner.dat"}));
    EXPECT_EQ(QDir::currentPath(), QString::fromStdString(in("sub")));

    // Back up by the chain above the folder.
    picker.show();
    // The clicks below aim at a row's rectangle, which is dependable once the list has been laid
    // out in an exposed window.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&picker));
    // The last part of the path is the folder's own row in the chain: for /tmp/x, section(-1)
    // gives x.
    const int up = row_of(*picker.DirectoryListBox1, folder.section(QLatin1Char('/'), -1));
    const QPoint at =
        picker.DirectoryListBox1->visualItemRect(picker.DirectoryListBox1->item(up)).center();
    // Item views take mouse events on their viewport, and visualItemRect answers in viewport
    // coordinates. Sent to the list widget itself, the point would be off by the frame.
    QTest::mouseClick(picker.DirectoryListBox1->viewport(), Qt::LeftButton, {}, at);
    EXPECT_EQ(picked_path, in("sub")); // a single click only selects
    QTest::mouseDClick(picker.DirectoryListBox1->viewport(), Qt::LeftButton, {}, at);
    EXPECT_EQ(picked_path, folder.toStdString());
    EXPECT_EQ(QDir::currentPath(), folder);
}

// Cutting a trailing separator is right for other folders but would turn the root into an empty
// path, so the list, the choice and the path box are each compared with exactly "/".
TEST_F(InputPicker, TheRootKeepsItsSeparator) {
    Tmain_opendialog_f picker(state, shows);
    // Row 0 is the root, because the chain starts there.
    picker.DirectoryListBox1->open_row(0);
    EXPECT_EQ(picker.DirectoryListBox1->directory(), "/");
    EXPECT_EQ(picked_path, "/");
    EXPECT_EQ(picker.Edit1->text(), "/");
    EXPECT_FALSE(state.single_file);
}

TEST_F(InputPicker, AFolderThatCannotBeEnteredIsReportedAndTheListStays) {
    Tmain_opendialog_f picker(state, shows);
    // With a file chosen first, the end of the test can tell a choice that survived from one that
    // fell back to the folder.
    picker.FileListBox1->setCurrentRow(row_of(*picker.FileListBox1, "b.bin"));
    // Removed after the dialog has listed it, so the row is still there while the folder behind it
    // is gone. Taking away permissions would not do, since root may enter such a folder anyway.
    std::filesystem::remove_all(tmp / "sub");
    picker.DirectoryListBox1->open_row(row_of(*picker.DirectoryListBox1, "sub"));
    ASSERT_EQ(shows.failures.size(), 1u);
    EXPECT_TRUE(shows.failures[0].contains(QString::fromStdString(in("sub"))));
    EXPECT_EQ(picker.DirectoryListBox1->directory(), folder);
    EXPECT_EQ(picked_path, in("b.bin"));
    EXPECT_TRUE(state.single_file);
}

TEST_F(InputPicker, TheFilterListChangesNothing) {
    Tmain_opendialog_f picker(state, shows);
    picker.FileListBox1->setCurrentRow(row_of(*picker.FileListBox1, "a.txt"));
    // The list has a single entry, so a second is needed before the index can change at all. The
    // files shown, the selection and the choice must survive that change.
    picker.FilterComboBox1->addItem(QStringLiteral("another"));
    picker.FilterComboBox1->setCurrentIndex(1);
    EXPECT_EQ(picked_path, in("a.txt"));
    EXPECT_TRUE(state.single_file);
    EXPECT_EQ(texts(*picker.FileListBox1), QStringList({"a.txt", "b.bin"}));
    EXPECT_EQ(picker.FileListBox1->file_path(), in("a.txt"));
}

TEST_F(InputPicker, ADriveChangeMovesTheFolderListAndTheChoice) {
    Tmain_opendialog_f picker(state, shows);
    // A folder of the test stands in for a second volume.
    const QString drive = QString::fromStdString(in("sub"));
    picker.DriveComboBox1->addItem(drive);
    // addItem leaves the current entry of a filled combo box alone; it is this line that fires the
    // change. The folder list, the file list, the choice and the working folder must then move
    // together.
    picker.DriveComboBox1->setCurrentIndex(picker.DriveComboBox1->count() - 1);
    EXPECT_EQ(picker.DirectoryListBox1->directory(), drive);
    EXPECT_EQ(picked_path, drive.toStdString());
    EXPECT_EQ(texts(*picker.FileListBox1), QStringList({"inner.dat"}));
    EXPECT_EQ(QDir::currentPath(), drive);
}

// A file name on Linux is a run of bytes, not text. The single bytes \xe9 and \xf6 are not valid
// UTF-8, so a QString can show only U+FFFD for them, and that text cannot be turned back into the
// name. The test finds rows by the shown text and compares picked_path by bytes, which holds only
// if the dialog keeps the bytes beside the text.
TEST_F(InputPicker, NamesThatAreNotUtf8AreListedAndPickedByTheirBytes) {
    // A hex escape runs on as long as hex digits follow. Here '.' and 't' end it; a letter from a
    // to f in that place would be swallowed into the escape.
    const std::string latin_file = "caf\xe9.jpg";
    const std::string latin_folder = "f\xf6to";
    testing::write_file(tmp / latin_file, testing::ascii("j"));
    std::filesystem::create_directory(tmp / latin_folder);
    testing::write_file(tmp / (latin_folder + "/inner.jpg"), testing::ascii("i"));
    const QString shown_file = QStringLiteral("caf\uFFFD.jpg");
    const QString shown_folder = QStringLiteral("f\uFFFDto");

    Tmain_opendialog_f picker(state, shows);
    ASSERT_EQ(texts(*picker.FileListBox1), QStringList({"a.txt", "b.bin", shown_file}));
    ASSERT_NE(row_of(*picker.DirectoryListBox1, shown_folder), -1);

    picker.FileListBox1->setCurrentRow(row_of(*picker.FileListBox1, shown_file));
    // The raw name is appended to in("") as a std::string, because a trip through QString would
    // lose the byte.
    EXPECT_EQ(picked_path, in("") + latin_file);
    EXPECT_TRUE(state.single_file);
    // The box can hold only text, so it shows the replacement character while picked_path holds
    // the real byte.
    EXPECT_EQ(picker.Edit1->text(), folder + QLatin1Char('/') + shown_file);

    picker.DirectoryListBox1->open_row(row_of(*picker.DirectoryListBox1, shown_folder));
    EXPECT_EQ(picked_path, in("") + latin_folder);
    EXPECT_FALSE(state.single_file);
    EXPECT_EQ(picker.DirectoryListBox1->path(), in("") + latin_folder);
    // Asked of std::filesystem, since QDir::currentPath() returns text and could not show whether
    // the bytes survived.
    EXPECT_EQ(std::filesystem::current_path().string(), in("") + latin_folder);
    EXPECT_EQ(texts(*picker.FileListBox1), QStringList({"inner.jpg"}));
    picker.FileListBox1->setCurrentRow(0);
    EXPECT_EQ(picked_path, in("") + latin_folder + "/inner.jpg");
    // The chain above shows the folder by its shown name and leads back by its bytes.
    picker.DirectoryListBox1->open_row(row_of(*picker.DirectoryListBox1, shown_folder));
    EXPECT_EQ(picker.DirectoryListBox1->path(), in("") + latin_folder);
    picker.DirectoryListBox1->open_row(row_of(*picker.DirectoryListBox1, folder.section('/', -1)));
    EXPECT_EQ(picked_path, folder.toStdString());
}

// Alpha and alpha, or B.bin and b.bin, are equal without regard to case, so a second rule has to
// settle their order; the expected list puts the capital first, which keeps the order the same on
// every run.
TEST_F(InputPicker, ListsSortByNameWithoutRegardToCase) {
    for (const char* name : {"beta", "Alpha", "alpha", "Gamma", "delta", "B.bin"})
        testing::write_file(tmp / name, testing::ascii("x"));
    for (const char* name : {"Sub2", "apple", "Zoo"})
        std::filesystem::create_directory(tmp / name);
    Tmain_opendialog_f picker(state, shows);
    EXPECT_EQ(texts(*picker.FileListBox1),
              QStringList({"a.txt", "Alpha", "alpha", "B.bin", "b.bin", "beta", "delta", "Gamma"}));
    const QStringList folders = texts(*picker.DirectoryListBox1);
    // The rows above the subfolders depend on where the temporary folder lies, so only the last
    // four are compared.
    EXPECT_EQ(folders.mid(folders.size() - 4), QStringList({"apple", "sub", "Sub2", "Zoo"}));
}

TEST_F(InputPicker, BlockDevicesAreFilesToPickOtherSpecialFilesAreNot) {
    // A FIFO needs no special rights, so this half of the test runs for any user.
    ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
    // Device nodes need CAP_MKNOD, which ordinary users lack. The && leaves the flag false as soon
    // as either call fails.
    const bool can_make_devices =
        ::mknod((tmp / "disk").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0 &&
        ::mknod((tmp / "tty").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    // Constructed after the special files exist, because the dialog reads the folder when it
    // opens.
    Tmain_opendialog_f picker(state, shows);
    if (!can_make_devices) {
        EXPECT_EQ(texts(*picker.FileListBox1), QStringList({"a.txt", "b.bin"}));
        // GTEST_SKIP leaves the test here, so the lines below can count on the nodes, and the
        // result shows that the device half was not checked.
        GTEST_SKIP() << "device nodes cannot be made here (no CAP_MKNOD); the FIFO was checked";
    }
    EXPECT_EQ(texts(*picker.FileListBox1), QStringList({"a.txt", "b.bin", "disk"}));
    picker.FileListBox1->setCurrentRow(row_of(*picker.FileListBox1, "disk"));
    EXPECT_EQ(picked_path, in("disk"));
    EXPECT_TRUE(state.single_file);
}

// A link into /proc/self/fd leads to whatever the process looking at it has open, here the test
// itself, so it names no fixed input.
TEST_F(InputPicker, LinksToTheProcessesOwnDescriptorsAreNotListed) {
    // As /dev holds them: stdout and stderr as files, fd as a folder.
    std::filesystem::create_symlink("/proc/self/fd/1", tmp / "stdout");
    std::filesystem::create_symlink("/proc/self/fd/2", tmp / "stderr");
    std::filesystem::create_directory_symlink("/proc/self/fd", tmp / "fd");
    // A link elsewhere is a file like any other.
    std::filesystem::create_symlink(in("a.txt"), tmp / "link.txt");
    Tmain_opendialog_f picker(state, shows);
    EXPECT_EQ(texts(*picker.FileListBox1), QStringList({"a.txt", "b.bin", "link.txt"}));
    EXPECT_EQ(row_of(*picker.DirectoryListBox1, "fd"), -1);
    // An ordinary subfolder is looked for too; an empty folder list would otherwise satisfy the
    // check above.
    EXPECT_NE(row_of(*picker.DirectoryListBox1, "sub"), -1);
}

// A typed or pasted path, taken with Enter or OK.
TEST_F(InputPicker, ATypedPathThatExistsIsTakenAndOneThatDoesNotIsReported) {
    // The cases with ~ expect it to lead into the test folder, so HOME has to point there before a
    // picker resolves them.
    qputenv("HOME", folder.toLocal8Bit());
    struct typed_case {
        const char* typed;
        std::string path; // empty: refused
        bool single_file;
    };
    // Accepted forms are relative names, a trailing slash, dot segments, ~ and quotes with blanks
    // around them: "./sub/../a.txt" has to come out as plain a.txt in the folder. The last case
    // goes through a file as if it were a folder, so it cannot exist although its first two parts
    // do.
    const typed_case cases[] = {
        {"", "", false},
        {"b.bin", in("b.bin"), true},
        {"sub/", in("sub"), false},
        {"./sub/../a.txt", in("a.txt"), true},
        {"~/sub/inner.dat", in("sub/inner.dat"), true},
        {"  \"~/b.bin\" ", in("b.bin"), true},
        {"nothing-here.bin", "", false},
        {"sub/inner.dat/x", "", false},
    };
    const QString address = QUrl::fromLocalFile(QString::fromStdString(in("sub"))).toString();
    for (const typed_case& c : cases) {
        SCOPED_TRACE(c.typed);
        // An accepted path moves the working folder, as "sub/" does, so each round starts afresh;
        // otherwise the relative names that follow would be looked up inside sub.
        QDir::setCurrent(folder);
        shows.failures.clear();
        Tmain_opendialog_f picker(state, shows);
        // Opening has already set picked_path to the folder, so a refusal is measured against that
        // value and not the fixture's stale one.
        const std::string before = picked_path;
        // The box opens with the folder in it, and typed keys would be added to that text.
        picker.Edit1->clear();
        QTest::keyClicks(picker.Edit1, QString::fromUtf8(c.typed));
        QTest::keyClick(picker.Edit1, Qt::Key_Return);
        if (c.path.empty()) {
            // Rejected is also the result of a QDialog that was never closed, so this says that
            // the path was not accepted, not that the dialog went away.
            EXPECT_EQ(picker.result(), QDialog::Rejected);
            EXPECT_EQ(picked_path, before);
            ASSERT_EQ(shows.failures.size(), 1u);
            // Empty input is reported as well, but there is no typed text to look for in the
            // message.
            if (c.typed[0] != '\0') {
                EXPECT_TRUE(shows.failures[0].contains(QString::fromUtf8(c.typed)));
                EXPECT_TRUE(shows.failures[0].contains("does not exist"));
            }
            continue;
        }
        EXPECT_TRUE(shows.failures.empty());
        EXPECT_EQ(picker.result(), QDialog::Accepted);
        EXPECT_EQ(picked_path, c.path);
        EXPECT_EQ(state.single_file, c.single_file);
        EXPECT_EQ(picker.Edit1->text(), QString::fromStdString(c.path));
    }
    // A file address as a file manager copies it.
    Tmain_opendialog_f picker(state, shows);
    picker.Edit1->clear();
    QTest::keyClicks(picker.Edit1, address);
    // Key_Enter is the keypad's key and Key_Return the main one used in the loop, so both are
    // covered.
    QTest::keyClick(picker.Edit1, Qt::Key_Enter);
    EXPECT_EQ(picker.result(), QDialog::Accepted);
    EXPECT_EQ(picked_path, in("sub"));
    // The lists went where the path led, so the next opening starts there.
    EXPECT_EQ(QDir::currentPath(), QString::fromStdString(in("sub")));
}

TEST_F(InputPicker, DevicesAreListedWithTheirDetailsAndPickedAsOneInput) {
    // A made-up sysfs tree replaces /sys, so the exact rows below hold on any machine.
    const auto sys = testing::fake_sysfs::machine(tmp.path() / "sys");
    Tmain_opendialog_f picker(state, shows);
    picker.list_devices(sys.root());
    ui::device_tree& tree = *picker.DeviceList1;
    using col = ui::device_tree::column;

    EXPECT_EQ(tree.headerItem()->text(col::name_column), "Device");
    EXPECT_EQ(tree.headerItem()->text(col::size_column), "Size");
    EXPECT_EQ(tree.headerItem()->text(col::bus_column), "Bus");
    EXPECT_EQ(tree.headerItem()->text(col::model_column), "Model");
    QStringList disks;
    for (int i = 0; i < tree.topLevelItemCount(); ++i)
        disks.append(tree.topLevelItem(i)->text(col::name_column));
    // A directory name in sysfs cannot hold a slash, so '!' takes its place. The row keeps that
    // form, while the path chosen at the end of this test is /dev/cciss/c0d0.
    EXPECT_EQ(disks,
              QStringList({"cciss!c0d0", "loop1", "mmcblk0", "nvme0n1", "sda", "sdb", "vda"}));

    // A row: its name, size, bus, model and read-only mark; partitions below their disk.
    QTreeWidgetItem* card = tree.topLevelItem(2);
    // The fixed indexes rest on the order just checked: 2 is mmcblk0, 4 is sda and 5 is sdb.
    EXPECT_EQ(card->text(col::size_column), "29.7 GiB");
    EXPECT_EQ(card->text(col::bus_column), "mmc");
    EXPECT_EQ(card->text(col::model_column), "SD32G");
    EXPECT_EQ(card->text(col::access_column), "read-only");
    ASSERT_EQ(card->childCount(), 1);
    EXPECT_EQ(card->child(0)->text(col::name_column), "mmcblk0p1");
    EXPECT_EQ(card->child(0)->text(col::access_column), "read-only");
    EXPECT_TRUE(card->isExpanded());
    QTreeWidgetItem* stick = tree.topLevelItem(4);
    EXPECT_EQ(stick->text(col::model_column), "SanDisk Cruzer Blade");
    EXPECT_EQ(stick->text(col::bus_column), "usb");
    // A writable device leaves the cell empty; the column marks the exception.
    EXPECT_EQ(stick->text(col::access_column), "");
    EXPECT_TRUE(stick->toolTip(col::model_column).contains("removable"));
    QStringList sdb_parts;
    for (int i = 0; i < tree.topLevelItem(5)->childCount(); ++i)
        sdb_parts.append(tree.topLevelItem(5)->child(i)->text(col::name_column));
    // Partitions go by number: plain text order would put sdb10 before sdb2.
    EXPECT_EQ(sdb_parts, QStringList({"sdb1", "sdb2", "sdb10"}));
    EXPECT_TRUE(tree.selectedItems().isEmpty());

    // Choosing a partition makes it the input and unmarks the file; a file unmarks it.
    picker.FileListBox1->setCurrentRow(row_of(*picker.FileListBox1, "a.txt"));
    ASSERT_TRUE(tree.select_path("/dev/sdb2"));
    EXPECT_EQ(picked_path, "/dev/sdb2");
    EXPECT_TRUE(state.single_file);
    EXPECT_EQ(picker.Edit1->text(), "/dev/sdb2");
    // Clearing the file list must not count as a new choice of its own, or picked_path would fall
    // back from the partition to the folder.
    EXPECT_TRUE(picker.FileListBox1->selectedItems().isEmpty());
    picker.FileListBox1->setCurrentRow(row_of(*picker.FileListBox1, "b.bin"));
    EXPECT_EQ(picked_path, in("b.bin"));
    EXPECT_TRUE(tree.device_path().empty());

    // Enter on a device takes it and closes the picker.
    ASSERT_TRUE(tree.select_path("/dev/cciss/c0d0"));
    // Selecting a device makes it the choice but leaves the dialog open; it is Enter that accepts.
    EXPECT_EQ(picker.result(), QDialog::Rejected);
    QTest::keyClick(&tree, Qt::Key_Return);
    EXPECT_EQ(picker.result(), QDialog::Accepted);
    EXPECT_EQ(picked_path, "/dev/cciss/c0d0");
}

TEST(InputPickerDrives, AFolderBelongsToTheLongestMountPointAboveIt) {
    const QStringList drives{"/", "/media/usb", "/media/usb2", "/home"};
    // A mount point has to match by whole path parts. "/media/usb22" starts with the text of both
    // "/media/usb" and "/media/usb2" but lies under neither, so it belongs to "/".
    const std::pair<const char*, const char*> cases[] = {
        {"/", "/"},
        {"/etc", "/"},
        {"/media/usb", "/media/usb"},
        {"/media/usb/photos", "/media/usb"},
        {"/media/usb2/x", "/media/usb2"},
        {"/media/usb22", "/"},
        {"/home/user", "/home"},
    };
    for (const auto& [folder, drive] : cases)
        EXPECT_EQ(ui::drive_of(folder, drives), drive) << folder;
    // The real mounts differ by machine, so the checks keep to what must hold anywhere: the root
    // is there, comes first and is not repeated.
    const QStringList mounted = ui::mounted_drives();
    ASSERT_FALSE(mounted.isEmpty());
    EXPECT_EQ(mounted.front(), "/");
    EXPECT_EQ(mounted.count(QStringLiteral("/")), 1);
}

// Open1Click through the main window: what each way of closing the picker leaves behind.
TEST_F(InputPicker, OpenClickTakesTheChoiceHoweverThePickerCloses) {
    // act does the user's part while the dialog is open; in_path and single_file are what the
    // state must hold once Open1Click has returned.
    struct close_case {
        const char* name;
        std::function<void(Tmain_opendialog_f&)> act;
        std::string in_path;
        bool single_file;
    };
    const close_case cases[] = {
        {"OK at once takes the working folder", [](Tmain_opendialog_f& p) { p.Button1->click(); },
         folder.toStdString(), false},
        {"a selected file, then OK",
         [](Tmain_opendialog_f& p) {
             p.FileListBox1->setCurrentRow(row_of(*p.FileListBox1, "b.bin"));
             p.Button1->click();
         },
         in("b.bin"), true},
        {"a file, then another folder",
         [](Tmain_opendialog_f& p) {
             p.FileListBox1->setCurrentRow(0);
             p.DirectoryListBox1->open_row(row_of(*p.DirectoryListBox1, "sub"));
             p.Button1->click();
         },
         in("sub"), false},
        // Cancel and the close box keep the earlier choice.
        {"Cancel at once", [](Tmain_opendialog_f& p) { p.Button2->click(); }, "/earlier/choice",
         true},
        {"a folder, then Cancel",
         [&](Tmain_opendialog_f& p) {
             p.DirectoryListBox1->open_row(row_of(*p.DirectoryListBox1, "sub"));
             p.Button2->click();
         },
         "/earlier/choice", true},
        {"a file, then the close box",
         [](Tmain_opendialog_f& p) {
             p.FileListBox1->setCurrentRow(row_of(*p.FileListBox1, "a.txt"));
             p.close();
         },
         "/earlier/choice", true},
        {"a file, then Escape",
         [](Tmain_opendialog_f& p) {
             p.FileListBox1->setCurrentRow(row_of(*p.FileListBox1, "a.txt"));
             QTest::keyClick(&p, Qt::Key_Escape);
         },
         "/earlier/choice", true},
        {"a typed file, then OK",
         [&](Tmain_opendialog_f& p) {
             p.Edit1->clear();
             QTest::keyClicks(p.Edit1, QStringLiteral("sub/inner.dat"));
             p.Button1->click();
         },
         in("sub/inner.dat"), true},
    };
    for (const close_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A round that browsed leaves the process in sub, so the folder is set again before the
        // next one looks for its names.
        QDir::setCurrent(folder);
        scan_state st;
        st.in_path = "/earlier/choice";
        // The picker writes single_file as soon as it opens on a folder, so after "Cancel at once"
        // the flag is true again only if Open1Click puts the earlier value back.
        st.single_file = true;
        ui::tmainform window(st, shows);
        window.set_in_label(st.in_path);
        // The scripted presenter calls this hook with the open dialog, so the clicks happen inside
        // Open1Click and the checks after it see the finished result.
        shows.on_modal = [&](QDialog& d) {
            auto* picker = dynamic_cast<Tmain_opendialog_f*>(&d);
            // An ASSERT in a lambda leaves the lambda, not the test; it is here so that act never
            // gets a null picker.
            ASSERT_NE(picker, nullptr);
            EXPECT_EQ(picker->parentWidget(), &window);
            c.act(*picker);
        };
        window.Open1Click();
        EXPECT_EQ(st.in_path, c.in_path);
        EXPECT_EQ(st.single_file, c.single_file);
        EXPECT_EQ(window.file_in_namelabel->text().toStdString(), c.in_path);
    }
}

// The place last browsed is kept in the process's working folder and not in the dialog, so Cancel
// gives up the choice but not the move.
TEST_F(InputPicker, TheNextOpeningStartsWhereTheLastOneBrowsed) {
    scan_state st;
    ui::tmainform window(st, shows);
    shows.on_modal = [&](QDialog& d) {
        auto& picker = dynamic_cast<Tmain_opendialog_f&>(d);
        picker.DirectoryListBox1->open_row(row_of(*picker.DirectoryListBox1, "sub"));
        picker.Button2->click();
    };
    window.Open1Click();
    EXPECT_EQ(QDir::currentPath(), QString::fromStdString(in("sub")));
    // A relative report name is resolved against the working folder, so browsing in the picker
    // also changes which file report.txt means.
    EXPECT_EQ(QFileInfo(QStringLiteral("report.txt")).absoluteFilePath().toStdString(),
              in("sub/report.txt"));

    shows.on_modal = [](QDialog& d) { dynamic_cast<Tmain_opendialog_f&>(d).Button1->click(); };
    // OK at once takes the folder the picker opened on, so in_path tells where the second opening
    // began.
    window.Open1Click();
    EXPECT_EQ(st.in_path, in("sub"));
}

} // namespace
} // namespace quarrybin
