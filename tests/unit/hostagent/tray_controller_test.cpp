// The tray logic over a recording fake of the notification area, the window
// and the start-with-system entry: what closing, the menu's commands, the
// shell's restart, the end of the session and the channel methods do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tray/tray_controller.h"
#include "utf.h"
#include "window_messages.h"

namespace remote_input {
namespace {

// FakeTray ignores every handle it is given, so any non-null value serves; it only has to be the
// same in each call.
void* const kWindow = reinterpret_cast<void*>(0x42);
// FakeTray::taskbarCreatedMessage returns this value, so the controller treats it as the shell's
// restart notice. It only has to differ from the other messages sent here.
constexpr std::uint32_t kTaskbarCreated = 0xC123;
constexpr std::intptr_t kRightButtonUp = 0x0205;
constexpr std::intptr_t kLeftButtonUp = 0x0202;
constexpr std::intptr_t kMouseMove = 0x0200;

// Each call that changes something is appended to calls, in order, so tests can check the exact
// sequence. visible and minimized stand in for the window, and a show of either kind resets both.
class FakeTray : public TrayBackend {
public:
    // The kind of call and the tip are recorded even when refusing, so a refused attempt still
    // shows in calls. Only a success sets iconShown.
    bool addIcon(void*, const std::u16string& tip, bool update) override {
        calls.push_back(update ? "update" : "add");
        lastTip = tip;
        if (refuse) return false;
        iconShown = true;
        return true;
    }
    void deleteIcon(void*) override {
        calls.push_back("delete");
        iconShown = false;
    }
    bool isVisible(void*) override { return visible; }
    bool isMinimized(void*) override { return minimized; }
    void show(void*, bool restore) override {
        calls.push_back(restore ? "restore" : "show");
        visible = true;
        minimized = false;
    }
    void hide(void*) override {
        calls.push_back("hide");
        visible = false;
    }
    // Keeps the entries the controller built so tests can inspect the menu, and returns the
    // scripted choice as if picked; none stands for a dismissed menu.
    TrayCommand trackMenu(void*, const std::vector<TrayMenuEntry>& entries) override {
        menu = entries;
        return choice;
    }
    void postClose(void*) override { calls.push_back("postClose"); }
    std::uint32_t taskbarCreatedMessage() override { return kTaskbarCreated; }

    std::vector<std::string> calls;
    std::u16string lastTip;
    std::vector<TrayMenuEntry> menu;
    TrayCommand choice = TrayCommand::none;
    bool iconShown = false;
    bool visible = true;
    bool minimized = false;
    bool refuse = false;
};

// write records the startMinimized flag of each call and marks the entry present, and remove
// clears it; both always report success.
class FakeStartup : public StartupEntry {
public:
    bool exists() override { return present; }
    bool write(bool startMinimized) override {
        writes.push_back(startMinimized);
        present = true;
        return true;
    }
    bool remove() override {
        present = false;
        return true;
    }
    bool present = false;
    std::vector<bool> writes;
};

class TrayFixture : public ::testing::Test {
protected:
    // The callbacks log each trayStateChanged pair into states and count windowReturned in
    // resumes. The icon is shown and the log cleared here, so each test starts with the icon up
    // and an empty calls list.
    TrayFixture()
        : tray(backend, startup,
               TrayController::Events{
                   .trayStateChanged =
                       [this](bool background, bool launch) {
                           states.push_back({background, launch});
                       },
                   .windowReturned = [this] { ++resumes; },
               }) {
        tray.showTrayIcon(kWindow);
        backend.calls.clear();
    }

    // The wparam is always 0. Tests read 0 as handled and nullopt as passed on to default
    // processing.
    std::optional<std::intptr_t> message(std::uint32_t m, std::intptr_t lparam = 0) {
        return tray.handleWindowMessage(kWindow, m, 0, lparam);
    }
    // A right-button-up on the tray callback makes the controller open the menu through trackMenu,
    // which returns the scripted command.
    void choose(TrayCommand command) {
        backend.choice = command;
        EXPECT_EQ(message(kTrayCallbackMessage, kRightButtonUp), std::intptr_t{0});
    }

