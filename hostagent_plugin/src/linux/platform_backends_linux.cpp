/*
 * Builds the Linux set of platform backends. The four X11 backends share one X11 connection, audio
 * capture and playback go through PulseAudio, and the state folder comes from the environment. The
 * folder is left empty when neither variable yields an absolute path.
 */
#include <cstdlib>

#include "host_services.h"
#include "linux/pulse_capture_device.h"
#include "linux/pulse_render_device.h"
#include "linux/x11_connection.h"
#include "linux/x11_display_backend.h"
#include "linux/x11_input_backend.h"

namespace remote_input {

namespace {

// $XDG_STATE_HOME/Pellory, or ~/.local/state/Pellory; none without either.
std::optional<std::filesystem::path> stateFolder() {
    const char* xdg = std::getenv("XDG_STATE_HOME");
    // Empty and relative values are ignored, as the XDG base directory rules require, and HOME is
    // tried next.
    if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
        return std::filesystem::path(xdg) / "Pellory";
    }
    const char* home = std::getenv("HOME");
    if (home && *home && std::filesystem::path(home).is_absolute()) {
        return std::filesystem::path(home) / ".local" / "state" / "Pellory";
    }
    return std::nullopt;
}

}  // namespace

PlatformBackends makePlatformBackends() {
    // One connection object is shared through shared_ptr by all X11 backends and lives as long as
    // the last of them.
    auto x = std::make_shared<X11Connection>();
    PlatformBackends b;
    b.input = std::make_unique<X11InputBackend>(x);
    b.display = std::make_unique<X11DisplayBackend>(x);
    b.cursor = std::make_unique<X11CursorBackend>(x);
    b.system = std::make_unique<X11SystemBackend>(x);
    b.capture = std::make_unique<PulseCaptureDevice>();
    b.render = std::make_unique<PulseRenderDevice>();
    b.stateFolder = stateFolder();
    return b;
}

}  // namespace remote_input
