#pragma once
// Everything a window shows modally or hands to the desktop goes through one presenter, so
// that tests can answer dialogs without blocking and without a desktop session.

#include <QString>
#include <optional>

class QDialog;
class QUrl;
class QWidget;

namespace quarrybin::ui {

class presenter {
public:
    virtual ~presenter() = default;
    // The engine's confirmation box: question-mark icon, caption "Confirm", one OK button.
    virtual void confirm(QWidget* parent, const QString& text) = 0;
    // The window system's error box, for failures that end a step.
    virtual void failure(QWidget* parent, const QString& text) = 0;
    // A question with the buttons "Stop" and "Go on", a warning's icon when `warning`; true
    // for Stop. Closing the box goes on.
    virtual bool ask_stop(QWidget* parent, const QString& text, bool warning) = 0;
    // Shows a dialog modally and returns once it has closed.
    virtual void run_modal(QDialog& dialog) = 0;
    // A folders-only chooser; nothing when the user cancels or it cannot be shown.
    virtual std::optional<QString> choose_folder(QWidget* parent, const QString& title) = 0;
    // Hands an address to the desktop; failures are not reported.
    virtual void open_url(const QUrl& url) = 0;
};

// The real thing: message boxes, QDialog::exec, QFileDialog and QDesktopServices.
class qt_presenter : public presenter {
public:
    void confirm(QWidget* parent, const QString& text) override;
    void failure(QWidget* parent, const QString& text) override;
    bool ask_stop(QWidget* parent, const QString& text, bool warning) override;
    void run_modal(QDialog& dialog) override;
    std::optional<QString> choose_folder(QWidget* parent, const QString& title) override;
    void open_url(const QUrl& url) override;
};

} // namespace quarrybin::ui
