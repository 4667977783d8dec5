#pragma once

#include <QObject>
#include <QQmlApplicationEngine>
#include <QString>

#include <memory>

#include <qcorotask.h>

#include "base/system_clock.h"
#include "embedding/embedding_host.h"
#include "embedding_qt/qt_messenger.h"
#include "services/files/file_transfer_service.h"
#include "services/session/host_services.h"
#include "webrtc/screen_capture_x11.h"

namespace pellory {

class AppSettings;
class DashboardViewModel;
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
    explicit DeskApp(bool startHidden);
    ~DeskApp() override;

    // Loads the settings, lines them up with the host agent, starts the
    // signaling connection without waiting for it and shows the root view.
    QCoro::Task<> start();
    // A second start asked for the window.
    void bringToFront();

private:
    void registerPlugins();
    void showRootView();

    bool startHidden_;
    SystemClock clock_;
    embedding::EmbeddingHost embeddingHost_;
    std::unique_ptr<embedding::QtMessenger> messenger_;
    RemoteInputHostServices hostServices_;
    webrtc::ScreenCaptureX11 capture_;
    std::unique_ptr<AppSettings> settings_;
    std::unique_ptr<webrtc::PeerConnectionFactory> peerConnections_;
    std::unique_ptr<SignalingService> signaling_;
    std::unique_ptr<FileTransferService> files_;
    std::unique_ptr<WebRtcSessionManager> engine_;
    std::unique_ptr<DashboardViewModel> dashboard_;
    std::unique_ptr<QQmlApplicationEngine> qml_;
};

}  // namespace pellory
