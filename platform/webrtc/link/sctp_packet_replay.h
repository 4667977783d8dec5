#pragma once

#include <gst/gst.h>

#include <memory>

#include "link/sctp_retransmit_control.h"

namespace pellory::webrtc::link {

// Prompt SCTP retransmission under a webrtcbin: a probe on the SCTP encoder's
// output keeps the latest few packets that carried data, and
// retransmitNow() pushes them into DTLS again (each as a new DTLS record).
// usrsctp is linked into the SCTP plug-in without exported symbols, so its
// timers cannot be reached; a duplicate packet is what the network could have
// produced anyway.
class SctpPacketReplay : public SctpRetransmitControl {
public:
    explicit SctpPacketReplay(GstElement* webrtcbin);
    ~SctpPacketReplay() override;
    SctpPacketReplay(const SctpPacketReplay&) = delete;
    SctpPacketReplay& operator=(const SctpPacketReplay&) = delete;

    void watch() override;
    void retransmitNow() override;

    struct Recent;  // shared with the pad probe

private:
    GWeakRef webrtcbin_;
    GstPad* pad_ = nullptr;  // the SCTP encoder's source pad (owned reference)
    gulong probe_ = 0;
    std::shared_ptr<Recent> recent_;
};

}  // namespace pellory::webrtc::link
