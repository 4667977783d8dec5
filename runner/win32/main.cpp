// The Windows program: one instance per Windows session, the main window
// "Pellory" of 1280 x 720 at (10, 10) scaled for its monitor, the view with
// the application and the native plug-ins, hidden at start when the
// start-with-Windows entry asks for it.
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <iostream>

#include "launch_arguments.h"
#include "main_window.h"
#include "single_instance.h"

namespace {

// Output of a program started from a console goes there; under a debugger
// it gets a console of its own.
void attachConsole() {
    if (AttachConsole(ATTACH_PARENT_PROCESS) || !IsDebuggerPresent()) return;
    if (!AllocConsole()) return;
    FILE* unused = nullptr;
    if (freopen_s(&unused, "CONOUT$", "w", stdout) != 0) _dup2(_fileno(stdout), 1);
    if (freopen_s(&unused, "CONOUT$", "w", stderr) != 0) _dup2(_fileno(stdout), 2);
    std::ios::sync_with_stdio();
}

// COM for this thread, as a single-threaded apartment, for the program's life.
class ComApartment {
public:
    ComApartment() : ok_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
    ~ComApartment() {
        if (ok_) CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

private:
    bool ok_;
};

}  // namespace

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
    using namespace pellory::win32;
    attachConsole();

    SingleInstance instance;
    if (instance.anotherIsRunning()) {
        SingleInstance::activateFirst();
        return 0;
    }

    ComApartment com;
    const ProjectDescription project = projectBesideProgram();
    const std::vector<std::string> arguments = launchArguments(GetCommandLineW());

    MainWindow window(project, startsHidden(arguments));
    if (!window.create(L"Pellory", Win32Window::Point{10, 10}, Win32Window::Size{1280, 720})) {
        std::fputs("Failed to create view controller.\n", stderr);
        return 1;
    }
    window.setQuitOnClose(true);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
