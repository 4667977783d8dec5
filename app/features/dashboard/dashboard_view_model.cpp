/*
 * Turns the settings, signaling, session engine and desk agent into the text, colours and flags
 * the home screen binds to, and relays its buttons back to those services. Each connected source
 * change is forwarded as the single changed() signal, so QML rereads every property together. Work
 * that waits, such as storing a setting or connecting, runs as a detached coroutine whose
 * std::exception failures are only logged. Each such coroutine holds a weak_ptr to alive_ and
 * stops after a wait once the view-model is gone. onEngineChanged mirrors the engine's pending
 * request into shownRequest_ and turns engine errors and signaling notices into snacks while the
 * dashboard is on screen.
 */
#include "features/dashboard/dashboard_view_model.h"

#include <QDateTime>
#include <QDebug>
#include <QTimer>

#include <exception>

#include "core/app_settings.h"
#include "core/identity.h"
#include "core/saved_desk.h"
#include "core/visible_text.h"
#include "features/dashboard/settings_notices.h"
#include "features/shell/desk_agent.h"
#include "features/shell/palette.h"
#include "features/shell/text_formats.h"
#include "services/session/text_clipboard.h"
#include "services/session/webrtc_session_manager.h"
#include "services/signaling/signaling_service.h"
#include "services/wire/quality_preset.h"

