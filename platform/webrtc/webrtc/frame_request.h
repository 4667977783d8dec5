#pragma once

#include <gst/gst.h>

namespace pellory::webrtc {

// An upstream event that asks a capture source for a fresh frame even when
// nothing on screen changed: a receiver asked for a keyframe, or the sender
// changed what the encoder makes of the picture. A capture that grabs only
// on change must answer it; others pass it by.
GstEvent* newFrameRequestEvent();
bool isFrameRequestEvent(GstEvent* event);

}  // namespace pellory::webrtc
