#include "ui/presenter.h"

#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

namespace quarrybin::ui {

void qt_presenter::confirm(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Confirm"), text, QMessageBox::Ok,
                    parent);
    box.exec();
}

void qt_presenter::failure(QWidget* parent, const QString& text) {
    QMessageBox::critical(parent, QStringLiteral("Quarrybin"), text);
}

void qt_presenter::run_modal(QDialog& dialog) {
    dialog.exec();
}

std::optional<QString> qt_presenter::choose_folder(QWidget* parent, const QString& title) {
    const QString folder =
        QFileDialog::getExistingDirectory(parent, title, QString(), QFileDialog::ShowDirsOnly);
    if (folder.isEmpty()) return std::nullopt;
    return folder;
}

void qt_presenter::open_url(const QUrl& url) {
    QDesktopServices::openUrl(url);
}

} // namespace quarrybin::ui
