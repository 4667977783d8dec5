/*
 * Finds and drives the program's windows on an X display for tests. all() takes a fresh snapshot
 * of the whole window tree on each call, and mainWindow, trayIcon and popup pick the first
 * snapshot entry that matches their rules. click and key synthesize input through XTest,
 * requestClose asks a window to close as a window manager would, and pixels reads screen colours
 * from the root window.
 */
#include "x_windows.h"

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cctype>
#include <thread>

namespace pellory::test {

XWindows::XWindows(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    // Windows come and go while the tree is walked: a window gone by the
    // time it is asked about is not an error of the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

XWindows::~XWindows() {
    if (dpy_) XCloseDisplay(dpy_);
}

// Depth-first in pre-order: each window is appended before its children, so a parent always comes
// before its descendants in the list.
void XWindows::collect(::Window window, ::Window parent, std::vector<Info>& out) {
    ::Window root = 0, p = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(dpy_, window, &root, &p, &children, &count)) return;
    for (unsigned int i = 0; i < count; ++i) {
        Info info;
        info.id = children[i];
        info.parent = window;
        XWindowAttributes attributes;
        // A window gone between XQueryTree and this call is skipped together with its subtree.
        if (!XGetWindowAttributes(dpy_, info.id, &attributes)) continue;
        info.width = attributes.width;
        info.height = attributes.height;
        info.viewable = attributes.map_state == IsViewable;
        info.overrideRedirect = attributes.override_redirect;
        ::Window unused = 0;
        // x and y become the window's top-left corner in root coordinates, whatever depth the
        // window sits at.
        XTranslateCoordinates(dpy_, info.id, root, 0, 0, &info.x, &info.y, &unused);
        char* name = nullptr;
        if (XFetchName(dpy_, info.id, &name) && name) {
            info.name = name;
            XFree(name);
        }
        XClassHint hint{};
        if (XGetClassHint(dpy_, info.id, &hint)) {
            info.resClass = hint.res_class ? hint.res_class : "";
            std::string resName = hint.res_name ? hint.res_name : "";
            // Falls back to the instance name when the class name is empty or missing.
            if (info.resClass.empty()) info.resClass = resName;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        out.push_back(info);
        collect(info.id, window, out);
    }
    if (children) XFree(children);
    (void)parent;
}

std::vector<XWindows::Info> XWindows::all() {
    std::vector<Info> out;
    if (!dpy_) return out;
    // XSync makes the server finish this connection's earlier requests first, so input sent before
    // is processed before the tree is read.
    XSync(dpy_, False);
    collect(DefaultRootWindow(dpy_), 0, out);
    return out;
}

namespace {

// Case-insensitive substring match on the class, so "Pellory" and "pellory-desk" both count.
bool isPellory(const XWindows::Info& w) {
    std::string c = w.resClass;
    std::transform(c.begin(), c.end(), c.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    return c.find("pellory") != std::string::npos;
}

}  // namespace

std::optional<XWindows::Info> XWindows::mainWindow() {
    for (const Info& w : all()) {
        // The title must be exactly "Pellory"; the width floor and the override-redirect check
        // keep out menus, tooltips and other small or unmanaged windows.
        if (w.name == "Pellory" && w.width >= 400 && !w.overrideRedirect) return w;
    }
    return std::nullopt;
}

std::optional<XWindows::Info> XWindows::trayIcon() {
    const ::Window root = DefaultRootWindow(dpy_);
    for (const Info& w : all()) {
        // A tray icon is embedded in another window, so it is never a direct child of the root;
        // the 64-pixel cap keeps the program's larger windows out.
        if (isPellory(w) && w.parent != root && w.viewable && w.width <= 64 && w.height <= 64) {
            return w;
        }
    }
    return std::nullopt;
}

std::optional<XWindows::Info> XWindows::popup() {
    for (const Info& w : all()) {
        if (w.overrideRedirect && w.viewable && isPellory(w) && w.width > 40) return w;
    }
    return std::nullopt;
}

void XWindows::requestClose(::Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    // The same message a window manager sends for its close button; the program itself decides
    // whether to close.
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, window, False, NoEventMask, &event);
    XFlush(dpy_);
}

void XWindows::click(int x, int y, unsigned int button) {
    // Qt's default double-click interval is 400 ms; a margin for a loaded
    // machine, where the events reach the program late but keep the
    // server's time stamps.
    constexpr auto kPastDoubleClick = std::chrono::milliseconds(700);
    // Two presses of one button closer together than kPastDoubleClick would read as a double
    // click, so the second one waits. A left click 200 ms after the last sleeps 500 ms, while a
    // different button goes at once.
    if (button == lastButton_) {
        const auto earliest = lastClick_ + kPastDoubleClick;
        if (std::chrono::steady_clock::now() < earliest) std::this_thread::sleep_until(earliest);
    }
    XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
    // The motion is synced before the press so the button lands where the pointer now is.
    XSync(dpy_, False);
    XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
    XSync(dpy_, False);
    lastButton_ = button;
    lastClick_ = std::chrono::steady_clock::now();
}

void XWindows::key(const char* keysymName) {
    // keysymName is an X keysym name such as "Return"; the key is pressed and released with no
    // modifiers.
    const KeyCode code = XKeysymToKeycode(dpy_, XStringToKeysym(keysymName));
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    XSync(dpy_, False);
}

std::vector<std::uint32_t> XWindows::pixels(int x, int y, int width, int height) {
    std::vector<std::uint32_t> out;
    if (!dpy_ || width <= 0 || height <= 0) return out;
    // Reads from the root window, so whatever is on screen there is captured, including any window
    // on top. The result is row-major: the pixel at (col, row) sits at index row*width+col.
    XImage* image = XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) return out;
    out.reserve(std::size_t(width) * std::size_t(height));
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            // Depth 24 on a TrueColor visual: the pixel value is 0xRRGGBB.
            out.push_back(static_cast<std::uint32_t>(XGetPixel(image, col, row) & 0xffffff));
        }
    }
    XDestroyImage(image);
    return out;
}

}  // namespace pellory::test
