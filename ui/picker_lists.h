#pragma once
// The lists of the input picker. They know nothing of one another: the picker's
// handlers are the only links between them.
//
// Folders and files are held by their names' bytes, which need not be UTF-8: the lists show
// each name decoded leniently and hand out the exact bytes. Both lists sort by name as a
// desktop's file lists do, ignoring case.

#include "ui/device_list.h"

#include <QComboBox>
#include <QListWidget>
#include <QString>
#include <QStringList>
#include <QTreeWidget>
#include <string>

namespace quarrybin::ui {

// `path` made absolute against the working folder, without "." or ".." steps (by the names
// alone) and without a trailing separator except for "/".
std::string absolute_path(const std::string& path);

// The mounted volumes, "/" first, then by mount point.
QStringList mounted_drives();
// The mount point among `drives` that holds `path` (the longest one that is a prefix of it).
QString drive_of(const QString& path, const QStringList& drives);

// The folders from the root down to the current folder, then the current folder's own
// subfolders (hidden ones left out). Opening one (double click or Enter) moves there.
class folder_list : public QListWidget {
    Q_OBJECT
public:
    explicit folder_list(QWidget* parent = nullptr);

    // Absolute, without a trailing separator except for "/": as shown, and as bytes.
    QString directory() const;
    const std::string& path() const { return directory_; }
    // Moves without reporting a change; false (and no move) when the folder cannot be read.
    bool set_directory(const std::string& path);
    // Opens the folder of `row` as the user does; reports a change when it moved.
    void open_row(int row);
    // Moves to the folder last shown on `drive` (its root when there is none) and reports a
    // change.
    void switch_to_drive(const QString& drive);

signals:
    void changed();
    // A folder could not be entered; the list stays where it was.
    void failed(const QString& message);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool move_to(const std::string& path);
    std::string directory_;
};

// The files of one folder: no folders, no hidden files, sorted by name. Block devices are
// files here, so that a disk can be picked as the one input; links into /proc (/dev/stdout
// and the like) are not.
class file_list : public QListWidget {
    Q_OBJECT
public:
    explicit file_list(QWidget* parent = nullptr);

    const std::string& directory() const { return directory_; }
    // Reads `path` when it differs from the folder shown: it becomes the process's working
    // folder, nothing is selected afterwards, and a change is reported.
    void set_directory(const std::string& path);
    // The selected file's full path, or empty when none is selected: as bytes, and as shown.
    std::string file_path() const;
    QString file_name() const;

signals:
    void changed();

private:
    std::string directory_;
};

// A file name's bytes as the lists show them: UTF-8, with what is not UTF-8 replaced.
QString shown_name(const std::string& bytes);

// The disks and their partitions, one row each with its size, bus, model and a read-only
// mark; partitions under their disk. Choosing a row reports a change, opening one (double
// click or Enter) reports it activated.
class device_tree : public QTreeWidget {
    Q_OBJECT
public:
    enum column { name_column, size_column, bus_column, model_column, access_column };
    explicit device_tree(QWidget* parent = nullptr);

    void show_devices(const std::vector<block_device>& disks);
    // The chosen row's node, or empty when none is chosen.
    std::string device_path() const;
    // Selects the row of `path`; false when no row has it.
    bool select_path(const std::string& path);

signals:
    void changed();
    void activated_device();

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

class drive_list : public QComboBox {
    Q_OBJECT
public:
    explicit drive_list(QWidget* parent = nullptr);
    QString drive() const { return currentText(); }
};

class filter_list : public QComboBox {
    Q_OBJECT
public:
    explicit filter_list(QWidget* parent = nullptr);
};

} // namespace quarrybin::ui
