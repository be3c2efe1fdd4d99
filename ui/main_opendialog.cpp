#include "ui/main_opendialog.h"

#include "engine/scan_state.h"
#include "ui/picker_lists.h"
#include "ui/presenter.h"
#include "ui/ui_fonts.h"

#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QUrl>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quarrybin::ui {

std::string picked_path;

namespace {
template <typename W> W* place(W* w, const char* name, int x, int y, int width, int height) {
    w->setObjectName(QString::fromLatin1(name));
    w->setGeometry(x, y, width, height);
    return w;
}

// The path box's text as a path: blanks and one pair of quotes around it dropped, a file
// address (as file managers copy one) made a path, "~" the home folder, and a relative path
// taken from the folder shown.
std::string typed_path(const QString& text, const std::string& here) {
    QString t = text.trimmed();
    if (t.size() >= 2 && t.front() == t.back() &&
        (t.front() == QLatin1Char('"') || t.front() == QLatin1Char('\'')))
        t = t.mid(1, t.size() - 2);
    if (t.startsWith(QLatin1String("file://"))) t = QUrl(t).toLocalFile();
    const QByteArray bytes = QFile::encodeName(t);
    std::string path(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    if (path == "~" || path.starts_with("~/")) {
        if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
            path = home + path.substr(1);
    }
    if (!path.empty() && path[0] != '/') path = here + "/" + path;
    return absolute_path(path);
}
} // namespace

Tmain_opendialog_f::Tmain_opendialog_f(scan_state& state, presenter& shows, QWidget* parent)
    : QDialog(parent), state_(state), shows_(shows) {
    setObjectName(QStringLiteral("main_opendialog_f"));
    setWindowTitle(QStringLiteral("Choose input"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    setFont(window_font(11));
    resize(385, 497);
    move(209, 55);

    GroupBox1 = place(new QGroupBox(this), "GroupBox1", 0, 0, 385, 497);
    Edit1 = place(new QLineEdit(GroupBox1), "Edit1", 8, 16, 161, 21);
    Edit1->setPlaceholderText(QStringLiteral("Type or paste a path"));
    Edit1->setToolTip(QStringLiteral("A file, folder or device; Enter takes it (Ctrl+L)"));
    DirectoryListBox1 = place(new folder_list(GroupBox1), "DirectoryListBox1", 8, 56, 161, 225);
    FileListBox1 = place(new file_list(GroupBox1), "FileListBox1", 184, 16, 193, 265);
    FilterComboBox1 = place(new filter_list(GroupBox1), "FilterComboBox1", 8, 296, 161, 21);
    DriveComboBox1 = place(new drive_list(GroupBox1), "DriveComboBox1", 184, 296, 193, 19);
    DeviceList1 = place(new device_tree(GroupBox1), "DeviceList1", 8, 344, 369, 113);
    Label1 = new QLabel(QStringLiteral("&Devices"), GroupBox1);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->move(8, 326);
    // With its buddy the '&' marks the accelerator and takes no room.
    Label1->setBuddy(DeviceList1);
    Label1->adjustSize();
    Button1 = place(new QPushButton(QStringLiteral("OK"), GroupBox1), "Button1", 56, 464, 75, 25);
    Button2 =
        place(new QPushButton(QStringLiteral("Cancel"), GroupBox1), "Button2", 240, 464, 75, 25);
    // Enter belongs to the lists (it opens a folder) and the path box (it takes the path); the
    // buttons react to clicks and Space.
    for (QPushButton* b : {Button1, Button2}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }

    setTabOrder(Edit1, FileListBox1);
    setTabOrder(FileListBox1, DirectoryListBox1);
    setTabOrder(DirectoryListBox1, FilterComboBox1);
    setTabOrder(FilterComboBox1, DriveComboBox1);
    setTabOrder(DriveComboBox1, DeviceList1);
    setTabOrder(DeviceList1, Button1);
    setTabOrder(Button1, Button2);
    // As in a desktop's file dialogs: the location box.
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), this), &QShortcut::activated, this,
            [this] {
                Edit1->setFocus(Qt::ShortcutFocusReason);
                Edit1->selectAll();
            });

    // The working folder by its bytes: its name need not be UTF-8.
    std::vector<char> here(4096);
    while (::getcwd(here.data(), here.size()) == nullptr && errno == ERANGE)
        here.resize(here.size() * 2);
    if (here[0] != '/' || !DirectoryListBox1->set_directory(here.data()))
        DirectoryListBox1->set_directory("/");

