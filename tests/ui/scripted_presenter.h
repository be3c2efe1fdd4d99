#pragma once
// A presenter that records what the windows show and answers the dialogs from the test,
// without blocking.

#include "ui/presenter.h"

#include <QDialog>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>
#include <vector>

namespace quarrybin::testing {

class scripted_presenter : public ui::presenter {
public:
    void confirm(QWidget*, const QString& text) override { confirms.push_back(text); }
    void failure(QWidget*, const QString& text) override { failures.push_back(text); }
    bool ask_stop(QWidget*, const QString& text, bool warning) override {
        asks.push_back(text);
        warnings.push_back(warning);
        return on_ask ? on_ask(text) : false;
    }
    void run_modal(QDialog& dialog) override {
        ++modal_runs;
        if (on_modal) on_modal(dialog);
    }
    std::optional<QString> choose_folder(QWidget*, const QString& title) override {
        folder_titles.push_back(title);
        return folder_answer;
    }
    void open_url(const QUrl& url) override { urls.push_back(url); }

    // Called with each dialog shown modally, while it is "open".
    std::function<void(QDialog&)> on_modal;
    std::optional<QString> folder_answer;
    // The answer to each Stop / Go on question: true for Stop; Go on when unset.
    std::function<bool(const QString&)> on_ask;

    std::vector<QString> confirms;
    std::vector<QString> failures;
    std::vector<QString> asks;
    std::vector<bool> warnings;
    std::vector<QString> folder_titles;
    std::vector<QUrl> urls;
    int modal_runs = 0;
};

} // namespace quarrybin::testing
