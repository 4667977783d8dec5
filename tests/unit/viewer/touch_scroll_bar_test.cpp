/*
 * Drives TouchScrollBar with a hand-advanced clock and a callback that logs each scroll as
 * "dx,dy". It checks the held arrow's first scroll and its repeats, how track drags build up into
 * scroll steps and a final remainder, and the static helpers that place and move the bar inside a
 * viewport.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include "features/session/touch_scroll_bar.h"
#include "manual_clock.h"

namespace pellory {
namespace {

TEST(TouchScrollBarTest, HeldArrowScrollsAtOnceThenEvery70Ms) {
    test::ManualClock clock;
    QStringList scrolls;
    TouchScrollBar bar(
        clock, [&](double dx, double dy) { scrolls << QStringLiteral("%1,%2").arg(dx).arg(dy); });
    bar.pressArrow(+1);
    EXPECT_EQ(scrolls, QStringList{"0,120"});
    clock.advance(250);
    bar.releaseArrow();
    clock.advance(500);
    // After the first 120 at once, repeats of 65 come at 70, 140 and 210 ms; releasing at 250 ms
    // stops them, so the next 500 ms adds nothing.
    EXPECT_EQ(scrolls, (QStringList{"0,120", "0,65", "0,65", "0,65"}));
    EXPECT_EQ(bar.holdDirection(), 0);
    scrolls.clear();
    bar.pressArrow(-1);
    bar.releaseArrow();
    EXPECT_EQ(scrolls, QStringList{"0,-120"});
}

TEST(TouchScrollBarTest, TrackDragScrollsInStepsAndSendsTheRemainder) {
    test::ManualClock clock;
    QStringList scrolls;
    TouchScrollBar bar(
        clock, [&](double dx, double dy) { scrolls << QStringLiteral("%1,%2").arg(dx).arg(dy); });
    bar.trackStart();
    // Each 0.3 of track movement adds −0.9 of scroll, which is held back until the running total
    // reaches −1.8.
    bar.trackUpdate(0.3);  // −0.9: not yet
    EXPECT_TRUE(scrolls.isEmpty());
    bar.trackUpdate(0.3);  // −1.8: sent
    EXPECT_EQ(scrolls, QStringList{"0,-1.8"});
    // A large update only moves the thumb to its travel of 26.
    bar.trackUpdate(100);  // the thumb stops at its travel
    EXPECT_EQ(bar.thumbOffset(), 26);
    bar.trackUpdate(-0.2);  // +0.6 left over
    // Ending the drag sends the +0.6 left over and puts the thumb back at 0.
    bar.trackEnd();
    EXPECT_EQ(scrolls.last(), "0,0.6");
    EXPECT_EQ(bar.thumbOffset(), 0);
    EXPECT_FALSE(bar.trackActive());
}

TEST(TouchScrollBarTest, PlacementStaysClearOfEdgesAndBars) {
    const QSizeF viewport(1000, 600);
    // Default position: right edge, vertically centred between the reserves.
    EXPECT_EQ(TouchScrollBar::placement(viewport, 62, 12, {1.0, 0.5}),
              QPointF(8 + 944, 62 + 0.5 * 278));
    EXPECT_EQ(TouchScrollBar::placement(viewport, 62, 12, {-3, 0}), QPointF(8, 62));
    // Too small for any range: the range counts as 1.
    EXPECT_EQ(TouchScrollBar::placement({30, 100}, 12, 12, {1, 1}), QPointF(9, 13));
    // The free ranges are 944 across and 278 down in this viewport, so moving from 0.5 by −472 and
    // +139 reaches exactly 0 and 1.
    EXPECT_EQ(TouchScrollBar::moveBy(viewport, 62, 12, {0.5, 0.5}, {-472, 139}), QPointF(0, 1));
}

}  // namespace
}  // namespace pellory
