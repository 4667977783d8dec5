/*
 * Builds and runs the desktop program's long-lived objects. The constructor wires the tray, the
 * resume watcher, the host agent plug-in and the router and messenger in front of it. start() then
 * loads the settings, reconciles the start-up state with the host agent, builds signaling, file
 * transfers and the session engine, and loads the QML view last. The destructor takes the objects
 * down so that each goes before what it uses. quit() ends a session before emitting readyToQuit,
 * bounded by a timer, and reloadUnattended gives the single-instance socket the running settings.
 */
#include "desk_app.h"

#include <QCoreApplication>
#include <QDebug>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QQmlContext>
#include <QQuickWindow>

#include "core/app_settings.h"
#include "core/identity.h"
#include "core/qsettings_preferences_store.h"
#include "core/qtkeychain_credential_store.h"
#include "embedding_qt/main_thread_dispatcher.h"
#include "features/app_screens.h"
#include "features/register_screens.h"
#include "features/shell/launch_at_startup.h"
#include "hostagent_plugin/host_agent_plugin_c_api.h"
#include "link/link_peer_connection_factory.h"
#include "remote_input/remote_input.h"
#include "services/session/text_clipboard.h"
#include "services/session/webrtc_session_manager.h"
#include "services/signaling/signaling_service.h"

#include "autostart_entry.h"
#include "one_run_preferences.h"
#include "unattended_reload.h"

// Off unless asked for (QT_LOGGING_RULES="pellory.startup.info=true"): the
// start-up benchmark waits for its line.
Q_LOGGING_CATEGORY(lcStartup, "pellory.startup", QtWarningMsg)

namespace pellory {

DeskApp::DeskApp(Options options)
    : options_(std::move(options)),
      embeddingHost_(nullptr, embedding::mainThreadDispatcher(QCoreApplication::instance())) {
    // The tray's event lambdas use router_, which is still null here and is only set by
    // registerPlugins at the end of this constructor.
    tray_ = std::make_unique<TrayService>(
        AutostartEntry(QCoreApplication::applicationFilePath()),
        TrayService::Events{
            .trayStateChanged =
                [this](bool runInBackground, bool launchAtStartup) {
                    router_->sendEvent(
                        "onTrayStateChanged",
                        embedding::EncodableMap{{"runInBackground", runInBackground},
                                                {"launchAtStartup", launchAtStartup}});
                },
            .windowReturned = [this] { router_->sendEvent("onSystemResumed", {}); },
        });
    connect(tray_.get(), &TrayService::quitRequested, this, &DeskApp::quit);
    connect(&resume_, &ResumeWatcher::resumed, this,
            [this] { router_->sendEvent("onSystemResumed", {}); });
    registerPlugins();
}

void DeskApp::quit() {
    // A second request (tray, window or signal) while a quit is under way is ignored, so only one
    // limit timer is started.
    if (quitting_) return;
    quitting_ = true;
    // A peer or a host agent that does not answer must not keep the program.
    quitLimit_ = clock_.singleShot(kQuitSessionLimit, [this] { emit readyToQuit(); });
    // No engine yet (start() has not got that far) or no session: there is nothing to end, so the
    // program may quit at once.
    if (!engine_ || engine_->role() == SessionRole::none) {
        emit readyToQuit();
        return;
    }
    // Waits for the role to fall to none, then leaves kQuitFlush (300 ms) for the goodbye; the
    // active() check keeps later change signals from restarting that timer.
    connect(engine_.get(), &WebRtcSessionManager::changed, this, [this] {
        if (engine_->role() != SessionRole::none || quitFlush_.active()) return;
        quitFlush_ = clock_.singleShot(kQuitFlush, [this] { emit readyToQuit(); });
    });
    // The changed signal connected above reports when the ended session's role reaches none.
    engine_->end();
}

DeskApp::~DeskApp() {
    // Screens go before the objects they bind to; the engine before the
    // services it uses; the messenger last.
    qml_.reset();
    screens_.reset();
    engine_.reset();
    files_.reset();
    signaling_.reset();
    // Cleared last, so RemoteInput holds no pointer to messenger_, which is destroyed with the
    // other members after this body.
    RemoteInput::setMessenger(nullptr);
}

void DeskApp::registerPlugins() {
    HostAgentPluginCApiRegisterWithRegistrar(
        embeddingHost_.registrarForPlugin("HostAgentPluginCApi"));
    // The window and the tray are this program's: their methods are answered
    // here, everything else by the plug-ins.
    router_ = std::make_unique<TrayMethodRouter>(
        embeddingHost_.appMessenger(),
        [this](const embedding::MethodCall& call) { return answerTrayMethod(*tray_, call); });
    messenger_ = std::make_unique<embedding::QtMessenger>(*router_);
    // RemoteInput reaches the plug-ins through this messenger until the destructor clears it.
    RemoteInput::setMessenger(messenger_.get());
}

QCoro::Task<> DeskApp::start() {
    // With --signaling-url the stored preferences are wrapped, so the settings read the override
    // for this run only.
    std::unique_ptr<PreferencesStore> preferences = openDefaultPreferences();
    if (options_.signalingUrl) {
        preferences =
            std::make_unique<OneRunPreferences>(std::move(preferences), *options_.signalingUrl);
    }
    settings_ =
        std::make_unique<AppSettings>(std::move(preferences), openSystemCredentialStore(), clock_);
    co_await settings_->load();

    RemoteInput::setTrayStateListener(
        [this](std::optional<bool> runInBackground, std::optional<bool> launchAtStartup) {
            // The listener does not wait for the settings update; it returns as soon as the task
            // is created.
            auto task = settings_->applyTrayStateFromNative(launchAtStartup, runInBackground);
            Q_UNUSED(task);
        });
    // What the system really starts with wins over the stored preference.
    try {
        // A throw from either host-agent call is only logged, so the program still starts; when
        // the reconcile throws, configureBackgroundService is skipped.
        auto reconcile = reconcileLaunchAtStartup(*settings_, deskAgent_);
        co_await std::move(reconcile);
        // The tooltip is "Pellory — " followed by the formatted device ID.
        const QString tooltip =
            QStringLiteral("Pellory \u2014 ") + formatDeviceId(settings_->deviceId());
        co_await RemoteInput::configureBackgroundService(settings_->runInBackground(), tooltip);
    } catch (const std::exception& error) {
        qWarning() << "host agent start-up call failed:" << error.what();
    }

    peerConnections_ = webrtc::link::createLinkedGstFactory(clock_);
    signaling_ = std::make_unique<SignalingService>(*settings_, clock_);
    files_ = std::make_unique<FileTransferService>();
    // Built after the services it takes by reference: settings, signaling, file transfers and the
    // platform pieces.
    engine_ = std::make_unique<WebRtcSessionManager>(
        *settings_, *signaling_, *files_,
        WebRtcSessionManager::Platform{clock_, *peerConnections_, capture_, hostServices_});
    screens_ = std::make_unique<AppScreens>(AppScreens::Services{
        *settings_, *signaling_, *files_, *engine_, deskAgent_, clock_, applicationClipboard()});
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
                // Each return to the active state tells the engine the app resumed.
                if (state == Qt::ApplicationActive) engine_->onAppResumed();
            });
    // Awaited before signaling connects and before the view is shown.
    co_await engine_->initRenderer();

    // Not awaited: the view is shown while the connection is still being made.
    signaling_->connect();
    showRootView();
}

