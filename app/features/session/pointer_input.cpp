/*
 * Turns viewer mouse, wheel, trackpad and touch input into session mouse messages sent through the
 * Hooks callbacks, and keeps the local zoom and pan. Moves pass through throttledMove, which uses
 * the clock's single-shot timer to hold back the newest position, and then through sendMoveNow.
 * Button messages pass through applyButtons or the touch calls into sendButton, which drops any
 * waiting move. Button and move messages share lastSentPointer_ and moveSequence_. Every view
 * change goes through storeView, which calls viewChanged. After dispose the timer callback sends
 * nothing.
 */
#include "features/session/pointer_input.h"

#include <algorithm>
#include <cmath>

#include "features/session/remote_keyboard.h"
#include "services/wire/input_protocol.h"

namespace pellory {

namespace {
// The host clamps scrolls to this; larger values would only be cut there.
constexpr double kMaxScroll = 10'000;
// Trackpad pan deltas are scaled before they accumulate, e.g. a delta of 0.4 adds 0.6.
constexpr double kPanZoomGain = 1.5;

// Adding 0.0 turns a negated zero into a plain one ("-0.0" on the wire).
double clampScroll(double value) {
    // NaN or infinite input becomes 0, so wheel() drops it unless the other axis is non-zero.
    if (!std::isfinite(value)) return 0;
    return std::clamp(value, -kMaxScroll, kMaxScroll) + 0.0;
}
}  // namespace

// A non-null pixelDelta wins outright. Otherwise one notch away from the user (angleDelta y 120)
// gives -120 / 120 × 40 = -40.
QPointF wheelScrollDelta(QPointF angleDelta, QPointF pixelDelta) {
    constexpr double kAnglePerNotch = 120;
    if (!pixelDelta.isNull()) return -pixelDelta;
    return -angleDelta / kAnglePerNotch * kWheelNotchPixels;
}

PointerInput::PointerInput(Clock& clock, RemoteKeyboard& keyboard, Hooks hooks)
    : clock_(clock), keyboard_(keyboard), hooks_(std::move(hooks)) {}

void PointerInput::setViewport(QSizeF size) {
    // An unchanged size is ignored, so the pan is not re-clamped needlessly.
    if (size == viewport_) return;
    viewport_ = size;
    // A resized window must still be covered by the zoomed picture.
    if (view_.zoom > kZoomedAbove) {
        storeView(ViewTransform{view_.zoom, clampPan(view_.pan, viewport_, view_.zoom)});
    }
}

void PointerInput::setVideoSize(QSizeF size) { videoSize_ = size; }

// Returns none when the video box is empty or the zoom is not positive.
std::optional<MappedPointer> PointerInput::map(QPointF viewportPos) const {
    return mapPointer(viewportPos, videoBox(), view_);
}

void PointerInput::mouseDown(QPointF pos, int buttons) {
    if (!hooks_.connected()) return;
    if (auto mapped = map(pos)) applyButtons(buttons, *mapped);
}

void PointerInput::mouseMove(QPointF pos, int buttons) {
    auto mapped = map(pos);
    if (!mapped) return;
    // Buttons are reconciled during moves even while disconnected, so a held button can still be
    // released. Only the move itself requires a connection.
    if (buttons != 0 || buttons_.anyHeld()) applyButtons(buttons, *mapped);
    if (hooks_.connected()) throttledMove(mapped->norm);
}

void PointerInput::mouseUp(QPointF pos, int buttons) {
    // A release outside the video falls back to the last sent position, or the centre (0.5, 0.5),
    // marked outside. This lets ups still go while no press can start there.
    const auto mapped = map(pos).value_or(MappedPointer{false, releasePoint()});
    applyButtons(buttons, mapped);
}

// A mask of 0 releases every held mouse button.
void PointerInput::mouseCancel() { applyButtons(0, MappedPointer{false, releasePoint()}); }

void PointerInput::wheel(QPointF scrollDelta) {
    if (!hooks_.connected()) return;
    // The wire sign is the opposite of the scroll delta's. One notch away gives scrollDelta y -40,
    // which is sent as dy 40.
    const double dx = clampScroll(-scrollDelta.x());
    const double dy = clampScroll(-scrollDelta.y());
    if (dx == 0 && dy == 0) return;
    hooks_.sendReliable(QString::fromStdString(InputProtocol::encodeMouseScroll(dx, dy)));
}

void PointerInput::panZoomStart() { panZoomAccumulator_ = {}; }

void PointerInput::panZoomUpdate(QPointF panDelta) {
    if (!hooks_.connected()) return;
    // Pan deltas are sent with their own sign, unlike wheel(), which negates. Small deltas add up
    // until one axis reaches a whole unit, e.g. 0.6 then 1.2, which is sent and reset.
    panZoomAccumulator_ += panDelta * kPanZoomGain;
    if (std::abs(panZoomAccumulator_.x()) >= 1 || std::abs(panZoomAccumulator_.y()) >= 1) {
        touchScroll(panZoomAccumulator_.x(), panZoomAccumulator_.y());
        panZoomAccumulator_ = {};
    }
}

void PointerInput::panZoomEnd() {
    // A remainder of at least 0.5 on either axis is flushed. A smaller one is dropped.
    if (std::abs(panZoomAccumulator_.x()) >= 0.5 || std::abs(panZoomAccumulator_.y()) >= 0.5) {
        touchScroll(panZoomAccumulator_.x(), panZoomAccumulator_.y());
    }
    panZoomAccumulator_ = {};
}

void PointerInput::applyButtons(int mask, const MappedPointer& pointer) {
    const bool wasEmpty = !buttons_.anyHeld();
    // A press outside the video or while disconnected is never recorded as held, so no release is
    // ever sent for it.
    const bool allowPress = pointer.inside && hooks_.connected();
    const auto changes = buttons_.update(mask, allowPress);
    for (const auto& change : changes) {
        // Sticky modifiers go down before a press that starts from no held button.
        if (change.down && wasEmpty) keyboard_.pressStickyForClick();
        sendButton(pointer.norm, change.button, change.down);
    }
    // Sticky modifiers are released once the last held button has gone up.
    if (!changes.empty() && !buttons_.anyHeld()) keyboard_.releaseStickyAfterClick();
}

// The waiting move is discarded rather than sent. The button's own position becomes
// lastSentPointer_, and the sequence counts buttons as well as moves.
void PointerInput::sendButton(QPointF norm, int button, bool down) {
    moveTimer_.cancel();
    pendingMove_.reset();
    lastSentPointer_ = norm;
    ++moveSequence_;
    const int display = hooks_.displayIndex();
    const std::string message =
        down ? InputProtocol::encodeMouseDown(button, display, norm.x(), norm.y())
             : InputProtocol::encodeMouseUp(button, display, norm.x(), norm.y());
    hooks_.sendReliable(QString::fromStdString(message));
}

void PointerInput::throttledMove(QPointF norm) {
    if (disposed_) return;
    const auto elapsed = std::chrono::duration_cast<Millis>(clock_.now() - lastMoveSentAt_).count();
    // Within 4 ms of the last sent move, only the newest position is kept, and a single timer
    // fires for the rest of the interval. Example: 1 ms elapsed gives a 3 ms timer, and later
    // moves only overwrite pendingMove_.
    if (elapsed < kMoveInterval.count()) {
        pendingMove_ = norm;
        if (!moveTimer_.active()) {
            moveTimer_ = clock_.singleShot(Millis(kMoveInterval.count() - elapsed), [this] {
                const auto pending = pendingMove_;
                pendingMove_.reset();
                // Disposal or a lost connection may happen while the timer waits, so both are
                // checked again.
                if (pending && !disposed_ && hooks_.connected()) sendMoveNow(*pending);
            });
        }
        return;
    }
    // A direct send makes the armed timer and its pending position obsolete.
    moveTimer_.cancel();
    pendingMove_.reset();
    sendMoveNow(norm);
}

void PointerInput::sendMoveNow(QPointF norm) {
    // The tolerance keeps a step of exactly the threshold a step, whatever
    // the rounding of the subtraction.
    constexpr double kBelow = kMoveEpsilon - 1e-12;
    // A move under the threshold on both axes is skipped, and lastMoveSentAt_ is left alone, so
    // the next move is not throttled. The first move is always sent because lastSentPointer_ is
    // empty.
    if (lastSentPointer_ && std::abs(norm.x() - lastSentPointer_->x()) < kBelow &&
        std::abs(norm.y() - lastSentPointer_->y()) < kBelow) {
        return;
    }
    lastSentPointer_ = norm;
    lastMoveSentAt_ = clock_.now();
    // Each message carries a number larger than any sent before it.
    ++moveSequence_;
    hooks_.sendUnreliable(QString::fromStdString(
        InputProtocol::encodeMouseMove(hooks_.displayIndex(), moveSequence_, norm.x(), norm.y())));
}

// Every touch press pushes sticky modifiers down. The button is remembered so releaseAll can lift
// it.
void PointerInput::touchMouseDown(QPointF norm, int button) {
    if (!hooks_.connected()) return;
    keyboard_.pressStickyForClick();
    touchButtons_.insert(button);
    sendButton(norm, button, true);
}

void PointerInput::touchMouseMove(QPointF norm, bool follow) {
    if (!hooks_.connected()) return;
    throttledMove(norm);
    // Follow only applies while zoomed past 1.05. The normalized point is turned into screen space
    // through the video box and the view, then panned to stay 44 px inside the edges.
    if (!follow || view_.zoom <= kZoomedAbove) return;
    const QRectF box = videoBox();
    if (box.isEmpty()) return;
    const QPointF onScreen =
        view_.toScreen(box.topLeft() + QPointF(norm.x() * box.width(), norm.y() * box.height()));
    storeView(followCursor(view_, onScreen, viewport_));
}

void PointerInput::touchMouseUp(QPointF norm, int button) {
    // A held button's release goes even when disconnected. An unheld one goes only while
    // connected.
    const bool wasHeld = touchButtons_.erase(button) > 0;
    if (!wasHeld && !hooks_.connected()) return;
    sendButton(norm, button, false);
    if (touchButtons_.empty()) keyboard_.releaseStickyAfterClick();
}

void PointerInput::touchScroll(double dx, double dy) {
    if (!hooks_.connected()) return;
    hooks_.sendReliable(
        QString::fromStdString(InputProtocol::encodeMouseScroll(clampScroll(dx), clampScroll(dy))));
}

void PointerInput::touchPinchZoom(double scale, QPointF focal, QPointF focalMove) {
    if (!std::isfinite(scale) || !std::isfinite(focal.x()) || !std::isfinite(focal.y())) return;
    const ViewTransform next = pinchZoom(view_, scale, focal, focalMove, viewport_);
    if (next.zoom <= 1.01 && view_.zoom == 1 && view_.pan.isNull()) return;
    storeView(next);
}

void PointerInput::resetZoom() { storeView(ViewTransform{}); }

void PointerInput::setView(double zoom, QPointF pan) {
    // Zoom is clamped first, because the pan range depends on it.
    const double z = std::clamp(zoom, ViewTransform::kMinZoom, ViewTransform::kMaxZoom);
    storeView(ViewTransform{z, clampPan(pan, viewport_, z)});
}

void PointerInput::storeView(const ViewTransform& view) {
    // Only a real change is stored and reported.
    if (view.zoom == view_.zoom && view.pan == view_.pan) return;
    view_ = view;
    if (hooks_.viewChanged) hooks_.viewChanged();
}

// Releases go unconditionally at the last sent position, or the centre when nothing was sent.
void PointerInput::releaseAll() {
    const QPointF at = releasePoint();
    for (int button : buttons_.releaseAll()) sendButton(at, button, false);
    for (int button : touchButtons_) sendButton(at, button, false);
    touchButtons_.clear();
}

void PointerInput::dispose() {
    disposed_ = true;
    moveTimer_.cancel();
    pendingMove_.reset();
}

}  // namespace pellory
