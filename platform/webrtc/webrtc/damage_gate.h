#pragma once

#include <QByteArray>
#include <QRect>

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace pellory::webrtc {

// Lets a screen capture through only when the captured area changed.
//
// Attached to the capture element's source pad. Every grabbed frame is looked
// at before anything converts or encodes it: when XDamage reported no change
// in the area (nor, with the cursor captured, a pointer move or new cursor
// shape) the frame is dropped and the capture thread waits right there until
// something changes, so a still screen is not even grabbed. What passes:
//  - the first frame;
//  - every frame while the area keeps changing, and one more after the last
//    change (a change reported just after a grab is in the next grab);
//  - a frame after each frame request (see frame_request.h), e.g. a keyframe
//    a receiver asked for;
//  - one frame per `refreshInterval` while the screen stands still, so a
//    viewer that lost a packet catches up.
// Without XDamage on the server every frame passes.
class DamageGate {
public:
    struct Options {
        QByteArray display;  // XOpenDisplay name; empty: $DISPLAY
        QRect area;          // captured rectangle in root-window coordinates
        bool cursor = true;  // the capture draws the pointer
        double frameRate = 30;
        std::chrono::milliseconds refreshInterval{1000};
    };

    // Attaches a gate to `pad` (the capture element's source pad). It lives as
    // long as the pad. Returns false when the gate could not watch the screen
    // (no display, no XDamage): frames then pass untouched.
    static bool attach(GstPad* pad, Options options);

    ~DamageGate();
    DamageGate(const DamageGate&) = delete;
    DamageGate& operator=(const DamageGate&) = delete;

private:
    explicit DamageGate(Options options);
    bool open();
    GstPadProbeReturn onBuffer(GstPad* pad);
    void onFrameRequest();
    // Reads what the X server reported so far; true when the area changed.
    bool collectChanges();
    bool pointerMoved();
    // Waits until a change, a request or the refresh is due, or the pad
    // starts flushing (the source is stopping).
    void waitForChange(GstPad* pad);
    bool refreshDue() const;

    struct X;
    Options options_;
    std::unique_ptr<X> x_;
    int wakeFd_ = -1;
    std::atomic<bool> requested_{false};
    bool first_ = true;
    bool dirty_ = false;
    int settle_ = 0;
    int pointerX_ = -1, pointerY_ = -1;
    std::chrono::steady_clock::time_point lastPass_{};
};

}  // namespace pellory::webrtc
