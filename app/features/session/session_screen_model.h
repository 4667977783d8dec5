#pragma once

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "base/clock.h"
#include "features/session/file_transfer_list_model.h"
#include "features/session/pointer_input.h"
#include "features/session/remote_keyboard.h"
#include "features/session/session_stats_history.h"
#include "features/session/touch_input_controller.h"
#include "features/session/touch_scroll_bar.h"
#include "services/session/clipboard_sync.h"
#include "services/wire/input_protocol.h"

namespace pellory {

class AppSettings;
class FileTransferService;
class WebRtcSessionManager;

// The rules of the session screen, so that its QML only lays out and binds:
// which bars, pills, menus and texts show for the engine's state, the
// viewer's input (pointer, wheel, keys, on-screen keyboard) turned into
// session messages, the zoom and pan of the picture, snack messages, file
// sending and the resolution-adapt debounce.
//
// Made by the screen's QML, one per screen, bound to the engine, the file
// transfer service and the settings that outlive it. Everything runs on the
// UI thread; awaited work checks `alive_` before touching the model again.
class SessionScreenModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* engine READ engineObject WRITE setEngineObject NOTIFY bindingsChanged)
    Q_PROPERTY(QObject* files READ filesObject WRITE setFilesObject NOTIFY bindingsChanged)
    Q_PROPERTY(QObject* settings READ settingsObject WRITE setSettingsObject NOTIFY bindingsChanged)

    Q_PROPERTY(bool connected READ connected NOTIFY changed)
    Q_PROPERTY(bool touchLayout READ touchLayout NOTIFY changed)
    Q_PROPERTY(bool narrow READ narrow NOTIFY changed)
    Q_PROPERTY(bool touchUiActive READ touchUiActive NOTIFY changed)
    Q_PROPERTY(QRectF videoBox READ videoBox NOTIFY changed)
    Q_PROPERTY(double zoom READ zoom NOTIFY changed)
    Q_PROPERTY(QPointF pan READ pan NOTIFY changed)
    Q_PROPERTY(bool zoomed READ zoomed NOTIFY changed)

    Q_PROPERTY(QString peerTitle READ peerTitle NOTIFY changed)
    Q_PROPERTY(QString statsText READ statsText NOTIFY changed)
    Q_PROPERTY(QString qualityLabel READ qualityLabel NOTIFY changed)
    Q_PROPERTY(QString qualityValue READ qualityValue NOTIFY changed)
    Q_PROPERTY(QVariantList qualityEntries READ qualityEntries NOTIFY changed)
    Q_PROPERTY(QVariantList monitors READ monitors NOTIFY changed)
    Q_PROPERTY(int monitorIndex READ monitorIndex NOTIFY changed)
    Q_PROPERTY(bool showMonitorSelector READ showMonitorSelector NOTIFY changed)
    Q_PROPERTY(QString touchModeLabel READ touchModeLabel NOTIFY changed)
    Q_PROPERTY(QString touchModeTooltip READ touchModeTooltip NOTIFY changed)
    Q_PROPERTY(QString remoteCursorTooltip READ remoteCursorTooltip NOTIFY changed)
    Q_PROPERTY(bool remoteCursorOn READ remoteCursorOn NOTIFY changed)
    Q_PROPERTY(bool audioMuted READ audioMuted NOTIFY changed)
    Q_PROPERTY(QString keyboardTooltip READ keyboardTooltip NOTIFY changed)
    Q_PROPERTY(bool adaptOn READ adaptOn NOTIFY changed)
    Q_PROPERTY(QVariantList keysMenu READ keysMenu NOTIFY changed)
    Q_PROPERTY(QVariantList clipboardMenu READ clipboardMenu NOTIFY changed)
    Q_PROPERTY(QString stickyBadge READ stickyBadgeText NOTIFY changed)
    Q_PROPERTY(QVariantList barsMenu READ barsMenu NOTIFY changed)
    Q_PROPERTY(bool statsOverlayVisible READ statsOverlayVisible NOTIFY changed)
    Q_PROPERTY(pellory::SessionStatsHistory* statsHistory READ statsHistory CONSTANT)

    Q_PROPERTY(bool showTopBar READ showTopBar NOTIFY changed)
    Q_PROPERTY(bool showTopPill READ showTopPill NOTIFY changed)
    Q_PROPERTY(QString topPillText READ topPillText NOTIFY changed)
    Q_PROPERTY(bool showBottomBar READ showBottomBar NOTIFY changed)
    Q_PROPERTY(bool showBottomPill READ showBottomPill NOTIFY changed)
    Q_PROPERTY(bool showRestoringBanner READ showRestoringBanner NOTIFY changed)
    Q_PROPERTY(QString restoringText READ restoringText NOTIFY changed)
    Q_PROPERTY(bool toolbarCompact READ toolbarCompact WRITE setToolbarCompact NOTIFY changed)
    Q_PROPERTY(bool fileTransferPanelOpen READ fileTransferPanelOpen WRITE setFileTransferPanelOpen
                   NOTIFY changed)
    Q_PROPERTY(bool dropHover READ dropHover NOTIFY changed)
    Q_PROPERTY(bool liveKeyboardShown READ liveKeyboardShown NOTIFY changed)
    Q_PROPERTY(bool rightClickMode READ rightClickMode NOTIFY changed)
    Q_PROPERTY(QString snackText READ snackText NOTIFY changed)
    Q_PROPERTY(QString sendFilesLabel READ sendFilesLabel NOTIFY changed)
    Q_PROPERTY(QString emptyTransfersText READ emptyTransfersText NOTIFY changed)
    // The file panel's rows; row by row, see FileTransferListModel.
    Q_PROPERTY(QObject* transferModel READ transferModel CONSTANT)
    Q_PROPERTY(QString imeSentinel READ imeSentinelText CONSTANT)
    Q_PROPERTY(bool touchCursorVisible READ touchCursorVisible NOTIFY changed)
    Q_PROPERTY(QPointF touchCursor READ touchCursor NOTIFY changed)
    Q_PROPERTY(bool touchDragging READ touchDragging NOTIFY changed)
    Q_PROPERTY(bool touchpadMode READ touchpadModeOn NOTIFY changed)
    Q_PROPERTY(bool scrollBarVisible READ scrollBarVisible NOTIFY changed)
    Q_PROPERTY(QPointF scrollBarPlacement READ scrollBarPlacement NOTIFY changed)
    Q_PROPERTY(int scrollHoldDirection READ scrollHoldDirection NOTIFY changed)
    Q_PROPERTY(double scrollThumbOffset READ scrollThumbOffset NOTIFY changed)
    Q_PROPERTY(bool scrollTrackActive READ scrollTrackActive NOTIFY changed)

