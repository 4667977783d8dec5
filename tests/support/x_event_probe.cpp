/*
 * Opens its own X connection, maps one override-redirect window that takes the input focus, and
 * records the key, button and motion events that reach it, plus the owner's answer to a clipboard
 * request. A jthread waits on the connection's socket and drains Xlib's queue under mutex_. The
 * query calls take the same mutex, and most of them call XSync before draining, so anything the
 * server sent before the call is recorded by the time they answer. Key events get their keysym
 * when they are recorded, from the server's current mapping of the keycode. Paste requests send a
 * selection conversion and wait until record() stores the owner's SelectionNotify.
 */
#include "x_event_probe.h"

#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include "linux/x11_keys.h"

namespace remote_input::test {

namespace {
// How long the reader sleeps when nothing arrives; events that another call
// on this connection already queued are picked up at the latest then.
constexpr int kReadIntervalMs = 5;
}  // namespace

XEventProbe::XEventProbe(const std::string& display, int x, int y, int width, int height) {
    // The reader thread and the tests share this connection.
    XInitThreads();
    dpy_ = XOpenDisplay(display.c_str());
    // On failure dpy_ stays null and ok() is false. No window or reader thread exists, so the
    // destructor only has the null check left.
    if (!dpy_) return;
    XSetWindowAttributes attrs{};
    // Override-redirect keeps a window manager from moving or reparenting the window, so it stays
    // at the requested root coordinates.
    attrs.override_redirect = True;
    attrs.event_mask =
        KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
    window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(dpy_, window_);
    // The map must reach the server before XSetInputFocus, because focusing a window that is not
    // viewable fails with BadMatch.
    XSync(dpy_, False);
    XSetInputFocus(dpy_, window_, RevertToPointerRoot, CurrentTime);
    XSync(dpy_, False);
    // The reader starts only after the window exists and holds the focus, so every event it sees
    // belongs to this window.
    reader_ = std::jthread([this](std::stop_token stop) { readEvents(stop); });
}

XEventProbe::~XEventProbe() {
    if (reader_.joinable()) {
        // The reader uses dpy_, so it is stopped and joined before the connection closes below.
        reader_.request_stop();
        reader_.join();
    }
    if (dpy_) XCloseDisplay(dpy_);
}

void XEventProbe::readEvents(std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
        // The return value is ignored, and drain runs either way. Events that an XSync on another
        // thread has already read into Xlib's queue leave the socket idle, so the 5 ms timeout is
        // what picks them up.
        poll(&pfd, 1, kReadIntervalMs);
        std::lock_guard lock(mutex_);
        drain();
    }
}

void XEventProbe::syncAndDrain() {
    XSync(dpy_, False);
    drain();
}

void XEventProbe::drain() {
    // XPending flushes output and reads what is already available without blocking. The loop ends
    // once the queue is empty.
    while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        record(ev);
    }
}

void XEventProbe::record(XEvent& ev) {
    switch (ev.type) {
        case MappingNotify:
            // This refreshes Xlib's own keymap cache. keysymNow asks the server directly and does
            // not rely on that cache.
            XRefreshKeyboardMapping(&ev.xmapping);
            break;
        case KeyPress:
        case KeyRelease: {
            // Level 1 is the shifted column of the keycode's mapping. Other modifiers are not
            // considered here.
            const KeySym ks = keysymNow(ev.xkey.keycode, (ev.xkey.state & ShiftMask) ? 1 : 0);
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
            // Only the latest answer is kept, and clipboardText clears it before each request.
            selection_ = ev.xselection;
            break;
        default:
            break;
    }
}

KeySym XEventProbe::keysymNow(unsigned int keycode, int level) const {
    // Xlib's cached keymap was seen to miss a keycode remapped in a quick
    // series of remaps (the key read as no symbol while the server had the
    // new one), so the server is asked. Events are read as they arrive, so
    // its answer is the mapping the key was typed with.
    int perKeycode = 0;
    KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(keycode), 1, &perKeycode);
    if (!syms) return NoSymbol;
    // If the asked level is missing or empty, the first symbol is used. For example, Shift on a
    // keycode that maps only one symbol yields that symbol.
    KeySym ks = level < perKeycode ? syms[level] : NoSymbol;
    if (ks == NoSymbol && perKeycode > 0) ks = syms[0];
    XFree(syms);
    return ks;
}

void XEventProbe::clear() {
    std::lock_guard lock(mutex_);
    // Syncing first pulls in everything the server has already sent, so it is discarded too.
    // Events that arrive after this call are kept.
    syncAndDrain();
    events_.clear();
    motions_.clear();
}

std::vector<XEventProbe::Motion> XEventProbe::motions() {
    std::lock_guard lock(mutex_);
    syncAndDrain();
    return motions_;
}

std::optional<std::string> XEventProbe::clipboardText(std::chrono::milliseconds limit) {
    const Atom clipboard = XInternAtom(dpy_, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
    const Atom property = XInternAtom(dpy_, "PELLORY_PROBE_PASTE", False);
    {
        std::lock_guard lock(mutex_);
        selection_.reset();
        // The owner converts the selection to UTF8_STRING into the named property on window_ and
        // answers with SelectionNotify.
        XConvertSelection(dpy_, clipboard, utf8, property, window_, CurrentTime);
        XFlush(dpy_);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    for (;;) {
        drain();
        if (selection_) break;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // The lock is released while sleeping so the reader thread can record the answer as well.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(kReadIntervalMs));
        lock.lock();
    }
    // A None property means the owner refused or could not convert the selection.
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
    // Only 8-bit UTF8_STRING data is returned. Any other type frees the data and yields nullopt.
    if (data && format == 8 && type == utf8) text.emplace(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return text;
}

std::vector<XEventProbe::Event> XEventProbe::waitFor(std::size_t count,
                                                     std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    syncAndDrain();
    // After the deadline the loop stops waiting. The caller gets every recorded event, even if
    // there are fewer than count.
    while (events_.size() < count && std::chrono::steady_clock::now() < deadline) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(kReadIntervalMs));
        lock.lock();
        syncAndDrain();
    }
    return events_;
}

std::u32string XEventProbe::typedText() const {
    std::lock_guard lock(mutex_);
    std::u32string out;
    for (const Event& e : events_) {
        // Only presses count. Return becomes a newline, and a keysym that maps to code point 0
        // adds nothing.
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
        // The lock is held only inside pointer(), so other callers and the reader can run between
        // polls.
        usleep(2000);
    }
}

void XEventProbe::pointer(int& x, int& y, unsigned int& mask) const {
    Window root, child;
    int wx, wy;
    std::lock_guard lock(mutex_);
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &x, &y, &wx, &wy, &mask);
}

bool XEventProbe::keyDown(KeyCode kc) const {
    char keys[32];
    std::lock_guard lock(mutex_);
    XQueryKeymap(dpy_, keys);
    // XQueryKeymap gives a 256-bit vector. For example, keycode 38 is bit 6 of byte 4.
    return (keys[kc / 8] >> (kc % 8)) & 1;
}

}  // namespace remote_input::test
