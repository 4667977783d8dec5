/*
 * Hides the pointer by replacing every listed system cursor id with a freshly made blank cursor,
 * and shows it again by having the system reload the user's cursors. A detached rundll32 process
 * running this library's watchdog export waits for this process to end and reloads the cursors
 * then. watchdog_ holds that process's handle between ensureWatchdog, stopWatchdog and the
 * destructor. All Win32 calls that change state go through api_, so tests can replace them.
 */
#include "win32/win32_cursor_backend.h"

#include <algorithm>
#include <vector>

namespace remote_input {

// Built once on first call: 5 + 1 + 7 + 16 = 29 ids, and the returned pointer stays valid for the
// life of the program.
const DWORD* systemCursorIds(std::size_t& count) {
    static const std::vector<DWORD> ids = [] {
        std::vector<DWORD> v;
        for (DWORD id = 32512; id <= 32516; ++id) v.push_back(id);
        v.push_back(32631);
        for (DWORD id = 32640; id <= 32646; ++id) v.push_back(id);
        for (DWORD id = 32648; id <= 32663; ++id) v.push_back(id);
        return v;
    }();
    count = ids.size();
    return ids.data();
}

namespace {

// The address of this function locates the module that contains this code rather than the
// process's executable; the unchanged reference count means nothing needs freeing.
HMODULE thisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&thisModule), &module);
    return module;
}

HCURSOR fromMonochromeMask(int w, int h) {
    // AND mask (all ones) above the XOR mask (all zeros), rows padded to 16 bits.
    int stride = ((w + 15) / 16) * 2;
    std::vector<BYTE> bits(static_cast<std::size_t>(stride * h * 2), 0);
    std::fill(bits.begin(), bits.begin() + stride * h, BYTE{0xFF});
    HBITMAP mask = CreateBitmap(w, h * 2, 1, 1, bits.data());
    if (!mask) return nullptr;
    ICONINFO info{};
    info.fIcon = FALSE;
    info.hbmMask = mask;
    HCURSOR cursor = CreateIconIndirect(&info);
    // CreateIconIndirect copies the bitmaps, so the mask can be deleted whether or not it
    // succeeded.
    DeleteObject(mask);
    return cursor;
}

HCURSOR fromTransparentColour(int w, int h) {
    int stride = ((w + 15) / 16) * 2;
    std::vector<BYTE> andBits(static_cast<std::size_t>(stride * h), 0xFF);
    HBITMAP mask = CreateBitmap(w, h, 1, 1, andBits.data());
    if (!mask) return nullptr;
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = w;
    // A negative height makes the rows top-down.
    header.bV5Height = -h;  // top-down
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* pixels = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),
                                      DIB_RGB_COLORS, &pixels, nullptr, 0);
    ReleaseDC(nullptr, screen);
    HCURSOR cursor = nullptr;
    if (colour) {
        // Every pixel, alpha included, is zero, so the colour cursor is fully transparent over an
        // all-ones mask.
        std::fill_n(static_cast<BYTE*>(pixels), static_cast<std::size_t>(w * h * 4), BYTE{0});
        ICONINFO info{};
        info.fIcon = FALSE;
        info.hbmMask = mask;
        info.hbmColor = colour;
        cursor = CreateIconIndirect(&info);
        DeleteObject(colour);
    }
    DeleteObject(mask);
    return cursor;
}

HCURSOR fromCreateCursor(int w, int h) {
    int stride = ((w + 15) / 16) * 2;
    std::vector<BYTE> andPlane(static_cast<std::size_t>(stride * h), 0xFF);
    std::vector<BYTE> xorPlane(static_cast<std::size_t>(stride * h), 0x00);
    // Hot spot at 0,0, with the same all-ones AND and all-zero XOR planes.
    return CreateCursor(thisModule(), 0, 0, w, h, andPlane.data(), xorPlane.data());
}

}  // namespace

