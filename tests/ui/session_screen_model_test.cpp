// Rules of the session screen that depend on time or stored settings,
// against a real client engine connected to a real host engine, with the
// model on the test's hand-driven clock.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "features/session/session_screen_model.h"

namespace pellory::test {
namespace {

class SessionScreenModelTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        connectUnattended();
        model.setEngineObject(client.engine.get());
        model.setSettingsObject(client.settings.get());
        model.setFilesObject(&client.files);
        model.setWindowWidth(1280);
        model.setViewport(1280, 720, 1);
        model.setVideoSize(1280, 720);
    }
    QStringList resolutionCalls() {
        settle();
        QStringList calls = host.host.callsStartingWith("setDisplayResolution");
        host.host.calls.clear();
        return calls;
    }

    SessionScreenModel model{clock};
};

TEST_F(SessionScreenModelTest, AdaptRequestsFollowTheViewportAfterTheDebounce) {
    // Adapt only runs in the touch layout of a touch user.
    runTask(client.settings->setAdaptMobileResolution(true));
    model.setViewport(400, 800, 1);
    clock.advance(1000);
    EXPECT_TRUE(resolutionCalls().isEmpty());

    model.touchPressed(10, 10, 1);
    model.touchReleased(10, 10, 1);
    model.setViewport(400, 800, 1);
    ASSERT_TRUE(model.touchUiActive());
    clock.advance(349);
    EXPECT_TRUE(resolutionCalls().isEmpty());
    clock.advance(1);
    EXPECT_EQ(resolutionCalls(), QStringList{"setDisplayResolution(0,720,1440)"});

    // Changes of up to 24 in each direction send nothing new.
    model.setViewport(424, 824, 1);
    clock.advance(1000);
    EXPECT_TRUE(resolutionCalls().isEmpty());
    // 25 does, 350 ms later.
    model.setViewport(425, 800, 1);
    clock.advance(349);
    EXPECT_TRUE(resolutionCalls().isEmpty());
    clock.advance(1);
    EXPECT_EQ(resolutionCalls(), QStringList{"setDisplayResolution(0,720,1352)"});
}

TEST_F(SessionScreenModelTest, BarsFollowTheStoredSettingsAndTheLayout) {
    EXPECT_FALSE(model.touchLayout());
    model.setWindowWidth(699);
    EXPECT_TRUE(model.touchLayout());
    EXPECT_EQ(model.showBottomBar(), client.settings->showBottomBar());
    model.setWindowWidth(700);
    EXPECT_FALSE(model.touchLayout());
    EXPECT_FALSE(model.showBottomBar());

    const auto values = [this] {
        QStringList out;
        for (const auto& e : model.barsMenu()) out << e.toMap().value("value").toString();
        return out;
    };
    EXPECT_EQ(values(), (QStringList{"top", "scroll", "", "hide_both"}));
    runTask(client.settings->setScrollBarPosition(1.0, 0.53));
    EXPECT_TRUE(values().contains("reset_scroll_pos"));
    runTask(client.settings->setScrollBarPosition(0.99, 0.51));
    EXPECT_FALSE(values().contains("reset_scroll_pos"));

    // Touch layout with both bars hidden: the pill restores both.
    model.setWindowWidth(500);
    EXPECT_TRUE(values().contains("bottom"));
    model.barsAction("hide_both");
    settle();
    EXPECT_FALSE(client.settings->showTopBar());
    EXPECT_FALSE(client.settings->showBottomBar());
    EXPECT_TRUE(model.showTopPill());
    EXPECT_EQ(model.topPillText(), "Show Bars");
    model.showBarsFromPill();
    settle();
    EXPECT_TRUE(client.settings->showTopBar());
    EXPECT_TRUE(client.settings->showBottomBar());
    runTask(client.settings->setShowTopBar(false));
    EXPECT_EQ(model.topPillText(), "Show Bar");
}

TEST_F(SessionScreenModelTest, TouchModeToggleSnacksAndReleasesInputWhenTheSessionEnds) {
    model.toggleTouchMode();
    settle();
    EXPECT_EQ(client.settings->touchInputMode(), TouchInputMode::touchpad);
    EXPECT_TRUE(model.touchUiActive());
    EXPECT_TRUE(model.snackText().startsWith("Touchpad mode — direct screen touch"));
    clock.advance(2000);
    EXPECT_TRUE(model.snackText().isEmpty());

    // A touchpad hold presses the left button at the finger; the host sees
    // it released when the viewer ends the session.
    model.touchPressed(640, 360, 7);
    clock.advance(150);
    settle();
    EXPECT_TRUE(host.host.calls.contains("mouseDown(0,0,0.5,0.5)"))
        << host.host.calls.join(' ').toStdString();
    host.host.calls.clear();
    model.releaseAllInput();
    settle();
    EXPECT_TRUE(host.host.calls.contains("mouseUp(0,0,0.5,0.5)"))
        << host.host.calls.join(' ').toStdString();
}

}  // namespace
}  // namespace pellory::test
