#pragma once
// The input picker: one file or a whole folder as the run's input.

#include <QDialog>
#include <string>

class QGroupBox;
class QLineEdit;
class QPushButton;

namespace quarrybin {
struct scan_state;
}

namespace quarrybin::ui {

class presenter;
class drive_list;
class file_list;
class filter_list;
class folder_list;

// The picker's current choice. It outlives the dialog and is never reset when the picker
// opens; only the picker's handlers write it.
extern std::string picked_path;

class Tmain_opendialog_f : public QDialog {
    Q_OBJECT
public:
    // The file list reads the working folder right away and reports it, so a choice exists
    // before the user acts.
    Tmain_opendialog_f(scan_state& state, presenter& shows, QWidget* parent = nullptr);

    QGroupBox* GroupBox1;
    QLineEdit* Edit1;
    folder_list* DirectoryListBox1;
    file_list* FileListBox1;
    filter_list* FilterComboBox1;
    drive_list* DriveComboBox1;
    QPushButton* Button1;
    QPushButton* Button2;

    void Click_file();
    void Click_dir();
    void DriveComboBox1Change();
    void FileListBox1Change();
    void Button1Click();
    void Button2Click();

private:
    scan_state& state_;
    presenter& shows_;
};

} // namespace quarrybin::ui
