/*
 * Turns the session engine's state, the app settings and the file transfer service into the values
 * and menus the session screen's QML binds to, and turns the screen's buttons into engine calls.
 * The three bound objects are held as QPointers and swapped through the set*Object setters, which
 * rewire signal connections. Almost every getter is worked out again on each read, and all of them
 * share one `changed` signal, so any state change emits it. Touch gestures run through the touch
 * controller into PointerInput, which sends through the engine's hooks, while key messages go out
 * reliably. Engine coroutines are detached through a logging wrapper, and resumed coroutines check
 * the `alive_` token before touching the model.
 */
#include "features/session/session_screen_model.h"

#include <QDebug>
#include <QVariantMap>

#include <algorithm>
#include <cmath>

#include "base/system_clock.h"
#include "core/app_settings.h"
#include "core/visible_text.h"
#include "features/session/key_combinations.h"
#include "services/files/file_transfer_service.h"
#include "services/session/webrtc_session_manager.h"
#include "services/wire/quality_preset.h"

namespace pellory {

namespace {

// Passes the size explicitly, so the view's data need not be null-terminated.
QString fromView(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Defaults of the stored bar settings while no settings are bound.
constexpr double kScrollBarDefaultX = 1.0;
// barsMenu treats a stored position within 0.02 of these on both axes as unmoved.
constexpr double kScrollBarDefaultY = 0.5;

}  // namespace

// Member order in the class matters here. ownClock_ is built before clock_ binds to it. keyboard_
// is built before pointer_, which takes it. pointer_ is built before touch_ and scrollBar_, whose
// callbacks call into it. The hook and callback builders only capture `this`, so calling them
// during initialisation is fine.
SessionScreenModel::SessionScreenModel(QObject* parent)
    : QObject(parent),
      ownClock_(std::make_unique<SystemClock>()),
      clock_(*ownClock_),
      keyboard_([this](const QString& m) { sendReliable(m); }),
      pointer_(clock_, keyboard_, pointerHooks()),
      touch_(clock_, TouchMode::trackpad, touchCallbacks()),
      scrollBar_(clock_, [this](double dx, double dy) { pointer_.touchScroll(dx, dy); }) {
    init();
}

// Uses the caller's clock and leaves ownClock_ empty; the caller must keep that clock alive for
// the model's whole lifetime.
SessionScreenModel::SessionScreenModel(Clock& clock, QObject* parent)
    : QObject(parent),
      clock_(clock),
      keyboard_([this](const QString& m) { sendReliable(m); }),
      pointer_(clock_, keyboard_, pointerHooks()),
      touch_(clock_, TouchMode::trackpad, touchCallbacks()),
      scrollBar_(clock_, [this](double dx, double dy) { pointer_.touchScroll(dx, dy); }) {
    init();
}

// Without a bound engine, both send hooks report false and the active monitor is 0. The last hook
// lets the pointer refresh the zoom, pan and videoBox bindings.
PointerInput::Hooks SessionScreenModel::pointerHooks() {
    return PointerInput::Hooks{
        [this](const QString& m) { return engine_ && engine_->sendReliableInputMessage(m); },
        [this](const QString& m) { return engine_ && engine_->sendInputMessage(m); },
        [this] { return connected(); }, [this] { return engine_ ? engine_->activeMonitor() : 0; },
        [this] { emit changed(); }};
}

// Gestures become pointer calls. The move callback also tells the pointer whether the controller
// is in trackpad mode. The last two callbacks only store the cursor and drag state for the view's
// overlay.
TouchInputController::Callbacks SessionScreenModel::touchCallbacks() {
    return TouchInputController::Callbacks{
        [this](QPointF n) { pointer_.touchMouseMove(n, touch_.mode() == TouchMode::trackpad); },
        [this](QPointF n, int button) { pointer_.touchMouseDown(n, button); },
        [this](QPointF n, int button) { pointer_.touchMouseUp(n, button); },
        [this](double dx, double dy) { pointer_.touchScroll(dx, dy); },
        [this](double scale, QPointF focal, QPointF move) {
            pointer_.touchPinchZoom(scale, focal, move);
        },
        [this](QPointF n) {
            touchCursor_ = n;
            emit changed();
        },
        [this](bool dragging) {
            touchDragging_ = dragging;
            emit changed();
        }};
}

// Shared by both constructors; sticky-modifier changes must refresh keysMenu and stickyBadge,
// which read keyboard_.sticky().
void SessionScreenModel::init() {
    keyboard_.setStickyListener([this] { emit changed(); });
}

SessionScreenModel::~SessionScreenModel() {
    // What is still held on the remote goes up before the screen goes.
    releaseAllInput();
    pointer_.dispose();
}

QObject* SessionScreenModel::engineObject() const { return engine_; }
QObject* SessionScreenModel::filesObject() const { return files_; }
QObject* SessionScreenModel::settingsObject() const { return settings_; }

// qobject_cast yields null for an object that is not an engine, so binding the wrong type acts as
// unbinding. The early return keeps the stats history when the same engine is set again. The old
// connections are cut first, so the previous engine's signals stop reaching this model.
void SessionScreenModel::setEngineObject(QObject* engine) {
    auto* typed = qobject_cast<WebRtcSessionManager*>(engine);
    if (typed == engine_) return;
    disconnect(engineConnection_);
    disconnect(statsConnection_);
    engine_ = typed;
    statsHistory_.clear();
    if (engine_) {
        engineConnection_ = connect(engine_, &WebRtcSessionManager::changed, this,
                                    &SessionScreenModel::onEngineChanged);
        statsConnection_ = connect(engine_, &WebRtcSessionManager::statsSampled, this, [this] {
            // Samples that arrive outside the connected phase are dropped, so the graphs hold only
            // live-session data.
            if (connected()) statsHistory_.record(engine_->statsSample());
        });
    }
    // Resynced here so the next onEngineChanged does not treat the engine swap itself as a phase
    // edge.
    wasConnected_ = connected();
    emit bindingsChanged();
    emit changed();
}

// A non-service object is bound as null, like the other setters.
void SessionScreenModel::setFilesObject(QObject* files) {
    auto* typed = qobject_cast<FileTransferService*>(files);
    if (typed == files_) return;
    files_ = typed;
    // The transfer rows are the only part of the screen that follows the
    // service, and their model reports each changed row by itself.
    transferModel_.setService(files_);
    emit bindingsChanged();
    emit changed();
}

void SessionScreenModel::setSettingsObject(QObject* settings) {
    auto* typed = qobject_cast<AppSettings*>(settings);
    if (typed == settings_) return;
    disconnect(settingsConnection_);
    settings_ = typed;
    if (settings_) {
        // The adapt toggle lives in settings, so any settings change reschedules the resolution
        // sync as well as refreshing the bindings.
        settingsConnection_ = connect(settings_, &AppSettings::changed, this, [this] {
            scheduleResolutionAdaptSync();
            emit changed();
        });
    }
    emit bindingsChanged();
    emit changed();
}

// Acts only on edges. For example, if wasConnected_ is true and the phase leaves connected, input
// is released once; later changes while still disconnected do nothing, because wasConnected_ is
// now false.
void SessionScreenModel::onEngineChanged() {
    const bool now = connected();
    // Leaving the connected phase lets go of everything held on the remote.
    if (wasConnected_ && !now) releaseAllInput();
    // A new session's graphs start empty.
    if (!wasConnected_ && now) statsHistory_.clear();
    wasConnected_ = now;
    scheduleResolutionAdaptSync();
    emit changed();
}

bool SessionScreenModel::connected() const {
    return engine_ && engine_->phase() == SessionPhase::connected;
}

bool SessionScreenModel::remoteIsMac() const {
    // Drives the Mac variants of the keys and clipboard menus.
    return engine_ && engine_->remotePlatformText() == QLatin1String("macos");
}

void SessionScreenModel::sendReliable(const QString& text) {
    if (engine_) engine_->sendReliableInputMessage(text);
}

namespace {
// Only errors derived from std::exception are caught and logged.
QCoro::Task<> runLogged(QCoro::Task<> task) {
    try {
        co_await std::move(task);
    } catch (const std::exception& error) {
        qWarning() << "session screen action failed:" << error.what();
    }
}
}  // namespace

void SessionScreenModel::detach(QCoro::Task<> task) {
    // Runs on by itself; QCoro frees it when it finishes.
    (void)runLogged(std::move(task));
}

// --- texts and visibility ---

QString SessionScreenModel::peerTitle() const {
    const QString label = engine_ ? engine_->peerLabelText() : QString();
    return label.isEmpty() ? QStringLiteral("Remote Desk") : visibleName(label);
}

// For example, 1920 by 1080 at 60 FPS, 8500 kbps and 23 ms gives "1920×1080 • 60 FPS • 8.5 Mbps •
// 23 ms". A frame width below 1 means no frame size is known yet, giving "60 FPS • 23 ms".
QString SessionScreenModel::statsText() const {
    if (!engine_) return {};
    const int fps = engine_->statsFps();
    const int rtt = engine_->statsRttMs();
    // Says why the picture softened when it is the network, not the preset.
    const QString limited =
        engine_->statsSample().networkLimited ? QStringLiteral(" • limited by network") : QString();
    if (engine_->statsFrameWidth() < 1)
        return QStringLiteral("%1 FPS • %2 ms").arg(fps).arg(rtt) + limited;
    return QStringLiteral("%1×%2 • %3 FPS • %4 Mbps • %5 ms")
               .arg(engine_->statsFrameWidth())
               .arg(engine_->statsFrameHeight())
               .arg(fps)
               .arg(engine_->statsKbps() / 1000.0, 0, 'f', 1)
               .arg(rtt) +
           limited;
}

// The unbound fallback matches the QualityPreset::balanced default used by qualityLabel and
// qualityEntries.
QString SessionScreenModel::qualityValue() const {
    return engine_ ? engine_->qualityName() : QStringLiteral("balanced");
}

QString SessionScreenModel::qualityLabel() const {
    const QualityPreset preset = engine_ ? engine_->quality() : QualityPreset::balanced;
    return fromView(qualityPresetInfo(preset).label);
}

// Returns one map per preset in kQualityPresets order; exactly the engine's current preset gets
// "current" set to true.
QVariantList SessionScreenModel::qualityEntries() const {
    QVariantList entries;
    const QualityPreset current = engine_ ? engine_->quality() : QualityPreset::balanced;
    for (QualityPreset preset : kQualityPresets) {
        const auto& info = qualityPresetInfo(preset);
        entries.push_back(QVariantMap{{"value", fromView(info.valueName)},
                                      {"label", fromView(info.label)},
                                      {"description", fromView(info.description)},
                                      {"current", preset == current}});
    }
    return entries;
}

QVariantList SessionScreenModel::monitors() const {
    return engine_ ? engine_->remoteMonitorList() : QVariantList();
}

// Keeps the index in range of the reported list. With 2 monitors and an active value of 5 it
// returns 1; with no monitors it returns 0.
int SessionScreenModel::monitorIndex() const {
    if (!engine_) return 0;
    const int count = static_cast<int>(engine_->remoteMonitors().size());
    return count == 0 ? 0 : std::clamp(engine_->activeMonitor(), 0, count - 1);
}

bool SessionScreenModel::showMonitorSelector() const {
    return engine_ && engine_->remoteMonitors().size() > 1;
}

namespace {
// Unbound settings count as trackpad mode.
bool touchpadMode(const AppSettings* settings) {
    return settings && settings->touchInputMode() == TouchInputMode::touchpad;
}
}  // namespace

bool SessionScreenModel::touchpadModeOn() const { return touchpadMode(settings_); }

QString SessionScreenModel::touchModeLabel() const {
    return touchpadMode(settings_) ? QStringLiteral("Touchpad") : QStringLiteral("Trackpad");
}

QString SessionScreenModel::touchModeTooltip() const {
    return touchpadMode(settings_) ? QStringLiteral("Touchpad Mode (tap to switch to Trackpad)")
                                   : QStringLiteral("Trackpad Mode (tap to switch to Touchpad)");
}

bool SessionScreenModel::remoteCursorOn() const { return engine_ && engine_->showRemoteCursor(); }

QString SessionScreenModel::remoteCursorTooltip() const {
    return remoteCursorOn() ? QStringLiteral("Hide Remote Cursor")
                            : QStringLiteral("Show Remote Cursor");
}

bool SessionScreenModel::audioMuted() const { return engine_ && engine_->audioMuted(); }

// The live keyboard applies only after the touch UI is active; before that the button opens Send
// Text.
QString SessionScreenModel::keyboardTooltip() const {
    if (!touchUiActive_) return QStringLiteral("Send Text");
    return liveKeyboardShown_ ? QStringLiteral("Hide Keyboard")
                              : QStringLiteral("Show Live Keyboard");
}

bool SessionScreenModel::adaptOn() const { return settings_ && settings_->adaptMobileResolution(); }

QVariantList SessionScreenModel::keysMenu() const {
    return keysMenuEntries(remoteIsMac(), keyboard_.sticky());
}

QVariantList SessionScreenModel::clipboardMenu() const {
    return clipboardMenuEntries(remoteIsMac());
}

QString SessionScreenModel::stickyBadgeText() const { return stickyBadge(keyboard_.sticky()); }

// Builds entries of kind tick, item or divider for the QML menu. The Lower Bar tick exists only in
// touch layout. The scroll tick reads the persisted setting in touch layout and the session-only
// flag otherwise, the same split that scrollBarVisible and barsAction use.
QVariantList SessionScreenModel::barsMenu() const {
    const auto tick = [](const QString& label, const QString& value, bool checked) {
        return QVariantMap{
            {"kind", "tick"}, {"label", label}, {"value", value}, {"checked", checked}};
    };
    QVariantList entries;
    entries.push_back(tick("Upper Bar", "top", showTopBar()));
    const bool touch = touchLayout();
    if (touch)
        entries.push_back(tick("Lower Bar", "bottom", settings_ && settings_->showBottomBar()));
    const bool scroll = touch ? settings_ && settings_->showScrollBar() : sessionScrollBarVisible_;
    entries.push_back(tick("Scroll Bar", "scroll", scroll));
    const double x = settings_ ? settings_->scrollBarX() : kScrollBarDefaultX;
    const double y = settings_ ? settings_->scrollBarY() : kScrollBarDefaultY;
    // For example, a stored x of 0.97 differs by 0.03 and shows the reset entry, while 0.99 does
    // not.
    if (std::abs(x - kScrollBarDefaultX) > 0.02 || std::abs(y - kScrollBarDefaultY) > 0.02) {
        entries.push_back(QVariantMap{{"kind", "item"},
                                      {"label", "Reset Scroll Bar Position"},
                                      {"value", "reset_scroll_pos"}});
    }
    entries.push_back(tick("Statistics Overlay", "stats_overlay", statsOverlayVisible_));
    entries.push_back(QVariantMap{{"kind", "divider"}});
    entries.push_back(QVariantMap{{"kind", "item"},
                                  {"label", touch ? "Hide Upper & Lower Bars" : "Hide Upper Bar"},
                                  {"value", "hide_both"}});
    return entries;
}

// Outside the connected phase, or with no settings bound, the top bar always shows.
bool SessionScreenModel::showTopBar() const {
    return !connected() || !settings_ || settings_->showTopBar();
}

// The exact complement of showTopBar while connected with settings bound, so the pill stands in
// for the hidden bar.
bool SessionScreenModel::showTopPill() const {
    return connected() && settings_ && !settings_->showTopBar();
}

// Says "Bars" when both bars are hidden in touch layout, matching showBarsFromPill, which then
// restores both.
QString SessionScreenModel::topPillText() const {
    return touchLayout() && settings_ && !settings_->showBottomBar() ? QStringLiteral("Show Bars")
                                                                     : QStringLiteral("Show Bar");
}

bool SessionScreenModel::showBottomBar() const {
    return touchLayout() && connected() && settings_ && settings_->showBottomBar();
}

// Needs the top bar to be showing; when both bars are hidden, the top pill alone brings both back.
bool SessionScreenModel::showBottomPill() const {
    return touchLayout() && connected() && settings_ && !settings_->showBottomBar() &&
           settings_->showTopBar();
}

// engine_ is dereferenced only after connected() has proved it non-null.
bool SessionScreenModel::showRestoringBanner() const { return connected() && !engine_->linkUp(); }

QString SessionScreenModel::restoringText() const {
    const QString status = engine_ ? engine_->statusTextValue() : QString();
    return status.isEmpty() ? QStringLiteral("Restoring connection...") : status;
}

void SessionScreenModel::setToolbarCompact(bool value) {
    if (toolbarCompact_ == value) return;
    toolbarCompact_ = value;
    emit changed();
}

void SessionScreenModel::setFileTransferPanelOpen(bool value) {
    if (fileTransferPanelOpen_ == value) return;
    fileTransferPanelOpen_ = value;
    emit changed();
}

QString SessionScreenModel::sendFilesLabel() const {
    return narrow() ? QStringLiteral("Send Files") : QStringLiteral("Send Files (or Drag & Drop)");
}

QString SessionScreenModel::emptyTransfersText() const {
    return narrow() ? QStringLiteral("Tap \"Send Files\" above to transfer\nfiles directly P2P.")
                    : QStringLiteral("Drop any file onto the screen\nto send it directly P2P.");
}

QVariantList SessionScreenModel::transfers() const {
    QVariantList rows;
    if (!files_) return rows;
    for (const auto& item : files_->transfers())
        rows.push_back(FileTransferListModel::rowFor(item));
    return rows;
}

// A non-positive duration falls back to kDefaultSnack, so showSnack(text, 0) clears after 2000 ms.
// The timer callback clears whatever text is current at that moment.
void SessionScreenModel::showSnack(const QString& text, int durationMs) {
    snackText_ = text;
    snackTimer_ =
        clock_.singleShot(Millis(durationMs > 0 ? durationMs : kDefaultSnack.count()), [this] {
            snackText_.clear();
            emit changed();
        });
    emit changed();
}

// --- layout ---

void SessionScreenModel::setWindowWidth(double width) {
    // A width of 0 (never set) counts as not narrow.
    if (width == windowWidth_) return;
    windowWidth_ = width;
    emit changed();
}

void SessionScreenModel::setViewport(double width, double height, double devicePixelRatio) {
    // Negative sizes are clamped to zero and a non-positive pixel ratio becomes 1. The pointer is
    // told only about real size changes, but the adapt sync is always rescheduled because the
    // ratio may have changed on its own.
    const QSizeF size(std::max(0.0, width), std::max(0.0, height));
    devicePixelRatio_ = devicePixelRatio > 0 ? devicePixelRatio : 1;
    if (size != lastViewportSize_) {
        lastViewportSize_ = size;
        pointer_.setViewport(size);
        emit changed();
    }
    scheduleResolutionAdaptSync();
}

void SessionScreenModel::setVideoSize(double width, double height) {
    pointer_.setVideoSize(QSizeF(width, height));
    emit changed();
}

// --- bar controls ---

void SessionScreenModel::chooseQuality(const QString& value) {
    if (!engine_) return;
    auto task = engine_->setQualityMode(qualityPresetFromText(value.toStdString()));
    detach(std::move(task));
}

void SessionScreenModel::chooseMonitor(int index) {
    if (engine_) engine_->switchRemoteMonitor(index);
}

void SessionScreenModel::toggleRemoteCursor() {
    if (!engine_) return;
    const bool next = !engine_->showRemoteCursor();
    // Hiding the remote cursor outside the touch UI also drops the stored touch cursor.
    if (!next && !touchUiActive_ && touchCursor_) {
        touchCursor_.reset();
        emit changed();
    }
    auto task = engine_->setShowRemoteCursor(next);
    detach(std::move(task));
}

void SessionScreenModel::toggleMute() {
    if (engine_) engine_->toggleMuteAudio();
}

void SessionScreenModel::toggleRightClickMode() {
    // Kept locally for the binding and pushed into the touch controller, which interprets the
    // taps.
    rightClickMode_ = !rightClickMode_;
    touch_.setRightClickMode(rightClickMode_);
    emit changed();
}

void SessionScreenModel::toggleTouchMode() { detach(toggleTouchModeImpl()); }

// The next mode is derived from the current setting. The controller switches before the await, so
// gestures follow at once. The weak token is copied before the await because the model may be
// destroyed while the engine writes. Afterwards the touch UI is switched on, and the cursor is
// seeded from the controller if none is stored.
QCoro::Task<> SessionScreenModel::toggleTouchModeImpl() {
    if (!engine_) co_return;
    std::weak_ptr<char> alive = alive_;
    const TouchInputMode next =
        touchpadMode(settings_) ? TouchInputMode::trackpad : TouchInputMode::touchpad;
    touch_.setMode(next == TouchInputMode::touchpad ? TouchMode::touchpad : TouchMode::trackpad);
    auto task = engine_->setTouchInputMode(next);
    co_await std::move(task);
    if (alive.expired()) co_return;
    touchUiActive_ = true;
    if (!touchCursor_) touchCursor_ = touch_.cursor();
    showSnack(next == TouchInputMode::trackpad
                  ? QStringLiteral("Trackpad mode — slide anywhere to move cursor, tap to click, "
                                   "2-finger swipe to scroll")
                  : QStringLiteral("Touchpad mode — direct screen touch, double-tap to "
                                   "double-click, 2-finger swipe to scroll"));
}

void SessionScreenModel::barsAction(const QString& value) {
    // The stats overlay is model-local, so it is handled before the engine and settings check and
    // works even when they are unbound.
    if (value == QLatin1String("stats_overlay")) {
        statsOverlayVisible_ = !statsOverlayVisible_;
        emit changed();
        return;
    }
    // Other entries flip the current setting through the engine; the bars themselves update when
    // settings emit changed.
    if (!engine_ || !settings_) return;
    const bool touch = touchLayout();
    if (value == QLatin1String("top")) {
        detach(engine_->setShowTopBar(!settings_->showTopBar()));
    } else if (value == QLatin1String("bottom")) {
        detach(engine_->setShowBottomBar(!settings_->showBottomBar()));
    } else if (value == QLatin1String("scroll")) {
        if (touch) {
            detach(engine_->setShowScrollBar(!settings_->showScrollBar()));
        } else {
            sessionScrollBarVisible_ = !sessionScrollBarVisible_;
            emit changed();
        }
    } else if (value == QLatin1String("reset_scroll_pos")) {
        // Drops any drag in progress so the placement falls back to the stored position.
        scrollBarDragPosition_.reset();
        detach(engine_->resetScrollBarPosition());
    } else if (value == QLatin1String("hide_both")) {
        detach(engine_->setShowTopBar(false));
        // In desktop layout there is no lower bar to hide.
        if (touch) detach(engine_->setShowBottomBar(false));
    }
}

void SessionScreenModel::showBarsFromPill() {
    if (!engine_ || !settings_) return;
    // Worked out before the first write, so it reflects the state the pill was showing.
    const bool both = touchLayout() && !settings_->showBottomBar();
    detach(engine_->setShowTopBar(true));
    if (both) detach(engine_->setShowBottomBar(true));
}

void SessionScreenModel::showBottomFromPill() {
    if (engine_) detach(engine_->setShowBottomBar(true));
}

void SessionScreenModel::hideUpperBar() {
    if (engine_) detach(engine_->setShowTopBar(false));
}

void SessionScreenModel::hideLowerBar() {
    if (engine_) detach(engine_->setShowBottomBar(false));
}

void SessionScreenModel::toggleScrollChip() {
    if (engine_ && settings_) detach(engine_->setShowScrollBar(!settings_->showScrollBar()));
}

void SessionScreenModel::reconnect() {
    if (engine_) detach(engine_->forceReconnectCurrentSession());
}

void SessionScreenModel::endSession() {
    // Held keys and buttons are released while the session can still carry the messages.
    releaseAllInput();
    if (engine_) engine_->end();
}

}  // namespace pellory

namespace pellory {

// --- the scroll wheel ---

bool SessionScreenModel::scrollBarVisible() const {
    // The open file panel hides the wheel in every layout.
    if (!connected() || fileTransferPanelOpen_) return false;
    return touchLayout() ? settings_ && settings_->showScrollBar() : sessionScrollBarVisible_;
}

QPointF SessionScreenModel::storedScrollBarPosition() const {
    // An unsaved drag wins, so the handle follows the finger before anything is persisted.
    if (scrollBarDragPosition_) return *scrollBarDragPosition_;
    return settings_ ? QPointF(settings_->scrollBarX(), settings_->scrollBarY())
                     : QPointF(kScrollBarDefaultX, kScrollBarDefaultY);
}

// Passed to TouchScrollBar as the space kept clear at the top; it is larger while the top bar
// shows.
double SessionScreenModel::scrollTopReserve() const { return showTopBar() ? 62 : 12; }

double SessionScreenModel::scrollBottomReserve() const {
    // Larger only while the lower bar actually shows, which happens only in touch layout.
    return touchLayout() && settings_ && settings_->showBottomBar() ? 64 : 12;
}

QPointF SessionScreenModel::scrollBarPlacement() const {
    return TouchScrollBar::placement(lastViewportSize_, scrollTopReserve(), scrollBottomReserve(),
                                     storedScrollBarPosition());
}

void SessionScreenModel::scrollArrowPressed(int direction) {
    scrollBar_.pressArrow(direction);
    emit changed();
}

void SessionScreenModel::scrollArrowReleased() {
    scrollBar_.releaseArrow();
    emit changed();
}

void SessionScreenModel::scrollTrackStarted() {
    scrollBar_.trackStart();
    emit changed();
}

void SessionScreenModel::scrollTrackMoved(double dy) {
    scrollBar_.trackUpdate(dy);
    emit changed();
}

void SessionScreenModel::scrollTrackEnded() {
    scrollBar_.trackEnd();
    emit changed();
}

void SessionScreenModel::scrollHandleMoved(double dx, double dy) {
    // Each move starts from the current drag position, so deltas accumulate; the position is
    // written to settings only on release.
    scrollBarDragPosition_ =
        TouchScrollBar::moveBy(lastViewportSize_, scrollTopReserve(), scrollBottomReserve(),
                               storedScrollBarPosition(), QPointF(dx, dy));
    emit changed();
}

void SessionScreenModel::scrollHandleReleased() {
    // A release with no move before it persists nothing.
    if (!scrollBarDragPosition_) return;
    const QPointF position = *scrollBarDragPosition_;
    scrollBarDragPosition_.reset();
    if (engine_) detach(engine_->setScrollBarPosition(position.x(), position.y()));
    emit changed();
}

void SessionScreenModel::scrollBarReset() {
    scrollBarDragPosition_.reset();
    if (engine_) detach(engine_->resetScrollBarPosition());
    showSnack(QStringLiteral("Scroll bar reset to right edge"), 1000);
}

void SessionScreenModel::scrollBarHide() {
    // The same split as scrollBarVisible: in touch layout the persisted setting is changed,
    // otherwise only the session flag.
    if (touchLayout()) {
        if (engine_) detach(engine_->setShowScrollBar(false));
    } else {
        sessionScrollBarVisible_ = false;
    }
    showSnack(QStringLiteral("Scroll bar hidden — reopen from Bars menu"));
}

}  // namespace pellory
