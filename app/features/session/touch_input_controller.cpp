/*
 * Turns raw pointer events into mouse, scroll and pinch callbacks. The pointer methods keep
 * pointers_ in arrival order. A single finger runs the primary-pointer gesture, whose behaviour
 * splits by mode_. A second finger switches to twoFingerStart/twoFingerMove, and a third locks the
 * gesture until every finger lifts. Timers from the injected Clock arm delayed presses that
 * recheck on firing that the same lone finger is still down. buttonDown_ records a press still
 * owed its release, which releaseHeldButton() sends whenever a gesture is interrupted.
 */
#include "features/session/touch_input_controller.h"

#include <QLineF>

#include <algorithm>
#include <cmath>

namespace pellory {

namespace {
double distance(QPointF a, QPointF b) { return QLineF(a, b).length(); }
double length(QPointF v) { return std::hypot(v.x(), v.y()); }
QPointF clampNorm(QPointF p) { return {std::clamp(p.x(), 0.0, 1.0), std::clamp(p.y(), 0.0, 1.0)}; }
// Stands in for elapsed time when no start was recorded. Being above kTapMax, it keeps such a
// touch from counting as a tap.
constexpr Millis kAssumedOld{1000};
}  // namespace

TouchInputController::TouchInputController(Clock& clock, TouchMode mode, Callbacks callbacks)
    : clock_(clock), mode_(mode), cb_(std::move(callbacks)) {}

// Clamps into the unit square, so (1.2, −0.1) becomes (1, 0).
void TouchInputController::updateCursor(QPointF p) {
    cursor_ = clampNorm(p);
    if (cb_.cursorChanged) cb_.cursorChanged(cursor_);
}

void TouchInputController::setDragging(bool value) {
    dragging_ = value;
    if (cb_.draggingChanged) cb_.draggingChanged(value);
}

// The move is sent before the press so the press lands where the cursor is reported.
void TouchInputController::engageDrag(int button) {
    buttonDown_ = true;
    setDragging(true);
    cb_.mouseMove(cursor_);
    cb_.mouseDown(cursor_, button);
}

void TouchInputController::releaseHeldButton() {
    if (!buttonDown_) return;
    cb_.mouseUp(cursor_, gestureButton_);
    buttonDown_ = false;
    setDragging(false);
}

// Leftovers of at least 0.5 in either axis are sent and smaller ones dropped. The accumulator is
// cleared either way.
void TouchInputController::flushScroll() {
    if (std::abs(scrollAccumulator_.x()) >= 0.5 || std::abs(scrollAccumulator_.y()) >= 0.5) {
        cb_.scroll(scrollAccumulator_.x(), scrollAccumulator_.y());
    }
    scrollAccumulator_ = {};
}

void TouchInputController::cancelTimers() {
    longPressTimer_.cancel();
    holdTimer_.cancel();
}

// Releasing and cancelling first keeps a press armed under the old mode from firing under the new
// one.
void TouchInputController::setMode(TouchMode mode) {
    if (mode == mode_) return;
    releaseHeldButton();
    cancelTimers();
    mode_ = mode;
    if (cb_.cursorChanged) cb_.cursorChanged(cursor_);
}

// Unlike updateCursor, this does not call cursorChanged.
void TouchInputController::setCursorNorm(QPointF norm) { cursor_ = clampNorm(norm); }

void TouchInputController::reset() {
    releaseHeldButton();
    cancelTimers();
    pointers_.clear();
    gestureLocked_ = false;
    primaryPointer_.reset();
    moved_ = false;
    doubleTapDragArmed_ = false;
    twoFingerKind_ = TwoFingerKind::undecided;
    twoFingerTapPending_ = false;
    scrollAccumulator_ = {};
}

std::vector<QPointF> TouchInputController::fingerPositions() const {
    std::vector<QPointF> out;
    for (const auto& [id, p] : pointers_) out.push_back(p);
    return out;
}

// A repeated id only moves its entry, but the count k below is still re-evaluated.
void TouchInputController::pointerDown(QPointF p, std::optional<QPointF> n, int id) {
    auto found = std::find_if(pointers_.begin(), pointers_.end(),
                              [id](const auto& e) { return e.first == id; });
    if (found != pointers_.end()) {
        found->second = p;
    } else {
        pointers_.emplace_back(id, p);
    }
    const std::size_t k = pointers_.size();
    if (k == 2) {
        cancelTimers();
        doubleTapDragArmed_ = false;
        releaseHeldButton();
        twoFingerStart(n);
        return;
    }
    if (k >= 3) {
        cancelTimers();
        releaseHeldButton();
        twoFingerTapPending_ = false;
        gestureLocked_ = true;
        return;
    }
    // Only the first finger reaches here, and it resets the single-finger state. gestureButton_
    // becomes 1 in right-click mode and 0 otherwise.
    gestureLocked_ = false;
    twoFingerTapPending_ = false;
    twoFingerKind_ = TwoFingerKind::undecided;
    primaryPointer_ = id;
    const WallTime now = clock_.now();
    downTime_ = now;
    downPosition_ = p;
    lastPosition_ = p;
    moved_ = false;
    buttonDown_ = false;
    gestureButton_ = rightClickMode_ ? 1 : 0;

    if (mode_ == TouchMode::trackpad) {
        // Arms tap-then-slide dragging when the previous trackpad tap ended within 280 ms and 28
        // px of this touch.
        doubleTapDragArmed_ = lastTrackpadTapTime_ && now - *lastTrackpadTapTime_ <= kTapMax &&
                              distance(p, lastTrackpadTapPosition_) <= kDoubleTapDragDistance;
        // Fires after 350 ms only if this finger is still alone, unmoved and unpressed.
        longPressTimer_ = clock_.singleShot(kLongPress, [this, id] {
            if (pointers_.size() == 1 && primaryPointer_ == id && !moved_ && !buttonDown_ &&
                !gestureLocked_) {
                engageDrag(gestureButton_);
            }
        });
        return;
    }
    snapTarget_.reset();
    // A second tap within 400 ms and 25 px reuses the first tap's normalized spot, so both clicks
    // land there.
    if (lastTouchTapTime_ && now - *lastTouchTapTime_ <= kDoubleTapWindow &&
        distance(p, lastTouchTapPosition_) <= kDoubleTapDistance) {
        snapTarget_ = lastTouchTapNorm_;
    }
    const std::optional<QPointF> target = snapTarget_ ? snapTarget_ : n;
    // With neither a snap target nor a normalized position, no cursor move, press or hold timer
    // happens.
    if (!target) return;
    updateCursor(*target);
    cb_.mouseMove(cursor_);
    const QPointF at = cursor_;
    const int button = gestureButton_;
    // The spot and button are captured at touch-down, and the press comes 150 ms later if nothing
    // intervened.
    holdTimer_ = clock_.singleShot(kHold, [this, id, at, button] {
        if (pointers_.size() == 1 && primaryPointer_ == id && !buttonDown_ && !gestureLocked_) {
            buttonDown_ = true;
            setDragging(true);
            cb_.mouseDown(at, button);
        }
    });
}

void TouchInputController::pointerMove(QPointF p, std::optional<QPointF> n, int id, QSizeF box,
                                       double zoom) {
    auto found = std::find_if(pointers_.begin(), pointers_.end(),
                              [id](const auto& e) { return e.first == id; });
    if (found == pointers_.end()) return;
    found->second = p;
    if (gestureLocked_) return;
    if (pointers_.size() > 1) {
        twoFingerMove(n);
        return;
    }
    if (primaryPointer_ != id || !lastPosition_) return;
    const QPointF delta = p - *lastPosition_;
    lastPosition_ = p;
    // Travel beyond 10 px from the down point counts as movement, which rules out both a tap and
    // the long press.
    if (downPosition_ && distance(p, *downPosition_) > kSlop) {
        moved_ = true;
        longPressTimer_.cancel();
    }
    QPointF next;
    if (mode_ == TouchMode::trackpad) {
        if (doubleTapDragArmed_ && moved_ && !buttonDown_) {
            doubleTapDragArmed_ = false;
            engageDrag(gestureButton_);
        }
        // The drag may still engage above, but with no usable box the cursor stays put.
        if (!(box.width() > 0) || !(box.height() > 0)) return;
        // Example: a 13 px step gives min(0.5, 1.35) + 1.2 = 1.7, halved to 0.85 at zoom 2. The
        // gain caps at 2.55 once a step reaches 35.1 px.
        const double gain = (std::min(length(delta) / 26.0, 1.35) + 1.2) / std::max(zoom, 1.0);
        next = cursor_ + QPointF(delta.x() * gain / box.width(), delta.y() * gain / box.height());
    } else {
        if (!n) return;
        // Sliding drops the snap and presses at the cursor as it stood before this move, replacing
        // the pending hold press.
        if (moved_) {
            snapTarget_.reset();
            if (!buttonDown_) {
                holdTimer_.cancel();
                buttonDown_ = true;
                setDragging(true);
                cb_.mouseDown(cursor_, gestureButton_);
            }
        }
        next = *n;
    }
    updateCursor(next);
    cb_.mouseMove(cursor_);
}

void TouchInputController::pointerUp(QPointF p, std::optional<QPointF> n, int id) {
    const std::size_t before = pointers_.size();
    std::erase_if(pointers_, [id](const auto& e) { return e.first == id; });
    // Going from two fingers to one decides the two-finger tap: it needs no lock, no scroll or
    // pinch, at most 280 ms and at most 14 px of midpoint travel. The lock then keeps the
    // remaining finger from acting alone.
    if (before == 2 && pointers_.size() == 1) {
        lastTouchTapTime_.reset();
        const Millis sinceStart =
            twoFingerStartTime_
                ? std::chrono::duration_cast<Millis>(clock_.now() - *twoFingerStartTime_)
                : kAssumedOld;
        // A gesture a third finger locked stays locked: three fingers never
        // make a right click.
        if (!gestureLocked_ && twoFingerKind_ == TwoFingerKind::undecided &&
            sinceStart <= kTapMax && twoFingerMaxTravel_ <= kTwoFingerTapTravel) {
            twoFingerTapPending_ = true;
        }
        gestureLocked_ = true;
        flushScroll();
        return;
    }
    // Fingers remain, so nothing is finished yet.
    if (!pointers_.empty()) return;
    cancelTimers();
    if (twoFingerTapPending_) {
        twoFingerTapPending_ = false;
        gestureLocked_ = false;
        // The right click goes to the cursor in trackpad mode, or to the anchor taken at the
        // two-finger start.
        const QPointF at = mode_ == TouchMode::trackpad ? cursor_ : twoFingerAnchor_;
        updateCursor(at);
        cb_.mouseMove(cursor_);
        cb_.mouseDown(cursor_, 1);
        cb_.mouseUp(cursor_, 1);
    } else if (gestureLocked_) {
        gestureLocked_ = false;
        flushScroll();
    } else if (primaryPointer_ == id) {
        const Millis held =
            downTime_ ? std::chrono::duration_cast<Millis>(clock_.now() - *downTime_) : kAssumedOld;
        if (buttonDown_) {
            // A touchpad drag releases at the snap target when there is one, otherwise under the
            // finger.
            if (mode_ == TouchMode::touchpad && n) updateCursor(snapTarget_ ? *snapTarget_ : *n);
            cb_.mouseUp(cursor_, gestureButton_);
            buttonDown_ = false;
            setDragging(false);
        } else if (!moved_ && held <= kTapMax) {
            if (mode_ == TouchMode::touchpad && (snapTarget_ || n)) {
                updateCursor(snapTarget_ ? *snapTarget_ : *n);
            }
            cb_.mouseMove(cursor_);
            cb_.mouseDown(cursor_, gestureButton_);
            cb_.mouseUp(cursor_, gestureButton_);
            if (mode_ == TouchMode::trackpad) {
                // A tap that completed a double-tap forgets the stored tap, so a third tap cannot
                // arm again.
                if (doubleTapDragArmed_) {
                    lastTrackpadTapTime_.reset();
                } else {
                    lastTrackpadTapTime_ = clock_.now();
                    lastTrackpadTapPosition_ = p;
                }
            } else if (!snapTarget_) {
                lastTouchTapTime_ = clock_.now();
                lastTouchTapPosition_ = p;
                lastTouchTapNorm_ = cursor_;
            } else {
                lastTouchTapTime_.reset();
            }
        }
    }
    primaryPointer_.reset();
    doubleTapDragArmed_ = false;
    snapTarget_.reset();
}

// Losing the last finger resets everything. Otherwise the rest of the gesture is locked with
// nothing held.
void TouchInputController::pointerCancel(int id) {
    std::erase_if(pointers_, [id](const auto& e) { return e.first == id; });
    if (pointers_.empty()) {
        reset();
        return;
    }
    cancelTimers();
    releaseHeldButton();
    gestureLocked_ = true;
}

void TouchInputController::twoFingerStart(std::optional<QPointF> n) {
    const auto fingers = fingerPositions();
    // The first two arrivals form the pair, and callers reach here only with at least two fingers.
    const QPointF mid = (fingers[0] + fingers[1]) / 2;
    twoFingerStartMid_ = twoFingerLastMid_ = mid;
    twoFingerStartDistance_ = twoFingerLastDistance_ = distance(fingers[0], fingers[1]);
    twoFingerStartTime_ = clock_.now();
    twoFingerKind_ = TwoFingerKind::undecided;
    twoFingerMaxTravel_ = 0;
    scrollAccumulator_ = {};
    // The anchor is the normalized spot of the touch that made two fingers, or the cursor when
    // that spot is absent.
    twoFingerAnchor_ = n ? *n : cursor_;
}

void TouchInputController::twoFingerMove(std::optional<QPointF> n) {
    const auto fingers = fingerPositions();
    const QPointF mid = (fingers[0] + fingers[1]) / 2;
    const double dist = distance(fingers[0], fingers[1]);
    const QPointF step = mid - twoFingerLastMid_;
    const double travel = distance(mid, twoFingerStartMid_);
    twoFingerMaxTravel_ = std::max(twoFingerMaxTravel_, travel);
    const double spread = std::abs(dist - twoFingerStartDistance_);
    // When the start distance is at most 1 px, the ratio stays 0 instead of dividing by a
    // near-zero distance.
    const double ratio =
        twoFingerStartDistance_ > 1 ? std::abs(dist / twoFingerStartDistance_ - 1) : 0;
    if (twoFingerKind_ == TwoFingerKind::undecided) {
        // Example: fingers 100 px apart spreading to 120 give spread 20 and ratio 0.2, which is a
        // pinch. A midpoint moving 11 px with little spread is a scroll. Once decided, the kind
        // never changes.
        if (spread > 18 && (spread > 0.85 * travel || ratio > 0.14)) {
            twoFingerKind_ = TwoFingerKind::pinch;
        } else if (travel > 10) {
            twoFingerKind_ = TwoFingerKind::scroll;
            if (mode_ == TouchMode::touchpad && n) {
                updateCursor(*n);
                cb_.mouseMove(cursor_);
            }
        }
    }
    if (twoFingerKind_ == TwoFingerKind::scroll) {
        // Midpoint steps are doubled and sent once either axis reaches 1.5, so a 0.8 px step (1.6
        // after doubling) goes out at once.
        scrollAccumulator_ += step * 2;
        if (std::abs(scrollAccumulator_.x()) >= 1.5 || std::abs(scrollAccumulator_.y()) >= 1.5) {
            cb_.scroll(scrollAccumulator_.x(), scrollAccumulator_.y());
            scrollAccumulator_ = {};
        }
    } else if (twoFingerKind_ == TwoFingerKind::pinch && twoFingerLastDistance_ > 1) {
        // The scale is relative to the previous move, not to the gesture's start.
        cb_.pinchZoom(dist / twoFingerLastDistance_, mid, step);
    }
    // These update on every move, whatever the kind, so each scroll step and pinch scale is
    // measured from the last event.
    twoFingerLastMid_ = mid;
    twoFingerLastDistance_ = dist;
}

}  // namespace pellory
