#pragma once

#include <windows.h>

#include <string>

namespace pellory::win32 {

// A top-level window: registers its window class on first use, scales its
// origin and size for the monitor it opens on, follows the user's
// light or dark title bar, keeps one child as its content and, when told,
// ends the message loop when it is destroyed.
class Win32Window {
public:
    struct Point {
        int x;
        int y;
    };
    struct Size {
        int width;
        int height;
    };

    Win32Window();
    virtual ~Win32Window();
    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    // Creates the window, invisible, at `origin` and `size` in logical
    // units; false when the window or the creation hook fails.
    bool create(const std::wstring& title, Point origin, Size size);
    void destroy();

    HWND handle() const { return window_; }
    void setQuitOnClose(bool quit) { quitOnClose_ = quit; }
    void setChildContent(HWND content);
    RECT clientArea() const;

protected:
    virtual LRESULT messageHandler(HWND window, UINT message, WPARAM wparam,
                                   LPARAM lparam) noexcept;
    // Runs once the window exists; false fails the creation.
    virtual bool onCreate() { return true; }
    virtual void onDestroy() {}

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam,
                                       LPARAM lparam) noexcept;

    HWND window_ = nullptr;
    HWND child_ = nullptr;
    bool quitOnClose_ = false;
};

}  // namespace pellory::win32
