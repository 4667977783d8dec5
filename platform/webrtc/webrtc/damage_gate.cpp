/*
 * Works as a pad probe on the capture's source pad. For each buffer it first drains X events and
 * checks the pointer, then either lets the frame through or, when nothing is new, blocks the
 * streaming thread in waitForChange and drops that frame. Changes come from an XDamage object on
 * the root window, clipped to the captured area, and, when the cursor is drawn, from cursor-shape
 * events plus polling of the pointer position. Upstream frame requests set an atomic flag and
 * write to an eventfd, so a blocked wait wakes at once. The gate uses its own X connection from
 * XOpenDisplay and is deleted when the probe is removed.
 */
#include "webrtc/damage_gate.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
// X.h's constants would shadow ordinary names further down.
#undef Always
#undef None

#include <gst/video/video-event.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "webrtc/frame_request.h"

namespace pellory::webrtc {
namespace {

using Clock = std::chrono::steady_clock;

// The drawn pointer reaches this far from its hot spot, so a pointer just
// outside the captured area can still show in it.
constexpr int kCursorReach = 64;
// How often a waiting capture checks whether its source is stopping.
constexpr int kStopCheckMs = 50;

}  // namespace

// Holds the X handles behind the header's forward declaration; a zero handle means it was never
// created, and the destructor frees the others on their display before closing the connection.
struct DamageGate::X {
    Display* dpy = nullptr;
    Window root = 0;
    Damage damage = 0;
    XserverRegion parts = 0;
    XserverRegion area = 0;
    int damageEventBase = 0;
    int fixesEventBase = 0;

    ~X() {
        // Open failed before connecting, so there is nothing to free.
        if (!dpy) return;
        if (damage) XDamageDestroy(dpy, damage);
        if (parts) XFixesDestroyRegion(dpy, parts);
        if (area) XFixesDestroyRegion(dpy, area);
        XCloseDisplay(dpy);
    }
};

DamageGate::DamageGate(Options options) : options_(std::move(options)), x_(std::make_unique<X>()) {}

DamageGate::~DamageGate() {
    x_.reset();
    // The eventfd exists only if open() got that far.
    if (wakeFd_ >= 0) close(wakeFd_);
}

bool DamageGate::attach(GstPad* pad, Options options) {
    // On success, release() hands ownership to the probe, whose destroy notify deletes the gate
    // when the probe goes; on failure, the unique_ptr deletes it here.
    std::unique_ptr<DamageGate> gate(new DamageGate(std::move(options)));
    if (!gate->open()) return false;
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_UPSTREAM),
        [](GstPad* pad, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
            auto* self = static_cast<DamageGate*>(data);
            // One probe serves both buffers flowing downstream and events flowing upstream.
            if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)
                return self->onBuffer(pad);
            GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
            // Frame requests and force-key-unit events both open the gate, and the event still
            // continues upstream.
            if (isFrameRequestEvent(event) || gst_video_event_is_force_key_unit(event))
                self->onFrameRequest();
            return GST_PAD_PROBE_OK;
        },
        gate.release(), [](gpointer data) { delete static_cast<DamageGate*>(data); });
    return true;
}

bool DamageGate::open() {
    // An empty name passes nullptr, so Xlib uses $DISPLAY.
    x_->dpy = XOpenDisplay(options_.display.isEmpty() ? nullptr : options_.display.constData());
    if (!x_->dpy) return false;
    Display* dpy = x_->dpy;
    int errorBase = 0;
    // A failure here leaves dpy set, so ~X closes the connection when attach deletes the failed
    // gate.
    if (!XDamageQueryExtension(dpy, &x_->damageEventBase, &errorBase) ||
        !XFixesQueryExtension(dpy, &x_->fixesEventBase, &errorBase))
        return false;
    x_->root = DefaultRootWindow(dpy);
    // One event whenever the damage goes from empty to not empty; each look
    // at it empties it again.
    x_->damage = XDamageCreate(dpy, x_->root, XDamageReportNonEmpty);
    // Starts empty and is reused as the scratch region that collectChanges fills on each pass.
    x_->parts = XFixesCreateRegion(dpy, nullptr, 0);
    // X rectangles use 16-bit fields, so the area's coordinates are narrowed to fit them.
    XRectangle rect{short(options_.area.x()), short(options_.area.y()),
                    static_cast<unsigned short>(options_.area.width()),
                    static_cast<unsigned short>(options_.area.height())};
    x_->area = XFixesCreateRegion(dpy, &rect, 1);
    // Cursor-shape events are asked for only when the capture draws the pointer.
    if (options_.cursor) XFixesSelectCursorInput(dpy, x_->root, XFixesDisplayCursorNotifyMask);
    // Waits until the server has handled the setup requests, so errors and events start from a
    // known point.
    XSync(dpy, False);
    // Non-blocking, so draining the eventfd in waitForChange never stalls; if it cannot be
    // created, attach fails.
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return wakeFd_ >= 0;
}

