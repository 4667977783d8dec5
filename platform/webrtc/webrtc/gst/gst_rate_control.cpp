/*
 * Feeds transport-wide congestion feedback into a BandwidthController and pushes the resulting
 * target rate to the encoder callback. An upstream pad probe turns each RTPTWCCPackets event into
 * PacketFeedback records for onFeedback. The owner's periodic tick lets the controller react to
 * feedback that stopped, and setBounds changes the limits. Every path takes the mutex, updates the
 * controller, then calls applyLocked, which decides whether the new rate differs enough to pass on
 * to apply_.
 */
#include "webrtc/gst/gst_rate_control.h"

#include <cmath>
#include <vector>

namespace pellory::webrtc::gst {

namespace {
// Rate changes smaller than this are not worth reconfiguring the encoder.
constexpr double kApplyThreshold = 0.05;
}  // namespace

RateControl::RateControl(BitrateBounds bounds, Apply apply)
    : controller_(bounds, nowMs()), bounds_(bounds), apply_(std::move(apply)) {
    std::lock_guard lock(mutex_);
    // The starting rate goes out at once, because appliedKbps_ is still 0 and applyLocked never
    // skips in that case.
    applyLocked();
}

// g_get_monotonic_time returns microseconds; dividing by 1000 gives the milliseconds passed to the
// controller and stored in lastFeedbackMs_.
std::int64_t RateControl::nowMs() { return g_get_monotonic_time() / 1000; }

void RateControl::watchFeedback(GstPad* pad, const std::shared_ptr<RateControl>& control) {
    using ControlPtr = std::shared_ptr<RateControl>;
    // The probe owns a heap copy of the shared_ptr, deleted by the destroy notify when the probe
    // is removed, so the RateControl stays alive as long as the probe can fire.
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
            GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
            if (GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM) return GST_PAD_PROBE_OK;
            const GstStructure* s = gst_event_get_structure(event);
            if (!s || !gst_structure_has_name(s, "RTPTWCCPackets")) return GST_PAD_PROBE_OK;
            (*static_cast<ControlPtr*>(data))->onFeedback(s);
            // Nothing further up reads it.
            return GST_PAD_PROBE_DROP;
        },
        new ControlPtr(control), [](gpointer data) { delete static_cast<ControlPtr*>(data); });
}

void RateControl::setBounds(BitrateBounds bounds) {
    std::lock_guard lock(mutex_);
    bounds_ = bounds;
    controller_.setBounds(bounds, nowMs());
    applyLocked();
}

void RateControl::onFeedback(const GstStructure* packets) {
    const GValue* list = gst_structure_get_value(packets, "packets");
    // The session hands the packets over as a GValueArray (deprecated in
    // GLib, still what GStreamer 1.22 uses here).
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!list || !G_VALUE_HOLDS(list, g_value_array_get_type())) return;
    auto* array = static_cast<GValueArray*>(g_value_get_boxed(list));
    std::vector<PacketFeedback> feedback;
    feedback.reserve(array ? array->n_values : 0);
    for (guint i = 0; array && i < array->n_values; ++i) {
        const GValue* v = g_value_array_get_nth(array, i);
        if (!GST_VALUE_HOLDS_STRUCTURE(v)) continue;
        const GstStructure* p = gst_value_get_structure(v);
        // Fields missing from a packet's structure keep GST_CLOCK_TIME_NONE, so the validity
        // checks below also catch absent timestamps.
        guint64 local = GST_CLOCK_TIME_NONE;
        guint64 remote = GST_CLOCK_TIME_NONE;
        guint size = 0;
        gboolean lost = FALSE;
        gst_structure_get(p, "local-ts", G_TYPE_UINT64, &local, "remote-ts", G_TYPE_UINT64, &remote,
                          "size", G_TYPE_UINT, &size, "lost", G_TYPE_BOOLEAN, &lost, nullptr);
        // A packet the session has no send record of tells nothing.
        if (!GST_CLOCK_TIME_IS_VALID(local)) continue;
        PacketFeedback f;
        // Session times are nanoseconds; dividing by 1000 turns 1 500 000 ns into 1500 us.
        f.sendTimeUs = std::int64_t(local / 1000);
        // Lost packets and packets without a remote time leave arrivalTimeUs at PacketFeedback's
        // default.
        if (!lost && GST_CLOCK_TIME_IS_VALID(remote)) f.arrivalTimeUs = std::int64_t(remote / 1000);
        f.sizeBytes = int(size);
        feedback.push_back(f);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (feedback.empty()) return;
    // All parsing happens before the lock, so only controller work runs while the RTCP thread
    // holds it.
    std::lock_guard lock(mutex_);
    hadFeedback_ = true;
    lastFeedbackMs_ = nowMs();
    controller_.onTransportFeedback(lastFeedbackMs_, feedback);
    applyLocked();
}

void RateControl::tick(std::int64_t lastSentMs) {
    std::lock_guard lock(mutex_);
    // A receiver that never sent feedback (one without the extension) is not
    // a receiver whose feedback stopped: the rate stays where it started.
    if (!hadFeedback_) return;
    // If nothing was sent after the last feedback, no feedback is owed, so the controller is told
    // the link is idle rather than that feedback stopped.
    if (lastSentMs <= lastFeedbackMs_) {
        controller_.onIdle(nowMs());
    } else {
        controller_.onTick(nowMs());
    }
    applyLocked();
}

RateControl::State RateControl::state() const {
    std::lock_guard lock(mutex_);
    return {controller_.targetKbps(), controller_.networkLimited(), hadFeedback_};
}

void RateControl::applyLocked() {
    const int kbps = controller_.targetKbps();
    // Changes under 5% of the applied rate are skipped: with 1000 applied, a target of 1040 is
    // held back (40 < 50) and 1050 goes through. A target exactly at either bound always goes
    // through, so the encoder reaches the limits exactly.
    if (appliedKbps_ > 0 && std::abs(kbps - appliedKbps_) < kApplyThreshold * appliedKbps_ &&
        kbps != bounds_.minKbps && kbps != bounds_.maxKbps)
        return;
    appliedKbps_ = kbps;
    apply_(kbps);
}

}  // namespace pellory::webrtc::gst
