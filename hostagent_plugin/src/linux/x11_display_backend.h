#pragma once

#include <memory>

#include "display/display_backend.h"
#include "host_services.h"
#include "linux/x11_connection.h"

namespace remote_input {

// Display modes through XRandR. A device is an output name; the empty name
// is the primary output (or the first one driving a CRTC).
class X11DisplayBackend : public DisplayBackend {
public:
    explicit X11DisplayBackend(std::shared_ptr<X11Connection> x) : x_(std::move(x)) {}

    std::optional<DisplayMode> currentMode(const std::u16string& device) override;
    std::optional<DisplayMode> enumMode(const std::u16string& device, std::uint32_t index) override;
    bool changeMode(const std::u16string& device, const DisplayMode& mode, std::uint32_t fields,
                    bool testOnly) override;

private:
    std::shared_ptr<X11Connection> x_;
};

// The cursor hidden with XFixes on the agent's connection: the server shows
// it again by itself when the connection goes, so no watchdog is needed.
class X11CursorBackend : public CursorBackend {
public:
    explicit X11CursorBackend(std::shared_ptr<X11Connection> x) : x_(std::move(x)) {}

    int installBlankCursors() override;
    void reloadSystemCursors() override;
    void nudgePointer() override;
    void ensureWatchdog() override {}
    void stopWatchdog() override {}

private:
    std::shared_ptr<X11Connection> x_;
    bool hidden_ = false;
};

class X11SystemBackend : public SystemBackend {
public:
    explicit X11SystemBackend(std::shared_ptr<X11Connection> x) : x_(std::move(x)) {}
    void* rootWindow(void* viewWindow) override;
    // X11 has no per-process execution-speed throttling to opt out of.
    void optOutOfPowerThrottling() override {}

private:
    std::shared_ptr<X11Connection> x_;
};

}  // namespace remote_input
