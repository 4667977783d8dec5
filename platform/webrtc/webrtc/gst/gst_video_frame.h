#pragma once

#include <QVideoFrame>

#include <gst/gst.h>

namespace pellory::webrtc::gst {

// A copy of a decoded I420 sample as a QVideoFrame the UI may keep as long as
// it likes (the decoder's buffer goes back at once). An invalid frame when the
// sample cannot be read.
QVideoFrame toQtFrame(GstSample* sample);

}  // namespace pellory::webrtc::gst
