#include "linux/x11_display_backend.h"

#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <cmath>
#include <cstring>
#include <string>

namespace remote_input {

namespace df = display_fields;

namespace {

// Turns X errors of the calls in its scope into a flag instead of Xlib's
// default of ending the process. The handler is process-wide, so the trap
// is kept as short as possible.
class X11ErrorTrap {
public:
    explicit X11ErrorTrap(Display* dpy) : dpy_(dpy) {
        XSync(dpy_, False);
        errors() = 0;
        previous_ = XSetErrorHandler(&X11ErrorTrap::onError);
    }
    ~X11ErrorTrap() {
        XSync(dpy_, False);
        XSetErrorHandler(previous_);
    }
    bool failed() {
        XSync(dpy_, False);
        return errors() != 0;
    }

private:
    static int& errors() {
        static int count = 0;
        return count;
    }
    static int onError(Display*, XErrorEvent*) {
        ++errors();
        return 0;
    }
    Display* dpy_;
    XErrorHandler previous_;
};

// Owns the screen resources and finds outputs and modes in them.
class Resources {
public:
    Resources(Display* dpy, Window root) : dpy_(dpy) { res_ = XRRGetScreenResources(dpy, root); }
    ~Resources() {
        if (output_) XRRFreeOutputInfo(output_);
        if (res_) XRRFreeScreenResources(res_);
    }
    Resources(const Resources&) = delete;
    Resources& operator=(const Resources&) = delete;

    // Selects the output; false when there is none of that name.
    bool selectOutput(const std::string& name, Window root) {
        if (!res_) return false;
        RROutput chosen = 0;
        if (name.empty()) {
            chosen = XRRGetOutputPrimary(dpy_, root);
            if (chosen == 0) {
                for (int i = 0; i < res_->noutput && chosen == 0; ++i) {
                    XRROutputInfo* info = XRRGetOutputInfo(dpy_, res_, res_->outputs[i]);
                    if (info && info->crtc != 0) chosen = res_->outputs[i];
                    if (info) XRRFreeOutputInfo(info);
                }
            }
        } else {
            for (int i = 0; i < res_->noutput && chosen == 0; ++i) {
                XRROutputInfo* info = XRRGetOutputInfo(dpy_, res_, res_->outputs[i]);
                if (info &&
                    name == std::string(info->name, static_cast<std::size_t>(info->nameLen))) {
                    chosen = res_->outputs[i];
                }
                if (info) XRRFreeOutputInfo(info);
            }
        }
        if (chosen == 0) return false;
        outputId_ = chosen;
        output_ = XRRGetOutputInfo(dpy_, res_, chosen);
        return output_ != nullptr;
    }

    XRRScreenResources* res() const { return res_; }
    XRROutputInfo* output() const { return output_; }
    RROutput outputId() const { return outputId_; }

    const XRRModeInfo* mode(RRMode id) const {
        for (int i = 0; i < res_->nmode; ++i) {
            if (res_->modes[i].id == id) return &res_->modes[i];
        }
        return nullptr;
    }

private:
    Display* dpy_;
    XRRScreenResources* res_ = nullptr;
    XRROutputInfo* output_ = nullptr;
    RROutput outputId_ = 0;
};

std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

std::uint32_t refreshHz(const XRRModeInfo& m) {
    if (m.hTotal == 0 || m.vTotal == 0) return 0;
    return static_cast<std::uint32_t>(
        std::lround(static_cast<double>(m.dotClock) / (static_cast<double>(m.hTotal) * m.vTotal)));
}

std::uint32_t bitsPerPixel(Display* dpy) {
    int depth = DefaultDepth(dpy, DefaultScreen(dpy));
    int count = 0;
    std::uint32_t bpp = static_cast<std::uint32_t>(depth);
    if (XPixmapFormatValues* formats = XListPixmapFormats(dpy, &count)) {
        for (int i = 0; i < count; ++i) {
            if (formats[i].depth == depth)
                bpp = static_cast<std::uint32_t>(formats[i].bits_per_pixel);
        }
        XFree(formats);
    }
    return bpp;
}

DisplayMode toMode(Display* dpy, const XRRModeInfo& m) {
    DisplayMode mode;
    mode.width = m.width;
    mode.height = m.height;
    mode.frequency = refreshHz(m);
    mode.bitsPerPixel = bitsPerPixel(dpy);
    mode.fields = df::kFull;
    RRMode id = m.id;
    mode.native.resize(sizeof id);
    std::memcpy(mode.native.data(), &id, sizeof id);
    return mode;
}

}  // namespace

std::optional<DisplayMode> X11DisplayBackend::currentMode(const std::u16string& device) {
    Display* dpy = x_->display();
    if (!dpy || !x_->hasRandr()) return std::nullopt;
    Resources r(dpy, x_->root());
    if (!r.selectOutput(narrow(device), x_->root()) || r.output()->crtc == 0) return std::nullopt;
    XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, r.res(), r.output()->crtc);
    if (!crtc) return std::nullopt;
    std::optional<DisplayMode> result;
    if (const XRRModeInfo* m = r.mode(crtc->mode)) result = toMode(dpy, *m);
    XRRFreeCrtcInfo(crtc);
    return result;
}

std::optional<DisplayMode> X11DisplayBackend::enumMode(const std::u16string& device,
                                                       std::uint32_t index) {
    Display* dpy = x_->display();
    if (!dpy || !x_->hasRandr()) return std::nullopt;
    Resources r(dpy, x_->root());
    if (!r.selectOutput(narrow(device), x_->root())) return std::nullopt;
    if (index >= static_cast<std::uint32_t>(r.output()->nmode)) return std::nullopt;
    const XRRModeInfo* m = r.mode(r.output()->modes[index]);
    if (!m) return std::nullopt;
    return toMode(dpy, *m);
}

