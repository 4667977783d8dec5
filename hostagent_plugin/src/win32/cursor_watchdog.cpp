// The cursor watchdog: run by rundll32 in a separate process, it waits for
// the host process to end and then puts the user's cursors back and removes
// the flag file. Started with nothing but this library's path and a process
// id, so nothing outside can change what it does.
#include <windows.h>

#include <cwchar>

#include "display/state_files.h"
#include "win32/state_folder_win32.h"

extern "C" __declspec(dllexport) void CALLBACK
    PelloryCursorWatchdogW(HWND, HINSTANCE, LPWSTR commandLine, int) {
    if (!commandLine) return;
    wchar_t* end = nullptr;
    unsigned long pid = std::wcstoul(commandLine, &end, 10);
    if (end == commandLine || pid == 0) return;
    if (HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid))) {
        WaitForSingleObject(process, INFINITE);
        CloseHandle(process);
    }
    SystemParametersInfoW(SPI_SETCURSORS, 0, nullptr, 0);
    if (auto folder = remote_input::win32StateFolder()) {
        remote_input::StateFiles::remove(*folder / "cursor_hidden.flag");
    }
}
