#pragma once

#include <QTest>

#include <deque>
#include <memory>

#include <gtest/gtest.h>

#include "run_task.h"
#include "webrtc/gst_peer_connection.h"
#include "webrtc/peer_connection.h"

namespace pellory::test {

// Two real peer connections in this process, signaled directly: candidates
// go to the other side once its remote description is set, in order.
class PeerPair {
public:
    using Rewrite = std::function<QString(const QString&)>;

    // Both peers from `factory` (plain webrtcbin connections by default).
    explicit PeerPair(std::shared_ptr<webrtc::PeerConnectionFactory> peerFactory =
                          std::make_shared<webrtc::GstPeerConnectionFactory>())
        : factory(std::move(peerFactory)) {
        client = runTask(factory->createPeerConnection({}));
        host = runTask(factory->createPeerConnection({}));
        wire(client, host, toHost);
        wire(host, client, toClient);
    }

    // Offer from the client, answer from the host; each description passes
    // through `rewrite` before the other side applies it.
    void negotiate(const Rewrite& rewrite = {}) {
        auto apply = [&](const QString& sdp) { return rewrite ? rewrite(sdp) : sdp; };
        auto offer = runTask(client->createOffer());
        runTask(client->setLocalDescription(offer));
        offer.sdp = apply(offer.sdp);
        runTask(host->setRemoteDescription(offer));
        flush(host.get(), toHost);
        auto answer = runTask(host->createAnswer());
        runTask(host->setLocalDescription(answer));
        answerSdp = answer.sdp;
        answer.sdp = apply(answer.sdp);
        runTask(client->setRemoteDescription(answer));
        flush(client.get(), toClient);
    }

    ~PeerPair() {
        client->close();
        host->close();
        // Closed pipelines stop a moment later; let them go before the
        // display they capture does.
        QTest::qWait(300);
    }

    // Hands over the candidates held back while a side had no remote
    // description (for tests that apply descriptions themselves).
    void flushCandidates() {
        if (host->remoteDescription()) flush(host.get(), toHost);
        if (client->remoteDescription()) flush(client.get(), toClient);
    }

    bool waitConnected(int ms = 10000) {
        return QTest::qWaitFor(
            [&] {
                return client->connectionState() == webrtc::PeerConnectionState::Connected &&
                       host->connectionState() == webrtc::PeerConnectionState::Connected;
            },
            ms);
    }

    std::shared_ptr<webrtc::PeerConnectionFactory> factory;
    webrtc::PeerConnectionPtr client, host;
    QString answerSdp;

private:
    struct Pending {
        std::deque<webrtc::IceCandidate> queue;
    };
    void wire(const webrtc::PeerConnectionPtr& from, const webrtc::PeerConnectionPtr& to,
              Pending& pending) {
        QObject::connect(from.get(), &webrtc::PeerConnection::iceCandidate, to.get(),
                         [this, to = to.get(), &pending](const webrtc::IceCandidate& c) {
                             pending.queue.push_back(c);
                             if (to->remoteDescription()) flush(to, pending);
                         });
    }
    void flush(webrtc::PeerConnection* to, Pending& pending) {
        while (!pending.queue.empty()) {
            auto c = pending.queue.front();
            pending.queue.pop_front();
            runTask(to->addIceCandidate(c));
        }
    }
    Pending toHost, toClient;
};

}  // namespace pellory::test
