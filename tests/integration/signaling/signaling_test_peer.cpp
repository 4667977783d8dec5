// A desk in its own process for loopback tests: registers with the given
// server, relays one "connect_request" to the target desk, prints
// "registered <id>" and then stays online until it is killed.
#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

#include "base/system_clock.h"
#include "loopback_desk.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        std::fprintf(stderr, "usage: %s URL OWN_ID TARGET_ID SESSION_ID\n", argv[0]);
        return 2;
    }
    pellory::SystemClock clock;
    pellory::test::LoopbackDesk desk(clock, {.url = args[1], .deviceId = args[2]});
    const QString target = args[3];
    const QString session = args[4];
    QObject::connect(desk.service.get(), &pellory::SignalingService::messages,
                     [&](const pellory::SignalingEnvelope& e) {
                         if (e.type != QLatin1String("registered")) return;
                         desk.service->sendRelay(
                             session, target, QStringLiteral("connect_request"),
                             pellory::connectRequestPayload(false, "balanced", false));
                         std::printf("registered %s\n", qPrintable(desk.settings->deviceId()));
                         std::fflush(stdout);
                     });
    desk.service->connect();
    return app.exec();
}
