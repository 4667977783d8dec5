/*
 * Implements the recording client: the constructor opens its own connection and maps an
 * override-redirect window that selects key and button events and takes the focus. waitFor syncs
 * and drains queued events into events_, looking up each key's keysym as it is read; typedText
 * turns the recorded presses back into characters. pointer, waitForPointer and keyDown ask the
 * server directly rather than using events.
 */
#include "x_event_probe.h"

#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include "linux/x11_keys.h"

namespace remote_input::test {

XEventProbe::XEventProbe(const std::string& display, int x, int y, int width, int height) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask;
    window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(dpy_, window_);
    XSync(dpy_, False);
    // Focus goes to the window so injected key events reach it; the second XSync makes that so
    // before the constructor returns.
    XSetInputFocus(dpy_, window_, RevertToPointerRoot, CurrentTime);
    XSync(dpy_, False);
}

XEventProbe::~XEventProbe() {
    if (dpy_) XCloseDisplay(dpy_);
}

void XEventProbe::drain() {
    while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        switch (ev.type) {
            // Refreshing Xlib's keymap here makes later lookups see keycodes that were remapped in
            // the meantime.
            case MappingNotify:
                XRefreshKeyboardMapping(&ev.xmapping);
                break;
            case KeyPress:
            case KeyRelease: {
                // With Shift held the shifted keysym is used, falling back to the plain one when
                // the key has none.
                int index = (ev.xkey.state & ShiftMask) ? 1 : 0;
                KeySym ks = XLookupKeysym(&ev.xkey, index);
                if (ks == NoSymbol && index == 1) ks = XLookupKeysym(&ev.xkey, 0);
                events_.push_back(
                    Event{ev.type, ev.xkey.keycode, ks, ev.xkey.x_root, ev.xkey.y_root});
                break;
            }
            case ButtonPress:
            case ButtonRelease:
                events_.push_back(Event{ev.type, ev.xbutton.button, NoSymbol, ev.xbutton.x_root,
                                        ev.xbutton.y_root});
                break;
            default:
                break;
        }
    }
}

const std::vector<XEventProbe::Event>& XEventProbe::waitFor(std::size_t count,
                                                            std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The round trip puts every event the server has already sent into the queue before draining.
    XSync(dpy_, False);
    drain();
    while (events_.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
        // Waits in slices of at most 50 ms; after the deadline it returns whatever was recorded,
        // possibly fewer than count.
        poll(&pfd, 1, static_cast<int>(std::min<long>(left.count(), 50)));
        XSync(dpy_, False);
        drain();
    }
    return events_;
}

std::u32string XEventProbe::typedText() const {
    std::u32string out;
    for (const Event& e : events_) {
        if (e.type != KeyPress) continue;
        // Return is turned into a newline here; presses whose keysym gives code point 0, such as
        // modifiers, add nothing.
        if (e.keysym == XK_Return) {
            out.push_back(U'\n');
        } else if (std::uint32_t cp = x11keys::codePointForKeysym(e.keysym)) {
            out.push_back(cp);
        }
    }
    return out;
}

bool XEventProbe::waitForPointer(int x, int y, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int px, py;
        unsigned int mask;
        pointer(px, py, mask);
        if (px == x && py == y) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        usleep(2000);
    }
}

void XEventProbe::pointer(int& x, int& y, unsigned int& mask) const {
    Window root, child;
    int wx, wy;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &x, &y, &wx, &wy, &mask);
}

// XQueryKeymap fills 256 bits, one per keycode: keycode 38 is bit 6 of byte 4.
bool XEventProbe::keyDown(KeyCode kc) const {
    char keys[32];
    XQueryKeymap(dpy_, keys);
    return (keys[kc / 8] >> (kc % 8)) & 1;
}

}  // namespace remote_input::test
