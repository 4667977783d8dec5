#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include <memory>
#include <vector>

#include "base/system_clock.h"
#include "link/link_peer_connection.h"
#include "run_task.h"
#include "webrtc/gst/gst_internal.h"
#include "webrtc/gst_peer_connection.h"

// An element of the media or network path that fails (an encoder, nicesink)
// must not leave the connection looking healthy: the owner sees the error's
// text and the state "failed", plainly and through the link layer.
namespace pellory::test {
namespace {

using namespace pellory::webrtc;

void postFromWebrtcbin(GstElement* webrtc, bool error, const char* text) {
    GError* e = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, text);
    GstMessage* message = error ? gst_message_new_error(GST_OBJECT(webrtc), e, "from the test")
                                : gst_message_new_warning(GST_OBJECT(webrtc), e, "from the test");
    g_error_free(e);
    gst_element_post_message(webrtc, message);
}

TEST(ElementErrorTest, AnErrorFailsTheConnectionWithItsTextAndAWarningDoesNot) {
    SystemClock clock;
    for (bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "linked" : "plain");
        auto inner = std::dynamic_pointer_cast<gst::GstPeerConnection>(
            runTask(GstPeerConnectionFactory().createPeerConnection({})));
        ASSERT_TRUE(inner);
        PeerConnectionPtr pc = inner;
        if (linked) {
            pc = std::make_shared<link::LinkPeerConnection>(inner, nullptr, clock,
                                                            link::LinkOptions{}, nullptr);
        }
        std::vector<QString> failures;
        std::vector<PeerConnectionState> states;
        QObject::connect(pc.get(), &PeerConnection::failure,
                         [&](const QString& reason) { failures.push_back(reason); });
        QObject::connect(pc.get(), &PeerConnection::connectionStateChanged,
                         [&](PeerConnectionState s) { states.push_back(s); });

        // Posted from this thread, the bus hands each message over at once; what
        // reaches the owner waits in its event queue, in order.
        postFromWebrtcbin(inner->webrtcbin(), false, "a passing remark");
        QCoreApplication::processEvents();
        EXPECT_TRUE(failures.empty());
        EXPECT_EQ(pc->connectionState(), PeerConnectionState::New);

        postFromWebrtcbin(inner->webrtcbin(), true, "the encoder broke");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !failures.empty(); }, 5000));
        EXPECT_TRUE(failures.front().contains(QStringLiteral("the encoder broke")))
            << failures.front().toStdString();
        EXPECT_EQ(pc->connectionState(), PeerConnectionState::Failed);
        EXPECT_EQ(pc->iceConnectionState(), IceConnectionState::Failed);
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back(), PeerConnectionState::Failed);

        // A second error changes nothing: the connection already failed.
        postFromWebrtcbin(inner->webrtcbin(), true, "and again");
        QCoreApplication::processEvents();
        EXPECT_EQ(failures.size(), 1u);
        EXPECT_EQ(pc->connectionState(), PeerConnectionState::Failed);
        pc->close();
    }
}

}  // namespace
}  // namespace pellory::test
