#include "linux/x11_connection.h"

#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

namespace remote_input {

X11Connection::X11Connection() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    int a, b, c, d;
    xtest_ = XTestQueryExtension(display_, &a, &b, &c, &d);
    randr_ = XRRQueryExtension(display_, &a, &b);
    xfixes_ = XFixesQueryExtension(display_, &a, &b);
}

X11Connection::~X11Connection() {
    if (display_) XCloseDisplay(display_);
}

}  // namespace remote_input
