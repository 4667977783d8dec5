/*
 * Drives the bar shown on the host side while a peer is connected to this desk: its text, its
 * quality label, and the control and file-transfer switches, which are read from or passed
 * straight to the engine. onEngineChanged runs once at construction and then on every engine
 * change. While connected, it keeps a one-second periodic callback from the clock that only emits
 * changed(), so text() recomputes the elapsed time each second.
 */
#include "features/dashboard/host_session_bar_model.h"

#include "core/identity.h"
#include "core/visible_text.h"
#include "features/shell/text_formats.h"
#include "services/session/webrtc_session_manager.h"

namespace pellory {

namespace {
constexpr Millis kTick{1000};
}

HostSessionBarModel::HostSessionBarModel(WebRtcSessionManager& engine, Clock& clock,
                                         QObject* parent)
    : QObject(parent), engine_(engine), clock_(clock) {
    connect(&engine_, &WebRtcSessionManager::changed, this, &HostSessionBarModel::onEngineChanged);
    onEngineChanged();
}

// Hidden while idle and while the request still waits for approval.
bool HostSessionBarModel::shown() const {
    return engine_.role() == SessionRole::host && engine_.phase() != SessionPhase::idle &&
           engine_.phase() != SessionPhase::waitingApproval;
}

bool HostSessionBarModel::connected() const {
    return shown() && engine_.phase() == SessionPhase::connected;
}

// The peer's name and ID come from the remote side, so both pass through visibleName. An empty
// label shows "Remote client", and an empty ID drops the brackets.
QString HostSessionBarModel::peerText() const {
    const QString name = engine_.peerLabelText().isEmpty() ? QStringLiteral("Remote client")
                                                           : visibleName(engine_.peerLabelText());
    const QString id =
        engine_.peerIdText().isEmpty()
            ? QString()
            : QStringLiteral(" (%1)").arg(visibleName(formatDeviceId(engine_.peerIdText())));
    return name + id;
}

QString HostSessionBarModel::text() const {
    if (!shown()) return {};
    if (connected()) {
        const auto since = engine_.connectedAt();
        // Without a connectedAt time, the duration shows as zero.
        const auto elapsed =
            since ? std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - *since)
                  : std::chrono::seconds(0);
        return QStringLiteral("Being controlled by %1 \u2022 %2")
            .arg(peerText(), formatDuration(elapsed));
    }
    // The engine's status can carry the peer's name ("Verifying {name}...").
    const QString status = engine_.statusTextValue().isEmpty()
                               ? QStringLiteral("Connecting")
                               : visibleName(engine_.statusTextValue());
    return QStringLiteral("%1 \u2014 %2").arg(status, peerText());
}

QString HostSessionBarModel::qualityText() const {
    return QStringLiteral("Quality: ") +
           QString::fromUtf8(
               qualityPresetInfo(engine_.quality()).label.data(),
               static_cast<qsizetype>(qualityPresetInfo(engine_.quality()).label.size()));
}

bool HostSessionBarModel::allowControl() const { return engine_.allowControl(); }
bool HostSessionBarModel::allowFileTransfer() const { return engine_.allowFileTransfer(); }

void HostSessionBarModel::end() { engine_.end(); }

void HostSessionBarModel::setAllowControl(bool value) { engine_.setHostAllowControl(value); }

void HostSessionBarModel::setAllowFileTransfer(bool value) {
    engine_.setHostAllowFileTransfer(value);
}

void HostSessionBarModel::onEngineChanged() {
    if (connected()) {
        // A new periodic callback is made only when none is active, so repeated engine changes
        // while connected do not stack callbacks. Leaving the connected phase cancels it.
        if (!ticker_.active()) ticker_ = clock_.periodic(kTick, [this] { emit changed(); });
    } else {
        ticker_.cancel();
    }
    emit changed();
}

}  // namespace pellory
