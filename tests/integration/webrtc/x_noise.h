#pragma once

#include <X11/Xlib.h>
// X.h's backing-store constants clash with ordinary names.
#undef Always
#undef None

#include <QTimer>

#include <random>
#include <string>

namespace pellory::test {

// Paints random coloured blocks on an X display's root window from the
// event loop, so that captured video keeps changing (an encoder then spends
// its whole bitrate).
class XNoise {
public:
    explicit XNoise(const std::string& display, int intervalMs = 15) {
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) return;
        gc_ = XCreateGC(dpy_, DefaultRootWindow(dpy_), 0, nullptr);
        timer_.setInterval(intervalMs);
        QObject::connect(&timer_, &QTimer::timeout, [this] { paint(); });
        timer_.start();
    }
    ~XNoise() {
        timer_.stop();
        if (dpy_) {
            XFreeGC(dpy_, gc_);
            XCloseDisplay(dpy_);
        }
    }
    bool ok() const { return dpy_ != nullptr; }

private:
    void paint() {
        const Window root = DefaultRootWindow(dpy_);
        const int w = DisplayWidth(dpy_, DefaultScreen(dpy_));
        const int h = DisplayHeight(dpy_, DefaultScreen(dpy_));
        for (int i = 0; i < 64; ++i) {
            XSetForeground(dpy_, gc_, rng_() & 0xffffff);
            XFillRectangle(dpy_, root, gc_, int(rng_() % unsigned(w)), int(rng_() % unsigned(h)),
                           8 + rng_() % 40, 8 + rng_() % 40);
        }
        XFlush(dpy_);
    }

    Display* dpy_ = nullptr;
    GC gc_{};
    QTimer timer_;
    std::mt19937 rng_{42};
};

}  // namespace pellory::test
