#pragma once

#include <QObject>
#include <QQmlApplicationEngine>
#include <QString>

#include <memory>
#include <optional>

#include <qcorotask.h>

#include "base/system_clock.h"
#include "embedding/embedding_host.h"
#include "embedding_qt/qt_messenger.h"
#include "features/shell/desk_agent.h"
#include "services/files/file_transfer_service.h"
#include "services/session/host_services.h"
#include "webrtc/screen_capture_x11.h"

#include "resume_watcher.h"
#include "tray_method_router.h"
#include "tray_service.h"

namespace pellory {

class AppSettings;
class AppScreens;
class SignalingService;
class WebRtcSessionManager;
namespace webrtc {
class PeerConnectionFactory;
}

// The program's long-lived objects, built once in a fixed order and kept for
// the whole run: the host agent plug-in and its messenger, the settings, the
// signaling client, file transfers, the session engine and the screens.
class DeskApp : public QObject {
    Q_OBJECT
public:
    struct Options {
        bool startHidden = false;
        // Overrides the stored signaling URL for this run.
        std::optional<QString> signalingUrl;
    };

    explicit DeskApp(Options options);
    ~DeskApp() override;

    // Loads the settings, lines them up with the host agent, starts the
    // signaling connection without waiting for it and shows the root view.
    QCoro::Task<> start();
    // A second start asked for the window.
    void bringToFront();
    // Ends a running session (the peer is told, the host restored), then
    // emits readyToQuit; within kQuitSessionLimit even when the session
    // does not end. For the window, the tray's "Quit Pellory" and signals.
    void quit();

    static constexpr Millis kQuitSessionLimit{2000};
    // After the session ended, time for the goodbye to leave the socket.
    static constexpr Millis kQuitFlush{300};
    // The command line changed the unattended-access credential: nothing
    // when this desk uses it now, otherwise what went wrong.
    QCoro::Task<std::optional<QString>> reloadUnattended();

signals:
    // The program may quit now.
    void readyToQuit();

private:
    void registerPlugins();
    void showRootView();

    Options options_;
    SystemClock clock_;
    embedding::EmbeddingHost embeddingHost_;
    std::unique_ptr<TrayService> tray_;
    std::unique_ptr<TrayMethodRouter> router_;
    ResumeWatcher resume_;
    std::unique_ptr<embedding::QtMessenger> messenger_;
    RemoteInputHostServices hostServices_;
    RemoteInputDeskAgent deskAgent_;
    webrtc::ScreenCaptureX11 capture_;
    std::unique_ptr<AppSettings> settings_;
    std::unique_ptr<webrtc::PeerConnectionFactory> peerConnections_;
    std::unique_ptr<SignalingService> signaling_;
    std::unique_ptr<FileTransferService> files_;
    std::unique_ptr<WebRtcSessionManager> engine_;
    std::unique_ptr<AppScreens> screens_;
    std::unique_ptr<QQmlApplicationEngine> qml_;
    TimerHandle quitLimit_;
    TimerHandle quitFlush_;
    bool quitting_ = false;
};

}  // namespace pellory
