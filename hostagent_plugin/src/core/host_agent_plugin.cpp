#include "host_agent_plugin.h"

#include <string_view>

#include "arguments.h"
#include "window_messages.h"

namespace remote_input {

using pellory::embedding::EncodableValue;
using pellory::embedding::MethodCall;
using pellory::embedding::MethodChannel;
using pellory::embedding::MethodResult;
using pellory::embedding::PluginRegistrar;

HostAgentPlugin::HostAgentPlugin(PluginRegistrar& registrar, HostServices& services)
    : registrar_(registrar),
      services_(services),
      hostQueuesMessages_(registrar.queuesWindowMessages()),
      capture_(services.captureDevice(), sleeper_, *this) {
    if (services_.trayBackend() && services_.startupEntry()) {
        tray_ = std::make_unique<TrayController>(
            *services_.trayBackend(), *services_.startupEntry(),
            TrayController::Events{
                .trayStateChanged =
                    [this](bool runInBackground, bool launchAtStartup) {
                        SendEvent("onTrayStateChanged",
                                  EncodableValue(pellory::embedding::EncodableMap{
                                      {EncodableValue("runInBackground"),
                                       EncodableValue(runInBackground)},
                                      {EncodableValue("launchAtStartup"),
                                       EncodableValue(launchAtStartup)}}));
                    },
                .windowReturned = [this] { SendEvent("onSystemResumed", EncodableValue()); },
            });
    }
    if (void* view = registrar.viewWindow()) window_ = services_.system().rootWindow(view);
    // Background mode starts on, so the icon comes with the window.
    if (tray_ && window_.load()) tray_->showTrayIcon(window_.load());
    windowProcDelegateId_ = registrar.registerTopLevelWindowProcDelegate(
        [this](void* window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
            return HandleWindowMessage(window, message, wparam, lparam);
        });
}

HostAgentPlugin::~HostAgentPlugin() {
    if (tray_) tray_->removeTrayIcon();
    capture_.stop();
    if (player_) player_->close();
    if (windowProcDelegateId_ != -1) {
        registrar_.unregisterTopLevelWindowProcDelegate(windowProcDelegateId_);
        windowProcDelegateId_ = -1;
    }
    services_.input().releaseAll();
    services_.cursor().setCursorVisible(true);
    services_.display().restoreDisplayResolution();
    channel_.reset();
}

void HostAgentPlugin::SetChannel(std::unique_ptr<MethodChannel> channel) {
    channel_ = std::move(channel);
}

void HostAgentPlugin::SendEvent(const char* method, EncodableValue arguments) {
    if (!channel_) return;
    channel_->invokeMethod(method, arguments);
}

void HostAgentPlugin::HandleMethodCall(const MethodCall& call,
                                       std::unique_ptr<MethodResult> result) {
    const std::string& m = call.method;
    if (tray_ && HandleTrayMethod(call, *result)) return;
    Arguments args(call.arguments);
    InputInjector& input = services_.input();

    if (m == "checkAccessibilityPermission" || m == "requestAccessibilityPermission" ||
        m == "checkScreenCapturePermission" || m == "requestScreenCapturePermission") {
        result->success(EncodableValue(true));
    } else if (m == "mouseMove") {
        input.mouseMove(args.getDouble("x", 0), args.getDouble("y", 0),
                        args.getInt("displayIndex", 0));
        result->success();
    } else if (m == "mouseDown" || m == "mouseUp") {
        input.mouseButton(args.getInt("button", 0), m == "mouseDown", args.getDouble("x", 0),
                          args.getDouble("y", 0), args.getInt("displayIndex", 0));
        result->success();
    } else if (m == "mouseScroll") {
        input.mouseScroll(args.getDouble("dx", 0), args.getDouble("dy", 0));
        result->success();
    } else if (m == "keyEvent") {
        input.keyEvent(args.getString("key"), args.getBool("down", true),
                       static_cast<std::uint32_t>(args.getInt("hid", 0)), args.getString("char"),
                       args.getBool("shift", false), args.getBool("ctrl", false),
                       args.getBool("alt", false), args.getBool("meta", false));
        result->success();
    } else if (m == "typeText") {
        input.typeText(args.getString("text"));
        result->success();
    } else if (m == "releaseAll") {
        input.releaseAll();
        result->success();
    } else if (m == "setCursorVisible") {
        services_.cursor().setCursorVisible(args.getBool("visible", true));
        result->success();
    } else if (m == "setDisplayResolution") {
        bool ok = services_.display().setDisplayResolution(
            args.getInt("displayIndex", 0), args.getInt("width", 0), args.getInt("height", 0));
        result->success(EncodableValue(ok));
    } else if (m == "restoreDisplayResolution") {
        services_.display().restoreDisplayResolution();
        result->success();
    } else if (m == "startAudioCapture") {
        capture_.start();
        result->success(EncodableValue(true));
    } else if (m == "stopAudioCapture") {
        capture_.stop();
        result->success();
    } else if (m == "feedAudioPcm") {
        FeedAudioPcm(call.arguments);
        result->success();
    } else if (m == "stopAudioPlayback") {
        if (player_) player_->close();
        result->success();
    } else {
        // Tray, background and start-up methods are not built yet;
        // the client absorbs the not-implemented answer.
        result->notImplemented();
    }
}

bool HostAgentPlugin::HandleTrayMethod(const MethodCall& call, MethodResult& result) {
    const std::string& m = call.method;
    Arguments args(call.arguments);
    if (m == "configureBackgroundService") {
        tray_->configureBackgroundService(args.getBool("runInBackground", true),
                                          args.getString("tooltip"));
        result.success();
    } else if (m == "hideToTray") {
        tray_->hideToTray();
        result.success();
    } else if (m == "showWindow") {
        tray_->showMainWindow();
        result.success();
    } else if (m == "getLaunchAtStartup") {
        result.success(EncodableValue(tray_->launchAtStartup()));
    } else if (m == "setLaunchAtStartup") {
        result.success(EncodableValue(tray_->setLaunchAtStartup(
            args.getBool("enabled", false), args.getBool("startMinimized", true))));
    } else {
        return false;
    }
    return true;
}

std::optional<std::intptr_t> HostAgentPlugin::HandleWindowMessage(void* window,
                                                                  std::uint32_t message,
                                                                  std::uintptr_t wparam,
                                                                  std::intptr_t lparam) {
    if (!window_.load() && window) window_.store(window);
    if (message == kWmDestroy) {
        capture_.stop();
        if (player_) player_->close();
        services_.cursor().setCursorVisible(true);
    }
    if (tray_) {
        if (auto handled = tray_->handleWindowMessage(window, message, wparam, lparam)) {
            return handled;
        }
    }
    switch (message) {
        case kWmDestroy:
            return std::nullopt;
        case kWmDisplayChange:
        case kWmDpiChanged:
            services_.cursor().reapplyIfHidden();
            return std::nullopt;
        case kWmPowerBroadcast:
            if (wparam == kPbtApmResumeAutomatic || wparam == kPbtApmResumeSuspend) {
                SendEvent("onSystemResumed", EncodableValue());
            }
            return std::nullopt;
        case kAudioPacketsMessage:
            DrainAudioPackets();
            return std::intptr_t{0};
        default:
            return std::nullopt;
    }
}

void HostAgentPlugin::postDrain() {
    void* window = window_.load();
    if (registrar_.postWindowMessage(window, kAudioPacketsMessage, 0, 0)) return;
    services_.system().postWindowMessage(window, kAudioPacketsMessage);
}

void HostAgentPlugin::DrainAudioPackets() {
    std::vector<AudioPacketEncoder::Packet> packets = capture_.drain();
    if (!channel_) return;
    for (const AudioPacketEncoder::Packet& packet : packets) {
        SendEvent("onHostAudioPacket",
                  EncodableValue(pellory::embedding::ByteList(packet.begin(), packet.end())));
    }
}

void HostAgentPlugin::FeedAudioPcm(const EncodableValue& arguments) {
    Arguments args(arguments);
    const pellory::embedding::ByteList* pcm = args.getBytes("pcm");
    if (!pcm) return;
    RenderDevice* device = services_.renderDevice();
    if (!device) return;
    if (!player_) player_ = std::make_unique<AudioPlayer>(*device);
    player_->feed(*pcm, args.getInt("sampleRate", 0), args.getInt("channels", 0));
}

void RegisterHostAgentPlugin(PelloryPluginRegistrarRef handle, HostServices& services) {
    PluginRegistrar& registrar =
        pellory::embedding::PluginRegistrarManager::instance().registrarFor(handle);
    services.display().recoverAtStart();
    services.cursor().recoverAtStart();
    services.system().optOutOfPowerThrottling();
    auto channel = std::make_unique<MethodChannel>(registrar.messenger(), "remote_input");
    auto plugin = std::make_unique<HostAgentPlugin>(registrar, services);
    HostAgentPlugin* raw = plugin.get();
    channel->setMethodCallHandler(
        [raw](const MethodCall& call, std::unique_ptr<MethodResult> result) {
            raw->HandleMethodCall(call, std::move(result));
        });
    plugin->SetChannel(std::move(channel));
    registrar.addPlugin(std::move(plugin));
}

}  // namespace remote_input
