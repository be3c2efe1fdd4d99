/*
 * Implements the input picker's lists of folders, files, devices and drives, with the path helpers
 * they share. Items carry their path as raw bytes beside the shown text, because decoding a name
 * for display can lose bytes; folder, file and device paths are read back from that data.
 * Refilling a list happens behind a QSignalBlocker, so that it does not look like a user's choice.
 * Two things are shared by the whole process: the table of last folders per drive, written by
 * folder_list, and the working folder, which file_list changes and relative paths depend on.
 */
#include "ui/picker_lists.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QHeaderView>
#include <QKeyEvent>
#include <QSignalBlocker>
#include <QStorageInfo>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTreeWidgetItemIterator>
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quarrybin::ui {
namespace {

// Holds a QByteArray: the full path in folder_list and device_tree, the bare name in file_list.
constexpr int path_role = Qt::UserRole;

// Rows of one fixed height, whatever the font asks for.
class fixed_height_delegate : public QStyledItemDelegate {
public:
    // A view does not own its delegate, so the view is passed as parent to have it deleted.
    fixed_height_delegate(int height, QObject* parent)
        : QStyledItemDelegate(parent), height_(height) {}
    // Only the height is replaced; the width stays what icon and text ask for.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize s = QStyledItemDelegate::sizeHint(option, index);
        s.setHeight(height_);
        return s;
    }

private:
    int height_;
};

// The folder last shown on each drive, as a system keeps a current folder per drive.
QHash<QString, std::string>& drive_folders() {
    // Keyed by the drive's root path. It lives until the program ends, so a later picker finds the
    // folders of an earlier one. No lock guards it, so it belongs to the user-interface thread.
    static QHash<QString, std::string> folders;
    return folders;
}

std::string working_folder() {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        // ERANGE means the buffer is too small and is worth another try; other failures, such as a
        // working folder since deleted, fall back to the root.
        if (errno != ERANGE) return "/";
        buf.resize(buf.size() * 2);
    }
    return buf.data();
}

// Absolute and without "." or ".." steps, by the names alone, as a folder list shows it.
std::string absolute_folder(const std::string& path) {
    const std::string full = !path.empty() && path[0] == '/' ? path : working_folder() + "/" + path;
    // The steps are views into full, which has to outlive them. "/home/./x/../y/" leaves home and
    // y and gives "/home/y"; doubled and trailing slashes drop out as empty steps.
    std::vector<std::string_view> steps;
    std::string_view rest = full;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view step = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (step.empty() || step == ".") continue;
        if (step == "..") {
            // At the root ".." has nothing to remove and stays there. After a symbolic link it
            // leads back to the folder that holds the link, not to the parent of the link's
            // target.
            if (!steps.empty()) steps.pop_back();
            continue;
        }
        steps.push_back(step);
    }
    std::string out;
    for (std::string_view step : steps) {
        out += '/';
        out += step;
    }
    // The result starts with '/' and ends with one only when it is the root; parent_of and leaf_of
    // count on this form.
    return out.empty() ? "/" : out;
}

