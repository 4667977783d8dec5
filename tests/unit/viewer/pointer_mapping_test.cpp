/*
 * Tests the pure geometry behind pointer input. That covers fitting the video into the viewport
 * with bars, mapping a window point through pan and zoom to normalized picture coordinates,
 * keeping the pan inside the zoomed picture, pinch zoom and following the cursor. In these cases a
 * picture point p appears on screen at p·zoom + pan, so a window point maps back as (window −
 * pan)/zoom before it is normalized in the box. The last test covers MouseButtonTracker, which
 * turns button masks into per-button press and release changes.
 */
#include <gtest/gtest.h>

#include "features/session/pointer_mapping.h"

namespace pellory {
namespace {

// The video is scaled by the smaller of the width and height ratios and centred. For 16:9 in an
// 800 square: 1080·800/1920 = 450 high, and y = (800−450)/2 = 175. A zero video size is treated as
// 16:9, and a zero viewport gives an empty rectangle.
TEST(PointerMapping, VideoBoxLetterboxesAndPillarboxes) {
    struct Case {
        const char* name;
        QSizeF viewport;
        QSizeF video;
        QRectF box;
    };
    const Case cases[] = {
        {"16:9 in 16:9 fills", {1600, 900}, {1920, 1080}, {0, 0, 1600, 900}},
        {"16:9 in square: bars above and below", {800, 800}, {1920, 1080}, {0, 175, 800, 450}},
        {"4:3 in wide: bars left and right", {1000, 300}, {800, 600}, {300, 0, 400, 300}},
        {"no frame yet counts as 16:9", {800, 800}, {0, 0}, {0, 175, 800, 450}},
        {"1x1 window", {1, 1}, {1920, 1080}, {0, 0.21875, 1, 0.5625}},
        {"empty window", {0, 0}, {1920, 1080}, {}},
    };
    // A tolerance is used because the 1×1 case gives fractions.
    for (const auto& c : cases) {
        const QRectF box = fitVideoBox(c.viewport, c.video);
        EXPECT_NEAR(box.x(), c.box.x(), 1e-9) << c.name;
        EXPECT_NEAR(box.y(), c.box.y(), 1e-9) << c.name;
        EXPECT_NEAR(box.width(), c.box.width(), 1e-9) << c.name;
        EXPECT_NEAR(box.height(), c.box.height(), 1e-9) << c.name;
    }
}

TEST(PointerMapping, WindowToRemoteThroughLetterboxZoomAndPan) {
    // A 1000×1000 viewport showing 16:9 video: box (0,218.75) 1000×562.5.
    const QRectF box = fitVideoBox({1000, 1000}, {1920, 1080});
    struct Case {
        const char* name;
        ViewTransform view;
        QPointF window;
        bool inside;
        QPointF norm;
    };
    // A point on a bar still maps, clamped to the picture's edge, with inside false. A point on
    // the bottom-right edge counts as inside.
    const Case cases[] = {
        {"centre", {}, {500, 500}, true, {0.5, 0.5}},
        {"top-left corner of the picture", {}, {0, 218.75}, true, {0, 0}},
        {"bottom-right corner, edge included", {}, {1000, 781.25}, true, {1, 1}},
        {"letterbox bar above: clamped, outside", {}, {250, 100}, false, {0.25, 0}},
        {"letterbox bar below: clamped, outside", {}, {750, 900}, false, {0.75, 1}},
        // zoom 2, pan (-500,-500): window (500,500) is unzoomed (500,500).
        {"zoom 2 about the centre", {2, {-500, -500}}, {500, 500}, true, {0.5, 0.5}},
        // unzoomed ((0+500)/2, (0+500)/2) = (250,250) → (0.25, 31.25/562.5).
        {"zoom 2, window top-left", {2, {-500, -500}}, {0, 0}, true, {0.25, 31.25 / 562.5}},
        // pan only shifts: window (100, 318.75) with pan (100,100) → (0,218.75).
        {"pan without zoom", {1, {100, 100}}, {100, 318.75}, true, {0, 0}},
    };
    for (const auto& c : cases) {
        const auto mapped = mapPointer(c.window, box, c.view);
        ASSERT_TRUE(mapped) << c.name;
        EXPECT_EQ(mapped->inside, c.inside) << c.name;
        EXPECT_NEAR(mapped->norm.x(), c.norm.x(), 1e-9) << c.name;
        EXPECT_NEAR(mapped->norm.y(), c.norm.y(), 1e-9) << c.name;
    }
    // An empty box gives no mapping, and a zero-width size gives no normalization.
    EXPECT_FALSE(mapPointer({1, 1}, QRectF(), ViewTransform{}));
    EXPECT_FALSE(normalizeInRect({1, 1}, {0, 10}));
}

// The pan must lie in [viewport·(1−zoom), 0]. At zoom 1 that range is the single point 0. At zoom
// 2 in 1000×600 it is [-1000,0]×[-600,0].
TEST(PointerMapping, PanStaysWithinTheZoomedPicture) {
    const QSizeF viewport(1000, 600);
    EXPECT_EQ(clampPan({-300, -200}, viewport, 1.0), QPointF(0, 0));
    EXPECT_EQ(clampPan({-5000, 400}, viewport, 2.0), QPointF(-1000, 0));
    EXPECT_EQ(clampPan({50, -5000}, viewport, 2.0), QPointF(0, -600));
    EXPECT_EQ(clampPan({-400, -300}, viewport, 2.0), QPointF(-400, -300));
}

// The scale multiplies the current zoom, and the result is held to [1, 4]. A pinch about (400,300)
// by 2 gives pan (400−800, 300−600) = (-400,-300).
TEST(PointerMapping, PinchKeepsThePointUnderTheFingers) {
    const QSizeF viewport(1000, 600);
    // From zoom 1 by 2 about (400,300): that point stays at (400,300).
    const ViewTransform zoomed = pinchZoom({}, 2.0, {400, 300}, {}, viewport);
    EXPECT_DOUBLE_EQ(zoomed.zoom, 2.0);
    EXPECT_EQ(zoomed.toScreen({400, 300}), QPointF(400, 300));
    // A drag of the focal point moves the picture along.
    const ViewTransform dragged = pinchZoom(zoomed, 1.0, {400, 300}, {-50, 20}, viewport);
    EXPECT_EQ(dragged.pan, zoomed.pan + QPointF(-50, 20));

    // 1.005 snaps to 1. Going below 1, as 2·0.0001 does, resets both the zoom and the pan.
    EXPECT_EQ(pinchZoom({}, 1.005, {400, 300}, {}, viewport).zoom, 1.0);
    EXPECT_EQ(pinchZoom({}, 5.0, {400, 300}, {}, viewport).zoom, 4.0);
    EXPECT_EQ(pinchZoom({}, 1000.0, {0, 0}, {}, viewport).zoom, 4.0);
    const ViewTransform back = pinchZoom(zoomed, 0.0001, {400, 300}, {}, viewport);
    EXPECT_EQ(back.zoom, 1.0);
    EXPECT_EQ(back.pan, QPointF(0, 0));
    // Zoom 0 is no pinch at all.
    EXPECT_EQ(pinchZoom(zoomed, 0.0, {400, 300}, {}, viewport).zoom, 2.0);
    // Any pinch keeps the pan within range.
    for (double scale : {1.1, 1.7, 2.5, 4.0}) {
        // Checks the clamp range for every scale and focal point, even with a large drag.
        for (QPointF focal : {QPointF(0, 0), QPointF(1000, 600), QPointF(999, 1)}) {
            const ViewTransform v = pinchZoom({}, scale, focal, {300, -300}, viewport);
            EXPECT_GE(v.pan.x(), viewport.width() * (1 - v.zoom));
            EXPECT_LE(v.pan.x(), 0);
            EXPECT_GE(v.pan.y(), viewport.height() * (1 - v.zoom));
            EXPECT_LE(v.pan.y(), 0);
        }
    }
}

TEST(PointerMapping, FollowCursorBringsItBackInsideTheMargin) {
    const QSizeF viewport(1000, 600);
    // The margin is 44. At x=10 the cursor is 34 short of it, so pan x goes from -500 to -466. At
    // y=590 it is 34 past 600−44, so pan y goes to -334. With pan (0,0) there is no room to move
    // right or down.
    const ViewTransform view{2, {-500, -300}};
    // Cursor at x=10: the picture moves right by 34.
    EXPECT_EQ(followCursor(view, {10, 300}, viewport).pan, QPointF(-466, -300));
    // Cursor at y=590: the picture moves up by 34.
    EXPECT_EQ(followCursor(view, {500, 590}, viewport).pan, QPointF(-500, -334));
    // Within the margins nothing moves.
    EXPECT_EQ(followCursor(view, {44, 556}, viewport).pan, view.pan);
    // Never past the picture's edge.
    EXPECT_EQ(followCursor(ViewTransform{2, {0, 0}}, {5, 5}, viewport).pan, QPointF(0, 0));
}

TEST(MouseButtonTrackerTest, PressesOnlyWhereAllowedAndReleasesWhatItPressed) {
    using C = MouseButtonTracker::Change;
    // Mask bits 1, 2 and 4 are buttons 0, 1 and 2, and the second argument allows presses. A press
    // refused while presses are not allowed is never recorded, so no release is reported for it
    // later. Releases of recorded buttons are reported even when presses are not allowed.
    MouseButtonTracker tracker;
    // Left and middle pressed together: reported in the order left, middle.
    EXPECT_EQ(tracker.update(1 | 4, true), (std::vector<C>{{0, true}, {2, true}}));
    EXPECT_EQ(tracker.update(1 | 4, true), std::vector<C>{});
    // Bit 8 (back button) is ignored; right pressed outside is not taken.
    EXPECT_EQ(tracker.update(1 | 2 | 4 | 8, false), std::vector<C>{});
    EXPECT_EQ(tracker.update(4 | 2, false), (std::vector<C>{{0, false}}));
    // The right press that was not taken is not released either.
    EXPECT_EQ(tracker.update(0, true), (std::vector<C>{{2, false}}));
    EXPECT_FALSE(tracker.anyHeld());
    tracker.update(2 | 1, true);
    EXPECT_EQ(tracker.releaseAll(), (std::vector<int>{0, 1}));
    EXPECT_FALSE(tracker.anyHeld());
    EXPECT_TRUE(tracker.releaseAll().empty());
}

}  // namespace
}  // namespace pellory
