/*
 * End-to-end tests of the "remote_input" method channel. The plug-in is registered over fake
 * backends through the C registration function, and an application-side MethodChannel calls it and
 * records the events it sends back. The fixture points the services at a state folder inside a
 * temporary directory and wires all four fakes to one journal. Tests check argument decoding,
 * replies, crash repair during registration, and the teardown order across input, cursor and
 * display. configureFakes runs after the backends exist and before registration, so the display
 * modes are already in place when registration acts on them.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>
#include <optional>

#include "display/state_files.h"
#include "embedding/embedding_host.h"
#include "embedding/method_channel.h"
#include "fake_backends.h"
#include "host_agent_plugin.h"
#include "window_messages.h"

namespace remote_input {
namespace {

using pellory::embedding::ByteList;
using pellory::embedding::EmbeddingHost;
using pellory::embedding::EncodableList;
using pellory::embedding::EncodableMap;
using pellory::embedding::EncodableValue;
using pellory::embedding::MethodCall;
using pellory::embedding::MethodChannel;
using pellory::embedding::MethodResult;
using Envelope = pellory::embedding::standard_method_codec::Envelope;
using Kind = Envelope::Kind;

// The plug-in registered over fake backends through the same C boundary
// the runner uses, with the application's end of "remote_input".
class PluginFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The temporary directory must exist. The state folder itself is created only by the tests
        // that need it.
        ASSERT_TRUE(stateDir.isValid());
        folder = std::filesystem::path(stateDir.path().toStdString()) / "Pellory";
    }

    void registerPlugin() {
        // Every fake notes into journal, and the services keep their state files in folder.
        services = std::make_unique<HostServices>(test::makeFakeBackends(fakes, folder, &journal));
        configureFakes();
        host = std::make_unique<EmbeddingHost>(reinterpret_cast<void*>(0x77));
        RegisterHostAgentPlugin(host->registrarForPlugin("HostAgentPluginCApi"), *services);
        app = std::make_unique<MethodChannel>(host->appMessenger(), "remote_input");
        app->setMethodCallHandler([this](const MethodCall& c, std::unique_ptr<MethodResult> r) {
            events.push_back(c);
            r->success();
        });
    }

    // DISPLAY1 starts at 1280x720 with 1920x1080 also offered, so a resolution change has a mode
    // to pick and a restore has one to return to.
    virtual void configureFakes() {
        fakes.display->current[u"\\\\.\\DISPLAY1"] = test::FakeDisplayBackend::mode(1280, 720);
        fakes.display->modes[u"\\\\.\\DISPLAY1"] = {test::FakeDisplayBackend::mode(1280, 720),
                                                    test::FakeDisplayBackend::mode(1920, 1080)};
    }

    void TearDown() override {
        // host is still null when a test fails before registerPlugin.
        if (host) host->destroyRegistrars();
        app.reset();
        host.reset();
    }

    Envelope call(const std::string& method, EncodableValue args = EncodableValue()) {
        std::optional<Envelope> reply;
        app->invokeMethod(method, args, [&reply](const Envelope& e) { reply = e; });
        EXPECT_TRUE(reply) << method << " was not answered synchronously";
        return reply.value_or(Envelope{});
    }

    QTemporaryDir stateDir;
    std::filesystem::path folder;
    std::vector<std::string> journal;
    test::FakePlatform fakes{};
    std::unique_ptr<HostServices> services;
    std::unique_ptr<EmbeddingHost> host;
    std::unique_ptr<MethodChannel> app;
    std::vector<MethodCall> events;
};

TEST_F(PluginFixture, PermissionQueriesAnswerTrue) {
    registerPlugin();
    for (const char* m : {"checkAccessibilityPermission", "requestAccessibilityPermission",
                          "checkScreenCapturePermission", "requestScreenCapturePermission"}) {
        Envelope e = call(m);
        EXPECT_EQ(e.kind, Kind::success) << m;
        EXPECT_TRUE(e.result == EncodableValue(true)) << m;
    }
}

TEST_F(PluginFixture, UnknownAndMiscasedNamesAreNotImplemented) {
    registerPlugin();
    // Names match exactly, case included, and the empty name is unknown as well. None of these
    // calls reaches the input backend.
    for (const char* m : {"noSuchMethod", "MouseMove", "mousemove", "releaseall", ""}) {
        EXPECT_EQ(call(m).kind, Kind::notImplemented) << m;
    }
    EXPECT_TRUE(fakes.input->log.empty());
}

// Without a tray backend (Linux, where the runner keeps its own tray and
// answers these methods before they reach the plug-in).
TEST_F(PluginFixture, TrayMethodsAreNotImplementedWithoutATrayBackend) {
    registerPlugin();
    for (const char* m : {"configureBackgroundService", "getLaunchAtStartup", "setLaunchAtStartup",
                          "hideToTray", "showWindow"}) {
        EXPECT_EQ(call(m).kind, Kind::notImplemented) << m;
    }
}

TEST_F(PluginFixture, InputMethodsDecodeTheirArguments) {
    registerPlugin();
    // "x" as the integer 1 is 1.0: the right edge of the only monitor.
    Envelope e = call("mouseMove", EncodableMap{{"x", std::int32_t{1}}, {"y", std::int64_t{0}}});
    EXPECT_EQ(e.kind, Kind::success);
    EXPECT_TRUE(e.result.isNull());
    // Button given as a double is truncated: 1.9 -> right button.
    call("mouseDown", EncodableMap{{"button", 1.9}, {"x", 0.0}, {"y", 0.0}});
    // Arguments that are not a map: a key-down of an empty name, no character.
    EXPECT_EQ(call("keyEvent", EncodableList{EncodableValue("a")}).kind, Kind::success);
    // hid as int64 is taken by its low 32 bits: 0x1_00070004 -> A, pressed with ctrl.
    call("keyEvent",
         EncodableMap{{"hid", std::int64_t{0x1'0007'0004}}, {"char", "a"}, {"ctrl", true}});
    // A non-bool "down" keeps the default (press); a non-string "char" is "".
    call("keyEvent",
         EncodableMap{{"key", "Enter"}, {"down", std::int32_t{0}}, {"char", std::int32_t{5}}});
    call("mouseScroll", EncodableMap{{"dy", std::int32_t{10}}});
    call("typeText", EncodableMap{{"text", "hi"}});
    // Reading the log in order: the move lands at 65535,0 and the right-button press at 0,0. The
    // key-down with an empty name sends nothing. The int64 hid gives A between a temporary Ctrl
    // press and release. Enter is pressed, with a char of 5 treated as "". A dy of 10 gives wheel
    // 30, and "hi" goes out as one unicode run.
    EXPECT_EQ(
        fakes.input->log,
        (std::vector<std::string>{"pointer 65535,0 flags C001", "pointer 0,0 flags C009", "down A2",
                                  "down 41", "up A2", "down 0D", "wheel 30", "unicode 68 69"}));
    call("releaseAll");
    // The right button pressed by mouseDown is still held, so releaseAll ends with its button-only
    // release.
    EXPECT_EQ(fakes.input->log.back(), "button 10");
}

TEST_F(PluginFixture, DisplayResolutionTakesTruncatedSizesAndAnswersABool) {
    registerPlugin();
    // A width given as a string is answered with false, not with an error.
    Envelope bad = call("setDisplayResolution", EncodableMap{{"width", "1920"}, {"height", 1080}});
    EXPECT_TRUE(bad.result == EncodableValue(false));
    // 1920.7 is truncated to 1920, which matches an offered mode.
    Envelope ok = call("setDisplayResolution",
                       EncodableMap{{"width", 1920.7}, {"height", std::int32_t{1080}}});
    EXPECT_TRUE(ok.result == EncodableValue(true));
    EXPECT_EQ(fakes.display->current[u"\\\\.\\DISPLAY1"].width, 1920u);
    EXPECT_EQ(call("restoreDisplayResolution").kind, Kind::success);
    // Restore returns DISPLAY1 to the 1280x720 it had before the change.
    EXPECT_EQ(fakes.display->current[u"\\\\.\\DISPLAY1"].width, 1280u);
}

TEST_F(PluginFixture, CursorVisibilityDefaultsToShown) {
    registerPlugin();
    call("setCursorVisible", EncodableMap{{"visible", false}});
    // Hiding installs the blank cursors. A visible value that is not a bool falls back to shown
    // and undoes them.
    EXPECT_TRUE(services->cursor().applied());
    call("setCursorVisible", EncodableMap{{"visible", "no"}});  // not a bool: default true
    EXPECT_FALSE(services->cursor().applied());
}

TEST_F(PluginFixture, ResumeBroadcastsBecomeEvents) {
    registerPlugin();
    // A power broadcast whose wParam is not one of the two resume codes sends no event.
    host->handleTopLevelWindowMessage(nullptr, kWmPowerBroadcast, 4, 0);
    EXPECT_TRUE(events.empty());
    host->handleTopLevelWindowMessage(nullptr, kWmPowerBroadcast, kPbtApmResumeAutomatic, 0);
    host->handleTopLevelWindowMessage(nullptr, kWmPowerBroadcast, kPbtApmResumeSuspend, 0);
    // Both resume codes become the same event, with no arguments.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].method, "onSystemResumed");
    EXPECT_TRUE(events[0].arguments.isNull());
}

TEST_F(PluginFixture, RegistrationRepairsACrashBeforeOpeningTheChannel) {
    // Leaves the files a crashed session would: a saved display mode and the cursor-hidden flag.
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "display_restore.json")
        << R"([{"device":"\\\\.\\DISPLAY1","width":1920,"height":1080,"bpp":32,"freq":60}])";
    std::ofstream(folder / "cursor_hidden.flag") << "1";
    registerPlugin();
    // Repair runs inside registration. The saved mode is applied, then the system cursors are
    // reloaded, then throttling is turned off, and both files are gone before the first call is
    // handled.
    ASSERT_GE(journal.size(), 3u);
    EXPECT_EQ(journal[0], "display apply \\\\.\\DISPLAY1 1920x1080@60 fields 5C0000");
    EXPECT_EQ(journal[1], "cursor reload");
    EXPECT_EQ(journal[2], "power throttling off");
    EXPECT_FALSE(std::filesystem::exists(folder / "display_restore.json"));
    EXPECT_FALSE(std::filesystem::exists(folder / "cursor_hidden.flag"));
    EXPECT_EQ(call("checkAccessibilityPermission").kind, Kind::success);
}

TEST_F(PluginFixture, TeardownReleasesInputThenCursorThenDisplay) {
    registerPlugin();
    call("keyEvent", EncodableMap{{"key", "shift"}});
    call("setCursorVisible", EncodableMap{{"visible", false}});
    call("setDisplayResolution", EncodableMap{{"width", 1920}, {"height", 1080}});
    // Cleared so that only teardown's lines are compared.
    journal.clear();
    host->destroyRegistrars();
    // Teardown releases held keys first, then reloads the cursors, then applies the 1280x720 mode
    // saved before the change and deletes the restore file.
    EXPECT_EQ(journal, (std::vector<std::string>{
                           "key up A0", "cursor reload",
                           "display apply \\\\.\\DISPLAY1 1280x720@60 fields 5C0000"}));
    EXPECT_FALSE(std::filesystem::exists(folder / "display_restore.json"));
    // The delegate is gone with the plug-in.
    events.clear();
    // After teardown the resume message reaches no plug-in, so no event is sent.
    host->handleTopLevelWindowMessage(nullptr, kWmPowerBroadcast, kPbtApmResumeAutomatic, 0);
    EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace remote_input
