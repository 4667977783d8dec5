#pragma once

#include <QObject>

#include <memory>

#include <qcoro/qcorotask.h>

#include "webrtc/media.h"
#include "webrtc/types.h"

namespace pellory::webrtc {

// W3C RTCRtpSender: what a local track is sent with. Parameter changes apply
// to the running encoder without renegotiation.
class RtpSender : public QObject {
    Q_OBJECT
public:
    virtual TrackPtr track() const = 0;
    virtual QCoro::Task<> replaceTrack(TrackPtr track) = 0;
    virtual RtpSendParameters getParameters() const = 0;
    // Throws WebRtcError ("InvalidModificationError", "RangeError") for
    // parameters that cannot be applied.
    virtual QCoro::Task<> setParameters(RtpSendParameters parameters) = 0;
};
using SenderPtr = std::shared_ptr<RtpSender>;

}  // namespace pellory::webrtc
