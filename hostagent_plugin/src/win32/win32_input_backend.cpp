#include "win32/win32_input_backend.h"

#include <windows.h>

#include <vector>

namespace remote_input {

namespace {

// The keyboard layout of the thread that owns the foreground window, or
// ours when there is none: keys are meant for the window the user sees.
HKL foregroundLayout() {
    HWND fg = GetForegroundWindow();
    DWORD thread = fg ? GetWindowThreadProcessId(fg, nullptr) : 0;
    return GetKeyboardLayout(thread);
}

}  // namespace

bool Win32InputBackend::sendKey(const KeyInfo& key, bool down) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = key.vk;
    in.ki.wScan = static_cast<WORD>(key.scan & 0xFF);
    in.ki.dwFlags = (key.extended ? KEYEVENTF_EXTENDEDKEY : 0) | (down ? 0 : KEYEVENTF_KEYUP);
    UINT sent = SendInput(1, &in, sizeof(INPUT));
    lastError_ = GetLastError();
    return sent == 1;
}

bool Win32InputBackend::sendUnicode(const std::u16string& units) {
    if (units.empty()) return true;
    std::vector<INPUT> events;
    events.reserve(units.size() * 2);
    for (char16_t u : units) {
        INPUT in{};
        in.type = INPUT_KEYBOARD;
        in.ki.wScan = static_cast<WORD>(u);
        in.ki.dwFlags = KEYEVENTF_UNICODE;
        events.push_back(in);
        in.ki.dwFlags = KEYEVENTF_UNICODE | KEYEVENTF_KEYUP;
        events.push_back(in);
    }
    UINT sent = SendInput(static_cast<UINT>(events.size()), events.data(), sizeof(INPUT));
    lastError_ = GetLastError();
    return sent == events.size();
}

bool Win32InputBackend::sendPointer(const PointerTarget& target, std::uint32_t flags) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dx = target.nx;
    in.mi.dy = target.ny;
    in.mi.dwFlags = flags;
    UINT sent = SendInput(1, &in, sizeof(INPUT));
    lastError_ = GetLastError();
    return sent == 1;
}

bool Win32InputBackend::sendWheel(int amount, bool horizontal) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.mouseData = static_cast<DWORD>(amount);
    in.mi.dwFlags = horizontal ? MOUSEEVENTF_HWHEEL : MOUSEEVENTF_WHEEL;
    UINT sent = SendInput(1, &in, sizeof(INPUT));
    lastError_ = GetLastError();
    return sent == 1;
}

bool Win32InputBackend::sendButtonOnly(std::uint32_t flag) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = flag;
    UINT sent = SendInput(1, &in, sizeof(INPUT));
    lastError_ = GetLastError();
    return sent == 1;
}

std::uint32_t Win32InputBackend::vkToScanEx(std::uint16_t vk) {
    return MapVirtualKeyW(vk, MAPVK_VK_TO_VSC_EX);
}

std::uint16_t Win32InputBackend::scanToVkEx(std::uint16_t scan) {
    return static_cast<std::uint16_t>(
        MapVirtualKeyExW(scan, MAPVK_VSC_TO_VK_EX, foregroundLayout()));
}

std::int16_t Win32InputBackend::vkKeyScan(char16_t unit) {
    return VkKeyScanExW(static_cast<WCHAR>(unit), foregroundLayout());
}

namespace {
BOOL CALLBACK collectMonitor(HMONITOR monitor, HDC, LPRECT rect, LPARAM param) {
    auto* list = reinterpret_cast<std::vector<MonitorEntry>*>(param);
    MonitorEntry e;
    e.rect = ScreenRect{rect->left, rect->top, rect->right, rect->bottom};
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    if (GetMonitorInfoW(monitor, &info)) {
        e.deviceName.assign(reinterpret_cast<const char16_t*>(info.szDevice));
    }
    list->push_back(std::move(e));
    return TRUE;
}
}  // namespace

MonitorSnapshot Win32InputBackend::enumerateMonitors() {
    MonitorSnapshot s;
    EnumDisplayMonitors(nullptr, nullptr, &collectMonitor, reinterpret_cast<LPARAM>(&s.monitors));
    s.virtualLeft = GetSystemMetrics(SM_XVIRTUALSCREEN);
    s.virtualTop = GetSystemMetrics(SM_YVIRTUALSCREEN);
    s.virtualWidth = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    s.virtualHeight = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    s.primaryWidth = GetSystemMetrics(SM_CXSCREEN);
    s.primaryHeight = GetSystemMetrics(SM_CYSCREEN);
    return s;
}

std::uint64_t Win32InputBackend::tickCountMs() { return GetTickCount64(); }

void Win32InputBackend::debugOutput(const char* line) { OutputDebugStringA(line); }

}  // namespace remote_input
