#include "desk_app.h"

#include <QDebug>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQuickWindow>

#include "core/app_settings.h"
#include "core/identity.h"
#include "core/qsettings_preferences_store.h"
#include "core/qtkeychain_credential_store.h"
#include "embedding_qt/main_thread_dispatcher.h"
#include "features/dashboard/dashboard_view_model.h"
#include "features/register_screens.h"
#include "hostagent_plugin/host_agent_plugin_c_api.h"
#include "link/link_peer_connection_factory.h"
#include "remote_input/remote_input.h"
#include "services/session/webrtc_session_manager.h"
#include "services/signaling/signaling_service.h"

namespace pellory {

DeskApp::DeskApp(bool startHidden)
    : startHidden_(startHidden),
      embeddingHost_(nullptr, embedding::mainThreadDispatcher(QCoreApplication::instance())) {
    registerPlugins();
}

DeskApp::~DeskApp() {
    // Screens go before the objects they bind to; the engine before the
    // services it uses; the messenger last.
    qml_.reset();
    dashboard_.reset();
    engine_.reset();
    files_.reset();
    signaling_.reset();
    RemoteInput::setMessenger(nullptr);
}

void DeskApp::registerPlugins() {
    HostAgentPluginCApiRegisterWithRegistrar(
        embeddingHost_.registrarForPlugin("HostAgentPluginCApi"));
    messenger_ = std::make_unique<embedding::QtMessenger>(embeddingHost_.appMessenger());
    RemoteInput::setMessenger(messenger_.get());
}

QCoro::Task<> DeskApp::start() {
    settings_ = std::make_unique<AppSettings>(openDefaultPreferences(), openSystemCredentialStore(),
                                              clock_);
    co_await settings_->load();

    RemoteInput::setTrayStateListener(
        [this](std::optional<bool> runInBackground, std::optional<bool> launchAtStartup) {
            auto task = settings_->applyTrayStateFromNative(launchAtStartup, runInBackground);
            Q_UNUSED(task);
        });
    // What the system really starts with wins over the stored preference.
    try {
        const bool registered = co_await RemoteInput::getLaunchAtStartup();
        if (registered != settings_->launchAtStartup()) {
            co_await settings_->applyTrayStateFromNative(registered, std::nullopt);
        }
        const QString tooltip =
            QStringLiteral("Pellory \u2014 ") + formatDeviceId(settings_->deviceId());
        co_await RemoteInput::configureBackgroundService(settings_->runInBackground(), tooltip);
    } catch (const std::exception& error) {
        qWarning() << "host agent start-up call failed:" << error.what();
    }

    peerConnections_ = webrtc::link::createLinkedGstFactory(clock_);
    signaling_ = std::make_unique<SignalingService>(*settings_, clock_);
    files_ = std::make_unique<FileTransferService>();
    engine_ = std::make_unique<WebRtcSessionManager>(
        *settings_, *signaling_, *files_,
        WebRtcSessionManager::Platform{clock_, *peerConnections_, capture_, hostServices_});
    dashboard_ = std::make_unique<DashboardViewModel>(*settings_, *signaling_, *engine_);
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
                if (state == Qt::ApplicationActive) engine_->onAppResumed();
            });
    co_await engine_->initRenderer();

    signaling_->connect();
    showRootView();
}

void DeskApp::showRootView() {
    registerScreenTypes();
    qml_ = std::make_unique<QQmlApplicationEngine>();
    qml_->rootContext()->setContextProperty(QStringLiteral("dashboard"), dashboard_.get());
    qml_->rootContext()->setContextProperty(QStringLiteral("sessionEngine"), engine_.get());
    qml_->rootContext()->setContextProperty(QStringLiteral("fileTransfers"), files_.get());
    qml_->rootContext()->setContextProperty(QStringLiteral("appSettings"), settings_.get());
    qml_->setInitialProperties({{QStringLiteral("visible"), !startHidden_}});
    qml_->load(QUrl(QStringLiteral("qrc:/pellory/Main.qml")));
    if (qml_->rootObjects().isEmpty()) {
        qCritical() << "the main view could not be loaded";
        QCoreApplication::exit(1);
    }
}

void DeskApp::bringToFront() {
    if (!qml_ || qml_->rootObjects().isEmpty()) return;
    auto* window = qobject_cast<QQuickWindow*>(qml_->rootObjects().constFirst());
    if (!window) return;
    window->showNormal();
    window->raise();
    window->requestActivate();
}

}  // namespace pellory
