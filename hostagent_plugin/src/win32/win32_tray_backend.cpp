#include "win32/win32_tray_backend.h"

#include <shellapi.h>

#include <algorithm>

#include "utf.h"
#include "window_messages.h"

namespace remote_input {

namespace {

constexpr UINT kTrayIconId = 1;
// The program's own icon among its resources.
constexpr WORD kProgramIconResource = 101;

HWND asWindow(void* window) { return static_cast<HWND>(window); }

std::wstring wide(std::string_view utf8) {
    const std::u16string text = toUtf16OrEmpty(std::string(utf8));
    return std::wstring(text.begin(), text.end());
}

}  // namespace

Win32TrayBackend::Win32TrayBackend() : taskbarCreated_(RegisterWindowMessageW(L"TaskbarCreated")) {}

Win32TrayBackend::~Win32TrayBackend() {
    if (icon_ && iconOwned_) DestroyIcon(icon_);
}

HICON Win32TrayBackend::icon() {
    if (icon_) return icon_;
    icon_ = static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kProgramIconResource), IMAGE_ICON,
                   GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    iconOwned_ = icon_ != nullptr;
    if (!icon_) icon_ = LoadIconW(nullptr, IDI_APPLICATION);
    return icon_;
}

bool Win32TrayBackend::addIcon(void* window, const std::u16string& tip, bool update) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = asWindow(window);
    data.uID = kTrayIconId;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = kTrayCallbackMessage;
    data.hIcon = icon();
    const std::size_t n = std::min(tip.size(), std::size(data.szTip) - 1);
    std::copy_n(tip.begin(), n, data.szTip);
    data.szTip[n] = L'\0';
    return Shell_NotifyIconW(update ? NIM_MODIFY : NIM_ADD, &data) != FALSE;
}

void Win32TrayBackend::deleteIcon(void* window) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = asWindow(window);
    data.uID = kTrayIconId;
    Shell_NotifyIconW(NIM_DELETE, &data);
}

bool Win32TrayBackend::isVisible(void* window) { return IsWindowVisible(asWindow(window)) != 0; }

bool Win32TrayBackend::isMinimized(void* window) { return IsIconic(asWindow(window)) != 0; }

void Win32TrayBackend::show(void* window, bool restore) {
    ShowWindow(asWindow(window), restore ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(asWindow(window));
}

void Win32TrayBackend::hide(void* window) { ShowWindow(asWindow(window), SW_HIDE); }

TrayCommand Win32TrayBackend::trackMenu(void* window, const std::vector<TrayMenuEntry>& entries) {
    HMENU menu = CreatePopupMenu();
    if (!menu) return TrayCommand::none;
    for (const TrayMenuEntry& entry : entries) {
        if (entry.command == TrayCommand::none) {
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            continue;
        }
        const std::wstring text = wide(entry.text);
        AppendMenuW(menu, MF_STRING | (entry.checked ? MF_CHECKED : MF_UNCHECKED),
                    static_cast<UINT_PTR>(entry.command), text.c_str());
        if (entry.isDefault) SetMenuDefaultItem(menu, static_cast<UINT>(entry.command), FALSE);
    }
    POINT at{};
    GetCursorPos(&at);
    // Without the foreground the menu would not close when the user clicks
    // elsewhere.
    SetForegroundWindow(asWindow(window));
    const int chosen = TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_NONOTIFY | TPM_RETURNCMD, at.x,
                                      at.y, 0, asWindow(window), nullptr);
    PostMessageW(asWindow(window), WM_NULL, 0, 0);
    DestroyMenu(menu);
    switch (chosen) {
        case static_cast<int>(TrayCommand::open):
        case static_cast<int>(TrayCommand::minimize):
        case static_cast<int>(TrayCommand::runInBackground):
        case static_cast<int>(TrayCommand::startWithSystem):
        case static_cast<int>(TrayCommand::quit):
            return static_cast<TrayCommand>(chosen);
        default:
            return TrayCommand::none;
    }
}

void Win32TrayBackend::postClose(void* window) { PostMessageW(asWindow(window), WM_CLOSE, 0, 0); }

}  // namespace remote_input
