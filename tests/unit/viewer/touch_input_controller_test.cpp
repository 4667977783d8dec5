#include <gtest/gtest.h>

#include <QStringList>

#include "features/session/touch_input_controller.h"
#include "manual_clock.h"

namespace pellory {
namespace {

// Gestures against a hand-driven clock. The video box is 1000×500 at the
// window's origin, so a window point p is norm (p.x/1000, p.y/500).
class TouchTest : public ::testing::Test {
protected:
    static constexpr QSizeF kBox{1000, 500};
    static QPointF norm(QPointF p) { return {p.x() / 1000, p.y() / 500}; }
    static QString pt(QPointF n) { return QStringLiteral("%1,%2").arg(n.x()).arg(n.y()); }

    void use(TouchMode mode) {
        touch = std::make_unique<TouchInputController>(
            clock, mode,
            TouchInputController::Callbacks{
                [this](QPointF n) { events << "move " + pt(n); },
                [this](QPointF n, int b) { events << QStringLiteral("down%1 ").arg(b) + pt(n); },
                [this](QPointF n, int b) { events << QStringLiteral("up%1 ").arg(b) + pt(n); },
                [this](double dx, double dy) {
                    events << QStringLiteral("scroll %1,%2").arg(dx).arg(dy);
                },
                [this](double s, QPointF, QPointF) {
                    events << QStringLiteral("pinch %1").arg(s, 0, 'f', 3);
                },
                [](QPointF) {}, [this](bool d) { events << (d ? "drag on" : "drag off"); }});
    }
    void down(QPointF p, int id = 1) { touch->pointerDown(p, norm(p), id); }
    void move(QPointF p, int id = 1, double zoom = 1) {
        touch->pointerMove(p, norm(p), id, kBox, zoom);
    }
    void up(QPointF p, int id = 1) { touch->pointerUp(p, norm(p), id); }
    QStringList take() { return std::exchange(events, {}); }
    QStringList clicks() {
        QStringList out;
        for (const auto& e : take()) {
            if (e.startsWith("down") || e.startsWith("up")) out << e;
        }
        return out;
    }