HCURSOR createBlankCursor() {
    // At least 32 pixels each way, even if the metric reports less or fails with 0.
    int w = std::max(GetSystemMetrics(SM_CXCURSOR), 32);
    int h = std::max(GetSystemMetrics(SM_CYCURSOR), 32);
    // The three ways are tried in order, and a null cursor comes back only if all of them fail.
    if (HCURSOR c = fromMonochromeMask(w, h)) return c;
    if (HCURSOR c = fromTransparentColour(w, h)) return c;
    return fromCreateCursor(w, h);
}

std::wstring watchdogCommandLine(const std::wstring& rundll32, const std::wstring& libraryPath,
                                 DWORD pid) {
    // Windows paths cannot contain a double quote, so quoting is enough.
    return L"\"" + rundll32 + L"\" \"" + libraryPath + L"\",PelloryCursorWatchdog " +
           std::to_wstring(pid);
}

Win32CursorBackend::~Win32CursorBackend() {
    // Leave a running watchdog alone: it guards the cursors until the
    // process is gone. Only our handle goes.
    if (watchdog_) api_.closeHandle(watchdog_);
}

// Each id gets its own cursor, because SetSystemCursor takes ownership of the one it is given;
// cursors it refuses are destroyed here. Returns how many of the 29 ids now show a blank cursor.
int Win32CursorBackend::installBlankCursors() {
    std::size_t count = 0;
    const DWORD* ids = systemCursorIds(count);
    int installed = 0;
    for (std::size_t i = 0; i < count; ++i) {
        HCURSOR blank = createBlankCursor();
        if (!blank) continue;
        if (api_.setSystemCursor(blank, ids[i])) {
            ++installed;  // the system owns it now
        } else {
            api_.destroyCursor(blank);
        }
    }
    return installed;
}

void Win32CursorBackend::reloadSystemCursors() {
    // SPI_SETCURSORS reloads the user's cursor scheme, undoing every blank installed.
    api_.systemParametersInfo(SPI_SETCURSORS, 0, nullptr, 0);
}

// A move to the pointer's own position; nothing happens if the position cannot be read.
void Win32CursorBackend::nudgePointer() {
    POINT p{};
    if (api_.getCursorPos(&p)) api_.setCursorPos(p.x, p.y);
}

void Win32CursorBackend::ensureWatchdog() {
    // A zero-timeout wait that times out means the watchdog still runs and nothing is done; a
    // finished watchdog's handle is closed and a new one is started.
    if (watchdog_) {
        if (api_.waitForSingleObject(watchdog_, 0) == WAIT_TIMEOUT) return;
        api_.closeHandle(watchdog_);
        watchdog_ = nullptr;
    }
    wchar_t system[MAX_PATH];
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    // The function returns quietly, without a watchdog, if either the system directory or this
    // library's path does not fit in MAX_PATH.
    if (n == 0 || n >= MAX_PATH) return;
    wchar_t library[MAX_PATH];
    DWORD len = GetModuleFileNameW(thisModule(), library, MAX_PATH);
    if (len == 0 || len >= MAX_PATH) return;
    std::wstring rundll32 = std::wstring(system) + L"\\rundll32.exe";
    std::wstring command = watchdogCommandLine(rundll32, library, GetCurrentProcessId());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, so it gets the string's own mutable buffer;
    // the process starts hidden, without a console.
    if (api_.createProcess(rundll32.c_str(), command.data(), nullptr, nullptr, FALSE,
                           CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr, nullptr, &si, &pi)) {
        // Only the process handle is kept, since it is all that ensureWatchdog and stopWatchdog
        // wait on or terminate.
        api_.closeHandle(pi.hThread);
        watchdog_ = pi.hProcess;
    }
}

void Win32CursorBackend::stopWatchdog() {
    if (!watchdog_) return;
    // Once terminated, the watchdog no longer restores the cursors when this process ends.
    api_.terminateProcess(watchdog_, 0);
    api_.closeHandle(watchdog_);
    watchdog_ = nullptr;
}

}  // namespace remote_input