// The root already ends in a separator, so "/" and "etc" give "/etc" and not "//etc".
std::string join(const std::string& folder, const std::string& name) {
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

// The root is its own parent, so a loop climbing with this must stop at "/" itself.
std::string parent_of(const std::string& folder) {
    const std::size_t slash = folder.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

// The root has no last step and is shown as "/"; cutting after its slash would leave an empty row.
std::string leaf_of(const std::string& folder) {
    return folder == "/" ? folder : folder.substr(folder.rfind('/') + 1);
}

// A link into /proc (/dev/stdout, /dev/fd) names this process's own descriptors, which are
// nothing a user means to pick.
bool links_into_proc(const std::string& path) {
    // Sixteen bytes suffice because only the first six matter: readlink cuts a longer target
    // short. It adds no terminating null, hence the view with a length. For a path that is no link
    // it returns -1, which fails the test.
    char target[16];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    return n >= 6 && std::string_view(target, static_cast<std::size_t>(n)).starts_with("/proc/");
}

// Keeps the exact bytes for building paths next to the decoded text for showing and sorting.
struct listed {
    std::string name;
    QString shown;
};

// The visible entries of `folder` that `wanted` takes (given the entry's stat, links
// followed), sorted by their shown names without regard to case, then by their bytes.
template <typename Pred> std::vector<listed> list_folder(const std::string& folder, Pred wanted) {
    std::vector<listed> out;
    // A folder that cannot be opened gives the same empty list as one without matching entries.
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return out;
    while (const dirent* e = ::readdir(dir)) {
        // Copied at once, since the next readdir may overwrite the entry.
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        // stat follows links, so a link to a folder counts as a folder, and a link whose target is
        // gone fails and is left out.
        struct stat st {};
        const std::string full = join(folder, name);
        if (::stat(full.c_str(), &st) != 0 || !wanted(st) || links_into_proc(full)) continue;
        out.push_back({name, shown_name(name)});
    }
    ::closedir(dir);
    // Two names with different invalid bytes can decode to the same text; the last comparison
    // still gives them a fixed order.
    std::sort(out.begin(), out.end(), [](const listed& a, const listed& b) {
        if (const int c = a.shown.compare(b.shown, Qt::CaseInsensitive); c != 0) return c < 0;
        if (const int c = a.shown.compare(b.shown, Qt::CaseSensitive); c != 0) return c < 0;
        return a.name < b.name;
    });
    return out;
}

// The bytes go into the item's data as they are; a detour through QString would replace what is
// not valid UTF-8. string_of is the way back.
QByteArray bytes_of(const std::string& s) {
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

std::string string_of(const QVariant& v) {
    const QByteArray b = v.toByteArray();
    return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}

} // namespace

// Works on the text alone and checks nothing on disk, so it also serves for files and for paths
// that do not exist.
std::string absolute_path(const std::string& path) {
    return absolute_folder(path);
}

// For display only: invalid UTF-8 turns into replacement characters, from which the path cannot be
// recovered.
QString shown_name(const std::string& bytes) {
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QStringList mounted_drives() {
    QStringList drives;
    for (const QStorageInfo& v : QStorageInfo::mountedVolumes()) {
        const QString root = v.rootPath();
        // Containers bind single files too; only folders can be browsed.
        if (!v.isValid() || !v.isReady() || !QFileInfo(root).isDir() || drives.contains(root))
            continue;
        drives.append(root);
    }
    // The root is in the list whatever the system reports, so drive_of's default answer is a
    // member of it.
    if (!drives.contains(QStringLiteral("/"))) drives.append(QStringLiteral("/"));
    // The root comes first, the others by name. The test b != a makes "/" not less than itself, as
    // std::sort requires.
    std::sort(drives.begin(), drives.end(), [](const QString& a, const QString& b) {
        if (a == QLatin1String("/") || b == QLatin1String("/"))
            return a == QLatin1String("/") && b != a;
        return a < b;
    });
    return drives;
}

// The longest mount point holding the path wins: with "/", "/home" and "/home/data", the path
// "/home/data/x" belongs to "/home/data". The added separator keeps "/home2" from counting as
// inside "/home".
QString drive_of(const QString& path, const QStringList& drives) {
    QString best = QStringLiteral("/");
    for (const QString& d : drives) {
        const bool holds =
            path == d || path.startsWith(d.endsWith(QLatin1Char('/')) ? d : d + QLatin1Char('/'));
        if (holds && d.size() > best.size()) best = d;
    }
    return best;
}

folder_list::folder_list(QWidget* parent) : QListWidget(parent) {
    setSelectionMode(QAbstractItemView::SingleSelection);
    setItemDelegate(new fixed_height_delegate(16, this));
    connect(this, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem* item) { open_row(row(item)); });
}

QString folder_list::directory() const {
    return shown_name(directory_);
}

// All checks come before the first change, so a false return leaves the list and directory_ as
// they were. No signal tells of the change; open_row and switch_to_drive emit changed themselves,
// and other callers must update what depends on the folder.
bool folder_list::set_directory(const std::string& path) {
    const std::string target = absolute_folder(path);
    struct stat st {};
    // Listing a folder needs read permission, and reaching its entries needs execute permission.
    if (::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        ::access(target.c_str(), R_OK | X_OK) != 0)
        return false;
    directory_ = target;
    // Recorded only after the checks, so what switch_to_drive finds here could be opened at that
    // time.
    drive_folders().insert(drive_of(shown_name(target), mounted_drives()), target);

    const QSignalBlocker quiet(this);
    clear();
    const QIcon open_icon = style()->standardIcon(QStyle::SP_DirOpenIcon);
    const QIcon closed_icon = style()->standardIcon(QStyle::SP_DirClosedIcon);
    std::vector<std::string> chain;
    // Climbs from the target and inserts at the front: "/usr/lib" gives the rows "/", "/usr" and
    // "/usr/lib", indented by 0, 2 and 4 blanks.
    for (std::string p = target;; p = parent_of(p)) {
        chain.insert(chain.begin(), p);
        if (p == "/") break;
    }
    int depth = 0;
    for (const std::string& p : chain) {
        auto* item = new QListWidgetItem(
            open_icon, QString(depth * 2, QLatin1Char(' ')) + shown_name(leaf_of(p)), this);
        item->setData(path_role, bytes_of(p));
        ++depth;
    }
    // Taken before the subfolders are added, while the last row is still the target's own. depth
    // is by now one past the target's, so the subfolders are indented one step further.
    const int current = count() - 1;
    for (const listed& sub :
         list_folder(target, [](const struct stat& s) { return S_ISDIR(s.st_mode); })) {
        auto* item = new QListWidgetItem(closed_icon,
                                         QString(depth * 2, QLatin1Char(' ')) + sub.shown, this);
        item->setData(path_role, bytes_of(join(target, sub.name)));
    }
    setCurrentRow(current);
    return true;
}

// Adds the failure report to set_directory; emitting changed is left to the caller.
bool folder_list::move_to(const std::string& path) {
    if (set_directory(path)) return true;
    emit failed(QStringLiteral("Cannot open folder %1").arg(shown_name(path)));
    return false;
}

void folder_list::open_row(int row) {
    const QListWidgetItem* it = item(row);
    // item() gives null for row -1, which is what currentRow() returns when no row is current.
    if (it == nullptr) return;
    // Copied out of the item, because a successful move_to deletes all rows.
    const std::string target = string_of(it->data(path_role));
    if (target == directory_) return;
    if (move_to(target)) emit changed();
}

void folder_list::switch_to_drive(const QString& drive) {
    const std::string root = drive.toStdString();
    // A drive not visited yet opens at its root. After "/home/data/x" was shown, returning to the
    // drive "/home/data" leads to "/home/data/x" again.
    std::string target = drive_folders().value(drive, root);
    struct stat st {};
    // The remembered folder may have been removed since.
    if (::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) target = root;
    if (target == directory_) return;
    if (move_to(target)) emit changed();
}

void folder_list::keyPressEvent(QKeyEvent* event) {
    // Return and Enter open the current row just as a double click does, and do not reach the base
    // class.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        open_row(currentRow());
        event->accept();
        return;
    }
    QListWidget::keyPressEvent(event);
}

file_list::file_list(QWidget* parent) : QListWidget(parent) {
    setSelectionMode(QAbstractItemView::SingleSelection);
    setItemDelegate(new fixed_height_delegate(13, this));
    // list_folder has already sorted the entries; the widget's own sorting would go by the shown
    // text alone.
    setSortingEnabled(false);
    connect(this, &QListWidget::itemSelectionChanged, this, &file_list::changed);
}

void file_list::set_directory(const std::string& path) {
    // Setting the same folder again neither rereads it nor emits changed, so the selection stays.
    if (path == directory_) return;
    directory_ = path;
    // Relative names used later (the report file among them) resolve where the user browsed.
    // A folder that cannot be entered keeps the old working folder; its list is empty.
    (void)::chdir(path.c_str());
    {
        // The blocker ends with this block, before changed is emitted; while it lives, that signal
        // would be swallowed too.
        const QSignalBlocker quiet(this);
        clear();
        // Devices other than disks, FIFOs and sockets are no input a user means to pick.
        for (const listed& file : list_folder(path, [](const struct stat& s) {
                 return S_ISREG(s.st_mode) || S_ISBLK(s.st_mode);
             })) {
            auto* item = new QListWidgetItem(file.shown, this);
            item->setData(path_role, bytes_of(file.name));
        }
        // With nothing selected file_path() is empty, which the picker's Click_file takes as
        // choosing the folder itself.
        setCurrentRow(-1);
        clearSelection();
    }
    emit changed();
}

// The items hold bare names, so the path is right only while directory_ is the folder they were
// listed from; set_directory changes both together.
std::string file_list::file_path() const {
    const QList<QListWidgetItem*> picked = selectedItems();
    if (picked.isEmpty()) return {};
    return join(directory_, string_of(picked.front()->data(path_role)));
}

QString file_list::file_name() const {
    return shown_name(file_path());
}

device_tree::device_tree(QWidget* parent) : QTreeWidget(parent) {
    setColumnCount(5);
    setHeaderLabels({QStringLiteral("Device"), QStringLiteral("Size"), QStringLiteral("Bus"),
                     QStringLiteral("Model"), QString()});
    setRootIsDecorated(true);
    setIndentation(10);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setAllColumnsShowFocus(true);
    header()->setStretchLastSection(false);
    header()->setSectionsMovable(false);
    header()->setMinimumSectionSize(20);
    // The columns take what their texts need, the model what is left (elided, whole in the
    // row's tooltip).
    for (int c : {name_column, size_column, bus_column, access_column})
        header()->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    header()->setSectionResizeMode(model_column, QHeaderView::Stretch);
    // All rows get one height, which setUniformRowHeights above relies on.
    setItemDelegate(new fixed_height_delegate(16, this));
    connect(this, &QTreeWidget::itemSelectionChanged, this, &device_tree::changed);
    connect(this, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        if (item != nullptr) emit activated_device();
    });
}

