/*
 * Wraps each peer connection made by an inner factory in a LinkPeerConnection, which receives the
 * factory's clock and link options. When the inner connection is a GStreamer webrtcbin one, the
 * wrapper also gets an ICE control and an SCTP retransmit control. createLinkedGstFactory builds
 * this stack over a GstPeerConnectionFactory.
 */
#include "link/link_peer_connection_factory.h"

#include "link/nice_ice_control.h"
#include "link/sctp_packet_replay.h"
#include "webrtc/gst/gst_internal.h"

namespace pellory::webrtc::link {

LinkPeerConnectionFactory::LinkPeerConnectionFactory(std::shared_ptr<PeerConnectionFactory> inner,
                                                     Clock& clock, LinkOptions options)
    : inner_(std::move(inner)), clock_(clock), options_(options) {}

QCoro::Task<PeerConnectionPtr> LinkPeerConnectionFactory::createPeerConnection(
    Configuration configuration) {
    // A named task: GCC 12 can destroy a by-value argument inside a co_await
    // expression twice.
    QCoro::Task<PeerConnectionPtr> create = inner_->createPeerConnection(std::move(configuration));
    PeerConnectionPtr pc = co_await std::move(create);
    std::unique_ptr<IceTransportControl> ice;
    std::unique_ptr<SctpRetransmitControl> sctp;
    // Only a GstPeerConnection exposes webrtcbin. Any other connection is wrapped with both
    // controls left null.
    if (auto* gstPc = dynamic_cast<gst::GstPeerConnection*>(pc.get())) {
        ice = NiceIceControl::fromWebrtcbin(gstPc->webrtcbin());
        // fromWebrtcbin handles a null element itself, while the SCTP replay is only built over a
        // real element.
        if (gstPc->webrtcbin()) sctp = std::make_unique<SctpPacketReplay>(gstPc->webrtcbin());
    }
    co_return std::make_shared<LinkPeerConnection>(std::move(pc), std::move(ice), clock_, options_,
                                                   std::move(sctp));
}

std::unique_ptr<PeerConnectionFactory> createLinkedGstFactory(Clock& clock,
                                                              GstPeerConnectionOptions options,
                                                              LinkOptions link) {
    return std::make_unique<LinkPeerConnectionFactory>(
        std::make_shared<GstPeerConnectionFactory>(std::move(options)), clock, link);
}

}  // namespace pellory::webrtc::link
