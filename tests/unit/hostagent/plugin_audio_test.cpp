// The audio methods of channel "remote_input" through the C boundary the
// runner uses, with a host that posts window messages to a queue the test
// runs as the platform thread would.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "embedding/embedding_host.h"
#include "embedding/method_channel.h"
#include "fake_audio_devices.h"
#include "fake_backends.h"
#include "host_agent_plugin.h"

namespace remote_input {
namespace {

using pellory::embedding::ByteList;
using pellory::embedding::EmbeddingHost;
using pellory::embedding::EncodableMap;
using pellory::embedding::EncodableValue;
using pellory::embedding::MethodCall;
using pellory::embedding::MethodChannel;
using pellory::embedding::MethodResult;
using Envelope = pellory::embedding::standard_method_codec::Envelope;

// The platform thread's queue of posted work.
class PostedQueue {
public:
    // Guarded by lock_ because work may be posted from threads other than the one that drains the
    // queue.
    void post(std::function<void()> fn) {
        std::lock_guard g(lock_);
        work_.push_back(std::move(fn));
    }
    // Runs what is queued now; the number of items run.
    int runPending() {
        // Swaps the queue out under the lock and runs the items after releasing it. An item that
        // posts again therefore neither deadlocks nor runs in this pass; it waits for the next
        // call.
        std::deque<std::function<void()>> now;
        {
            std::lock_guard g(lock_);
            now.swap(work_);
        }
        for (auto& fn : now) fn();
        return static_cast<int>(now.size());
    }

private:
    std::mutex lock_;
    std::deque<std::function<void()>> work_;
};

class PluginAudio : public ::testing::Test {
protected:
    void SetUp() override {
        test::FakePlatform fakes{};
        PlatformBackends b = test::makeFakeBackends(fakes);
        auto capture = std::make_unique<test::FakeCaptureDevice>();
        auto render = std::make_unique<test::FakeRenderDevice>();
        // Raw pointers are kept before ownership moves into the backends, so tests can script and
        // inspect the same fakes the services use.
        captureDevice = capture.get();
        renderDevice = render.get();
        b.capture = std::move(capture);
        b.render = std::move(render);
        services = std::make_unique<HostServices>(std::move(b));
        // Posted work lands in the queue and runs only when a test calls runPending, on the test's
        // own thread.
        host = std::make_unique<EmbeddingHost>(
            view, [this](std::function<void()> fn) { posted.post(std::move(fn)); });
        RegisterHostAgentPlugin(host->registrarForPlugin("HostAgentPluginCApi"), *services);
        app = std::make_unique<MethodChannel>(host->appMessenger(), "remote_input");
        // Records each call the plug-in makes on the application side and answers it with success.
        app->setMethodCallHandler([this](const MethodCall& c, std::unique_ptr<MethodResult> r) {
            events.push_back(c);
            r->success();
        });
    }
    void TearDown() override {
        // Registrars are destroyed while the host and the channel still exist. Then the channel
        // goes, and after it the host whose messenger the channel uses.
        host->destroyRegistrars();
        app.reset();
        host.reset();
    }

    // The reply must arrive before invokeMethod returns. Otherwise the check fails and an empty
    // Envelope is returned.
    Envelope call(const std::string& method, EncodableValue args = EncodableValue()) {
        std::optional<Envelope> reply;
        app->invokeMethod(method, args, [&reply](const Envelope& e) { reply = e; });
        EXPECT_TRUE(reply) << method << " was not answered synchronously";
        return reply.value_or(Envelope{});
    }

