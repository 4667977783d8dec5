#pragma once

#include <QString>

#include <chrono>

#include "webrtc/screen_capture.h"

namespace pellory::webrtc {

struct ScreenCaptureX11Options {
    // Grab, convert and encode only when the captured area changed
    // (XDamage), so a still screen costs next to nothing.
    bool grabOnlyOnChange = true;
    // While the screen stands still, one frame this often (0: none), so
    // that a viewer that lost a packet catches up.
    std::chrono::milliseconds stillRefreshInterval{1000};
};

// Screen capture on an X server: one source per RandR monitor (several
// monitors on one X screen each become a source), captured with ximagesrc.
class ScreenCaptureX11 : public ScreenCaptureService {
public:
    using Options = ScreenCaptureX11Options;

    // `displayName` as for XOpenDisplay; empty means $DISPLAY.
    explicit ScreenCaptureX11(QString displayName = {}, Options options = {});

    QCoro::Task<std::vector<ScreenSource>> getSources() override;
    QCoro::Task<StreamPtr> getDisplayMedia(DisplayMediaConstraints constraints) override;

    struct Monitor {
        ScreenSource source;
        int x = 0, y = 0, width = 0, height = 0;
        bool primary = false;
    };
    // Throws WebRtcError when the X server cannot be reached.
    std::vector<Monitor> monitors() const;

private:
    QString displayName_;
    Options options_;
};

}  // namespace pellory::webrtc
