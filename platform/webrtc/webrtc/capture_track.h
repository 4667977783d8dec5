#pragma once

#include <QSize>

#include <gst/gst.h>

#include "webrtc/media.h"

namespace pellory::webrtc {

// A captured video track that a peer connection can send: it makes the
// GStreamer source for its capture (a bin with one "src" pad of raw video).
// Screen capture on each platform provides one (X11: ximagesrc; Windows
// would use d3d11screencapturesrc).
class CaptureTrack : public MediaStreamTrack {
    Q_OBJECT
public:
    // A new, floating source bin; the caller adds it to its pipeline.
    virtual GstElement* createSource() const = 0;
    // Size of the captured picture in pixels.
    virtual QSize captureSize() const = 0;
    virtual double frameRate() const = 0;
};

}  // namespace pellory::webrtc
