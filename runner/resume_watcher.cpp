/*
 * Turns logind's sleep notices on the system bus into a resumed signal. The constructor subscribes
 * once to PrepareForSleep on the manager object, and watching_ records whether that subscription
 * took hold. onPrepareForSleep then drops the notice sent before sleep and emits resumed for the
 * one sent after waking.
 */
#include "resume_watcher.h"

#include <QDBusConnection>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcResume, "pellory.resume")

namespace pellory {

ResumeWatcher::ResumeWatcher(QObject* parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        qCInfo(lcResume) << "no system bus: resume from suspend is not watched";
        return;
    }
    // Naming the service makes the bus deliver only what its owner sends.
    watching_ = bus.connect(QStringLiteral("org.freedesktop.login1"),
                            QStringLiteral("/org/freedesktop/login1"),
                            QStringLiteral("org.freedesktop.login1.Manager"),
                            QStringLiteral("PrepareForSleep"), this,
                            SLOT(onPrepareForSleep(bool)));
    if (!watching_) qCInfo(lcResume) << "cannot watch logind: resume from suspend is not seen";
}

void ResumeWatcher::onPrepareForSleep(bool start) {
    // True announces the coming sleep; only false, the wake-up, is passed on.
    if (start) return;
    qCInfo(lcResume) << "the system resumed from suspend";
    emit resumed();
}

}  // namespace pellory
