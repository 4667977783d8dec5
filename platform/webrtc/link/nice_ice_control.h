#pragma once

#include <gst/gst.h>

#include <memory>

#include "link/ice_transport_control.h"

typedef struct _NiceAgent NiceAgent;

namespace pellory::webrtc::link {

// ICE restarts through the libnice agent under a webrtcbin. webrtcbin 1.22
// ignores the ice-restart option, and new credentials in the SDP alone change
// nothing; restarting the libnice stream and sending the local candidates
// again does restart it, while DTLS, SCTP and media carry on.
class NiceIceControl : public IceTransportControl {
public:
    // Null when webrtcbin's ICE implementation is not libnice.
    static std::unique_ptr<NiceIceControl> fromWebrtcbin(GstElement* webrtcbin);
    ~NiceIceControl() override;

    bool restartIce() override;
    std::vector<QString> localCandidates() override;
    bool recheck(const IceCredentials& remote) override;

private:
    explicit NiceIceControl(NiceAgent* agent) : agent_(agent) {}
    // The stream that carries the session: the one with a selected pair, else
    // the first one (with max-bundle there is one).
    unsigned streamInUse() const;

    NiceAgent* agent_;  // owned reference
};

}  // namespace pellory::webrtc::link