    connect(DirectoryListBox1, &folder_list::changed, this, &Tmain_opendialog_f::Click_dir);
    connect(DirectoryListBox1, &folder_list::failed, this,
            [this](const QString& message) { shows_.failure(this, message); });
    connect(FileListBox1, &file_list::changed, this, &Tmain_opendialog_f::Click_file);
    connect(FilterComboBox1, &QComboBox::currentIndexChanged, this,
            &Tmain_opendialog_f::FileListBox1Change);
    connect(DriveComboBox1, &QComboBox::currentIndexChanged, this,
            &Tmain_opendialog_f::DriveComboBox1Change);
    connect(DeviceList1, &device_tree::changed, this, &Tmain_opendialog_f::Click_device);
    connect(DeviceList1, &device_tree::activated_device, this, &QDialog::accept);
    connect(Edit1, &QLineEdit::returnPressed, this, &Tmain_opendialog_f::Edit1Enter);
    connect(Button1, &QPushButton::clicked, this, &Tmain_opendialog_f::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &Tmain_opendialog_f::Button2Click);

    FileListBox1->set_directory(DirectoryListBox1->path());
    list_devices("/sys");
    FileListBox1->setFocus();
}

void Tmain_opendialog_f::list_devices(const std::string& sys_root) {
    DeviceList1->show_devices(list_block_devices(sys_root));
}

void Tmain_opendialog_f::show_choice() {
    Edit1->setText(shown_name(picked_path));
}

void Tmain_opendialog_f::Click_file() {
    const std::string file = FileListBox1->file_path();
    if (!file.empty()) {
        // One choice at a time: a file chosen unmarks the device.
        const QSignalBlocker quiet(DeviceList1);
        DeviceList1->clearSelection();
        picked_path = file;
        state_.single_file = true;
    } else {
        // A root keeps its separator here: only this handler has run when the picker opens.
        picked_path = DirectoryListBox1->path();
        state_.single_file = false;
    }
    show_choice();
}

void Tmain_opendialog_f::Click_dir() {
    FileListBox1->set_directory(DirectoryListBox1->path());
    picked_path = DirectoryListBox1->path();
    // Folder inputs carry no trailing separator; "/" is the one folder that must keep it.
    if (picked_path.size() > 1 && picked_path.back() == '/') picked_path.pop_back();
    const QSignalBlocker quiet(DeviceList1);
    DeviceList1->clearSelection();
    show_choice();
}

void Tmain_opendialog_f::Click_device() {
    const std::string device = DeviceList1->device_path();
    if (device.empty()) return;
    {
        // Unmarking the file is no choice of the folder.
        const QSignalBlocker quiet(FileListBox1);
        FileListBox1->clearSelection();
    }
    picked_path = device;
    state_.single_file = true;
    show_choice();
}

bool Tmain_opendialog_f::Edit1Enter() {
    if (Edit1->text().trimmed().isEmpty()) {
        shows_.failure(this, QStringLiteral("Type the path of a file, a folder or a device."));
        return false;
    }
    const std::string path = typed_path(Edit1->text(), DirectoryListBox1->path());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        shows_.failure(
            this, err == ENOENT || err == ENOTDIR
                      ? QStringLiteral("%1 does not exist.").arg(shown_name(path))
                      : QStringLiteral("Cannot open %1: %2")
                            .arg(shown_name(path), QString::fromLocal8Bit(std::strerror(err))));
        return false;
    }
    const bool folder = S_ISDIR(st.st_mode);
    if (!folder && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        shows_.failure(
            this, QStringLiteral("%1 is not a file, a folder or a disk.").arg(shown_name(path)));
        return false;
    }
    // The lists follow, so that the next opening starts there.
    const std::string shown_folder =
        folder ? path : path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
    if (DirectoryListBox1->set_directory(shown_folder))
        FileListBox1->set_directory(DirectoryListBox1->path());
    picked_path = path;
    state_.single_file = !folder;
    show_choice();
    accept();
    return true;
}

void Tmain_opendialog_f::DriveComboBox1Change() {
    DirectoryListBox1->switch_to_drive(DriveComboBox1->drive());
    FileListBox1->set_directory(DirectoryListBox1->path());
}

void Tmain_opendialog_f::FileListBox1Change() {}

void Tmain_opendialog_f::Button1Click() {
    // A path typed and not yet taken with Enter is what OK means.
    if (Edit1->isModified()) {
        Edit1Enter();
        return;
    }
    accept();
}

void Tmain_opendialog_f::Button2Click() {
    reject();
}

} // namespace quarrybin::ui
