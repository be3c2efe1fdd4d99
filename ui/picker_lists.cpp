#include "ui/picker_lists.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QKeyEvent>
#include <QSignalBlocker>
#include <QStorageInfo>
#include <QStyle>
#include <QStyledItemDelegate>
#include <algorithm>

namespace quarrybin::ui {
namespace {

constexpr int path_role = Qt::UserRole;

// Rows of one fixed height, whatever the font asks for.
class fixed_height_delegate : public QStyledItemDelegate {
public:
    fixed_height_delegate(int height, QObject* parent)
        : QStyledItemDelegate(parent), height_(height) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize s = QStyledItemDelegate::sizeHint(option, index);
        s.setHeight(height_);
        return s;
    }

private:
    int height_;
};

// The folder last shown on each drive, as a system keeps a current folder per drive.
QHash<QString, QString>& drive_folders() {
    static QHash<QString, QString> folders;
    return folders;
}

QString absolute_folder(const QString& path) {
    QString clean = QDir::cleanPath(QDir(path).absolutePath());
    if (clean.isEmpty()) clean = QStringLiteral("/");
    return clean;
}

QString join(const QString& folder, const QString& name) {
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

} // namespace

QStringList mounted_drives() {
    QStringList drives;
    for (const QStorageInfo& v : QStorageInfo::mountedVolumes()) {
        const QString root = v.rootPath();
        // Containers bind single files too; only folders can be browsed.
        if (!v.isValid() || !v.isReady() || !QFileInfo(root).isDir() || drives.contains(root))
            continue;
        drives.append(root);
    }
    if (!drives.contains(QStringLiteral("/"))) drives.append(QStringLiteral("/"));
    std::sort(drives.begin(), drives.end(), [](const QString& a, const QString& b) {
        if (a == QLatin1String("/") || b == QLatin1String("/"))
            return a == QLatin1String("/") && b != a;
        return a < b;
    });
    return drives;
}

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

bool folder_list::set_directory(const QString& path) {
    const QString target = absolute_folder(path);
    const QFileInfo fi(target);
    if (!fi.isDir() || !fi.isReadable() || !fi.isExecutable()) return false;
    directory_ = target;
    drive_folders().insert(drive_of(target, mounted_drives()), target);

    const QSignalBlocker quiet(this);
    clear();
    const QIcon open_icon = style()->standardIcon(QStyle::SP_DirOpenIcon);
    const QIcon closed_icon = style()->standardIcon(QStyle::SP_DirClosedIcon);
    QStringList chain;
    for (QString p = target;; p = QFileInfo(p).path()) {
        chain.prepend(p);
        if (p == QLatin1String("/")) break;
    }
    int depth = 0;
    for (const QString& p : chain) {
        const QString name = p == QLatin1String("/") ? p : QFileInfo(p).fileName();
        auto* item =
            new QListWidgetItem(open_icon, QString(depth * 2, QLatin1Char(' ')) + name, this);
        item->setData(path_role, p);
        ++depth;
    }
    const int current = count() - 1;
    const QStringList subfolders =
        QDir(target).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : subfolders) {
        auto* item =
            new QListWidgetItem(closed_icon, QString(depth * 2, QLatin1Char(' ')) + name, this);
        item->setData(path_role, join(target, name));
    }
    setCurrentRow(current);
    return true;
}

bool folder_list::move_to(const QString& path) {
    if (set_directory(path)) return true;
    emit failed(QStringLiteral("Cannot open folder %1").arg(path));
    return false;
}

void folder_list::open_row(int row) {
    const QListWidgetItem* it = item(row);
    if (it == nullptr) return;
    const QString target = it->data(path_role).toString();
    if (target == directory_) return;
    if (move_to(target)) emit changed();
}

void folder_list::switch_to_drive(const QString& drive) {
    QString target = drive_folders().value(drive, drive);
    if (!QFileInfo(target).isDir()) target = drive;
    if (target == directory_) return;
    if (move_to(target)) emit changed();
}

void folder_list::keyPressEvent(QKeyEvent* event) {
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
    setSortingEnabled(false);
    connect(this, &QListWidget::itemSelectionChanged, this, &file_list::changed);
}

void file_list::set_directory(const QString& path) {
    if (path == directory_) return;
    directory_ = path;
    // Relative names used later (the report file among them) resolve where the user browsed.
    QDir::setCurrent(path);
    {
        const QSignalBlocker quiet(this);
        clear();
        // QDir leaves out hidden files and sockets, FIFOs and devices unless asked for them.
        addItems(QDir(path).entryList(QDir::Files, QDir::Name));
        setCurrentRow(-1);
        clearSelection();
    }
    emit changed();
}

QString file_list::file_name() const {
    const QList<QListWidgetItem*> picked = selectedItems();
    if (picked.isEmpty()) return {};
    return join(directory_, picked.front()->text());
}

drive_list::drive_list(QWidget* parent) : QComboBox(parent) {
    const QSignalBlocker quiet(this);
    const QStringList drives = mounted_drives();
    addItems(drives);
    setCurrentIndex(static_cast<int>(drives.indexOf(drive_of(QDir::currentPath(), drives))));
}

filter_list::filter_list(QWidget* parent) : QComboBox(parent) {
    addItem(QStringLiteral("All files (*.*)"));
    setCurrentIndex(0);
}

} // namespace quarrybin::ui
