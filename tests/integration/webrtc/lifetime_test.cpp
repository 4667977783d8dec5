/*
 * Checks connection lifetime on both factory stacks, driving real peers through runTask and the Qt
 * event loop. DroppablePeers forwards candidates between two peers through one queue per direction
 * and negotiates in guarded steps. That lets a slot on one peer's signal reset that peer partway
 * through, after which the remaining steps stop instead of using a null pointer. Other tests check
 * that channels held only by their own message slots expire with their connection, and that a
 * pending operation ends with InvalidStateError after a close or a drop. The last test reads the
 * GStreamer pipeline state to check that quitting the application stops a closed pipeline.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/system_clock.h"
#include "link/link_peer_connection_factory.h"
#include "run_task.h"
#include "webrtc/gst/gst_internal.h"
#include "webrtc/gst_peer_connection.h"

// The session engine drops a connection from inside its own signals (on
// "failed", on a channel it did not expect) and closes connections with
// operations still pending. These tests do exactly that to the real stack,
// plain and with the link layer on top; they mean most under the sanitizers.
namespace pellory::test {
namespace {

using namespace pellory::webrtc;

enum class Stack { plain, linked };

// The clock is held by reference and used only by the linked factory, so it must outlive the
// returned factory.
std::shared_ptr<PeerConnectionFactory> makeFactory(Stack stack, Clock& clock) {
    if (stack == Stack::linked) return link::createLinkedGstFactory(clock);
    return std::make_shared<GstPeerConnectionFactory>();
}

// Labels SCOPED_TRACE output so a failure names the stack it ran on.
const char* name(Stack stack) { return stack == Stack::linked ? "linked" : "plain"; }

// Two peers signaled directly. Either may be dropped at any moment, so the
// wiring between them holds no strong reference and every step checks that
// both are still there.
class DroppablePeers {
public:
    // factory_ can be built from clock_ in the initializer list because clock_ is declared, and
    // therefore constructed, first. Forwarding is wired both ways before any negotiation, so every
    // candidate lands in a queue.
    explicit DroppablePeers(Stack stack) : factory_(makeFactory(stack, clock_)) {
        client = runTask(factory_->createPeerConnection({}));
        host = runTask(factory_->createPeerConnection({}));
        forward(client, host, toHost_);
        forward(host, client, toClient_);
    }
    // A peer that a slot has reset is null here and is skipped.
    ~DroppablePeers() {
        for (const auto& pc : {client, host}) {
            if (pc) pc->close();
        }
    }

    // Offer, answer and candidates until a side disappears. An operation of
    // a dropped side must end (with InvalidStateError), never hang.
    void negotiate() {
        // Each step runs only while both peers exist and returns false once one is gone, so &&
        // skips the rest. The flush after each setRemoteDescription hands over candidates that
        // arrived while that side had no remote description.
        SessionDescription offer, answer;
        step([&] { offer = runTask(client->createOffer()); }) &&
            step([&] { runTask(client->setLocalDescription(offer)); }) &&
            step([&] { runTask(host->setRemoteDescription(offer)); }) &&
            step([&] { flush(host, toHost_); }) &&
            step([&] { answer = runTask(host->createAnswer()); }) &&
            step([&] { runTask(host->setLocalDescription(answer)); }) &&
            step([&] { runTask(client->setRemoteDescription(answer)); }) &&
            step([&] { flush(client, toClient_); });
    }

    // These are public so a test slot can reset either one; step and forward see the reset through
    // these same members.
    PeerConnectionPtr client, host;

private:
    using Queue = std::deque<IceCandidate>;

    // Returns false without running fn if a side is already null. A WebRtcError is rethrown while
    // both sides still exist; if a side vanished during fn, the error must be InvalidStateError.
    // The return value tells negotiate whether to go on.
    bool step(const std::function<void()>& fn) {
        if (!client || !host) return false;
        try {
            fn();
        } catch (const WebRtcError& e) {
            // Only a dropped side may fail its operation.
            if (client && host) throw;
            EXPECT_EQ(e.name(), QStringLiteral("InvalidStateError")) << e.what();
        }
        return client && host;
    }
    // The slot holds the target only weakly, so the wiring never keeps a dropped peer alive. `to`
    // is the context object, so Qt removes the connection when the target is destroyed. A
    // candidate is always queued and is flushed at once only if the target already has a remote
    // description.
    void forward(const PeerConnectionPtr& from, const PeerConnectionPtr& to, Queue& queue) {
        std::weak_ptr<PeerConnection> weak = to;
        QObject::connect(from.get(), &PeerConnection::iceCandidate, to.get(),
                         [this, weak, &queue](const IceCandidate& c) {
                             queue.push_back(c);
                             if (auto target = weak.lock(); target && target->remoteDescription())
                                 flush(target, queue);
                         });
    }
    // Each candidate is popped before it is added, so a flush started from a slot during runTask
    // cannot deliver it twice.
    void flush(PeerConnectionPtr to, Queue& queue) {  // a copy: a slot may drop the member
        while (!queue.empty()) {
            auto c = queue.front();
            queue.pop_front();
            runTask(to->addIceCandidate(c));
        }
    }

    SystemClock clock_;
    std::shared_ptr<PeerConnectionFactory> factory_;
    // One queue per direction holds candidates until the receiving side has a remote description.
    Queue toHost_, toClient_;
};

enum class Signal { iceCandidate, iceConnectionState, connectionState, dataChannel };

// One scenario: the signal whose slot drops the connection, and the side that emits it.
struct DropCase {
    const char* what;
    Signal signal;
    bool host;  // the side that emits and is dropped
};

// Only the host has a dataChannel case because the client creates every channel, so only the host
// is announced channels.
const DropCase kDropCases[] = {
    {"client drops itself on its first candidate", Signal::iceCandidate, false},
    {"host drops itself on its first candidate", Signal::iceCandidate, true},
    {"client drops itself on its first ICE state", Signal::iceConnectionState, false},
    {"host drops itself on its first ICE state", Signal::iceConnectionState, true},
    {"client drops itself once connected", Signal::connectionState, false},
    {"host drops itself once connected", Signal::connectionState, true},
    {"host drops itself on the first announced channel", Signal::dataChannel, true},
};

TEST(ConnectionLifetimeTest, ASlotMayDropTheConnectionOnEachSignal) {
    for (Stack stack : {Stack::plain, Stack::linked}) {
        for (const auto& c : kDropCases) {
            SCOPED_TRACE(std::string(name(stack)) + ": " + c.what);
            DroppablePeers peers(stack);
            // A receive-only video transceiver and two channels put media and data sections in the
            // offer, so ICE, connection state and channel announcements all happen.
            peers.client->addTransceiver(MediaKind::Video, TransceiverDirection::RecvOnly);
            peers.client->createDataChannel(QStringLiteral("pel-control"), {});
            peers.client->createDataChannel(QStringLiteral("pel-events"), {});
            // This is a reference into peers, so a reset clears the very member that step and
            // flush check.
            PeerConnectionPtr& victim = c.host ? peers.host : peers.client;
            bool dropped = false;
            // The null check makes later emissions harmless; dropped tells the wait below that the
            // reset happened.
            auto drop = [&victim, &dropped] {
                if (!victim) return;
                victim.reset();
                dropped = true;
            };
            // The raw emitter is taken before any reset. The connections below have no context
            // object, so Qt removes them with the emitter.
            PeerConnection* emitter = victim.get();
            switch (c.signal) {
                case Signal::iceCandidate:
                    QObject::connect(emitter, &PeerConnection::iceCandidate, drop);
                    break;
                case Signal::iceConnectionState:
                    QObject::connect(emitter, &PeerConnection::iceConnectionStateChanged, drop);
                    break;
                case Signal::connectionState:
                    // Only the change to Connected drops the peer; earlier state changes pass
                    // through.
                    QObject::connect(emitter, &PeerConnection::connectionStateChanged,
                                     [drop](PeerConnectionState s) {
                                         if (s == PeerConnectionState::Connected) drop();
                                     });
                    break;
                case Signal::dataChannel:
                    QObject::connect(emitter, &PeerConnection::dataChannel, drop);
                    break;
            }
            // negotiate stops early if the drop happens inside one of its steps. Otherwise the
            // drop comes later from the event loop, and qWaitFor waits for it.
            peers.negotiate();
            EXPECT_TRUE(QTest::qWaitFor([&] { return dropped; }, 15000));
            // Whatever was already posted for the dropped side runs now.
            QTest::qWait(300);
        }
    }
}

enum class Operation { createOffer, createAnswer, setLocal, setRemote, getStats };
enum class Ending { close, destroy };

// A listener that keeps its channel in its own slot (a lambda holding the
// channel's pointer, connected without a context object) makes the channel
// own itself. The connection lets go of its channels' listeners when it ends,
// so a host serving sessions for weeks does not keep every session's channels.
TEST(ConnectionLifetimeTest, AChannelHeldByItsOwnListenerIsFreedWithItsConnection) {
    for (Stack stack : {Stack::plain, Stack::linked}) {
        for (Ending ending : {Ending::close, Ending::destroy}) {
            SCOPED_TRACE(std::string(name(stack)) +
                         (ending == Ending::close ? ": closed, then dropped" : ": dropped"));
            std::vector<std::weak_ptr<DataChannel>> channels;
            int messages = 0;
            // Records each channel weakly and connects a slot with no context object that captures
            // the shared pointer. messages counts only deliveries on an open channel.
            auto holdInOwnSlot = [&](const DataChannelPtr& ch) {
                channels.push_back(ch);
                QObject::connect(ch.get(), &DataChannel::message,
                                 [ch, &messages](const DataChannelMessage&) {
                                     if (ch->readyState() == DataChannelState::Open) ++messages;
                                 });
            };
            {
                DroppablePeers peers(stack);
                // Host channels arrive through dataChannel and client ones from createDataChannel,
                // four in all.
                QObject::connect(peers.host.get(), &PeerConnection::dataChannel, holdInOwnSlot);
                for (const char* label : {"pel-control", "pel-events"})
                    holdInOwnSlot(peers.client->createDataChannel(QString::fromLatin1(label), {}));
                peers.negotiate();
                // A channel released too early fails to lock and keeps this waiting until the
                // timeout.
                ASSERT_TRUE(QTest::qWaitFor(
                    [&] {
                        if (channels.size() != 4) return false;
                        for (const auto& weak : channels) {
                            auto ch = weak.lock();
                            if (!ch || ch->readyState() != DataChannelState::Open) return false;
                        }
                        return true;
                    },
                    15000))
                    << "channels seen: " << channels.size();
                // The front entry is the first client channel, recorded before negotiation; one
                // delivered message shows the slots work before the connections end.
                channels.front().lock()->send(QStringLiteral("hello"));
                ASSERT_TRUE(QTest::qWaitFor([&] { return messages == 1; }, 5000));
                // The close case shuts both peers before releasing them; the destroy case only
                // releases them.
                if (ending == Ending::close) {
                    peers.client->close();
                    peers.host->close();
                }
                peers.client.reset();
                peers.host.reset();
            }
            // Lets work already posted for the ended connections run before expiry is checked.
            QTest::qWait(300);
            for (std::size_t i = 0; i < channels.size(); ++i)
                EXPECT_TRUE(channels[i].expired()) << "channel " << i << " outlived its connection";
        }
    }
}

// Awaits the task and discards its value, so operations with different result types fit one
// TaskProbe<void>; an exception from the task still reaches the probe.
template <typename T>
QCoro::Task<> ignoreValue(QCoro::Task<T> task) {
    co_await std::move(task);
}

TEST(ConnectionLifetimeTest, ClosingOrDroppingEndsEveryPendingOperation) {
    const struct {
        const char* what;
        Operation operation;
    } operations[] = {{"createOffer", Operation::createOffer},
                      {"createAnswer", Operation::createAnswer},
                      {"setLocalDescription", Operation::setLocal},
                      {"setRemoteDescription", Operation::setRemote},
                      {"getStats", Operation::getStats}};
    // One clock serves every factory in the loop and outlives all of them.
    SystemClock clock;
    for (Stack stack : {Stack::plain, Stack::linked}) {
        auto factory = makeFactory(stack, clock);
        for (const auto& op : operations) {
            for (Ending ending : {Ending::close, Ending::destroy}) {
                SCOPED_TRACE(std::string(name(stack)) + ": " + op.what +
                             (ending == Ending::close ? " then close" : " then drop"));
                auto pc = runTask(factory->createPeerConnection({}));
                // A description without media sections is refused at once.
                pc->createDataChannel(QStringLiteral("pel-control"), {});
                // A second connection supplies a genuine remote offer with a data section for the
                // createAnswer and setRemote cases.
                auto offerer = runTask(factory->createPeerConnection({}));
                offerer->createDataChannel(QStringLiteral("pel-control"), {});
                const auto remoteOffer = runTask(offerer->createOffer());
                // Holds the one operation each case leaves in flight.
                std::optional<TaskProbe<void>> pending;
                switch (op.operation) {
                    case Operation::createOffer:
                        pending.emplace(ignoreValue(pc->createOffer()));
                        break;
                    case Operation::createAnswer:
                        // createAnswer needs a remote offer, applied to completion before the
                        // pending call starts.
                        runTask(pc->setRemoteDescription(remoteOffer));
                        pending.emplace(ignoreValue(pc->createAnswer()));
                        break;
                    case Operation::setLocal: {
                        // setLocalDescription needs an offer of the connection's own, also created
                        // to completion first.
                        const auto own = runTask(pc->createOffer());
                        pending.emplace(pc->setLocalDescription(own));
                        break;
                    }
                    case Operation::setRemote:
                        pending.emplace(pc->setRemoteDescription(remoteOffer));
                        break;
                    case Operation::getStats:
                        pending.emplace(ignoreValue(pc->getStats()));
                        break;
                }
                ASSERT_FALSE(pending->done()) << "webrtcbin answers on its own thread";
                // close keeps the object, while reset releases the test's only pointer to it;
                // either way the pending operation must end.
                if (ending == Ending::close)
                    pc->close();
                else
                    pc.reset();
                ASSERT_TRUE(QTest::qWaitFor([&] { return pending->done(); }, 10000))
                    << "the operation never ended";
                // Success fails the test; only an InvalidStateError counts as a proper ending.
                try {
                    pending->get();
                    ADD_FAILURE() << "the operation succeeded on a closed connection";
                } catch (const WebRtcError& e) {
                    EXPECT_EQ(e.name(), QStringLiteral("InvalidStateError")) << e.what();
                }
                offerer->close();
            }
        }
    }
}

// A closed connection's pipeline lingers a moment to carry the channels'
// closing; when the application quits first it must still be stopped, or its
// threads and sockets live to the end of the process.
TEST(ConnectionLifetimeTest, AClosedPipelineStopsWhenTheApplicationQuits) {
    // The cast reaches webrtcbin and requires the connection to come from the GStreamer factory.
    auto pc = std::dynamic_pointer_cast<gst::GstPeerConnection>(
        runTask(GstPeerConnectionFactory().createPeerConnection({})));
    ASSERT_TRUE(pc);
    // Takes a reference to webrtcbin's parent, the pipeline, so it can still be queried after the
    // connection lets go of it.
    GstElement* pipeline = GST_ELEMENT(gst_object_ref(GST_ELEMENT_PARENT(pc->webrtcbin())));
    pc->close();
    GstState state = GST_STATE_VOID_PENDING;
    // A zero timeout reads the current state without waiting for a pending change.
    gst_element_get_state(pipeline, &state, nullptr, 0);
    EXPECT_EQ(state, GST_STATE_PLAYING) << "still lingering right after close()";
    // Queues a quit and runs the event loop, so the application quits while the closed pipeline is
    // still lingering.
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
    gst_element_get_state(pipeline, &state, nullptr, 0);
    EXPECT_EQ(state, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

}  // namespace
}  // namespace pellory::test
