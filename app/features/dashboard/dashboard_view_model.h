#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

#include "base/clock.h"
#include "features/dashboard/desk_dialog_model.h"
#include "features/dashboard/host_session_bar_model.h"
#include "features/dashboard/request_attention.h"
#include "features/dashboard/saved_desk_list_model.h"
#include "services/session/session_types.h"

namespace pellory {

class AppSettings;
class DeskAgent;
class SignalingService;
class TextClipboard;
class WebRtcSessionManager;

// The rules of the home screen: this desk's identity and availability, the
// connect card, the address book, the incoming-request dialog, the host's
// session bar and the snack messages. The QML only lays these out.
//
// The request dialog follows the engine: it opens for a pending request
// and closes when that request is no longer pending, whether answered here,
// withdrawn or timed out. RequestAttention decides whether a request brings
// the window to the front and when Accept may answer it. Engine
// errors and signaling notices are taken from their owners and shown once.
class DashboardViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString deskId READ deskId NOTIFY changed)
    Q_PROPERTY(QString deviceName READ deviceName NOTIFY changed)
    Q_PROPERTY(QString signalingLabel READ signalingLabel NOTIFY changed)
    Q_PROPERTY(QString signalingColor READ signalingColor NOTIFY changed)
    Q_PROPERTY(bool replacedElsewhere READ replacedElsewhere NOTIFY changed)
    Q_PROPERTY(bool sessionVisible READ sessionVisible NOTIFY changed)
    Q_PROPERTY(bool requestOpen READ requestOpen NOTIFY changed)
    Q_PROPERTY(QString requestText READ requestText NOTIFY changed)
    Q_PROPERTY(QString requestDeskId READ requestDeskId NOTIFY changed)
    Q_PROPERTY(bool acceptArmed READ acceptArmed NOTIFY changed)
    Q_PROPERTY(QString passwordTitle READ passwordTitle NOTIFY changed)
    Q_PROPERTY(QString sessionStatus READ sessionStatus NOTIFY changed)
    Q_PROPERTY(bool unattendedActive READ unattendedActive NOTIFY changed)
    Q_PROPERTY(QString accessText READ accessText NOTIFY changed)
    Q_PROPERTY(bool runInBackground READ runInBackground NOTIFY changed)
    Q_PROPERTY(bool launchAtStartup READ launchAtStartup NOTIFY changed)
    Q_PROPERTY(QString qualityPreset READ qualityPreset NOTIFY changed)
    Q_PROPERTY(QString qualityDescription READ qualityDescription NOTIFY changed)
    Q_PROPERTY(bool showRemoteCursor READ showRemoteCursor NOTIFY changed)
    Q_PROPERTY(bool permissionGranted READ permissionGranted NOTIFY changed)
    Q_PROPERTY(QStringList settingsNotices READ settingsNotices NOTIFY changed)
    Q_PROPERTY(pellory::SavedDeskListModel* savedDesks READ savedDesks CONSTANT)
    Q_PROPERTY(pellory::DeskDialogModel* deskDialog READ deskDialog CONSTANT)
    Q_PROPERTY(pellory::HostSessionBarModel* hostBar READ hostBar CONSTANT)

public:
    DashboardViewModel(AppSettings& settings, SignalingService& signaling,
                       WebRtcSessionManager& engine, DeskAgent& agent, Clock& clock,
                       TextClipboard& clipboard, QObject* parent = nullptr);

    QString deskId() const;
    QString deviceName() const;
    QString signalingLabel() const;
    QString signalingColor() const;
    bool replacedElsewhere() const;
    // The session screen replaces the dashboard while this desk is the
    // viewing side of a session that has not ended.
    bool sessionVisible() const;
    bool requestOpen() const { return shownRequest_.has_value(); }
    // The pending request in words: the requester's name and platform as
    // visibleName() leaves them, with its ID.
    QString requestText() const;
    // The requester's ID alone, shown on its own line in a style no name can
    // take: whatever a name says, this is the desk that gets control.
    QString requestDeskId() const;
    // Accept answers the shown request: not during its first second on
    // screen (RequestAttention::kAcceptArmDelay).
    bool acceptArmed() const { return shownRequest_.has_value() && attention_.acceptArmed(); }
    QString passwordTitle() const;
    // The engine's status while a session is under way; the engine keeps its
    // last text after the end, which is no longer news.
    QString sessionStatus() const;
    bool unattendedActive() const;
    QString accessText() const;
    bool runInBackground() const;
    bool launchAtStartup() const;
    QString qualityPreset() const;
    QString qualityDescription() const;
    bool showRemoteCursor() const;
    bool permissionGranted() const { return permissionGranted_; }
    // How settings and secrets are kept when the user must know (keychain
    // unavailable, desk key unreadable, unencrypted signaling): settingsNotices().
    QStringList settingsNotices() const;
    SavedDeskListModel* savedDesks() { return &savedDesks_; }
    DeskDialogModel* deskDialog() { return &deskDialog_; }
    HostSessionBarModel* hostBar() { return &hostBar_; }

    // "Connect" and Enter in the ID field: the ID is normalized (an input
    // that normalizes to nothing does nothing), kept in the address book with
    // the time, then the engine connects with the saved alias and password.
    Q_INVOKABLE void connectFromInput(const QString& input);
    QCoro::Task<> connectTo(QString id);
    // What the ID field shows for what was typed or pasted.
    Q_INVOKABLE QString tidyTypedId(const QString& typed) const;
    // A saved desk's card: connects without touching its entry.
    Q_INVOKABLE void connectToSaved(const QString& deviceId);
    // The signaling pill: try the server again now.
    Q_INVOKABLE void reconnect();
    // "Use here": take this desk's ID back from the other window.
    Q_INVOKABLE void useHere();
    Q_INVOKABLE void copyId();
    // Does nothing while Accept is not armed.
    Q_INVOKABLE void acceptRequest();
    Q_INVOKABLE void declineRequest();
    Q_INVOKABLE void setRunInBackground(bool value);
    Q_INVOKABLE void setLaunchAtStartup(bool value);
    Q_INVOKABLE void hideToTray();
    Q_INVOKABLE void setQuality(const QString& presetName);
    Q_INVOKABLE void setShowRemoteCursor(bool value);
    Q_INVOKABLE QString removeQuestion(const QString& deviceId) const;
    Q_INVOKABLE void removeDesk(const QString& deviceId);
    Q_INVOKABLE void grantPermission();

    QCoro::Task<> applyRunInBackground(bool value);
    QCoro::Task<> applyLaunchAtStartup(bool value);
    QCoro::Task<> checkPermission();

    // Run once the screen is shown, then on every change of their sources.
    void onEngineChanged();
    void onSignalingChanged();

signals:
    void changed();
    void snack(const QString& text, const QString& color, int seconds);

private:
    AppSettings& settings_;
    SignalingService& signaling_;
    WebRtcSessionManager& engine_;
    DeskAgent& agent_;
    TextClipboard& clipboard_;
    SavedDeskListModel savedDesks_;
    DeskDialogModel deskDialog_;
    HostSessionBarModel hostBar_;
    std::optional<IncomingConnectionRequest> shownRequest_;
    RequestAttention attention_;
    bool permissionGranted_ = true;
    // Expires with the view-model: detached work checks it after waiting.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace pellory
