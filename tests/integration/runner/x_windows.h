#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellory::test {

// A small X client that looks at the windows of a display and drives the
// pointer and keyboard (XTEST) the way a person would.
class XWindows {
public:
    struct Info {
        ::Window id = 0;
        ::Window parent = 0;
        std::string name;
        std::string resClass;
        int x = 0, y = 0, width = 0, height = 0;  // root coordinates
        bool viewable = false;
        bool overrideRedirect = false;
    };

    explicit XWindows(const std::string& display);
    ~XWindows();
    XWindows(const XWindows&) = delete;
    XWindows& operator=(const XWindows&) = delete;
    bool ok() const { return dpy_ != nullptr; }

    std::vector<Info> all();
    // The program's main window: titled "Pellory", at least 400 wide.
    std::optional<Info> mainWindow();
    // The program's icon embedded in the tray host: small and not a child of
    // the root window.
    std::optional<Info> trayIcon();
    // A viewable pop-up (the tray menu).
    std::optional<Info> popup();

    // What the window manager sends when the user closes a window.
    void requestClose(::Window window);
    // One click. A second click of the same button comes only after the
    // toolkit's double-click interval has passed: two quick clicks are a
    // double click, and a right double click on the tray icon opens no menu.
    void click(int x, int y, unsigned int button);
    void key(const char* keysymName);

    // What the screen shows in a rectangle of root coordinates, row by row,
    // each pixel as 0xRRGGBB; empty when it cannot be read.
    std::vector<std::uint32_t> pixels(int x, int y, int width, int height);

private:
    void collect(::Window window, ::Window parent, std::vector<Info>& out);
    Display* dpy_ = nullptr;
    unsigned int lastButton_ = 0;
    std::chrono::steady_clock::time_point lastClick_{};
};

}  // namespace pellory::test