void device_tree::show_devices(const std::vector<block_device>& disks) {
    // Lasts to the end of the method, so neither clearing nor filling emits changed.
    const QSignalBlocker quiet(this);
    clear();
    const auto add_row = [this](QTreeWidgetItem* item, const block_device& d) {
        item->setText(name_column, shown_name(d.name));
        item->setText(size_column, QString::fromStdString(size_text(d.size)));
        item->setTextAlignment(size_column, Qt::AlignRight | Qt::AlignVCenter);
        item->setText(bus_column, QString::fromStdString(d.transport));
        item->setText(model_column, shown_name(d.model));
        item->setText(access_column, d.read_only ? QStringLiteral("read-only") : QString());
        // The path sits on the name column, where device_path and select_path look for it; a click
        // on another column still selects the whole row.
        item->setData(name_column, path_role, bytes_of(d.path));
        QString tip = shown_name(d.path) + QStringLiteral(", ") +
                      QString::number(static_cast<qulonglong>(d.size)) + QStringLiteral(" bytes");
        if (!d.model.empty()) tip += QStringLiteral("\n") + shown_name(d.model);
        if (d.removable) tip += QStringLiteral("\nremovable");
        if (d.read_only) tip += QStringLiteral("\nread-only");
        for (int c = 0; c < columnCount(); ++c)
            item->setToolTip(c, tip);
    };
    for (const block_device& disk : disks) {
        // Giving the parent to the constructor both attaches the row and makes the tree its owner.
        auto* row = new QTreeWidgetItem(this);
        add_row(row, disk);
        for (const block_device& part : disk.partitions)
            add_row(new QTreeWidgetItem(row), part);
    }
    expandAll();
    // No row stays current or selected, so device_path() is empty until a device is picked.
    setCurrentItem(nullptr);
    clearSelection();
}

