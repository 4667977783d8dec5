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
    attrs.event_mask =
        KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
    window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(dpy_, window_);
    XSync(dpy_, False);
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
        record(ev);
    }
}

void XEventProbe::record(XEvent& ev) {
    switch (ev.type) {
        case MappingNotify:
            XRefreshKeyboardMapping(&ev.xmapping);
            break;
        case KeyPress:
        case KeyRelease: {
            int index = (ev.xkey.state & ShiftMask) ? 1 : 0;
            KeySym ks = XLookupKeysym(&ev.xkey, index);
            if (ks == NoSymbol && index == 1) ks = XLookupKeysym(&ev.xkey, 0);
            events_.push_back(
                Event{ev.type, ev.xkey.keycode, ks, ev.xkey.x_root, ev.xkey.y_root, ev.xkey.state});
            break;
        }
        case ButtonPress:
        case ButtonRelease:
            events_.push_back(Event{ev.type, ev.xbutton.button, NoSymbol, ev.xbutton.x_root,
                                    ev.xbutton.y_root, ev.xbutton.state});
            break;
        case MotionNotify:
            motions_.push_back(Motion{ev.xmotion.x_root, ev.xmotion.y_root});
            break;
        case SelectionNotify:
            selection_ = ev.xselection;
            break;
        default:
            break;
    }
}

void XEventProbe::clear() {
    XSync(dpy_, False);
    drain();
    events_.clear();
    motions_.clear();
}

const std::vector<XEventProbe::Motion>& XEventProbe::motions() {
    XSync(dpy_, False);
    drain();
    return motions_;
}

std::optional<std::string> XEventProbe::clipboardText(std::chrono::milliseconds limit) {
    const Atom clipboard = XInternAtom(dpy_, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
    const Atom property = XInternAtom(dpy_, "PELLORY_PROBE_PASTE", False);
    selection_.reset();
    XConvertSelection(dpy_, clipboard, utf8, property, window_, CurrentTime);
    XFlush(dpy_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        drain();
        if (selection_) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
        poll(&pfd, 1, static_cast<int>(std::min<long>(left.count(), 50)));
    }
    if (selection_->property == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Clipboard texts in these tests are short: one request reads them whole.
    if (XGetWindowProperty(dpy_, window_, property, 0, 1 << 20, True, AnyPropertyType, &type,
                           &format, &count, &after, &data) != Success) {
        return std::nullopt;
    }
    std::optional<std::string> text;
    if (data && format == 8 && type == utf8) text.emplace(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return text;
}

const std::vector<XEventProbe::Event>& XEventProbe::waitFor(std::size_t count,
                                                            std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    XSync(dpy_, False);
    drain();
    while (events_.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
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

bool XEventProbe::keyDown(KeyCode kc) const {
    char keys[32];
    XQueryKeymap(dpy_, keys);
    return (keys[kc / 8] >> (kc % 8)) & 1;
}

}  // namespace remote_input::test