void DeskApp::showRootView() {
    registerScreenTypes();
    qml_ = std::make_unique<QQmlApplicationEngine>();
    screens_->exposeTo(*qml_->rootContext());
    // A hidden start creates the window invisible; the tray gets it below and can show it.
    qml_->setInitialProperties({{QStringLiteral("visible"), !options_.startHidden}});
    qml_->load(QUrl(QStringLiteral("qrc:/pellory/Main.qml")));
    auto* window = qml_->rootObjects().isEmpty()
                       ? nullptr
                       : qobject_cast<QQuickWindow*>(qml_->rootObjects().constFirst());
    if (!window) {
        qCritical() << "the main view could not be loaded";
        // Without a window from Main.qml, the event loop exits with code 1.
        QCoreApplication::exit(1);
        return;
    }
    tray_->setWindow(window);
    // The first frame the user sees; a hidden start has none until shown.
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = connect(window, &QQuickWindow::frameSwapped, this, [once] {
        QObject::disconnect(*once);
        qCInfo(lcStartup) << "first frame shown";
    });
}

void DeskApp::bringToFront() {
    // Does nothing before the view is loaded.
    if (!qml_ || qml_->rootObjects().isEmpty()) return;
    auto* window = qobject_cast<QQuickWindow*>(qml_->rootObjects().constFirst());
    if (!window) return;
    // showNormal also restores a minimized or hidden window before it is raised and focused.
    window->showNormal();
    window->raise();
    window->requestActivate();
}

QCoro::Task<std::optional<QString>> DeskApp::reloadUnattended() {
    // The settings exist from the first step of start(); a reload while they
    // load only reads the same stores a second time.
    if (!settings_) co_return QStringLiteral("the running desk is still starting");
    co_return co_await reloadUnattendedAccess(*settings_, signaling_.get());
}

}  // namespace pellory
