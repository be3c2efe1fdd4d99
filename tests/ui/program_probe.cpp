// The real program in a process of its own, driven from inside by one scripted step, so that
// a test can watch how it ends:
//   ui_program_probe MODE SETTINGS.ini [INPUT OUTPUT]
// MODE: exit, close, icon, exit-during-run, close-during-run.

#include "engine/scan_state.h"
#include "settings/settings_file.h"
#include "ui/program.h"
#include "ui/rip.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <string>

namespace {

void at_next_pump(std::function<bool()> ready, std::function<void()> action) {
    QMetaObject::invokeMethod(
        qApp,
        [ready, action] {
            if (ready())
                action();
            else
                at_next_pump(ready, action);
        },
        Qt::QueuedConnection);
}

// Answers the question a press during a run asks with its button `answer`, as a user would.
void answer_questions(const QString& answer) {
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [answer] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) return;
        for (QAbstractButton* b : box->buttons())
            if (b->text().remove(QLatin1Char('&')) == answer) {
                std::printf("asked: %s\n", box->text().toUtf8().constData());
                b->click();
                return;
            }
    });
    timer->start(5);
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    const std::string in = argc > 3 ? argv[3] : "";
    const std::string out = argc > 4 ? argv[4] : "";
    const int code = quarrybin::ui::run_program(
        app, quarrybin::ini_settings_at(QString::fromLocal8Bit(argv[2])),
        [&](quarrybin::ui::tmainform& w, quarrybin::scan_state& state) {
            if (mode == "exit") {
                w.Button1->click();
            } else if (mode == "close") {
                w.close();
            } else if (mode == "icon") {
                const QSize app_icon = QApplication::windowIcon().actualSize(QSize(32, 32));
                std::printf("application icon %dx%d; window shows it: %s; window shown: %s\n",
                            app_icon.width(), app_icon.height(),
                            w.windowIcon().cacheKey() == QApplication::windowIcon().cacheKey()
                                ? "yes"
                                : "no",
                            w.isVisible() ? "yes" : "no");
                w.close();
            } else {
                state.in_path = in;
                state.out_path = out;
                state.single_file = false;
                w.file_othet->setChecked(true);
                answer_questions(QStringLiteral("Stop"));
                QPushButton* press = mode == "exit-during-run" ? w.Button1 : nullptr;
                // Once an item has been written, so that the end meets a run with output.
                at_next_pump([&state] { return state.found_of(quarrybin::media_type::gif) >= 1; },
                             [&w, press] { press != nullptr ? press->click() : (void)w.close(); });
                w.riper->click();
                std::printf("run ended: %s\n", w.Label1->text().toUtf8().constData());
            }
            std::fflush(stdout);
        });
    std::printf("loop ended\n");
    return code;
}
