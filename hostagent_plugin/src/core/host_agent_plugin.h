#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "audio/audio_capture.h"
#include "audio/audio_player.h"
#include "embedding/method_channel.h"
#include "embedding/plugin_registrar.h"
#include "host_services.h"
#include "tray/tray_controller.h"

namespace remote_input {

// The native end of channel "remote_input": decodes each call's arguments,
// runs its effect synchronously on the platform thread and answers; sends
// the events "onTrayStateChanged", "onSystemResumed" and
// "onHostAudioPacket"; restores the machine at teardown.
class HostAgentPlugin : public pellory::embedding::Plugin, private AudioDrainPoster {
public:
    HostAgentPlugin(pellory::embedding::PluginRegistrar& registrar, HostServices& services);
    ~HostAgentPlugin() override;
    HostAgentPlugin(const HostAgentPlugin&) = delete;
    HostAgentPlugin& operator=(const HostAgentPlugin&) = delete;

    // The plug-in owns its channel from here on.
    void SetChannel(std::unique_ptr<pellory::embedding::MethodChannel> channel);

    void HandleMethodCall(const pellory::embedding::MethodCall& call,
                          std::unique_ptr<pellory::embedding::MethodResult> result);

    // The top-level window-procedure delegate: a value means handled.
    std::optional<std::intptr_t> HandleWindowMessage(void* window, std::uint32_t message,
                                                     std::uintptr_t wparam, std::intptr_t lparam);

    void* window() const { return window_.load(); }

private:
    // Capture thread: asks the platform thread to send the queued packets,
    // through the host's queue where it has one (the Linux runner and the
    // desk tool, which give no view window and never pass this plug-in a
    // window message of their own), else through the OS to the window.
    bool canPost() const override { return hostQueuesMessages_ || window_.load() != nullptr; }
    void postDrain() override;
    // Platform thread: sends the queued packets as "onHostAudioPacket".
    void DrainAudioPackets();
    void FeedAudioPcm(const pellory::embedding::EncodableValue& arguments);

    // Dropped when there is no channel.
    void SendEvent(const char* method, pellory::embedding::EncodableValue arguments);
    // The tray's channel methods; false for any other method.
    bool HandleTrayMethod(const pellory::embedding::MethodCall& call,
                          pellory::embedding::MethodResult& result);

    pellory::embedding::PluginRegistrar& registrar_;
    HostServices& services_;
    std::unique_ptr<pellory::embedding::MethodChannel> channel_;
    int windowProcDelegateId_ = -1;
    // Fixed for the registrar's life, so read from any thread.
    const bool hostQueuesMessages_;
    // Written on the platform thread, read by the capture thread.
    std::atomic<void*> window_{nullptr};
    ThreadSleeper sleeper_;
    AudioCapture capture_;
    // Created on first use, kept until teardown.
    std::unique_ptr<AudioPlayer> player_;
    // Where the system has a tray backend (Windows).
    std::unique_ptr<TrayController> tray_;
};

// Registration as the host program's C call performs it, over `services`.
void RegisterHostAgentPlugin(PelloryPluginRegistrarRef handle, HostServices& services);

}  // namespace remote_input
