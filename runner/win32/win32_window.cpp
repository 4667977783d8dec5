/*
 * Implements a top-level window whose class is shared and reference-counted across instances.
 * create acquires the class, scales the logical origin and size by the target monitor's DPI and
 * passes this through CreateWindowExW, so windowProc can bind the handle to the object at
 * WM_NCCREATE. It then themes the title bar and calls the onCreate hook. Later messages reach the
 * virtual messageHandler through the stored pointer. That handler keeps the child sized and
 * focused, follows DPI and theme changes, and on WM_DESTROY unbinds the object, runs onDestroy and
 * releases the class.
 */
#include "win32_window.h"

#include "main_window.h"
#include "stand_in_view_controller.h"
#include "title_bar_theme.h"

namespace pellory::win32 {

namespace {

// The program's own icon among its resources.
constexpr WORD kProgramIconResource = 101;

// The window class lives as long as a window of it: registered by the
// first window, unregistered by the last.
class WindowClass {
public:
    static const wchar_t* acquire(WNDPROC proc) {
        // The first acquire registers the class; later ones only raise the count.
        if (count()++ == 0) {
            WNDCLASSW wc{};
            wc.style = CS_HREDRAW | CS_VREDRAW;
            wc.lpfnWndProc = proc;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
            wc.hIcon = LoadIconW(wc.hInstance, MAKEINTRESOURCEW(kProgramIconResource));
            wc.lpszClassName = kMainWindowClass;
            RegisterClassW(&wc);
        }
        return kMainWindowClass;
    }
    static void release() {
        // The guard keeps a surplus release from taking the count below zero.
        if (count() > 0 && --count() == 0) {
            UnregisterClassW(kMainWindowClass, GetModuleHandleW(nullptr));
        }
    }

private:
    static int& count() {
        static int windows = 0;
        return windows;
    }
};

// Non-client DPI scaling where the system offers it (Windows 10 1607 on).
void enableNonClientDpiScaling(HWND window) {
    HMODULE user32 = GetModuleHandleW(L"User32.dll");
    if (!user32) return;
    using Fn = BOOL(WINAPI*)(HWND);
    auto fn = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(user32, "EnableNonClientDpiScaling")));
    // Looked up at run time so the program still starts where User32 lacks the export.
    if (fn) fn(window);
}

// Truncates toward zero: 1280 at factor 1.25 gives 1600, and 101 gives 126.
int scale(int value, double factor) { return static_cast<int>(value * factor); }

}  // namespace

Win32Window::Win32Window() = default;

Win32Window::~Win32Window() { destroy(); }

bool Win32Window::create(const std::wstring& title, Point origin, Size size) {
    // Any earlier window of this object is torn down first, so one object owns at most one window.
    destroy();
    const wchar_t* windowClass = WindowClass::acquire(&windowProc);
    const POINT at{origin.x, origin.y};
    HMONITOR monitor = MonitorFromPoint(at, MONITOR_DEFAULTTONEAREST);
    // At 144 DPI the factor is 1.5, so an origin of 10,10 and a size of 1280x720 become 15,15 and
    // 1920x1080.
    const double factor = StandInViewController::monitorDpi(monitor) / 96.0;
    HWND window = CreateWindowExW(0, windowClass, title.c_str(), WS_OVERLAPPEDWINDOW,
                                  scale(origin.x, factor), scale(origin.y, factor),
                                  scale(size.width, factor), scale(size.height, factor), nullptr,
                                  nullptr, GetModuleHandleW(nullptr), this);
    if (!window) {
        // The count was raised above, and WM_DESTROY never comes for a window that was not made,
        // so it is released here.
        WindowClass::release();
        return false;
    }
    applyTitleBarTheme(window);
    return onCreate();
}

void Win32Window::destroy() {
    onDestroy();
    if (window_) {
        DestroyWindow(window_);
        window_ = nullptr;
    }
}

void Win32Window::setChildContent(HWND content) {
    child_ = content;
    SetParent(content, window_);
    const RECT frame = clientArea();
    MoveWindow(content, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top,
               TRUE);
    ShowWindow(content, SW_SHOW);
    SetFocus(content);
}

RECT Win32Window::clientArea() const {
    RECT frame{};
    if (window_) GetClientRect(window_, &frame);
    return frame;
}

LRESULT CALLBACK Win32Window::windowProc(HWND window, UINT message, WPARAM wparam,
                                         LPARAM lparam) noexcept {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        auto* self = static_cast<Win32Window*>(create->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        // Set here so handle() works during creation messages, before CreateWindowExW has
        // returned.
        self->window_ = window;
        enableNonClientDpiScaling(window);
    } else if (auto* self =
                   reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
        return self->messageHandler(window, message, wparam, lparam);
    }
    // Messages before WM_NCCREATE and after WM_DESTROY find no object. WM_NCCREATE itself also
    // falls through here, so DefWindowProcW can let creation continue.
    return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::messageHandler(HWND window, UINT message, WPARAM wparam,
                                    LPARAM lparam) noexcept {
    switch (message) {
        case WM_DESTROY:
            // Cleared before onDestroy so a later destroy() does not call DestroyWindow on the
            // dead handle. The user data is cleared too, so further messages skip this object.
            window_ = nullptr;
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            onDestroy();
            WindowClass::release();
            if (quitOnClose_) PostQuitMessage(0);
            return 0;
        case WM_SIZE:
            if (child_) {
                const RECT frame = clientArea();
                MoveWindow(child_, frame.left, frame.top, frame.right - frame.left,
                           frame.bottom - frame.top, TRUE);
            }
            return 0;
        case WM_ACTIVATE:
            if (child_) SetFocus(child_);
            return 0;
        case WM_DPICHANGED: {
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            // Adopts the rectangle Windows suggests for the new DPI, passed in lparam.
            SetWindowPos(window, nullptr, suggested->left, suggested->top,
                         suggested->right - suggested->left, suggested->bottom - suggested->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_DWMCOLORIZATIONCOLORCHANGED:
            applyTitleBarTheme(window);
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace pellory::win32
