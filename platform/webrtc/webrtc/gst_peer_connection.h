#pragma once

#include "webrtc/peer_connection.h"

namespace pellory::webrtc {

// Tuning of the real peer connections. Defaults suit a LAN or the Internet.
struct GstPeerConnectionOptions {
    // The longest the receive jitter buffer waits for a missing packet,
    // milliseconds: a lost packet is asked for again (NACK) and its
    // retransmission must arrive within this, a request and a round trip
    // later. Packets that arrive in order pass at once, so on a clean path
    // this adds no delay.
    int jitterBufferMs = 200;
    // Name prefix for the GStreamer pipeline (shown in logs and dumps).
    QString name = QStringLiteral("pellory");
};

// Peer connections on GStreamer's webrtcbin.
class GstPeerConnectionFactory : public PeerConnectionFactory {
public:
    explicit GstPeerConnectionFactory(GstPeerConnectionOptions options = {});
    QCoro::Task<PeerConnectionPtr> createPeerConnection(Configuration configuration) override;

private:
    GstPeerConnectionOptions options_;
};

}  // namespace pellory::webrtc