    test::ManualClock clock;
    QStringList events;
    std::unique_ptr<TouchInputController> touch;
};

TEST_F(TouchTest, TrackpadTapsLongPressAndTapThenSlide) {
    use(TouchMode::trackpad);
    // A 200 ms tap clicks at the cursor (initially the centre), not where
    // the finger was.
    down({100, 100});
    clock.advance(200);
    up({105, 100});
    EXPECT_EQ(clicks(), (QStringList{"down0 0.5,0.5", "up0 0.5,0.5"}));
    clock.advance(1000);
    // A 300 ms tap does not click.
    down({100, 100});
    clock.advance(300);
    up({100, 100});
    EXPECT_TRUE(clicks().isEmpty());
    // Holding 350 ms presses; lifting releases.
    down({100, 100});
    clock.advance(350);
    EXPECT_EQ(take(), (QStringList{"drag on", "move 0.5,0.5", "down0 0.5,0.5"}));
    up({100, 100});
    EXPECT_EQ(take(), (QStringList{"up0 0.5,0.5", "drag off"}));

    // Tap, then land again within 280 ms and 28 px and slide: a drag.
    clock.advance(1000);
    down({300, 300});
    clock.advance(100);
    up({300, 300});
    take();
    clock.advance(100);
    down({310, 310});
    move({318, 310});  // within the slop: nothing yet
    EXPECT_TRUE(clicks().isEmpty());
    move({322, 310});  // 12 from the landing point
    const QStringList pressed = clicks();
    ASSERT_EQ(pressed.size(), 1);
    EXPECT_TRUE(pressed.at(0).startsWith("down0 "));
    EXPECT_TRUE(touch->dragging());
    up({322, 310});
    EXPECT_EQ(clicks(), QStringList{"up0 " + pt(touch->cursor())});
}

TEST_F(TouchTest, TrackpadDoubleTapWithoutSlideClicksTwiceAndAThirdTapStartsAfresh) {
    use(TouchMode::trackpad);
    for (int i = 0; i < 3; ++i) {
        down({300, 300});
        clock.advance(50);
        up({300, 300});
        clock.advance(100);
    }
    EXPECT_EQ(clicks().size(), 6);
    // After the third tap (remembered afresh) a fourth landing that slides drags.
    down({300, 300});
    move({320, 300});
    EXPECT_TRUE(touch->dragging());
}

TEST_F(TouchTest, TrackpadCursorMovesRelativelyWithAcceleration) {
    use(TouchMode::trackpad);
    down({500, 250});
    take();
    // A slow 10 px stroke: gain (10/26 + 1.2) = 1.5846…; on a 1000 wide box.
    move({510, 250});
    EXPECT_NEAR(touch->cursor().x(), 0.5 + 10 * (10.0 / 26 + 1.2) / 1000, 1e-12);
    // A fast 100 px stroke is capped at 2.55.
    move({610, 250});
    EXPECT_NEAR(touch->cursor().x(), 0.5 + 10 * (10.0 / 26 + 1.2) / 1000 + 100 * 2.55 / 1000,
                1e-12);
    // Zoomed in 2×, the same stroke moves half as far.
    const double before = touch->cursor().y();
    touch->pointerMove({610, 260}, norm({610, 260}), 1, kBox, 2.0);
    EXPECT_NEAR(touch->cursor().y(), before + 10 * (10.0 / 26 + 1.2) / 2 / 500, 1e-12);
}

TEST_F(TouchTest, TouchpadHoldSlideAndDoubleTapSnap) {
    use(TouchMode::touchpad);
    // Holding still 150 ms presses at the landing point.
    down({200, 100});
    EXPECT_EQ(take(), QStringList{"move 0.2,0.2"});
    clock.advance(150);
    EXPECT_EQ(take(), (QStringList{"drag on", "down0 0.2,0.2"}));
    up({200, 100});
    EXPECT_EQ(take(), (QStringList{"up0 0.2,0.2", "drag off"}));
    clock.advance(1000);

    // Sliding 11 before that presses at the landing point and drags.
    down({400, 100});
    move({411, 100});
    EXPECT_EQ(take(), (QStringList{"move 0.4,0.2", "drag on", "down0 0.4,0.2", "move 0.411,0.2"}));
    up({411, 100});
    EXPECT_EQ(clicks(), QStringList{"up0 0.411,0.2"});
    clock.advance(1000);

    // Double tap: the second tap lands 6 px away but clicks on the first spot.
    down({600, 250});
    clock.advance(60);
    up({600, 250});
    EXPECT_EQ(clicks(), (QStringList{"down0 0.6,0.5", "up0 0.6,0.5"}));
    clock.advance(150);
    down({606, 250});
    clock.advance(60);
    up({606, 250});
    EXPECT_EQ(clicks(), (QStringList{"down0 0.6,0.5", "up0 0.6,0.5"}));
    // Right-click mode turns taps into right clicks.
    clock.advance(1000);
    touch->setRightClickMode(true);
    down({100, 250});
    clock.advance(50);
    up({100, 250});
    EXPECT_EQ(clicks(), (QStringList{"down1 0.1,0.5", "up1 0.1,0.5"}));
}

TEST_F(TouchTest, TwoFingersTapScrollOrPinch) {
    for (TouchMode mode : {TouchMode::trackpad, TouchMode::touchpad}) {
        use(mode);
        touch->setCursorNorm({0.3, 0.3});
        // A quick two-finger tap: one right click when the last finger lifts,
        // at the cursor (trackpad) or the second finger's landing (touchpad).
        down({100, 100}, 1);
        down({200, 100}, 2);
        clock.advance(100);
        up({200, 100}, 2);
        EXPECT_TRUE(clicks().isEmpty());
        up({100, 100}, 1);
        const QString at = mode == TouchMode::trackpad ? "0.3,0.3" : "0.2,0.2";
        EXPECT_EQ(clicks(), (QStringList{"down1 " + at, "up1 " + at}));
        clock.advance(1000);

        // Spreading by 30 with the midpoint still: a pinch.
        down({400, 200}, 1);
        down({500, 200}, 2);
        move({385, 200}, 1);
        move({515, 200}, 2);
        const QStringList pinch = take();
        EXPECT_TRUE(pinch.filter("pinch").size() >= 1) << pinch.join(' ').toStdString();
        EXPECT_TRUE(pinch.filter("scroll").isEmpty());
        up({385, 200}, 1);
        up({515, 200}, 2);
        EXPECT_TRUE(clicks().isEmpty());
        clock.advance(1000);

        // Moving together by 12 without spreading: a scroll, sent in steps of
        // at least 1.5, the rest (0.5 or more) when a finger lifts.
        down({400, 200}, 1);
        down({500, 200}, 2);
        move({400, 212}, 1);
        move({500, 212}, 2);
        QStringList scrolls = take().filter("scroll");
        // Undecided until the midpoint travelled more than 10; then the step
        // of 6 counts double.
        EXPECT_EQ(scrolls, QStringList{"scroll 0,12"}) << scrolls.join(' ').toStdString();
        move({400, 212.4}, 1);  // mid moves 0.2 → 0.4 accumulated
        EXPECT_TRUE(take().filter("scroll").isEmpty());
        move({500, 212.5}, 2);  // mid moves 0.25 more → 0.9
        up({400, 212.4}, 1);
        scrolls = take().filter("scroll");
        ASSERT_EQ(scrolls.size(), 1);
        EXPECT_TRUE(scrolls.at(0).startsWith("scroll 0,0.9")) << scrolls.at(0).toStdString();
        up({500, 212.5}, 2);
        EXPECT_TRUE(clicks().isEmpty());
        clock.advance(1000);
    }
}

TEST_F(TouchTest, AThirdFingerCancelsTheDragAndLocksTheGesture) {
    use(TouchMode::touchpad);
    down({100, 100}, 1);
    clock.advance(150);  // held: button down
    take();
    down({300, 100}, 2);  // two fingers: the button goes up
    EXPECT_EQ(take(), (QStringList{"up0 0.1,0.2", "drag off"}));
    down({500, 100}, 3);
    move({600, 300}, 3);
    move({600, 300}, 1);
    up({600, 300}, 3);
    up({600, 300}, 2);
    up({600, 300}, 1);
    EXPECT_TRUE(take().isEmpty());
    // A fresh gesture works again.
    clock.advance(1000);
    down({100, 100}, 4);
    clock.advance(50);
    up({100, 100}, 4);
    EXPECT_EQ(clicks(), (QStringList{"down0 0.1,0.2", "up0 0.1,0.2"}));
    // Reset releases a held button.
    clock.advance(1000);
    down({100, 100}, 5);
    clock.advance(200);
    take();
    touch->reset();
    EXPECT_EQ(take(), (QStringList{"up0 0.1,0.2", "drag off"}));
}

}  // namespace
}  // namespace pellory
