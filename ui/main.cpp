// The desktop program: the main window on the one user-interface thread.

#include "engine/scan_state.h"
#include "ui/presenter.h"
#include "ui/rip.h"

#include <QApplication>
#include <QIcon>
#include <QScreen>
#include <QStyle>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quarrybin"));
    QApplication::setOrganizationName(QStringLiteral("Quarrybin"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/MAINICON.ico")));

    quarrybin::scan_state state;
    quarrybin::ui::qt_presenter presenter;
    quarrybin::ui::tmainform mainform(state, presenter);
    mainform.FormCreate();
    if (const QScreen* screen = mainform.screen())
        mainform.setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, mainform.size(),
                                                 screen->availableGeometry()));
    mainform.show();
    QApplication::exec();
    return 0;
}
