#pragma once

#include <X11/Xlib.h>

#include <memory>

namespace remote_input {

// The agent's own X connection (from DISPLAY), shared by the Linux
// backends. Its lifetime matters: the server undoes this client's cursor
// hiding when it closes, so a crash leaves no hidden cursor behind.
class X11Connection {
public:
    X11Connection();
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    // Null when no X server could be reached.
    Display* display() const { return display_; }
    Window root() const { return display_ ? DefaultRootWindow(display_) : 0; }
    bool hasXTest() const { return xtest_; }
    bool hasRandr() const { return randr_; }
    bool hasXFixes() const { return xfixes_; }

private:
    Display* display_ = nullptr;
    bool xtest_ = false;
    bool randr_ = false;
    bool xfixes_ = false;
};

}  // namespace remote_input
