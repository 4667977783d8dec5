// The desktop-audio player wired to the host services: decoded packets reach
// a plug-in on the channel "remote_input" as "feedAudioPcm" calls.
#include <gtest/gtest.h>

#include <QTest>

#include <vector>

#include "embedding/message_hub.h"
#include "embedding/method_channel.h"
#include "embedding_qt/qt_messenger.h"
#include "services/audio/desktop_audio_service.h"
#include "services/audio/remote_input_audio_output.h"

namespace pellory {
namespace {

using embedding::ByteList;
using embedding::EncodableMap;
using embedding::EncodableValue;
using embedding::MethodCall;
using embedding::MethodResult;

TEST(DesktopAudioPlayerOverRemoteInput, FeedsDecodedPcmAndStopsPlayback) {
    embedding::MessageHub hub;
    embedding::QtMessenger messenger{hub.appSide()};
    // The messenger is a local, so it is cleared again before the test ends.
    RemoteInput::setMessenger(&messenger);
    std::vector<MethodCall> calls;
    embedding::MethodChannel plugin{hub.pluginSide(), "remote_input"};
    // Records each call and answers it with an empty success.
    plugin.setMethodCallHandler([&](const MethodCall& c, std::unique_ptr<MethodResult> r) {
        calls.push_back(c);
        r->success(EncodableValue());
    });

    RemoteInputAudioOutput output;
    DesktopAudioPlayer player(output);
    // Mono 16-bit PCM, 2 frames at 22050 Hz, sequence 7.
    const QByteArray packet(
        "PA\x07\x00\x22\x56\x01\x00\x02\x00\x00\x00\x00\x00\x00\x00\x01\x02\xfe\xff", 20);
    player.handlePacket(packet);
    // Calls travel through the hub rather than synchronously, so the event loop runs until the
    // first one shows up or 5 s pass.
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls.size() == 1; }, 5000));
    EXPECT_EQ(calls[0].method, "feedAudioPcm");
    const auto& args = *calls[0].arguments.getIf<EncodableMap>();
    // The four bytes after the 16-byte header are passed on unchanged as the PCM.
    EXPECT_TRUE(args.at(EncodableValue("pcm")) == EncodableValue(ByteList{0x01, 0x02, 0xfe, 0xff}));
    EXPECT_TRUE(args.at(EncodableValue("sampleRate")) == EncodableValue(22050));
    EXPECT_TRUE(args.at(EncodableValue("channels")) == EncodableValue(1));

    // Muting alone produces a second call, stopAudioPlayback.
    player.setMuted(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls.size() == 2; }, 5000));
    EXPECT_EQ(calls[1].method, "stopAudioPlayback");

    // Handler and messenger are detached before the locals they refer to are destroyed.
    plugin.setMethodCallHandler(nullptr);
    RemoteInput::setMessenger(nullptr);
}

}  // namespace
}  // namespace pellory
