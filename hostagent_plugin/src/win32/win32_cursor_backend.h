#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "display/display_backend.h"

namespace remote_input {

// The Win32 calls the cursor backend makes, replaceable in tests (Wine
// implements neither SetSystemCursor nor the cursor reload).
struct Win32CursorApi {
    BOOL(WINAPI* setSystemCursor)(HCURSOR, DWORD) = &SetSystemCursor;
    BOOL(WINAPI* destroyCursor)(HCURSOR) = &DestroyCursor;
    BOOL(WINAPI* systemParametersInfo)(UINT, UINT, PVOID, UINT) = &SystemParametersInfoW;
    BOOL(WINAPI* getCursorPos)(LPPOINT) = &GetCursorPos;
    BOOL(WINAPI* setCursorPos)(int, int) = &SetCursorPos;
    BOOL(WINAPI* createProcess)
    (LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCWSTR,
     LPSTARTUPINFOW, LPPROCESS_INFORMATION) = &CreateProcessW;
    BOOL(WINAPI* terminateProcess)(HANDLE, UINT) = &TerminateProcess;
    DWORD(WINAPI* waitForSingleObject)(HANDLE, DWORD) = &WaitForSingleObject;
    BOOL(WINAPI* closeHandle)(HANDLE) = &CloseHandle;
};

// The 29 system cursor ids replaced while hiding.
const DWORD* systemCursorIds(std::size_t& count);

// A cursor with nothing visible, made by the first of three methods that works.
HCURSOR createBlankCursor();

// The watchdog's command line: rundll32 running this library's
// PelloryCursorWatchdog export for process `pid`. Only a path the system
// gives and a number go into it.
std::wstring watchdogCommandLine(const std::wstring& rundll32, const std::wstring& libraryPath,
                                 DWORD pid);

// Blank system cursors with a watchdog process that restores them when this
// process ends, however it ends.
class Win32CursorBackend : public CursorBackend {
public:
    explicit Win32CursorBackend(Win32CursorApi api = {}) : api_(api) {}
    ~Win32CursorBackend() override;

    int installBlankCursors() override;
    void reloadSystemCursors() override;
    void nudgePointer() override;
    void ensureWatchdog() override;
    void stopWatchdog() override;

    HANDLE watchdog() const { return watchdog_; }

private:
    Win32CursorApi api_;
    HANDLE watchdog_ = nullptr;
};

}  // namespace remote_input
