// SendInput under Wine: absolute pointer moves, keys by virtual key and
// scan code, Unicode characters, and the monitor list they are mapped on.
#include <cmath>
#include <cstdlib>

#include "input/input_injector.h"
#include "win32/win32_input_backend.h"
#include "win32_test.h"

using namespace remote_input;

namespace {

struct Received {
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
};
std::vector<Received> received;

LRESULT CALLBACK recordingProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
        case WM_KEYDOWN:
        case WM_KEYUP:
        case WM_SYSKEYDOWN:
        case WM_SYSKEYUP:
        case WM_CHAR:
            received.push_back(Received{msg, w, l});
            return 0;
        default:
            return DefWindowProcW(hwnd, msg, w, l);
    }
}

// A visible window with the keyboard focus, like the application that the
// remote user types into.
class TestWindow {
public:
    TestWindow() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &recordingProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"PelloryInputTestWindow";
        RegisterClassW(&wc);
        hwnd_ =
            CreateWindowExW(0, wc.lpszClassName, L"input test", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                            100, 100, 400, 300, nullptr, nullptr, wc.hInstance, nullptr);
        SetForegroundWindow(hwnd_);
        SetFocus(hwnd_);
        win32test::pump(500);
        received.clear();
    }
    ~TestWindow() { DestroyWindow(hwnd_); }
    HWND hwnd() const { return hwnd_; }
    bool focused() const { return GetFocus() == hwnd_; }

private:
    HWND hwnd_ = nullptr;
};

std::vector<Received> only(UINT message) {
    std::vector<Received> out;
    for (const Received& r : received) {
        if (r.message == message) out.push_back(r);
    }
    return out;
}

}  // namespace

WIN32_TEST(MonitorsAreEnumeratedWithTheirDeviceNames) {
    Win32InputBackend backend;
    MonitorSnapshot s = backend.enumerateMonitors();
    CHECK(!s.monitors.empty());
    if (s.monitors.empty()) return;
    CHECK(s.monitors[0].deviceName.rfind(u"\\\\.\\DISPLAY", 0) == 0);
    CHECK_EQ(s.monitors[0].rect.right - s.monitors[0].rect.left, GetSystemMetrics(SM_CXSCREEN));
    CHECK_EQ(s.virtualWidth, GetSystemMetrics(SM_CXVIRTUALSCREEN));
}

WIN32_TEST(AbsoluteMovesLandOnTheMappedPixel) {
    Win32InputBackend backend;
    InputInjector in{backend};
    int w = GetSystemMetrics(SM_CXSCREEN);
    int h = GetSystemMetrics(SM_CYSCREEN);
    struct Case {
        double x, y;
        int px, py;
    };
    const Case cases[] = {
        {0.0, 0.0, 0, 0},
        {1.0, 1.0, w - 1, h - 1},
        {0.25, 0.75, static_cast<int>(0.25 * (w - 1)), static_cast<int>(0.75 * (h - 1))},
        {1.7, -0.2, w - 1, 0}};
    for (const Case& c : cases) {
        in.mouseMove(c.x, c.y, 0);
        win32test::pump(50);
        POINT p{};
        CHECK(GetCursorPos(&p));
        // The 0..65535 grid lands within one pixel of the target.
        CHECK(std::abs(p.x - c.px) <= 1);
        CHECK(std::abs(p.y - c.py) <= 1);
    }
    // An index beyond the monitors uses the primary screen.
    in.mouseMove(0.5, 0.5, 7);
    win32test::pump(50);
    POINT p{};
    GetCursorPos(&p);
    CHECK(std::abs(p.x - (w - 1) / 2) <= 1);
}

WIN32_TEST(KeysArriveWithVirtualKeyAndScanCode) {
    TestWindow window;
    if (!window.focused()) {
        win32test::skip("the test window did not get the keyboard focus");
        return;
    }
    Win32InputBackend backend;
    InputInjector in{backend};
    in.keyEvent("F5", true, 0, "", false, false, false, false);
    in.keyEvent("F5", false, 0, "", false, false, false, false);
    in.keyEvent("a", true, 0x070004, "a", false, true, false, false);  // Ctrl+A: pressed
    in.keyEvent("a", false, 0x070004, "a", false, true, false, false);
    in.keyEvent("ArrowLeft", true, 0, "", false, false, false, false);
    in.keyEvent("ArrowLeft", false, 0, "", false, false, false, false);
    win32test::pump(300);
    auto downs = only(WM_KEYDOWN);
    auto ups = only(WM_KEYUP);
    CHECK_EQ(downs.size(), std::size_t{4});
    CHECK_EQ(ups.size(), std::size_t{4});
    if (downs.size() != 4) return;
    CHECK_EQ(downs[0].wparam, WPARAM{VK_F5});
    CHECK_EQ((downs[0].lparam >> 16) & 0xFF, LPARAM{0x3F});
    CHECK_EQ(downs[1].wparam, WPARAM{VK_CONTROL});
    CHECK_EQ(downs[2].wparam, WPARAM{'A'});
    CHECK_EQ((downs[2].lparam >> 16) & 0xFF, LPARAM{0x1E});
    CHECK_EQ(downs[3].wparam, WPARAM{VK_LEFT});
    CHECK((downs[3].lparam >> 24) & 1);  // extended key
    CHECK(in.pressedKeys().empty());
}

WIN32_TEST(UnicodeCharactersArriveIntact) {
    TestWindow window;
    if (!window.focused()) {
        win32test::skip("the test window did not get the keyboard focus");
        return;
    }
    Win32InputBackend backend;
    InputInjector in{backend};
    in.typeText("\xC3\xA9\xE2\x82\xAC\xE6\xBC\xA2");  // é€漢
    in.keyEvent("KeyQ", true, 0x070014, "\xF0\x9F\x98\x80", false, false, false, false);  // 😀
    win32test::pump(300);
    auto chars = only(WM_CHAR);
    std::u16string text;
    for (const Received& r : chars) text.push_back(static_cast<char16_t>(r.wparam));
    CHECK(text == u"é€漢😀");
    CHECK(in.pressedKeys().empty());
}

WIN32_TEST(ReleaseAllLetsGoOfKeysAndButtons) {
    Win32InputBackend backend;
    InputInjector in{backend};
    in.keyEvent("shift", true, 0, "", false, false, false, false);
    in.mouseButton(1, true, 0.5, 0.5, 0);
    win32test::pump(100);
    CHECK(GetAsyncKeyState(VK_LSHIFT) & 0x8000);
    CHECK(GetAsyncKeyState(VK_RBUTTON) & 0x8000);
    in.releaseAll();
    win32test::pump(100);
    CHECK(!(GetAsyncKeyState(VK_LSHIFT) & 0x8000));
    CHECK(!(GetAsyncKeyState(VK_RBUTTON) & 0x8000));
}
