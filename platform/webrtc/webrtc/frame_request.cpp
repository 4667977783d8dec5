/*
 * Builds and recognises the custom upstream event that asks a capture that grabs only on change
 * for a fresh frame; both sides match it by event type and one structure name.
 */
#include "webrtc/frame_request.h"

namespace pellory::webrtc {
namespace {
constexpr const char* kFrameRequestName = "pellory-frame-request";
}

GstEvent* newFrameRequestEvent() {
    return gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                gst_structure_new_empty(kFrameRequestName));
}

bool isFrameRequestEvent(GstEvent* event) {
    return event && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM &&
           gst_event_has_name(event, kFrameRequestName);
}

}  // namespace pellory::webrtc
