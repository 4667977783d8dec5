#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace remote_input::test {

// A small X client with its own connection: one window that takes the
// keyboard focus and records what reaches it. Used by the host agent's
// tests and, on the host's display, by the two-desk input tests.
//
// Events are read as they arrive, on a thread of the probe's own: a key
// typed on a remapped keycode is translated with the keymap of that
// moment, as a live application would, and not with whatever the keycode
// holds by the time a test gets round to looking.
class XEventProbe {
public:
    struct Event {
        int type;             // KeyPress, KeyRelease, ButtonPress, ButtonRelease
        unsigned int detail;  // keycode or button
        KeySym keysym;        // for keys, as the server maps the key when it arrives
        int x, y;             // root coordinates
        unsigned int state;   // modifier and button mask at the event
    };
    // Pointer motion over the window, kept apart from the events above so
    // that counting key and button events is not disturbed by moves.
    struct Motion {
        int x, y;  // root coordinates
    };

    XEventProbe(const std::string& display, int x, int y, int width, int height);
    ~XEventProbe();
    XEventProbe(const XEventProbe&) = delete;
    XEventProbe& operator=(const XEventProbe&) = delete;

    bool ok() const { return dpy_ != nullptr; }
    Display* display() const { return dpy_; }

    // Waits until `count` key/button events are recorded or the wait runs
    // out; answers every event recorded so far.
    std::vector<Event> waitFor(std::size_t count,
                               std::chrono::milliseconds limit = std::chrono::seconds(3));
    // Forgets every event that reached the server so far.
    void clear();
    // Motion seen so far (reads what is pending first).
    std::vector<Motion> motions();

    // Characters typed (key presses translated with the keymap at the time).
    std::u32string typedText() const;
    // Waits until the server has the pointer at (x, y): injection runs on
    // another connection, so its requests may still be on their way.
    bool waitForPointer(int x, int y,
                        std::chrono::milliseconds limit = std::chrono::seconds(2)) const;
    // Pointer position and button mask, from the server.
    void pointer(int& x, int& y, unsigned int& mask) const;
    // Whether the server thinks a keycode is down.
    bool keyDown(KeyCode kc) const;

    // The CLIPBOARD selection as UTF-8 text, asked of its owner like any
    // application pasting would; none when there is no owner, it refuses
    // or does not answer within `limit`.
    std::optional<std::string> clipboardText(
        std::chrono::milliseconds limit = std::chrono::seconds(3));

private:
    // Callers hold mutex_.
    void drain();
    void syncAndDrain();
    void record(XEvent& ev);
    KeySym keysymNow(unsigned int keycode, int level) const;
    void readEvents(std::stop_token stop);

    Display* dpy_ = nullptr;
    Window window_ = 0;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::vector<Motion> motions_;
    std::optional<XSelectionEvent> selection_;
    std::jthread reader_;  // last: stops before the connection closes
};

}  // namespace remote_input::test
