#include "features/dashboard/dashboard_view_model.h"

#include <QDateTime>
#include <QDebug>

#include "core/app_settings.h"
#include "core/identity.h"
#include "core/saved_desk.h"
#include "services/session/webrtc_session_manager.h"
#include "services/signaling/signaling_service.h"

namespace pellory {

DashboardViewModel::DashboardViewModel(AppSettings& settings, SignalingService& signaling,
                                       WebRtcSessionManager& engine, QObject* parent)
    : QObject(parent), settings_(settings), signaling_(signaling), engine_(engine) {
    connect(&settings_, &AppSettings::changed, this, &DashboardViewModel::changed);
    connect(&signaling_, &SignalingService::changed, this, &DashboardViewModel::changed);
    connect(&engine_, &WebRtcSessionManager::changed, this, &DashboardViewModel::changed);
}

QString DashboardViewModel::deskId() const { return settings_.formattedDeviceId(); }

QString DashboardViewModel::deviceName() const { return settings_.deviceName(); }

QString DashboardViewModel::signalingLabel() const {
    switch (signaling_.state()) {
        case SignalingState::disconnected:
            return QStringLiteral("Offline");
        case SignalingState::connecting:
            return QStringLiteral("Connecting...");
        case SignalingState::connected:
            return QStringLiteral("Ready");
        case SignalingState::replaced:
            return QStringLiteral("Open elsewhere");
    }
    return {};
}

QString DashboardViewModel::signalingColor() const {
    switch (signaling_.state()) {
        case SignalingState::disconnected:
            return QStringLiteral("#ef5350");
        case SignalingState::connected:
            return QStringLiteral("#66bb6a");
        case SignalingState::connecting:
        case SignalingState::replaced:
            return QStringLiteral("#ffb300");
    }
    return {};
}

bool DashboardViewModel::sessionVisible() const {
    return engine_.role() == SessionRole::client && engine_.phase() != SessionPhase::idle;
}

QString DashboardViewModel::requestText() const {
    if (!engine_.hasPendingRequest()) return {};
    return QStringLiteral("%1 (%2, %3) wants to view and control this desk.")
        .arg(engine_.pendingRequestName(), formatDeviceId(engine_.pendingRequestFromId()),
             engine_.pendingRequestPlatform().toUpper());
}

QString DashboardViewModel::passwordTitle() const {
    const QString label = engine_.peerLabelText();
    return QStringLiteral("Password for %1")
        .arg(label.isEmpty() ? QStringLiteral("Remote Desk") : label);
}

QString DashboardViewModel::sessionStatus() const {
    return engine_.phase() == SessionPhase::idle ? QString() : engine_.statusTextValue();
}

void DashboardViewModel::connectFromInput(const QString& input) {
    const QString id = normalizeDeviceId(input);
    if (id.isEmpty()) return;
    auto task = connectTo(id);
    Q_UNUSED(task);
}

QCoro::Task<> DashboardViewModel::connectTo(QString id) {
    const auto now = QDateTime::currentDateTime();
    const auto saved = settings_.findSavedDesk(id);
    SavedDesk desk;
    if (saved) {
        desk = saved->copyWith(SavedDesk::Changes{.lastConnected = now});
    } else {
        desk.deviceId = id;
        desk.alias = formatDeviceId(id);
        desk.lastConnected = now;
    }
    co_await settings_.upsertSavedDesk(desk);
    signaling_.queryPresence();
    // Arguments built in their own statements: GCC 12 destroys temporaries of
    // a co_await expression twice.
    std::optional<QString> label;
    std::optional<QString> password;
    if (saved) {
        label = saved->alias;
        password = saved->savedPassword;
    }
    co_await engine_.connectToDesk(label, id, password);
}

void DashboardViewModel::reconnect() { signaling_.reconnectNow(); }

}  // namespace pellory