bool X11DisplayBackend::changeMode(const std::u16string& device, const DisplayMode& wanted,
                                   std::uint32_t fields, bool testOnly) {
    Display* dpy = x_->display();
    if (!dpy || !x_->hasRandr()) return false;
    Window root = x_->root();
    Resources r(dpy, root);
    if (!r.selectOutput(narrow(device), root) || r.output()->crtc == 0) return false;
    if ((fields & df::kBitsPerPixel) && wanted.bitsPerPixel != bitsPerPixel(dpy)) return false;

    // The exact mode when the record names one of the output's modes,
    // otherwise the first with the asked size (and rate, when asked).
    RRMode chosen = 0;
    if (wanted.native.size() == sizeof(RRMode)) {
        RRMode id;
        std::memcpy(&id, wanted.native.data(), sizeof id);
        for (int i = 0; i < r.output()->nmode; ++i) {
            if (r.output()->modes[i] == id) chosen = id;
        }
    }
    for (int i = 0; i < r.output()->nmode && chosen == 0; ++i) {
        const XRRModeInfo* m = r.mode(r.output()->modes[i]);
        if (!m || m->width != wanted.width || m->height != wanted.height) continue;
        if ((fields & df::kFrequency) && refreshHz(*m) != wanted.frequency) continue;
        chosen = m->id;
    }
    if (chosen == 0) return false;
    const XRRModeInfo* mode = r.mode(chosen);

    XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, r.res(), r.output()->crtc);
    if (!crtc) return false;
    int minW, minH, maxW, maxH;
    XRRGetScreenSizeRange(dpy, root, &minW, &minH, &maxW, &maxH);
    int newW = crtc->x + static_cast<int>(mode->width);
    int newH = crtc->y + static_cast<int>(mode->height);
    bool fits = newW <= maxW && newH <= maxH;
    if (testOnly || !fits) {
        XRRFreeCrtcInfo(crtc);
        return fits;
    }

    // The screen is the bounding box of every active CRTC after the change.
    for (int i = 0; i < r.res()->ncrtc; ++i) {
        if (r.res()->crtcs[i] == r.output()->crtc) continue;
        XRRCrtcInfo* other = XRRGetCrtcInfo(dpy, r.res(), r.res()->crtcs[i]);
        if (other && other->mode != 0) {
            newW = std::max(newW, other->x + static_cast<int>(other->width));
            newH = std::max(newH, other->y + static_cast<int>(other->height));
        }
        if (other) XRRFreeCrtcInfo(other);
    }
    newW = std::max(newW, minW);
    newH = std::max(newH, minH);
    // Xlib's cached screen size lags behind changes; ask the server.
    int curW = 0, curH = 0;
    {
        Window rootReturn;
        int gx, gy;
        unsigned int gw, gh, border, depth;
        if (!XGetGeometry(dpy, root, &rootReturn, &gx, &gy, &gw, &gh, &border, &depth)) {
            XRRFreeCrtcInfo(crtc);
            return false;
        }
        curW = static_cast<int>(gw);
        curH = static_cast<int>(gh);
    }
    auto mm = [](int px) { return std::max(1, static_cast<int>(std::lround(px * 25.4 / 96.0))); };

    X11ErrorTrap trap(dpy);
    XGrabServer(dpy);
    bool growing = newW > curW || newH > curH;
    if (growing)
        XRRSetScreenSize(dpy, root, std::max(newW, curW), std::max(newH, curH),
                         mm(std::max(newW, curW)), mm(std::max(newH, curH)));
    Status st = XRRSetCrtcConfig(dpy, r.res(), r.output()->crtc, CurrentTime, crtc->x, crtc->y,
                                 chosen, crtc->rotation, crtc->outputs, crtc->noutput);
    if (st == RRSetConfigSuccess && (newW != curW || newH != curH)) {
        XRRSetScreenSize(dpy, root, newW, newH, mm(newW), mm(newH));
    }
    XUngrabServer(dpy);
    bool failed = trap.failed();
    XRRFreeCrtcInfo(crtc);
    return st == RRSetConfigSuccess && !failed;
}

int X11CursorBackend::installBlankCursors() {
    Display* dpy = x_->display();
    if (!dpy || !x_->hasXFixes()) return 0;
    if (!hidden_) {
        XFixesHideCursor(dpy, x_->root());
        XSync(dpy, False);
        hidden_ = true;
    }
    return 1;
}

void X11CursorBackend::reloadSystemCursors() {
    Display* dpy = x_->display();
    if (!dpy || !x_->hasXFixes() || !hidden_) return;
    XFixesShowCursor(dpy, x_->root());
    XSync(dpy, False);
    hidden_ = false;
}

void X11CursorBackend::nudgePointer() {
    Display* dpy = x_->display();
    if (!dpy) return;
    Window rootReturn, child;
    int rx, ry, wx, wy;
    unsigned int mask;
    if (XQueryPointer(dpy, x_->root(), &rootReturn, &child, &rx, &ry, &wx, &wy, &mask)) {
        XWarpPointer(dpy, None, x_->root(), 0, 0, 0, 0, rx, ry);
        XFlush(dpy);
    }
}

void* X11SystemBackend::rootWindow(void* viewWindow) {
    Display* dpy = x_->display();
    auto window = static_cast<Window>(reinterpret_cast<std::uintptr_t>(viewWindow));
    if (!dpy || window == 0) return viewWindow;
    // Walk up to the child of the root: the top-level window.
    Window current = window;
    while (true) {
        Window root, parent;
        Window* children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(dpy, current, &root, &parent, &children, &n)) break;
        if (children) XFree(children);
        if (parent == 0 || parent == root) break;
        current = parent;
    }
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(current));
}

}  // namespace remote_input