    // Declared before tray, so both fakes are built before the controller receives references to
    // them.
    FakeTray backend;
    FakeStartup startup;
    TrayController tray;
    std::vector<std::pair<bool, bool>> states;
    int resumes = 0;
};

// Background mode starts on (its menu entry is checked), so a close is handled: the window hides,
// the icon stays and no resume is counted.
TEST_F(TrayFixture, ClosingHidesIntoTheTrayAndOpenBringsTheWindowBackAsAResume) {
    EXPECT_EQ(message(kWmClose), std::intptr_t{0});
    EXPECT_FALSE(backend.visible);
    EXPECT_TRUE(backend.iconShown);
    EXPECT_EQ(resumes, 0);

    choose(TrayCommand::open);
    EXPECT_TRUE(backend.visible);
    EXPECT_EQ(resumes, 1);

    // Already in front: shown again, but that is no resume.
    tray.showMainWindow();
    EXPECT_EQ(resumes, 1);

    // Minimised: restored, and a resume.
    backend.minimized = true;
    // A left click works like Open; because minimized is set, show is called with restore, and
    // since the window was not in front it counts as a resume.
    EXPECT_EQ(message(kTrayCallbackMessage, kLeftButtonUp), std::intptr_t{0});
    EXPECT_EQ(backend.calls.back(), "restore");
    EXPECT_EQ(resumes, 2);
}

// With the window visible, switching background off deletes the icon, and a close is then passed
// on to close the window.
TEST_F(TrayFixture, BackgroundOffWithTheWindowShownRemovesTheIconAndClosingCloses) {
    tray.configureBackgroundService(false, "");
    EXPECT_FALSE(backend.iconShown);
    EXPECT_EQ(message(kWmClose), std::nullopt);
    EXPECT_TRUE(backend.visible);

    // Hidden, the icon stays whatever the mode: it is the way back.
    backend.visible = false;
    tray.configureBackgroundService(false, "");
    EXPECT_TRUE(backend.iconShown);
}

TEST_F(TrayFixture, TooltipIsKeptWhenEmptyAndCutForTheShell) {
    // The dash is outside ASCII, so this also checks the conversion of the text from UTF-8 to
    // UTF-16.
    tray.configureBackgroundService(true, "Pellory \u2014 123 456 789");
    EXPECT_EQ(backend.lastTip, u"Pellory \u2014 123 456 789");
    tray.configureBackgroundService(true, "");
    EXPECT_EQ(backend.lastTip, u"Pellory \u2014 123 456 789");

    // The backend receives only 127 code units, while tooltip() keeps all 200 characters.
    tray.configureBackgroundService(true, std::string(200, 'x'));
    EXPECT_EQ(backend.lastTip, std::u16string(127, u'x'));
    EXPECT_EQ(tray.tooltip().size(), 200u);
}

// With the window shown there are seven entries: Open (the default), Minimize, a separator, the
// background toggle (checked), the start toggle (unchecked), and Quit at index 6.
TEST_F(TrayFixture, TheMenuShowsMinimizeOnlyWhileTheWindowIsShownAndChecksTheState) {
    choose(TrayCommand::none);
    ASSERT_EQ(backend.menu.size(), 7u);
    EXPECT_EQ(backend.menu[0].text, "Open Pellory");
    EXPECT_TRUE(backend.menu[0].isDefault);
    EXPECT_EQ(backend.menu[1].command, TrayCommand::minimize);
    EXPECT_EQ(backend.menu[2].command, TrayCommand::none);
    EXPECT_EQ(backend.menu[3].text, "Run in Background (Close to Tray)");
    EXPECT_TRUE(backend.menu[3].checked);
    EXPECT_EQ(backend.menu[4].text, "Start with Windows (Minimized)");
    EXPECT_FALSE(backend.menu[4].checked);
    EXPECT_EQ(backend.menu[6].text, "Quit Pellory");

    backend.visible = false;
    startup.present = true;
    choose(TrayCommand::none);
    // Hidden, the Minimize entry is dropped, so index 1 is the separator and index 3 is the start
    // toggle, checked because startup.present is true.
    ASSERT_EQ(backend.menu.size(), 6u);
    EXPECT_EQ(backend.menu[1].command, TrayCommand::none);
    EXPECT_TRUE(backend.menu[3].checked);
    // Dismissed: nothing happened.
    EXPECT_TRUE(states.empty());
}

TEST_F(TrayFixture, StartWithWindowsTogglesTheEntryHiddenAndTellsTheApplication) {
    // The first toggle writes the entry minimized and reports the pair (background true, launch
    // true); the second toggle removes the entry.
    choose(TrayCommand::startWithSystem);
    EXPECT_EQ(startup.writes, std::vector<bool>{true});
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states.back(), std::make_pair(true, true));

