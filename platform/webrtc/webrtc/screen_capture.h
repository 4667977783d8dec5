#pragma once

#include <QString>

#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "webrtc/media.h"

namespace pellory::webrtc {

// One capturable screen (a monitor).
struct ScreenSource {
    QString id;
    QString name;
};

// X11's X.h defines Always as a macro (a backing-store constant); where
// both meet, the enumerator below wins.
#ifdef Always
#undef Always
#endif

// The constraint values "always" and "never".
enum class CursorMode { Always, Never };

// The video member of a display-media constraint set. Absent members leave
// the capture's defaults (whole screen, cursor shown, 30 fps).
struct VideoCaptureConstraints {
    std::optional<QString> deviceIdExact;
    std::optional<CursorMode> cursor;
    std::optional<double> frameRate;
};

// One getDisplayMedia constraint set. `audio` is true whenever the set asks
// for audio in any form ("audio": true or an audio object).
struct DisplayMediaConstraints {
    std::optional<VideoCaptureConstraints> video;  // std::nullopt: "video": false
    bool audio = false;
};

// Lists screens and captures one of them as a stream with one video track.
// The X11 implementation is ScreenCaptureX11; a Windows one would sit behind
// the same interface. Failures throw WebRtcError ("NotFoundError",
// "NotSupportedError", "OverconstrainedError").
class ScreenCaptureService {
public:
    virtual ~ScreenCaptureService() = default;
    virtual QCoro::Task<std::vector<ScreenSource>> getSources() = 0;
    virtual QCoro::Task<StreamPtr> getDisplayMedia(DisplayMediaConstraints constraints) = 0;
};

}  // namespace pellory::webrtc
