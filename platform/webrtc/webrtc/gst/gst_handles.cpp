/*
 * Initialises GStreamer once per process and creates elements by factory name, throwing a
 * NotSupportedError WebRtcError that names the factory when none is made.
 */
#include "webrtc/gst/gst_handles.h"

#include <mutex>

#include "webrtc/types.h"

namespace pellory::webrtc::gst {

void ensureGstInitialized() {
    static std::once_flag once;
    // Concurrent first callers wait until gst_init returns; it gets no command-line arguments.
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

GstElement* makeElement(const char* factory, const char* name) {
    GstElement* e = gst_element_factory_make(factory, name);
    if (!e) {
        throw WebRtcError(QStringLiteral("NotSupportedError"),
                          QStringLiteral("GStreamer element %1 is not available")
                              .arg(QString::fromUtf8(factory)));
    }
    return e;
}

}  // namespace pellory::webrtc::gst