    choose(TrayCommand::startWithSystem);
    EXPECT_FALSE(startup.present);
    EXPECT_EQ(states.back(), std::make_pair(true, false));

    // This switches background mode off and reports (false, false), while the icon stays because
    // the command came from the icon's own menu.
    choose(TrayCommand::runInBackground);
    EXPECT_FALSE(tray.runInBackground());
    EXPECT_EQ(states.back(), std::make_pair(false, false));
    // The icon is not touched by the mode switch from its own menu.
    EXPECT_TRUE(backend.iconShown);
}

TEST_F(TrayFixture, QuitAndTheEndOfTheSessionCloseForReal) {
    // Quit deletes the icon and queues a close as the last call; the following close is passed on
    // instead of hiding the window.
    choose(TrayCommand::quit);
    EXPECT_TRUE(tray.quitting());
    EXPECT_FALSE(backend.iconShown);
    EXPECT_EQ(backend.calls.back(), "postClose");
    EXPECT_EQ(message(kWmClose), std::nullopt);
}

TEST_F(TrayFixture, LoggingOffClosesInsteadOfHiding) {
    // Each message gets a new controller, so quitting state left by the first cannot decide the
    // second.
    for (std::uint32_t m : {kWmQueryEndSession, kWmEndSession}) {
        FakeTray backend2;
        FakeStartup startup2;
        TrayController t(backend2, startup2, {});
        t.showTrayIcon(kWindow);
        EXPECT_EQ(t.handleWindowMessage(kWindow, m, 1, 0), std::nullopt);
        EXPECT_EQ(t.handleWindowMessage(kWindow, kWmClose, 0, 0), std::nullopt) << m;
        EXPECT_TRUE(backend2.visible);
    }
}

TEST_F(TrayFixture, TheIconComesBackAfterTheShellRestartsOnlyInBackgroundMode) {
    // In background mode the restart message re-adds the icon with a plain add and is still passed
    // on.
    EXPECT_EQ(message(kTaskbarCreated), std::nullopt);
    EXPECT_EQ(backend.calls, std::vector<std::string>{"add"});

    tray.configureBackgroundService(false, "");
    backend.calls.clear();
    EXPECT_EQ(message(kTaskbarCreated), std::nullopt);
    EXPECT_TRUE(backend.calls.empty());
}

// A second controller over the same fakes keeps its own iconAdded flag. After a refusal that flag
// stays false, so the next showTrayIcon tries add again rather than an update.
TEST_F(TrayFixture, ARefusedAdditionIsTriedAgainAndDestroyRemovesTheIcon) {
    TrayController t(backend, startup, {});
    backend.refuse = true;
    t.showTrayIcon(kWindow);
    EXPECT_FALSE(t.iconAdded());
    backend.refuse = false;
    t.showTrayIcon(kWindow);
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"add", "add"}));
    EXPECT_TRUE(t.iconAdded());

    EXPECT_EQ(t.handleWindowMessage(kWindow, kWmDestroy, 0, 0), std::nullopt);
    EXPECT_FALSE(t.iconAdded());
    EXPECT_EQ(backend.calls.back(), "delete");
}

TEST_F(TrayFixture, OtherPointerActivityOnTheIconGoesOn) {
    EXPECT_EQ(message(kTrayCallbackMessage, kMouseMove), std::nullopt);
    // Mouse movement is passed on, but the keyboard route to the menu is handled like a click.
    EXPECT_EQ(message(kTrayCallbackMessage, 0x007B), std::intptr_t{0});  // context menu key
}

}  // namespace
}  // namespace remote_input