    // The view window the host program gives the plug-in.
    void* view = reinterpret_cast<void*>(0x77);
    PostedQueue posted;
    test::FakeCaptureDevice* captureDevice = nullptr;
    test::FakeRenderDevice* renderDevice = nullptr;
    std::unique_ptr<HostServices> services;
    std::unique_ptr<EmbeddingHost> host;
    std::unique_ptr<MethodChannel> app;
    std::vector<MethodCall> events;
};

// The host program with or without a view window of its own to give.
struct ViewCase {
    const char* name;
    void* view;
};

class PluginAudioCapture : public PluginAudio, public ::testing::WithParamInterface<ViewCase> {
protected:
    void SetUp() override {
        // The view is chosen before the base SetUp runs, because the base SetUp hands it to the
        // EmbeddingHost.
        view = GetParam().view;
        PluginAudio::SetUp();
    }
};

INSTANTIATE_TEST_SUITE_P(
    Hosts, PluginAudioCapture,
    ::testing::Values(ViewCase{"WithViewWindow", reinterpret_cast<void*>(0x77)},
                      // The Linux runner and the desk tool: no native window,
                      // and no window message ever reaches the plug-in before
                      // the first drain is posted.
                      ViewCase{"WithoutViewWindow", nullptr}),
    [](const ::testing::TestParamInfo<ViewCase>& info) { return std::string(info.param.name); });

TEST_P(PluginAudioCapture, CapturedPacketsArriveAsEventsOnThePlatformThread) {
    test::ScriptedStream s;
    // 960 frames of four bytes each. Only the odd bytes are set, and they switch between two
    // values every 20 two-byte samples.
    std::vector<std::uint8_t> loud(960 * 4);
    for (std::size_t i = 0; i < loud.size(); i += 2) loud[i + 1] = (i / 2) % 40 < 20 ? 0x20 : 0xe0;
    for (int i = 0; i < 3; ++i) s.packets.push_back({loud, 960});
    // An empty, silent packet preceded by 1 << 30 idle polls. It keeps the stream open and
    // reporting nothing waiting, so the script does not run out during the test.
    s.packets.push_back({{}, 0, true, 1 << 30});
    captureDevice->script.push_back(s);

    Envelope started = call("startAudioCapture");
    ASSERT_EQ(started.kind, Envelope::Kind::success);
    EXPECT_EQ(started.result, EncodableValue(true));
    // A second start while capture runs also answers true; threadsStarted shows later that it
    // started no second thread.
    EXPECT_EQ(call("startAudioCapture").result, EncodableValue(true));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Pumps the posted queue as the platform thread would, until three events arrive or 20 seconds
    // pass.
    while (events.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        posted.runPending();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(events.size(), 3u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].method, "onHostAudioPacket");
        const auto* bytes = std::get_if<ByteList>(&events[i].arguments.variant());
        ASSERT_TRUE(bytes);
        // Each event carries 976 bytes, made from a 3840-byte packet of 960 frames.
        ASSERT_EQ(bytes->size(), 976u);
        // Byte 2 of each payload must equal the packet's position: 0, 1, 2.
        EXPECT_EQ((*bytes)[2], i) << "in order";
    }
    EXPECT_EQ(captureDevice->threadsStarted.load(), 1);

    ASSERT_EQ(call("stopAudioCapture").kind, Envelope::Kind::success);
    // Checked right after stop returns, so stopping must wait for the capture thread to end.
    EXPECT_EQ(captureDevice->threadsEnded.load(), 1);
}

TEST_F(PluginAudio, FeedAndStopPlayback) {
    // The fake write copies frames × channels × 2 bytes. 3840 bytes at two channels is 960 frames,
    // so the recorded write holds all 3840 bytes.
    EncodableMap args{{EncodableValue("pcm"), EncodableValue(ByteList(3840, 1))},
                      {EncodableValue("sampleRate"), EncodableValue(48000)},
                      {EncodableValue("channels"), EncodableValue(2)}};
    ASSERT_EQ(call("feedAudioPcm", EncodableValue(args)).kind, Envelope::Kind::success);
    ASSERT_EQ(renderDevice->writes.size(), 1u);
    EXPECT_EQ(renderDevice->writes[0].size(), 3840u);

    EncodableMap bad = args;
    bad[EncodableValue("pcm")] = EncodableValue(std::string("not bytes"));
    // A pcm value that is not bytes still gets success, but nothing is written.
    ASSERT_EQ(call("feedAudioPcm", EncodableValue(bad)).kind, Envelope::Kind::success);
    EXPECT_EQ(renderDevice->writes.size(), 1u);

    ASSERT_EQ(call("stopAudioPlayback").kind, Envelope::Kind::success);
    // Stopping destroys the render stream, and its destructor counts the close.
    EXPECT_EQ(renderDevice->closed, 1);
}

}  // namespace
}  // namespace remote_input
