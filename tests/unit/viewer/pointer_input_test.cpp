/*
 * Runs PointerInput against a ManualClock and records what it would send. Reliable messages
 * (presses, releases, scrolls and the shared RemoteKeyboard's key events) go to one list, and
 * pointer moves go to another, each kept in send order. The fixture's hooks also report the
 * connected flag and the selected display, and they count view changes. Tests can therefore flip
 * connected or display mid-run and see the effect at the next send. The cases cover move pacing
 * and thresholds, letterbox presses, sticky modifiers on clicks, scroll accumulation, releasing
 * held buttons, and zoom and pan.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include <ostream>

#include "features/session/pointer_input.h"
#include "features/session/remote_keyboard.h"
#include "manual_clock.h"

// Lets gtest print QString values as text in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << text.toStdString(); }

namespace pellory {
namespace {

// The viewer's pointer path against a hand-driven clock; what leaves is
// recorded per channel in send order.
class PointerInputTest : public ::testing::Test {
protected:
    PointerInputTest() {
        // The video fills a 1000×500 viewport, so norm = (x/1000, y/500).
        input.setViewport({1000, 500});
        input.setVideoSize({1000, 500});
    }

    // Returns what was recorded and empties the list, so the next check sees only later sends.
    QStringList takeReliable() { return std::exchange(reliable, {}); }
    QStringList takeMoves() { return std::exchange(moves, {}); }

    test::ManualClock clock;
    QStringList reliable;
    QStringList moves;
    bool connected = true;
    int display = 0;
    int viewChanges = 0;
    // The keyboard sends into the same reliable list, so its key events and the clicks share one
    // order.
    RemoteKeyboard keyboard{[this](const QString& m) { reliable << m; }};
    // The hooks are, in order: reliable send, move send, connected, display and view changed. Both
    // send hooks report success.
    PointerInput input{clock, keyboard,
                       PointerInput::Hooks{[this](const QString& m) {
                                               reliable << m;
                                               return true;
                                           },
                                           [this](const QString& m) {
                                               moves << m;
                                               return true;
                                           },
                                           [this] { return connected; }, [this] { return display; },
                                           [this] { ++viewChanges; }}};
};

// The first move goes at once with q=1, at (100/1000, 100/500) = (0.1, 0.2). Moves at 1 ms and 3
// ms wait. Only the newest of them (300 → 0.3) leaves at 4 ms, as q=2.
TEST_F(PointerInputTest, MovesArePacedToOneEvery4MsWithTheNewestPosition) {
    input.mouseMove({100, 100}, 0);
    EXPECT_EQ(takeMoves(), QStringList{R"({"t":"mm","x":0.1,"y":0.2,"d":0,"q":1})"});
    clock.advance(1);
    input.mouseMove({200, 100}, 0);
    EXPECT_TRUE(moves.isEmpty());
    clock.advance(2);
    input.mouseMove({300, 100}, 0);  // replaces the waiting one
    EXPECT_TRUE(moves.isEmpty());
    clock.advance(1);  // 4 ms after the first
    EXPECT_EQ(takeMoves(), QStringList{R"({"t":"mm","x":0.3,"y":0.2,"d":0,"q":2})"});
    // Nothing is waiting, so the timer sends nothing more.
    clock.advance(50);
    EXPECT_TRUE(moves.isEmpty());
    // Long after the last one a move goes at once, with the selected monitor.
    display = 1;
    // The move is sent at (400/1000, 250/500) = (0.4, 0.5). The d field is read from the display
    // hook when the move is sent.
    input.mouseMove({400, 250}, 0);
    EXPECT_EQ(takeMoves(), QStringList{R"({"t":"mm","x":0.4,"y":0.5,"d":1,"q":3})"});
    EXPECT_TRUE(reliable.isEmpty());
}

// Touch moves come in norm coordinates and are compared with the last sent point. A 0.00004 shift
// is dropped and is not sent even after 10 ms. A 0.00005 shift goes at once, and since the dropped
// move took no sequence number, it gets q=2.
TEST_F(PointerInputTest, MovesBelowTheThresholdAreNotSent) {
    input.touchMouseMove({0.25, 0.25}, false);
    clock.advance(10);
    input.touchMouseMove({0.25004, 0.25}, false);
    clock.advance(10);
    EXPECT_EQ(takeMoves().size(), 1);
    input.touchMouseMove({0.25005, 0.25}, false);
    EXPECT_EQ(takeMoves(), QStringList{R"({"t":"mm","x":0.25005,"y":0.25,"d":0,"q":2})"});
}

// Sticky ctrl goes down before the press and up after the release, then it is cleared. The waiting
// move to (500,250) never leaves as a move; the press carries that position, (0.5, 0.5).
TEST_F(PointerInputTest, AClickFlushesTheWaitingMoveAndCarriesStickyModifiers) {
    input.mouseMove({100, 100}, 0);
    clock.advance(1);
    input.mouseMove({500, 250}, 0);  // waiting
    keyboard.toggleSticky(RemoteModifier::ctrl);
    input.mouseDown({500, 250}, 1);
    input.mouseUp({500, 250}, 0);
    clock.advance(20);
    EXPECT_EQ(takeMoves().size(), 1);  // only the first move
    EXPECT_EQ(takeReliable(),
              (QStringList{R"({"t":"ke","k":"controlleft","h":458976,"dn":true,"c":true})",
                           R"({"t":"md","x":0.5,"y":0.5,"b":0,"d":0})",
                           R"({"t":"mu","x":0.5,"y":0.5,"b":0,"d":0})",
                           R"({"t":"ke","k":"controlleft","h":458976,"dn":false})"}));
    EXPECT_TRUE(keyboard.sticky().empty());
    EXPECT_EQ(input.moveSequence(), 3);
}

TEST_F(PointerInputTest, LetterboxPressesAreNotSentAndDragsOutsideReleaseAtTheEdge) {
    // 16:9 video in a square viewport: bars of 175 above and below.
    input.setViewport({800, 800});
    // The box is 800 wide and 1080·800/1920 = 450 high, with y from 175 to 625. A press at y=100
    // is on the bar, so neither it nor its release is sent.
    input.setVideoSize({1920, 1080});
    input.mouseDown({400, 100}, 1);  // on the bar
    input.mouseMove({400, 120}, 1);
    input.mouseUp({400, 100}, 0);
    EXPECT_TRUE(takeReliable().isEmpty());

    // Mask 2 is the right button, sent as b:1. The point (400,400) maps to ((400-0)/800,
    // (400-175)/450) = (0.5, 0.5). The release outside the picture is clamped to (1, 1).
    input.mouseDown({400, 400}, 2);  // right button inside
    clock.advance(10);
    input.mouseMove({900, 700}, 2);  // dragged off the picture
    input.mouseUp({900, 700}, 0);
    EXPECT_EQ(takeReliable(), (QStringList{R"({"t":"md","x":0.5,"y":0.5,"b":1,"d":0})",
                                           R"({"t":"mu","x":1.0,"y":1.0,"b":1,"d":0})"}));
}

TEST_F(PointerInputTest, NothingIsSentWhileNotConnected) {
    connected = false;
    input.mouseDown({500, 250}, 1);
    input.mouseMove({600, 250}, 1);
    input.wheel({0, 100});
    input.touchMouseDown({0.5, 0.5}, 0);
    EXPECT_TRUE(reliable.isEmpty());
    EXPECT_TRUE(moves.isEmpty());
    // A move waiting when the session drops is not sent later.
    connected = true;
    // The first move goes at once and the second waits. Dropping the connection before its 4 ms
    // end means it is never sent.
    input.mouseMove({100, 100}, 0);
    input.mouseMove({200, 100}, 0);
    connected = false;
    clock.advance(10);
    EXPECT_EQ(takeMoves().size(), 1);
}

// Wheel deltas are sent with their sign flipped: dy 100 gives -100 and dx -30 gives 30. A zero
// wheel sends nothing. Trackpad deltas are scaled by 1.5 and summed: one 0.5 step gives 0.75 and
// waits, and two give 1.5, which is sent. panZoomEnd sends a 0.75 remainder but drops 0.45.
TEST_F(PointerInputTest, WheelAndTrackpadScrolls) {
    input.wheel({0, 100});
    input.wheel({-30, 0});
    input.wheel({0, 1e9});  // the host takes at most 10,000
    input.wheel({0, 0});
    EXPECT_EQ(takeReliable(),
              (QStringList{R"({"t":"ms","dx":0.0,"dy":-100.0})", R"({"t":"ms","dx":30.0,"dy":0.0})",
                           R"({"t":"ms","dx":0.0,"dy":-10000.0})"}));
    input.panZoomStart();
    input.panZoomUpdate({0, 0.5});
    EXPECT_TRUE(reliable.isEmpty());
    input.panZoomUpdate({0, 0.5});
    EXPECT_EQ(takeReliable(), QStringList{R"({"t":"ms","dx":0.0,"dy":1.5})"});
    input.panZoomUpdate({0.5, 0});  // 0.75 left over
    EXPECT_TRUE(reliable.isEmpty());
    input.panZoomEnd();
    EXPECT_EQ(takeReliable(), QStringList{R"({"t":"ms","dx":0.75,"dy":0.0})"});
    input.panZoomUpdate({0.3, 0});  // 0.45: too little to send at the end
    input.panZoomEnd();
    EXPECT_TRUE(reliable.isEmpty());
}

// Mask 1|4 holds b 0 and 2, and the touch press adds b 1. Every release goes to the last pointer
// position, the touch point (0.9, 0.9), not to where the mouse pressed. A second call finds
// nothing held.
TEST_F(PointerInputTest, ReleaseAllSendsEveryHeldButtonUpAtTheLastPosition) {
    input.mouseDown({250, 250}, 1 | 4);
    input.touchMouseDown({0.9, 0.9}, 1);
    takeReliable();
    input.releaseAll();
    EXPECT_EQ(takeReliable(), (QStringList{R"({"t":"mu","x":0.9,"y":0.9,"b":0,"d":0})",
                                           R"({"t":"mu","x":0.9,"y":0.9,"b":2,"d":0})",
                                           R"({"t":"mu","x":0.9,"y":0.9,"b":1,"d":0})"}));
    EXPECT_FALSE(input.anyButtonHeld());
    input.releaseAll();
    EXPECT_TRUE(reliable.isEmpty());
}

// A pinch by 2 about (500,250) gives pan = focal − 2·focal = (-500,-250). Shrinking to 400×200
// narrows the range to [-400,0]×[-200,0], so the pan is clamped.
TEST_F(PointerInputTest, ZoomIsClampedAndFollowsResizesOnlyWhenZoomedIn) {
    input.touchPinchZoom(2.0, {500, 250}, {});
    EXPECT_EQ(input.view().zoom, 2.0);
    EXPECT_EQ(input.view().pan, QPointF(-500, -250));
    input.setViewport({600, 300});
    EXPECT_EQ(input.view().pan, QPointF(-500, -250));  // still within [-600,0]×[-300,0]
    input.setViewport({400, 200});
    EXPECT_EQ(input.view().pan, QPointF(-400, -200));

    // At zoom 1.05 in a 100×100 viewport the range would be [-5,0]. The pan stays at -10 because
    // resizes re-clamp only when the view is zoomed in.
    input.setView(1.05, {-10, -10});
    input.setViewport({100, 100});
    EXPECT_EQ(input.view().pan, QPointF(-10, -10));  // not re-clamped at 1.05 (-5 if it were)
    input.resetZoom();
    EXPECT_EQ(input.view().zoom, 1.0);
    EXPECT_EQ(input.view().pan, QPointF());
    const int before = viewChanges;
    // A pinch to 1.005 snaps back to zoom 1 and leaves the view unchanged, so no view-change hook
    // fires.
    input.touchPinchZoom(1.005, {50, 50}, {});
    EXPECT_EQ(viewChanges, before);
}

TEST_F(PointerInputTest, TrackpadCursorIsFollowedWhileZoomed) {
    input.touchPinchZoom(2.0, {0, 0}, {});  // shows the top-left quarter
    ASSERT_EQ(input.view().pan, QPointF(0, 0));
    // The cursor at norm (0.5,0.5) is drawn at (1000,500): off the right and
    // bottom edges; the picture shifts so it sits 44 inside them.
    input.touchMouseMove({0.5, 0.5}, true);
    // A pan of -44 moves the cursor from (1000,500) to (956,456), 44 inside each edge.
    EXPECT_EQ(input.view().pan, QPointF(-44, -44));
    // The cursor is already at the margin, so the pan holds.
    input.touchMouseMove({0.5, 0.5}, false);
    EXPECT_EQ(input.view().pan, QPointF(-44, -44));
}

}  // namespace
}  // namespace pellory
