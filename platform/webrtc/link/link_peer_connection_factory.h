#pragma once

#include <memory>

#include "base/clock.h"
#include "link/link_peer_connection.h"
#include "webrtc/gst_peer_connection.h"

namespace pellory::webrtc::link {

// Makes peer connections that behave as the session engine expects: each one
// from the inner factory, wrapped in a LinkPeerConnection, with ICE restarts
// through libnice when the inner connection runs on webrtcbin.
class LinkPeerConnectionFactory : public PeerConnectionFactory {
public:
    LinkPeerConnectionFactory(std::shared_ptr<PeerConnectionFactory> inner, Clock& clock,
                              LinkOptions options = {});
    QCoro::Task<PeerConnectionPtr> createPeerConnection(Configuration configuration) override;

private:
    std::shared_ptr<PeerConnectionFactory> inner_;
    Clock& clock_;
    LinkOptions options_;
};

// The program's factory: webrtcbin peer connections with the link layer.
std::unique_ptr<PeerConnectionFactory> createLinkedGstFactory(Clock& clock,
                                                              GstPeerConnectionOptions options = {},
                                                              LinkOptions link = {});

}  // namespace pellory::webrtc::link
