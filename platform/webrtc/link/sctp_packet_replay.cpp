/*
 * Keeps the last few data-carrying SCTP packets that leave webrtcbin's SCTP encoder, and pushes
 * them out of that encoder's source pad again on demand. A buffer probe on the pad feeds a Recent
 * store. The probe holds its own shared_ptr to the store, so the store lives as long as either the
 * replay object or the probe holds it. watch() finds the encoder lazily and installs the probe,
 * and retransmitNow() calls watch() itself while no pad is held. webrtcbin is held only by weak
 * reference.
 */
#include "link/sctp_packet_replay.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "link/sctp_packet.h"

Q_DECLARE_LOGGING_CATEGORY(lcLink)

namespace pellory::webrtc::link {

namespace {

// After a timeout usrsctp retransmits one packet's worth; a few more cover
// what was first sent just before the path died.
constexpr std::size_t kKeep = 4;

// Searches the bin recursively for an element made by the "sctpenc" factory. Returns a new
// reference to the first match, or null.
GstElement* findSctpEncoder(GstElement* webrtcbin) {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtcbin));
    GstElement* found = nullptr;
    GValue item = G_VALUE_INIT;
    bool done = false;
    while (!done && !found) {
        switch (gst_iterator_next(it, &item)) {
            case GST_ITERATOR_OK: {
                auto* element = GST_ELEMENT(g_value_get_object(&item));
                GstElementFactory* factory = gst_element_get_factory(element);
                if (factory && std::strcmp(GST_OBJECT_NAME(factory), "sctpenc") == 0) {
                    found = GST_ELEMENT(gst_object_ref(element));
                }
                g_value_reset(&item);
                break;
            }
            // The bin changed during iteration. A resync starts the walk over, so elements already
            // seen are visited again.
            case GST_ITERATOR_RESYNC:
                gst_iterator_resync(it);
                break;
            // DONE or ERROR ends the search.
            default:
                done = true;
                break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
}

}  // namespace

// The mutex guards packets, because the probe runs on whichever thread pushes through the pad
// while copy() runs on the caller's thread.
struct SctpPacketReplay::Recent {
    std::mutex mutex;
    std::deque<GstBuffer*> packets;  // owned references, oldest first

    ~Recent() {
        for (GstBuffer* b : packets) gst_buffer_unref(b);
    }

    void remember(GstBuffer* buffer) {
        GstMapInfo map;
        // A buffer that cannot be mapped is not kept.
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
        const bool data = sctpPacketCarriesData(map.data, map.size);
        gst_buffer_unmap(buffer, &map);
        // The buffer is mapped and tested outside the lock, so the pushing thread takes the lock
        // only for data packets.
        if (!data) return;
        std::lock_guard lock(mutex);
        // A packet pushed again passes the probe too: keep it once.
        if (std::find(packets.begin(), packets.end(), buffer) != packets.end()) return;
        packets.push_back(gst_buffer_ref(buffer));
        // With kKeep at 4, a fifth data packet drops the oldest, so at most four references are
        // held.
        if (packets.size() > kKeep) {
            gst_buffer_unref(packets.front());
            packets.pop_front();
        }
    }

    // Each returned buffer carries its own reference, which gst_pad_push takes over.
    std::vector<GstBuffer*> copy() {
        std::lock_guard lock(mutex);
        std::vector<GstBuffer*> out;
        for (GstBuffer* b : packets) out.push_back(gst_buffer_ref(b));
        return out;
    }
};

namespace {

GstPadProbeReturn onPacket(GstPad*, GstPadProbeInfo* info, gpointer data) {
    // data is the heap-allocated shared_ptr handed over when the probe was added.
    auto& recent = **static_cast<std::shared_ptr<SctpPacketReplay::Recent>*>(data);
    if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) recent.remember(buffer);
    return GST_PAD_PROBE_OK;
}

// GStreamer calls this when the probe is removed, which drops the probe's share of Recent.
void releaseProbeData(gpointer data) {
    delete static_cast<std::shared_ptr<SctpPacketReplay::Recent>*>(data);
}

}  // namespace

SctpPacketReplay::SctpPacketReplay(GstElement* webrtcbin) : recent_(std::make_shared<Recent>()) {
    // A weak reference, so this object never keeps webrtcbin alive. watch() must check that the
    // element still exists.
    g_weak_ref_init(&webrtcbin_, webrtcbin);
}

SctpPacketReplay::~SctpPacketReplay() {
    if (pad_) {
        // Removing the probe also releases its share of Recent through releaseProbeData.
        if (probe_) gst_pad_remove_probe(pad_, probe_);
        gst_object_unref(pad_);
    }
    g_weak_ref_clear(&webrtcbin_);
}

void SctpPacketReplay::watch() {
    // Once a pad is held, later calls do nothing, so the probe is installed only once.
    if (pad_) return;
    auto* webrtcbin = static_cast<GstElement*>(g_weak_ref_get(&webrtcbin_));
    if (!webrtcbin) return;
    GstElement* encoder = findSctpEncoder(webrtcbin);
    gst_object_unref(webrtcbin);
    // Until an encoder exists, pad_ stays null and a later call tries again.
    if (!encoder) {
        qCInfo(lcLink) << "no SCTP encoder to watch yet";
        return;
    }
    pad_ = gst_element_get_static_pad(encoder, "src");
    gst_object_unref(encoder);
    if (!pad_) return;
    probe_ = gst_pad_add_probe(pad_, GST_PAD_PROBE_TYPE_BUFFER, onPacket,
                               new std::shared_ptr<Recent>(recent_), releaseProbeData);
}

void SctpPacketReplay::retransmitNow() {
    if (!pad_) watch();
    if (!pad_) return;
    // Pushed from this thread while the SCTP stack may push from its own:
    // the DTLS encoder's sink pad takes its stream lock for each buffer.
    const std::vector<GstBuffer*> packets = recent_->copy();
    // pushed counts accepted buffers. refused keeps only the last failing flow and stays OK when
    // none failed. If 3 of 4 packets are accepted, the log shows the fourth one's flow name.
    int pushed = 0;
    GstFlowReturn refused = GST_FLOW_OK;  // the last refusal, if any
    for (GstBuffer* packet : packets) {
        const GstFlowReturn flow = gst_pad_push(pad_, packet);
        if (flow == GST_FLOW_OK) {
            ++pushed;
        } else {
            refused = flow;
        }
    }
    qCDebug(lcLink) << "SCTP packets sent again:" << pushed << "of" << packets.size()
                    << gst_flow_get_name(refused);
}

}  // namespace pellory::webrtc::link
