// The desktop program: one instance per user profile, the application and the
// host agent plug-in in one Qt process, the main window 1280 x 720 titled
// "Pellory", hidden at start when asked (the start-with-system entry). A few
// options answer for hosts without a screen and exit (see --help).
#include <QApplication>
#include <QCoreApplication>
#include <QQuickStyle>
#include <QStringList>

#include <cstdio>

#include <gst/gst.h>

#include "app_icon.h"
#include "command_line.h"
#include "desk_app.h"
#include "headless_commands.h"
#include "quit_on_signal.h"
#include "single_instance.h"
#include "software_rendering.h"

namespace {

QStringList argumentsOf(int argc, char** argv) {
    QStringList list;
    for (int i = 1; i < argc; ++i) list << QString::fromLocal8Bit(argv[i]);
    return list;
}

void setNames() {
    QCoreApplication::setApplicationName(QStringLiteral("Pellory"));
    QCoreApplication::setOrganizationName(QStringLiteral("Pellory"));
}

// The answers that need no window: run on a plain core application, so that
// they work over SSH on a machine without a display.
int runHeadless(pellory::CommandLine::Action action, int argc, char** argv) {
    QCoreApplication app(argc, argv);
    setNames();
    switch (action) {
        case pellory::CommandLine::Action::printId:
            return pellory::printDeviceId();
        case pellory::CommandLine::Action::setUnattendedPassword:
            return pellory::setUnattendedPasswordFromStdin();
        default:
            return 2;
    }
}

int runDesk(const pellory::CommandLine& line, int argc, char** argv) {
    int rc = 0;
    {
        // Widgets: the tray icon needs a QApplication.
        QApplication app(argc, argv);
        setNames();
        QApplication::setWindowIcon(pellory::appIcon());
        // Closing the window ends the program only when the tray lets it.
        QApplication::setQuitOnLastWindowClosed(false);

        pellory::SingleInstance instance(pellory::defaultProfileDir());
        if (!instance.claim()) {
            std::fprintf(stderr, "pellory: already running; its window was brought forward\n");
            return 0;
        }

        gst_init(&argc, &argv);
        pellory::chooseSceneGraphBackend();
        QQuickStyle::setStyle(QStringLiteral("Material"));

        pellory::QuitOnSignal quitOnSignal;
        pellory::DeskApp desk(pellory::DeskApp::Options{.startHidden = line.startHidden,
                                                        .signalingUrl = line.signalingUrl});
        QObject::connect(&instance, &pellory::SingleInstance::activationRequested, &desk,
                         &pellory::DeskApp::bringToFront);
        instance.setUnattendedReloader([&desk] { return desk.reloadUnattended(); });
        // Every way out ends a running session first (bounded), so that the
        // peer is told and a host is restored before the program goes.
        QObject::connect(&desk, &pellory::DeskApp::readyToQuit, &app, &QCoreApplication::quit,
                         Qt::QueuedConnection);
        QObject::connect(&quitOnSignal, &pellory::QuitOnSignal::quitRequested, &desk,
                         &pellory::DeskApp::quit);
        auto started = desk.start();
        rc = app.exec();
    }
    gst_deinit();
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    const pellory::ParsedCommandLine parsed = pellory::parseCommandLine(argumentsOf(argc, argv));
    if (!parsed.commandLine) {
        std::fprintf(stderr, "pellory: %s\n\n%s", parsed.error.toLocal8Bit().constData(),
                     pellory::usageText().toLocal8Bit().constData());
        return 2;
    }
    const pellory::CommandLine& line = *parsed.commandLine;
    switch (line.action) {
        case pellory::CommandLine::Action::help:
            std::fputs(pellory::usageText().toLocal8Bit().constData(), stdout);
            return 0;
        case pellory::CommandLine::Action::printId:
        case pellory::CommandLine::Action::setUnattendedPassword:
            return runHeadless(line.action, argc, argv);
        case pellory::CommandLine::Action::run:
            break;
    }
    return runDesk(line, argc, argv);
}