public:
    static constexpr double kNarrowWidth = 700;
    static constexpr Millis kAdaptDebounce{350};
    static constexpr Millis kLocalPasteDelay{35};
    static constexpr Millis kDefaultSnack{2000};
    // UTF-16 units of one type-text message: as many as the host accepts.
    static constexpr qsizetype kTypeTextPiece = InputProtocol::kMaxTypedTextUnits;

    explicit SessionScreenModel(QObject* parent = nullptr);
    // Tests drive time by hand.
    SessionScreenModel(Clock& clock, QObject* parent = nullptr);
    ~SessionScreenModel() override;

    QObject* engineObject() const;
    void setEngineObject(QObject* engine);
    QObject* filesObject() const;
    void setFilesObject(QObject* files);
    QObject* settingsObject() const;
    void setSettingsObject(QObject* settings);

    bool connected() const;
    bool touchLayout() const { return narrow() || touchUiActive_; }
    bool narrow() const { return windowWidth_ > 0 && windowWidth_ < kNarrowWidth; }
    bool touchUiActive() const { return touchUiActive_; }
    QRectF videoBox() const { return pointer_.videoBox(); }
    double zoom() const { return pointer_.view().zoom; }
    QPointF pan() const { return pointer_.view().pan; }
    bool zoomed() const { return zoom() > PointerInput::kZoomedAbove; }

    QString peerTitle() const;
    QString statsText() const;
    QString qualityLabel() const;
    QString qualityValue() const;
    QVariantList qualityEntries() const;
    QVariantList monitors() const;
    int monitorIndex() const;
    bool showMonitorSelector() const;
    QString touchModeLabel() const;
    QString touchModeTooltip() const;
    bool remoteCursorOn() const;
    QString remoteCursorTooltip() const;
    bool audioMuted() const;
    QString keyboardTooltip() const;
    bool adaptOn() const;
    QVariantList keysMenu() const;
    QVariantList clipboardMenu() const;
    QString stickyBadgeText() const;
    QVariantList barsMenu() const;
    // The graphs of the last 30 s of statistics, shown over the video.
    bool statsOverlayVisible() const { return statsOverlayVisible_; }
    SessionStatsHistory* statsHistory() { return &statsHistory_; }

    bool showTopBar() const;
    bool showTopPill() const;
    QString topPillText() const;
    bool showBottomBar() const;
    bool showBottomPill() const;
    bool showRestoringBanner() const;
    QString restoringText() const;
    bool toolbarCompact() const { return toolbarCompact_; }
    void setToolbarCompact(bool value);
    bool fileTransferPanelOpen() const { return fileTransferPanelOpen_; }
    void setFileTransferPanelOpen(bool value);
    bool dropHover() const { return dropHover_; }
    bool liveKeyboardShown() const { return liveKeyboardShown_; }
    bool rightClickMode() const { return rightClickMode_; }
    QString snackText() const { return snackText_; }
    QString sendFilesLabel() const;
    QString emptyTransfersText() const;
    // The same rows as one list (FileTransferListModel::rowFor each).
    QVariantList transfers() const;
    QObject* transferModel() { return &transferModel_; }
    QString imeSentinelText() const { return imeSentinel(); }

    bool remoteIsMac() const;
    bool touchCursorVisible() const { return touchUiActive_ && touchCursor_.has_value(); }
    QPointF touchCursor() const { return touchCursor_.value_or(QPointF(0.5, 0.5)); }
    bool touchDragging() const { return touchDragging_; }
    bool touchpadModeOn() const;
    bool scrollBarVisible() const;
    QPointF scrollBarPlacement() const;
    int scrollHoldDirection() const { return scrollBar_.holdDirection(); }
    double scrollThumbOffset() const { return scrollBar_.thumbOffset(); }
    bool scrollTrackActive() const { return scrollBar_.trackActive(); }

    // --- layout, called by the view whenever it changes ---
    Q_INVOKABLE void setWindowWidth(double width);
    Q_INVOKABLE void setViewport(double width, double height, double devicePixelRatio);
    Q_INVOKABLE void setVideoSize(double width, double height);

    // --- mouse, viewport coordinates; buttons as Qt's mask (1 left, 2 right, 4 middle) ---
    Q_INVOKABLE void mousePressed(double x, double y, int buttons);
    Q_INVOKABLE void mouseMoved(double x, double y, int buttons);
    Q_INVOKABLE void mouseReleased(double x, double y, int buttons);
    Q_INVOKABLE void mouseCanceled();
    // A wheel event: angle delta (eighths of a degree, 120 a notch) and the
    // pixel delta of precise devices (zero when none).
    Q_INVOKABLE void wheel(double angleDx, double angleDy, double pixelDx, double pixelDy);
    Q_INVOKABLE void pinch(double scale, double focalX, double focalY, double moveX, double moveY);
    Q_INVOKABLE void resetZoom();

    // --- touch points, viewport coordinates ---
    Q_INVOKABLE void touchPressed(double x, double y, int id);
    Q_INVOKABLE void touchMoved(double x, double y, int id);
    Q_INVOKABLE void touchReleased(double x, double y, int id);
    Q_INVOKABLE void touchCanceled(int id);

    // --- the scroll wheel ---
    Q_INVOKABLE void scrollArrowPressed(int direction);
    Q_INVOKABLE void scrollArrowReleased();
    Q_INVOKABLE void scrollTrackStarted();
    Q_INVOKABLE void scrollTrackMoved(double dy);
    Q_INVOKABLE void scrollTrackEnded();
    Q_INVOKABLE void scrollHandleMoved(double dx, double dy);
    Q_INVOKABLE void scrollHandleReleased();
    Q_INVOKABLE void scrollBarReset();
    Q_INVOKABLE void scrollBarHide();

    // --- keyboard ---
    // A key event of the video area; true when it was taken.
    Q_INVOKABLE bool keyEvent(int key, quint32 nativeScanCode, const QString& text, int modifiers,
                              bool autoRepeat, bool press);
    // The hidden on-screen-keyboard field's key handler: true when taken
    // (false leaves the key to the field, and so to imeTextChanged).
    Q_INVOKABLE bool imeKeyEvent(int key, quint32 nativeScanCode, const QString& text,
                                 int modifiers, bool autoRepeat, bool press);
    // The hidden field's text changed; true when the view must put the
    // sentinel back (imeSentinel, caret at the end).
    Q_INVOKABLE bool imeTextChanged(const QString& text, bool composing);
    Q_INVOKABLE void imeSubmitted();
    Q_INVOKABLE void toggleIme();
    Q_INVOKABLE void imeFocusLost();
    Q_INVOKABLE void specialKey(const QString& action);
    Q_INVOKABLE void tapNamedKey(const QString& name);  // "escape", "tab", "enter", "backspace"
    Q_INVOKABLE void sendText(const QString& text);
    // Keyboard focus lost, the window hidden or inactive, the screen going.
    Q_INVOKABLE void releaseAllInput();

    // --- bar controls ---
    Q_INVOKABLE void chooseQuality(const QString& value);
    Q_INVOKABLE void chooseMonitor(int index);
    Q_INVOKABLE void toggleRemoteCursor();
    Q_INVOKABLE void toggleMute();
    Q_INVOKABLE void toggleTouchMode();
    Q_INVOKABLE void toggleAdaptMobileResolution();
    Q_INVOKABLE void toggleRightClickMode();
    Q_INVOKABLE void barsAction(const QString& value);
    Q_INVOKABLE void showBarsFromPill();
    Q_INVOKABLE void showBottomFromPill();
    Q_INVOKABLE void hideUpperBar();
    Q_INVOKABLE void hideLowerBar();
    Q_INVOKABLE void toggleScrollChip();
    Q_INVOKABLE void reconnect();
    Q_INVOKABLE void endSession();
    Q_INVOKABLE void showSnack(const QString& text, int durationMs = 2000);

    // --- files ---
    Q_INVOKABLE void dropEntered();
    Q_INVOKABLE void dropExited();
    Q_INVOKABLE void dropFiles(const QList<QUrl>& urls);
    Q_INVOKABLE void sendPickedFiles(const QList<QUrl>& urls);
    Q_INVOKABLE void cancelTransfer(const QString& id);

    // For tests.
    const PointerInput& pointer() const { return pointer_; }
    const RemoteKeyboard& keyboard() const { return keyboard_; }
    const TouchInputController& touch() const { return touch_; }

