#pragma once

#include <gst/gst.h>

#include <functional>
#include <memory>
#include <mutex>

#include "congestion/bandwidth_controller.h"

namespace pellory::webrtc::gst {

// Connects the bandwidth controller to a video sender: the transport-wide
// feedback that webrtcbin's RTP session sends upstream (one "RTPTWCCPackets"
// event per feedback packet) goes in, the controller's rate goes out to the
// encoder (and its pacer) through `apply`. Feedback arrives on GStreamer's
// RTCP thread and ticks on the owner's thread, hence the lock; `apply` is
// called with it held and must only set properties.
class RateControl {
public:
    using Apply = std::function<void(int kbps)>;

    RateControl(BitrateBounds bounds, Apply apply);

    // Catches the feedback events that travel upstream through `pad`.
    static void watchFeedback(GstPad* pad, const std::shared_ptr<RateControl>& control);

    void setBounds(BitrateBounds bounds);
    void onFeedback(const GstStructure* packets);
    // Call every ~100 ms with when the last packet left (sender's monotonic
    // milliseconds): notices feedback that stopped, unless nothing sent
    // since the last feedback awaits any.
    void tick(std::int64_t lastSentMs);

    struct State {
        int targetKbps = 0;
        bool networkLimited = false;
        bool hadFeedback = false;
    };
    State state() const;

private:
    static std::int64_t nowMs();
    void applyLocked();

    mutable std::mutex mutex_;
    BandwidthController controller_;
    BitrateBounds bounds_;
    Apply apply_;
    int appliedKbps_ = 0;
    bool hadFeedback_ = false;
    std::int64_t lastFeedbackMs_ = 0;
};

}  // namespace pellory::webrtc::gst
