#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <string>
#include <vector>

namespace remote_input::test {

// A small X client with its own connection: one window that takes the
// keyboard focus and records what reaches it.
class XEventProbe {
public:
    struct Event {
        int type;             // KeyPress, KeyRelease, ButtonPress, ButtonRelease
        unsigned int detail;  // keycode or button
        KeySym keysym;        // for keys, as the client reads it at that moment
        int x, y;             // root coordinates
    };

    XEventProbe(const std::string& display, int x, int y, int width, int height);
    ~XEventProbe();
    XEventProbe(const XEventProbe&) = delete;
    XEventProbe& operator=(const XEventProbe&) = delete;

    bool ok() const { return dpy_ != nullptr; }
    Display* display() const { return dpy_; }

    // Reads events until `count` key/button events are recorded or the
    // wait runs out; answers every event recorded so far.
    const std::vector<Event>& waitFor(std::size_t count,
                                      std::chrono::milliseconds limit = std::chrono::seconds(3));
    void clear() { events_.clear(); }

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

private:
    void drain();

    Display* dpy_ = nullptr;
    Window window_ = 0;
    std::vector<Event> events_;
};

}  // namespace remote_input::test
