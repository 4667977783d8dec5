#pragma once

#include <gst/gst.h>

#include <memory>

namespace pellory::webrtc::gst {

// Owning handles for GStreamer and GLib objects.
struct GstObjectUnref {
    void operator()(gpointer p) const {
        if (p) gst_object_unref(p);
    }
};
template <typename T>
using GstPtr = std::unique_ptr<T, GstObjectUnref>;

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct StructureFree {
    void operator()(GstStructure* s) const {
        if (s) gst_structure_free(s);
    }
};
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;

struct CapsUnref {
    void operator()(GstCaps* c) const {
        if (c) gst_caps_unref(c);
    }
};
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;

struct GFreeDeleter {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

// Initialises GStreamer once per process.
void ensureGstInitialized();

// Makes an element or throws WebRtcError naming the missing plug-in.
GstElement* makeElement(const char* factory, const char* name = nullptr);

}  // namespace pellory::webrtc::gst
