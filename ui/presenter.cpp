/*
 * Answers the window's questions with real Qt dialogs and passes addresses to the desktop. It
 * keeps no state; each dialog call blocks in its own event loop until the user has answered.
 */
#include "ui/presenter.h"

#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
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

bool qt_presenter::ask_stop(QWidget* parent, const QString& text, bool warning) {
    QMessageBox box(warning ? QMessageBox::Warning : QMessageBox::Question,
                    QStringLiteral("Quarrybin"), text, QMessageBox::NoButton, parent);
    QPushButton* stop = box.addButton(QStringLiteral("&Stop"), QMessageBox::DestructiveRole);
    QPushButton* go_on = box.addButton(QStringLiteral("&Go on"), QMessageBox::RejectRole);
    box.setDefaultButton(go_on);
    // Escape and the title bar's close count as a click on this button, so the comparison below
    // then gives false.
    box.setEscapeButton(go_on);
    box.exec();
    // The buttons are custom ones, so the clicked pointer tells them apart, not exec's return
    // value.
    return box.clickedButton() == stop;
}

void qt_presenter::run_modal(QDialog& dialog) {
    dialog.exec();
}

std::optional<QString> qt_presenter::choose_folder(QWidget* parent, const QString& title) {
    const QString folder =
        QFileDialog::getExistingDirectory(parent, title, QString(), QFileDialog::ShowDirsOnly);
    // A cancelled chooser gives an empty string; as nullopt it lets Save1Click keep the earlier
    // folder.
    if (folder.isEmpty()) return std::nullopt;
    return folder;
}

void qt_presenter::open_url(const QUrl& url) {
    QDesktopServices::openUrl(url);
}

} // namespace quarrybin::ui
