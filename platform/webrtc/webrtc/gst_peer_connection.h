#pragma once

#include "webrtc/peer_connection.h"

namespace pellory::webrtc {

// Tuning of the real peer connections. Defaults suit a LAN or the Internet.
struct GstPeerConnectionOptions {
    // Receive jitter buffer, milliseconds.
    int jitterBufferMs = 20;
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
