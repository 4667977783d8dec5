// The desktop program: one instance per user profile, the application and the
// host agent plug-in in one Qt process, the main window 1280 x 720 titled
// "Pellory", hidden at start when asked (the start-with-system entry).
#include <QApplication>
#include <QQuickStyle>
#include <QStandardPaths>
#include <QStringList>

#include <gst/gst.h>

#include "desk_app.h"
#include "single_instance.h"
#include "software_rendering.h"

namespace {

bool startsHidden(const QStringList& arguments) {
    for (const auto& a : arguments.mid(1)) {
        if (a == QLatin1String("--minimized") || a == QLatin1String("-minimized") ||
            a == QLatin1String("/minimized") || a == QLatin1String("--tray")) {
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    int rc = 0;
    {
        // Widgets: the tray icon needs a QApplication.
        QApplication app(argc, argv);
        QApplication::setApplicationName(QStringLiteral("Pellory"));
        QApplication::setOrganizationName(QStringLiteral("Pellory"));
        QApplication::setQuitOnLastWindowClosed(true);

        const QString profileDir =
            QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
            QStringLiteral("/Pellory");
        pellory::SingleInstance instance(profileDir);
        if (!instance.claim()) return 0;

        gst_init(&argc, &argv);
        pellory::chooseSceneGraphBackend();
        QQuickStyle::setStyle(QStringLiteral("Material"));

        pellory::DeskApp desk(startsHidden(app.arguments()));
        QObject::connect(&instance, &pellory::SingleInstance::activationRequested, &desk,
                         &pellory::DeskApp::bringToFront);
        auto started = desk.start();
        rc = app.exec();
    }
    gst_deinit();
    return rc;
}
