/*
 * Builds the state, presenter and window on the stack and runs the event loop. The window uses the
 * other two, so it is declared last and destroyed first.
 */
#include "ui/program.h"

#include "engine/scan_state.h"
#include "ui/presenter.h"
#include "ui/rip.h"

#include <QIcon>
#include <QScreen>
#include <QStyle>
#include <QTimer>

namespace quarrybin::ui {

int run_program(QApplication& app, const settings_location& where,
                const std::function<void(tmainform&, scan_state&)>& shown) {
    QApplication::setApplicationName(QStringLiteral("Quarrybin"));
    QApplication::setOrganizationName(QStringLiteral("Quarrybin"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/MAINICON.ico")));

    scan_state state;
    qt_presenter presenter;
    tmainform mainform(state, presenter);
    // Must precede FormCreate, which loads the settings from here.
    mainform.settings_at = where;
    mainform.FormCreate();
    if (const QScreen* screen = mainform.screen())
        mainform.setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, mainform.size(),
                                                 screen->availableGeometry()));
    mainform.show();
    // Fires once the loop runs; the captured references stay valid because exec returns before
    // these locals go.
    if (shown) QTimer::singleShot(0, &mainform, [&] { shown(mainform, state); });
    app.exec();
    // Reached when the window closes; the Exit button ends the process in its handler.
    return 0;
}

} // namespace quarrybin::ui