bool DamageGate::collectChanges() {
    Display* dpy = x_->dpy;
    bool changed = false;
    bool damaged = false;
    // Drains every queued event without blocking; many damage events collapse into one flag.
    while (XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        if (event.type == x_->damageEventBase + XDamageNotify) damaged = true;
        // A new cursor shape counts as a change wherever the pointer is.
        if (event.type == x_->fixesEventBase + XFixesCursorNotify) changed = true;
    }
    if (damaged) {
        // Moves the accumulated damage into `parts` and empties it, which re-arms the NonEmpty
        // report.
        XDamageSubtract(dpy, x_->damage, 0, x_->parts);
        // Damage outside the captured area is discarded; for example, a redraw on another monitor
        // does not open the gate.
        XFixesIntersectRegion(dpy, x_->parts, x_->parts, x_->area);
        int count = 0;
        XRectangle bounds;
        XRectangle* rects = XFixesFetchRegionAndBounds(dpy, x_->parts, &count, &bounds);
        if (rects) XFree(rects);
        // Only the rectangle count matters: zero means all damage lay outside the area.
        if (count > 0) changed = true;
    }
    return changed;
}

bool DamageGate::pointerMoved() {
    Window rootReturn = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    // A failed query, for example with the pointer on another screen, counts as no move.
    if (!XQueryPointer(x_->dpy, x_->root, &rootReturn, &child, &x, &y, &wx, &wy, &mask))
        return false;
    // The position starts at -1, -1, so the first real query sees a move.
    if (x == pointerX_ && y == pointerY_) return false;
    // The area grown by kCursorReach on every side: an area at 0,0 of 1920×1080 gives a reach from
    // -64,-64 to 1983,1143.
    const QRect reach =
        options_.area.adjusted(-kCursorReach, -kCursorReach, kCursorReach, kCursorReach);
    // A move counts if either the old or the new position is within reach, so a pointer leaving
    // the area also triggers a frame that erases it.
    const bool seen = reach.contains(x, y) || reach.contains(pointerX_, pointerY_);
    // Stored even when the move is not seen, so the next comparison is against the latest
    // position.
    pointerX_ = x;
    pointerY_ = y;
    return seen;
}

bool DamageGate::refreshDue() const {
    // An interval of zero or less disables the periodic refresh.
    return options_.refreshInterval.count() > 0 &&
           Clock::now() - lastPass_ >= options_.refreshInterval;
}

void DamageGate::onFrameRequest() {
    // Runs on the thread carrying the upstream event, which is why requested_ is atomic; the
    // eventfd write then wakes a poll in waitForChange.
    requested_ = true;
    const std::uint64_t one = 1;
    // Adds 1 to the eventfd counter; the result is ignored because any pending count already means
    // a wake.
    [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
}

GstPadProbeReturn DamageGate::onBuffer(GstPad* pad) {
    // dirty_ carries over between buffers, and waitForChange may have set it.
    if (collectChanges()) dirty_ = true;
    if (options_.cursor && pointerMoved()) dirty_ = true;
    if (dirty_) {
        // This frame and the next: a change reported now may have happened
        // just after this frame was grabbed.
        dirty_ = false;
        // Example: a change seen at frame N sets settle_ to 2, so N passes (leaving 1), N+1 passes
        // (leaving 0), and N+2 is gated again.
        settle_ = 2;
    }
    // exchange consumes the request, so one request lets one frame through; while first_ is set,
    // the short-circuit leaves the flag for the next frame.
    bool pass = first_ || requested_.exchange(false) || refreshDue();
    if (settle_ > 0) {
        --settle_;
        pass = true;
    }
    first_ = false;
    if (pass) {
        // Any pass restarts the refresh interval.
        lastPass_ = Clock::now();
        return GST_PAD_PROBE_OK;
    }
    // Nothing new: hold the capture thread here, so that it grabs nothing
    // until there is something to grab. The frame in hand is older than
    // whatever wakes us, so it goes.
    waitForChange(pad);
    // The frame grabbed before the wait is dropped, and the next buffer finds dirty_, requested_
    // or the refresh set, so it passes.
    return GST_PAD_PROBE_DROP;
}

void DamageGate::waitForChange(GstPad* pad) {
    Display* dpy = x_->dpy;
    // The frame period in milliseconds, at least 5, with rates below 1 treated as 1: 30 fps gives
    // 33 ms, and 60 fps gives 16 ms.
    const int frameMs = std::max(5, int(1000 / std::max(1.0, options_.frameRate)));
    // Pointer moves send no X events and are found only by polling, so with the cursor drawn the
    // poll slice is at most one frame period; otherwise 50 ms is enough to notice flushing.
    const int sliceMs = options_.cursor ? std::min(frameMs, kStopCheckMs) : kStopCheckMs;
    while (!GST_PAD_IS_FLUSHING(pad) && !dirty_ && !requested_ && !refreshDue()) {
        int timeout = sliceMs;
        if (options_.refreshInterval.count() > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                lastPass_ + options_.refreshInterval - Clock::now());
            // Shortens the wait so it ends when the refresh is due; +1 makes up for truncation,
            // and the floor of 1 avoids a zero or negative timeout. Example: 20 ms left with a 33
            // ms slice gives 21.
            timeout = std::clamp(int(left.count()) + 1, 1, timeout);
        }
        // Sends pending requests before sleeping, so the server's replies and events can wake the
        // poll on the connection fd.
        XFlush(dpy);
        pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        poll(fds, 2, timeout);
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            // Resets the counter so the next poll does not return at once; the request itself is
            // already recorded in requested_.
            [[maybe_unused]] auto n = read(wakeFd_, &count, sizeof count);
        }
        // Reads whatever woke the poll and updates dirty_ for the loop condition.
        if (collectChanges()) dirty_ = true;
        if (options_.cursor && pointerMoved()) dirty_ = true;
    }
}

}  // namespace pellory::webrtc
