#pragma once

#include <QString>

#include "webrtc/screen_capture.h"

namespace pellory::webrtc {

// Screen capture on an X server: one source per RandR monitor (several
// monitors on one X screen each become a source), captured with ximagesrc.
class ScreenCaptureX11 : public ScreenCaptureService {
public:
    // `displayName` as for XOpenDisplay; empty means $DISPLAY.
    explicit ScreenCaptureX11(QString displayName = {});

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
};

}  // namespace pellory::webrtc
