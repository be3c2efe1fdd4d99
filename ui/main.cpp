// The desktop program: the main window on the one user-interface thread.

#include "settings/settings_file.h"
#include "ui/program.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The store's location follows the application's name, so the name comes first.
    QApplication::setApplicationName(QStringLiteral("Quarrybin"));
    QApplication::setOrganizationName(QStringLiteral("Quarrybin"));
    return quarrybin::ui::run_program(app, quarrybin::user_settings_location());
}