signals:
    void changed();
    void bindingsChanged();
    // The view opens the Send Text dialog.
    void sendTextRequested();
    // The view puts the hidden field back to the sentinel and focuses it
    // (showing the platform keyboard), or gives the focus back to the video.
    void imeFocusRequested();
    void videoFocusRequested();

private:
    void init();
    PointerInput::Hooks pointerHooks();
    TouchInputController::Callbacks touchCallbacks();
    void prepareTouch();
    std::optional<QPointF> normAt(double x, double y) const;
    QPointF storedScrollBarPosition() const;
    double scrollTopReserve() const;
    double scrollBottomReserve() const;
    void onEngineChanged();
    void sendReliable(const QString& text);
    bool tapKey(const RemoteKey& key, ModifierSet modifiers = {});
    void sendImeDelta(const ImeDelta& delta);
    void scheduleResolutionAdaptSync();
    QCoro::Task<> sendFilesInTurn(QList<QUrl> urls);
    QCoro::Task<> sendOneFile(QString path);
    QCoro::Task<> syncClipboard();
    QCoro::Task<> pasteLocalClipboard();
    // The snack for a clipboard text that was not sent.
    static QString clipboardFailureText(ClipboardSync result);
    QCoro::Task<> toggleAdaptImpl();
    QCoro::Task<> toggleTouchModeImpl();
    void detach(QCoro::Task<> task);

    std::unique_ptr<Clock> ownClock_;
    Clock& clock_;
    QPointer<WebRtcSessionManager> engine_;
    QPointer<FileTransferService> files_;
    QPointer<AppSettings> settings_;
    QMetaObject::Connection engineConnection_;
    QMetaObject::Connection statsConnection_;
    FileTransferListModel transferModel_;
    QMetaObject::Connection settingsConnection_;

    RemoteKeyboard keyboard_;
    PointerInput pointer_;
    TouchInputController touch_;
    TouchScrollBar scrollBar_;
    std::optional<QPointF> scrollBarDragPosition_;
    std::optional<QPointF> touchCursor_;
    bool touchDragging_ = false;

    double windowWidth_ = 0;
    QSizeF lastViewportSize_;
    double devicePixelRatio_ = 1;
    bool touchUiActive_ = false;
    bool toolbarCompact_ = false;
    bool fileTransferPanelOpen_ = false;
    bool dropHover_ = false;
    bool liveKeyboardShown_ = false;
    bool rightClickMode_ = false;
    bool sessionScrollBarVisible_ = false;
    bool statsOverlayVisible_ = false;
    SessionStatsHistory statsHistory_;
    bool wasConnected_ = false;
    QString snackText_;
    TimerHandle snackTimer_;

    TimerHandle adaptTimer_;
    std::optional<QSizeF> adaptRequestedSize_;
    bool adaptSynced_ = false;
    QSizeF adaptScheduledSize_;
    double adaptScheduledRatio_ = 1;

    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace pellory
