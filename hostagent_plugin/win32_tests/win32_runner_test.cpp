// The Windows `pellory` under Wine, as a user meets it: one instance per
// session, started hidden for the start-with-Windows entry with only its
// tray icon, the tray menu's commands, the entry in the Run key, and
// closing into the tray while background mode is on.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "win32_runner_process.h"
#include "win32_test.h"
#include "window_messages.h"

namespace {

HWND waitForMainWindow() {
    HWND window = nullptr;
    waitFor([&] { return (window = findMainWindow()) != nullptr; }, 15000);
    return window;
}

// Whether the shell holds an icon `id` of `window`: only an icon that was
// added can be modified.
bool trayIconRegistered(HWND window, UINT id) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = id;
    data.uFlags = 0;
    return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

}  // namespace

WIN32_TEST(RunnerSecondStartActivatesTheFirst) {
    RunnerProcess first(L"");
    CHECK(first.started());
    HWND window = waitForMainWindow();
    CHECK(window != nullptr);
    if (!window) return;
    CHECK(waitFor([&] { return IsWindowVisible(window) != FALSE; }, 10000));

    // Hidden in the tray: a second start shows it and leaves with 0.
    ShowWindow(window, SW_HIDE);
    CHECK(waitFor([&] { return IsWindowVisible(window) == FALSE; }, 5000));
    {
        RunnerProcess second(L"--minimized");
        CHECK_EQ(second.waitForExit(15000).value_or(1234), DWORD{0});
    }
    CHECK(waitFor([&] { return IsWindowVisible(window) != FALSE; }, 5000));

    // Minimised: restored.
    ShowWindow(window, SW_MINIMIZE);
    CHECK(waitFor([&] { return IsIconic(window) != FALSE; }, 5000));
    {
        RunnerProcess second(L"");
        CHECK_EQ(second.waitForExit(15000).value_or(1234), DWORD{0});
    }
    CHECK(waitFor([&] { return IsIconic(window) == FALSE && IsWindowVisible(window); }, 5000));
    CHECK(first.running());
    CHECK(findMainWindow() == window);
}

WIN32_TEST(RunnerStartedMinimizedShowsOnlyItsTrayIcon) {
    RunnerProcess hidden(L"--minimized");
    HWND window = waitForMainWindow();
    CHECK(window != nullptr);
    if (!window) return;
    win32test::pump(1500);
    CHECK(!IsWindowVisible(window));
    CHECK(waitFor([&] { return trayIconRegistered(window, 1); }, 5000));
    CHECK(!trayIconRegistered(window, 2));

    // "Open Pellory" from the tray menu shows it.
    chooseFromTrayMenu(window, 1);
    CHECK(waitFor([&] { return IsWindowVisible(window) != FALSE; }, 5000));
}

WIN32_TEST(RunnerHidingSwitchIsExactAndCaseSensitive) {
    struct Case {
        const wchar_t* arguments;
        bool hidden;
    };
    const Case cases[] = {
        {L"-minimized", true},   {L"/minimized", true},    {L"--tray", true},
        {L"--Minimized", false}, {L"--minimized2", false}, {L"MINIMIZED", false},
    };
    for (const Case& c : cases) {
        RunnerProcess runner(c.arguments);
        HWND window = waitForMainWindow();
        CHECK(window != nullptr);
        if (!window) continue;
        win32test::pump(1500);
        if ((IsWindowVisible(window) != FALSE) == c.hidden) {
            win32test::fail(__FILE__, __LINE__, "wrong visibility for one case");
        }
        PostMessageW(window, WM_CLOSE, 0, 0);  // hidden into the tray or already hidden
    }
}

WIN32_TEST(RunnerTrayMenuCommandsAndTheRunKey) {
    deleteRunKeyValue();
    RunnerProcess runner(L"");
    HWND window = waitForMainWindow();
    CHECK(window != nullptr);
    if (!window) return;
    CHECK(waitFor([&] { return IsWindowVisible(window) != FALSE; }, 10000));
    CHECK(waitFor([&] { return trayIconRegistered(window, 1); }, 5000));

    // With the window shown: Open, Minimize, Run in Background, Start with
    // Windows, Quit. Start with Windows writes the quoted path and the
    // hiding switch.
    chooseFromTrayMenu(window, 4);
    const std::wstring expected = L"\"" + RunnerProcess::programPath() + L"\" --minimized";
    CHECK(waitFor([] { return runKeyValue().has_value(); }, 5000));
    CHECK(runKeyValue().value_or(L"") == expected);

    // Chosen again: the entry goes.
    chooseFromTrayMenu(window, 4);
    CHECK(waitFor([] { return !runKeyValue().has_value(); }, 5000));

    // Minimize to Tray hides the window; the program stays.
    chooseFromTrayMenu(window, 2);
    CHECK(waitFor([&] { return IsWindowVisible(window) == FALSE; }, 5000));
    CHECK(runner.running());

    // A left click on the icon brings it back.
    PostMessageW(window, remote_input::kTrayCallbackMessage, 1, WM_LBUTTONUP);
    CHECK(waitFor([&] { return IsWindowVisible(window) != FALSE; }, 5000));

    // Background mode on (the default): closing hides.
    PostMessageW(window, WM_CLOSE, 0, 0);
    CHECK(waitFor([&] { return IsWindowVisible(window) == FALSE; }, 5000));
    win32test::pump(500);
    CHECK(runner.running());

    // Hidden, the menu has no "Minimize to Tray": Run in Background is the
    // second entry. Switched off, closing ends the program with 0.
    chooseFromTrayMenu(window, 2);
    win32test::pump(500);
    PostMessageW(window, WM_CLOSE, 0, 0);
    CHECK_EQ(runner.waitForExit(10000).value_or(1234), DWORD{0});
    deleteRunKeyValue();
}

WIN32_TEST(RunnerQuitFromTheTrayEndsItWhileHidden) {
    RunnerProcess runner(L"--minimized");
    HWND window = waitForMainWindow();
    CHECK(window != nullptr);
    if (!window) return;
    CHECK(waitFor([&] { return trayIconRegistered(window, 1); }, 5000));
    // Open, Run in Background, Start with Windows, Quit.
    chooseFromTrayMenu(window, 4);
    CHECK_EQ(runner.waitForExit(10000).value_or(1234), DWORD{0});
    CHECK(!trayIconRegistered(window, 1));
}