std::string device_tree::device_path() const {
    const QList<QTreeWidgetItem*> picked = selectedItems();
    if (picked.isEmpty()) return {};
    return string_of(picked.front()->data(name_column, path_role));
}

// The iterator visits partitions as well as disks. Signals are not blocked here, so selecting a
// new row emits changed; without a match the selection stays as it was.
bool device_tree::select_path(const std::string& path) {
    for (QTreeWidgetItemIterator it(this); *it != nullptr; ++it)
        if (string_of((*it)->data(name_column, path_role)) == path) {
            setCurrentItem(*it);
            return true;
        }
    return false;
}

void device_tree::keyPressEvent(QKeyEvent* event) {
    // Without a selected device the key goes on to the base class, since there is nothing to
    // activate.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        !device_path().empty()) {
        emit activated_device();
        event->accept();
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

drive_list::drive_list(QWidget* parent) : QComboBox(parent) {
    const QSignalBlocker quiet(this);
    const QStringList drives = mounted_drives();
    addItems(drives);
    // drive_of returns an entry of drives or "/", and mounted_drives guarantees "/", so indexOf
    // finds a row.
    setCurrentIndex(static_cast<int>(drives.indexOf(drive_of(QDir::currentPath(), drives))));
}

filter_list::filter_list(QWidget* parent) : QComboBox(parent) {
    addItem(QStringLiteral("All files (*.*)"));
    setCurrentIndex(0);
}

} // namespace quarrybin::ui
