#pragma once
// The input picker: one file, a disk or partition, or a whole folder as the run's input,
// chosen in the lists or typed (or pasted) into the path box.

#include <QDialog>
#include <string>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quarrybin {
struct scan_state;
}

namespace quarrybin::ui {

class presenter;
class device_tree;
class drive_list;
class file_list;
class filter_list;
class folder_list;

// The picker's current choice. It outlives the dialog and is never reset when the picker
// opens; only the picker's handlers write it. The caller takes it when the picker was
// accepted and keeps its earlier choice otherwise.
extern std::string picked_path;

class Tmain_opendialog_f : public QDialog {
    Q_OBJECT
public:
    // The file list reads the working folder right away and reports it, so a choice exists
    // before the user acts. The device list is read from /sys.
    Tmain_opendialog_f(scan_state& state, presenter& shows, QWidget* parent = nullptr);

    // Lists the block devices of the sysfs tree at `sys_root` anew.
    void list_devices(const std::string& sys_root);

    QGroupBox* GroupBox1;
    QLineEdit* Edit1;
    folder_list* DirectoryListBox1;
    file_list* FileListBox1;
    filter_list* FilterComboBox1;
    drive_list* DriveComboBox1;
    QLabel* Label1; // "&Devices", for the list below it
    device_tree* DeviceList1;
    QPushButton* Button1;
    QPushButton* Button2;

    void Click_file();
    void Click_dir();
    void Click_device();
    // The path box's text as the choice: an existing file, disk or folder is taken and the
    // picker accepted; anything else is reported and the picker stays open.
    bool Edit1Enter();
    void DriveComboBox1Change();
    void FileListBox1Change();
    void Button1Click();
    void Button2Click();

private:
    void show_choice();

    scan_state& state_;
    presenter& shows_;
};

} // namespace quarrybin::ui
