#pragma once

#include <windows.h>

#include <optional>
#include <string>

// The Windows `pellory` beside this test program, started as a child with a
// command line and ended at the end of the case, whatever happened.
class RunnerProcess {
public:
    explicit RunnerProcess(const std::wstring& arguments);
    ~RunnerProcess();
    RunnerProcess(const RunnerProcess&) = delete;
    RunnerProcess& operator=(const RunnerProcess&) = delete;

    bool started() const { return process_ != nullptr; }
    bool running() const;
    // The exit code once it has ended within `ms`.
    std::optional<DWORD> waitForExit(DWORD ms);

    // The program's full path as it sees it itself.
    static std::wstring programPath();

private:
    HANDLE process_ = nullptr;
};

// The main window of the running program, when there is one.
HWND findMainWindow();
// Pumps this thread's messages until `done` holds or `ms` have passed.
template <typename F>
bool waitFor(F done, DWORD ms);

// Posts the shell's tray callback ("right button up" on the icon), then the
// keys that move `downs` entries down the menu and choose the entry. The
// menu runs its own loop in the program and reads them from its queue.
void chooseFromTrayMenu(HWND window, int downs);

// The start-with-Windows value of the current user, when there is one.
std::optional<std::wstring> runKeyValue();
void deleteRunKeyValue();

#include "win32_test.h"

template <typename F>
bool waitFor(F done, DWORD ms) {
    const DWORD end = GetTickCount() + ms;
    while (!done()) {
        if (static_cast<LONG>(end - GetTickCount()) <= 0) return false;
        win32test::pump(50);
    }
    return true;
}
