#include "ui/main_opendialog.h"

#include "engine/scan_state.h"
#include "ui/picker_lists.h"
#include "ui/presenter.h"
#include "ui/ui_fonts.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <cerrno>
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
} // namespace

Tmain_opendialog_f::Tmain_opendialog_f(scan_state& state, presenter& shows, QWidget* parent)
    : QDialog(parent), state_(state), shows_(shows) {
    setObjectName(QStringLiteral("main_opendialog_f"));
    setWindowTitle(QString::fromUtf8("Поиск"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    setFont(window_font(11));
    resize(385, 361);
    move(209, 55);

    GroupBox1 = place(new QGroupBox(this), "GroupBox1", 0, 0, 385, 361);
    Edit1 = place(new QLineEdit(GroupBox1), "Edit1", 8, 16, 161, 21);
    Edit1->setEnabled(false);
    Edit1->setReadOnly(true);
    DirectoryListBox1 = place(new folder_list(GroupBox1), "DirectoryListBox1", 8, 56, 161, 225);
    FileListBox1 = place(new file_list(GroupBox1), "FileListBox1", 184, 16, 193, 265);
    FilterComboBox1 = place(new filter_list(GroupBox1), "FilterComboBox1", 8, 296, 161, 21);
    DriveComboBox1 = place(new drive_list(GroupBox1), "DriveComboBox1", 184, 296, 193, 19);
    Button1 = place(new QPushButton(QStringLiteral("OK"), GroupBox1), "Button1", 56, 328, 75, 25);
    Button2 =
        place(new QPushButton(QStringLiteral("Cancel"), GroupBox1), "Button2", 240, 328, 75, 25);
    // Enter belongs to the lists (it opens a folder); the buttons react to clicks and Space.
    for (QPushButton* b : {Button1, Button2}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }

    setTabOrder(FileListBox1, DirectoryListBox1);
    setTabOrder(DirectoryListBox1, FilterComboBox1);
    setTabOrder(FilterComboBox1, DriveComboBox1);
    setTabOrder(DriveComboBox1, Button1);
    setTabOrder(Button1, Button2);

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
    connect(Button1, &QPushButton::clicked, this, &Tmain_opendialog_f::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &Tmain_opendialog_f::Button2Click);

    FileListBox1->set_directory(DirectoryListBox1->path());
    FileListBox1->setFocus();
}

void Tmain_opendialog_f::Click_file() {
    const std::string file = FileListBox1->file_path();
    if (!file.empty()) {
        picked_path = file;
        state_.single_file = true;
    } else {
        // A root keeps its separator here: only this handler has run when the picker opens.
        picked_path = DirectoryListBox1->path();
        state_.single_file = false;
    }
    Edit1->setText(shown_name(picked_path));
}

void Tmain_opendialog_f::Click_dir() {
    FileListBox1->set_directory(DirectoryListBox1->path());
    picked_path = DirectoryListBox1->path();
    // Folder inputs carry no trailing separator; "/" is the one folder that must keep it.
    if (picked_path.size() > 1 && picked_path.back() == '/') picked_path.pop_back();
    Edit1->setText(shown_name(picked_path));
}

void Tmain_opendialog_f::DriveComboBox1Change() {
    DirectoryListBox1->switch_to_drive(DriveComboBox1->drive());
    FileListBox1->set_directory(DirectoryListBox1->path());
}

void Tmain_opendialog_f::FileListBox1Change() {}

void Tmain_opendialog_f::Button1Click() {
    accept();
}

void Tmain_opendialog_f::Button2Click() {
    picked_path.clear();
    reject();
}

} // namespace quarrybin::ui