namespace pellory {

namespace {

// A string_view need not be null-terminated, so its size is passed explicitly.
QString fromView(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Runs a step nobody waits for; a failure is logged, never thrown at QML.
QCoro::Task<> logged(QCoro::Task<> task, const char* what) {
    try {
        // Awaiting here lets an exception thrown inside the task reach this catch; only
        // std::exception-derived errors are turned into a warning.
        co_await std::move(task);
    } catch (const std::exception& error) {
        qWarning().noquote() << QStringLiteral("Pellory: %1 failed: %2")
                                    .arg(QLatin1String(what), QString::fromUtf8(error.what()));
    }
}

// The task runs when it is created, and its handle is dropped here. Nothing waits on the result,
// and failures end as logged()'s warning.
void detach(QCoro::Task<> task, const char* what) {
    auto run = logged(std::move(task), what);
    Q_UNUSED(run);
}

}  // namespace

DashboardViewModel::DashboardViewModel(AppSettings& settings, SignalingService& signaling,
                                       WebRtcSessionManager& engine, DeskAgent& agent, Clock& clock,
                                       TextClipboard& clipboard, QObject* parent)
    : QObject(parent),
      settings_(settings),
      signaling_(signaling),
      engine_(engine),
      agent_(agent),
      clipboard_(clipboard),
      savedDesks_(settings),
      deskDialog_(settings, signaling),
      hostBar_(engine, clock),
      attention_(clock) {
    connect(&attention_, &RequestAttention::changed, this, &DashboardViewModel::changed);
    connect(&settings_, &AppSettings::changed, this, &DashboardViewModel::changed);
    connect(&settings_, &AppSettings::warningsChanged, this, &DashboardViewModel::changed);
    // Slots run in connection order, so QML sees the new signaling state before onSignalingChanged
    // may emit a snack.
    connect(&signaling_, &SignalingService::changed, this, &DashboardViewModel::changed);
    connect(&signaling_, &SignalingService::changed, this, &DashboardViewModel::onSignalingChanged);
    // As with signaling, changed() is delivered before onEngineChanged updates the request and
    // drains errors.
    connect(&engine_, &WebRtcSessionManager::changed, this, &DashboardViewModel::changed);
    connect(&engine_, &WebRtcSessionManager::changed, this, &DashboardViewModel::onEngineChanged);
    connect(&deskDialog_, &DeskDialogModel::snack, this, &DashboardViewModel::snack);
    // permissionGranted_ starts true; the check changes it, and emits changed(), only if the agent
    // answers otherwise.
    detach(checkPermission(), "permission check");
    // The first run waits for the screen, so its snacks have someone to show them.
    QTimer::singleShot(0, this, [this] {
        onEngineChanged();
        onSignalingChanged();
    });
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

// Red for offline, green for ready, amber for both connecting and replaced. The empty return after
// the switch is reached only for a value outside the four states.
QString DashboardViewModel::signalingColor() const {
    switch (signaling_.state()) {
        case SignalingState::disconnected:
            return QString::fromLatin1(kStateRed);
        case SignalingState::connected:
            return QString::fromLatin1(kStateGreen);
        case SignalingState::connecting:
        case SignalingState::replaced:
            return QString::fromLatin1(kStateAmber);
    }
    return {};
}

bool DashboardViewModel::replacedElsewhere() const {
    return signaling_.state() == SignalingState::replaced;
}

bool DashboardViewModel::sessionVisible() const {
    return engine_.role() == SessionRole::client && engine_.phase() != SessionPhase::idle;
}

// Name and platform are cleaned by visibleName, so a peer cannot break the sentence onto new lines
// or hide characters in it. A name "Ann\nB" shows as "Ann B". The platform is upper-cased after
// cleaning.
QString DashboardViewModel::requestText() const {
    if (!shownRequest_) return {};
    return QStringLiteral("%1 (%2, %3) wants to view and control this desk.")
        .arg(visibleName(shownRequest_->name), requestDeskId(),
             visibleName(shownRequest_->platform).toUpper());
}

QString DashboardViewModel::requestDeskId() const {
    if (!shownRequest_) return {};
    return visibleName(formatDeviceId(shownRequest_->fromId));
}

// An empty engine label falls back to "Remote Desk". A label made only of removed characters is
// not empty, so it shows as an empty name.
QString DashboardViewModel::passwordTitle() const {
    const QString label = engine_.peerLabelText();
    return QStringLiteral("Password for %1")
        .arg(label.isEmpty() ? QStringLiteral("Remote Desk") : visibleName(label));
}

QString DashboardViewModel::sessionStatus() const {
    return engine_.phase() == SessionPhase::idle ? QString() : engine_.statusTextValue();
}

bool DashboardViewModel::unattendedActive() const { return settings_.unattendedEnabled(); }

QString DashboardViewModel::accessText() const {
    return unattendedActive() ? QStringLiteral("Unattended access active")
                              : QStringLiteral("Attended mode (requires approval)");
}

bool DashboardViewModel::runInBackground() const { return settings_.runInBackground(); }
bool DashboardViewModel::launchAtStartup() const { return settings_.launchAtStartup(); }
QString DashboardViewModel::qualityPreset() const { return settings_.qualityPresetText(); }

QString DashboardViewModel::qualityDescription() const {
    return fromView(qualityPresetInfo(settings_.qualityPreset()).description);
}

bool DashboardViewModel::showRemoteCursor() const { return settings_.showRemoteCursor(); }

QStringList DashboardViewModel::settingsNotices() const {
    return pellory::settingsNotices(settings_.warnings(), settings_.signalingUrl());
}

// Nothing is stored or connected when normalizeDeviceId returns an empty ID.
void DashboardViewModel::connectFromInput(const QString& input) {
    const QString id = normalizeDeviceId(input);
    if (id.isEmpty()) return;
    detach(connectTo(id), "connect");
}

QString DashboardViewModel::tidyTypedId(const QString& typed) const {
    return tidyTypedDeskId(typed);
}

// A desk already in the address book keeps its alias and password and only gets a new
// lastConnected. An unknown ID is added with its formatted ID as alias. The address-book write
// finishes before presence is queried and the engine connects.
QCoro::Task<> DashboardViewModel::connectTo(QString id) {
    std::weak_ptr<char> alive = alive_;
    const auto saved = settings_.findSavedDesk(id);
    SavedDesk desk;
    if (saved) {
        desk = saved->copyWith(SavedDesk::Changes{.lastConnected = QDateTime::currentDateTime()});
    } else {
        desk.deviceId = id;
        desk.alias = formatDeviceId(id);
        desk.lastConnected = QDateTime::currentDateTime();
    }
    auto upsert = settings_.upsertSavedDesk(desk);
    co_await std::move(upsert);
    // The view-model may be destroyed during the await. Only the local weak_ptr may be read before
    // this is used again.
    if (alive.expired()) co_return;
    signaling_.queryPresence();
    // Arguments built in their own statements: GCC 12 destroys temporaries of
    // a co_await expression twice.
    std::optional<QString> label;
    std::optional<QString> password;
    // A desk that was not saved connects with no label and no password: both optionals stay empty.
    if (saved) {
        label = saved->alias;
        password = saved->savedPassword;
    }
    auto connecting = engine_.connectToDesk(label, id, password);
    co_await std::move(connecting);
}

// Unlike connectTo, this neither updates lastConnected nor queries presence. An ID missing from
// the address book does nothing.
void DashboardViewModel::connectToSaved(const QString& deviceId) {
    const auto desk = settings_.findSavedDesk(deviceId);
    if (!desk) return;
    detach(engine_.connectToDesk(desk->alias, desk->deviceId, desk->savedPassword), "connect");
}

void DashboardViewModel::reconnect() { signaling_.reconnectNow(); }

void DashboardViewModel::useHere() { signaling_.connect(); }

void DashboardViewModel::copyId() {
    clipboard_.setText(settings_.formattedDeviceId());
    emit snack(QStringLiteral("Pellory ID copied to clipboard"), QString::fromLatin1(kSnackNeutral),
               1);
}

// Taking the request out of shownRequest_ before the engine is called closes the dialog at once,
// and a second click returns early at acceptArmed().
void DashboardViewModel::acceptRequest() {
    if (!acceptArmed()) return;
    const auto request = *std::exchange(shownRequest_, std::nullopt);
    attention_.requestGone();
    emit changed();
    detach(engine_.acceptIncomingRequest(request), "accept request");
}

// Unlike accept, decline needs no arming and works as soon as a request is shown.
void DashboardViewModel::declineRequest() {
    if (!shownRequest_) return;
    const auto request = *std::exchange(shownRequest_, std::nullopt);
    attention_.requestGone();
    emit changed();
    detach(engine_.rejectIncomingRequest(request), "reject request");
}

void DashboardViewModel::setRunInBackground(bool value) {
    detach(applyRunInBackground(value), "run in background");
}

// The setting is stored first. The background service is then configured with the value and a
// tooltip built from this desk's ID, unless the view-model died during the store.
QCoro::Task<> DashboardViewModel::applyRunInBackground(bool value) {
    std::weak_ptr<char> alive = alive_;
    auto store = settings_.setRunInBackground(value);
    co_await std::move(store);
    if (alive.expired()) co_return;
    auto configure = agent_.configureBackgroundService(value, trayTooltip(settings_.deviceId()));
    co_await std::move(configure);
}

void DashboardViewModel::setLaunchAtStartup(bool value) {
    detach(applyLaunchAtStartup(value), "launch at startup");
}

// The system is asked first, and the setting is stored only if it agreed. A refusal leaves the
// stored value unchanged, and changed() makes QML reread it.
QCoro::Task<> DashboardViewModel::applyLaunchAtStartup(bool value) {
    std::weak_ptr<char> alive = alive_;
    auto ask = agent_.setLaunchAtStartup(value, settings_.startMinimized());
    const bool done = co_await std::move(ask);
    if (alive.expired()) co_return;
    // The system refused: the chip stays as it was.
    if (!done) {
        emit changed();
        co_return;
    }
    auto store = settings_.setLaunchAtStartup(value);
    co_await std::move(store);
}

void DashboardViewModel::hideToTray() { detach(agent_.hideToTray(), "hide to tray"); }

void DashboardViewModel::setQuality(const QString& presetName) {
    detach(engine_.setQualityMode(qualityPresetFromText(presetName.toStdString())), "quality");
}

void DashboardViewModel::setShowRemoteCursor(bool value) {
    detach(engine_.setShowRemoteCursor(value), "remote cursor");
}

// Returns empty for an unknown ID. The alias is inserted as stored, without visibleName.
QString DashboardViewModel::removeQuestion(const QString& deviceId) const {
    const auto desk = settings_.findSavedDesk(deviceId);
    if (!desk) return {};
    return QStringLiteral("Remove \"%1\" (%2) and any saved password from this device?")
        .arg(desk->alias, desk->formattedId());
}

void DashboardViewModel::removeDesk(const QString& deviceId) {
    detach(settings_.removeSavedDesk(deviceId), "remove desk");
}

void DashboardViewModel::grantPermission() {
    // this and alive_ are lambda parameters, not captures. A coroutine lambda's captures live in
    // the lambda object, which is a temporary here, while parameters are copied into the coroutine
    // frame. After the agent's request, permission is checked again.
    auto task = [](DashboardViewModel* self, std::weak_ptr<char> alive) -> QCoro::Task<> {
        auto request = self->agent_.requestPermission();
        co_await std::move(request);
        if (alive.expired()) co_return;
        auto check = self->checkPermission();
        co_await std::move(check);
    }(this, alive_);
    detach(std::move(task), "permission request");
}

QCoro::Task<> DashboardViewModel::checkPermission() {
    std::weak_ptr<char> alive = alive_;
    auto check = agent_.checkPermission();
    const bool granted = co_await std::move(check);
    if (alive.expired()) co_return;
    // changed() is emitted only when the answer differs from the current value.
    if (granted == permissionGranted_) co_return;
    permissionGranted_ = granted;
    emit changed();
}

// Runs on every engine change, so it also closes the dialog when a request is withdrawn or times
// out. requestShown() says whether the window should be raised. The raise comes after changed(),
// so the dialog is already filled in when the window appears.
void DashboardViewModel::onEngineChanged() {
    const auto& pending = engine_.pendingRequest();
    if (pending != shownRequest_) {
        shownRequest_ = pending;
        bool raise = false;
        if (shownRequest_) {
            raise = attention_.requestShown();
        } else {
            attention_.requestGone();
        }
        emit changed();
        if (raise) detach(agent_.showWindow(), "show window");
    }
    // Errors and notices are the dashboard's to show only while it is on
    // screen; the viewer shows its own. A session that ends with an error
    // brings the dashboard back with the error still set.
    if (sessionVisible()) return;
    if (engine_.errorText()) {
        const QString text = *engine_.errorText();
        // The error is cleared in the engine before the snack, so later engine changes do not show
        // it again.
        engine_.clearError();
        emit snack(text, QString::fromLatin1(kSnackRed), 5);
    }
    // When a session closes, this lets a notice that came in while the viewer was up be shown now.
    onSignalingChanged();
}

// While the viewer is up the notice is not taken, so it waits for a later call.
void DashboardViewModel::onSignalingChanged() {
    if (sessionVisible()) return;
    if (auto notice = signaling_.takeNotice()) {
        emit snack(*notice, QString::fromLatin1(kSnackAmber), 12);
    }
}

}  // namespace pellory
