#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "audio/capture_device.h"
#include "audio/render_device.h"
#include "display/cursor_control.h"
#include "display/display_backend.h"
#include "display/display_control.h"
#include "display/state_files.h"
#include "input/input_backend.h"
#include "input/input_injector.h"
#include "tray/tray_backend.h"

namespace remote_input {

// What the plug-in needs from the system beyond input, display and cursor.
class SystemBackend {
public:
    virtual ~SystemBackend() = default;
    // The top-level window that contains the view's window.
    virtual void* rootWindow(void* viewWindow) = 0;
    // Keeps the system from running the host at reduced speed in the background.
    virtual void optOutOfPowerThrottling() = 0;
    // Posts a message to the window's own queue from any thread; false
    // where windows have no queue the plug-in can post to (the host's
    // registrar posts there instead).
    virtual bool postWindowMessage(void* /*window*/, std::uint32_t /*message*/) { return false; }
};

// One OS's backends, chosen at build time.
struct PlatformBackends {
    std::unique_ptr<InputBackend> input;
    std::unique_ptr<DisplayBackend> display;
    std::unique_ptr<CursorBackend> cursor;
    std::unique_ptr<SystemBackend> system;
    // Loopback capture of the default output and playback on it; none where
    // the system offers neither.
    std::unique_ptr<CaptureDevice> capture;
    std::unique_ptr<RenderDevice> render;
    // Folder of the crash-restore files; none disables them.
    std::optional<std::filesystem::path> stateFolder;
    // The notification area and the start-with-system entry; none where the
    // host program keeps its tray itself (the Linux runner).
    std::unique_ptr<TrayBackend> tray;
    std::unique_ptr<StartupEntry> startup;
};

// Defined by the OS backend that CMake picks.
PlatformBackends makePlatformBackends();

// The plug-in's services over a set of backends. In the process there is one
// (processHostServices); tests build their own over fakes.
class HostServices {
public:
    explicit HostServices(PlatformBackends backends);

    InputInjector& input() { return input_; }
    DisplayControl& display() { return display_; }
    CursorControl& cursor() { return cursor_; }
    SystemBackend& system() { return *backends_.system; }
    CaptureDevice* captureDevice() { return backends_.capture.get(); }
    RenderDevice* renderDevice() { return backends_.render.get(); }
    TrayBackend* trayBackend() { return backends_.tray.get(); }
    StartupEntry* startupEntry() { return backends_.startup.get(); }

private:
    PlatformBackends backends_;
    StateFiles files_;
    InputInjector input_;
    CursorControl cursor_;
    DisplayControl display_;
};

// The process-wide services, built on first use (thread-safe static
// initialisation) and released at library unload.
HostServices& processHostServices();

}  // namespace remote_input
