#pragma once

#include <memory>

#include "view_controller.h"
#include "win32_window.h"

namespace pellory::win32 {

// The class name under which the main window is registered and under which
// a second start looks for it.
inline constexpr const wchar_t* kMainWindowClass = L"PELLORY_MAIN_WINDOW";

// The program's window: hosts the view controller with the application,
// registers the plug-ins, shows itself at the first frame unless started
// hidden, and comes forward when a second start asks.
class MainWindow : public Win32Window {
public:
    MainWindow(ProjectDescription project, bool startHidden);
    ~MainWindow() override;

protected:
    bool onCreate() override;
    void onDestroy() override;
    LRESULT messageHandler(HWND window, UINT message, WPARAM wparam,
                           LPARAM lparam) noexcept override;

private:
    ProjectDescription project_;
    bool startHidden_;
    std::unique_ptr<ViewController> controller_;
};

}  // namespace pellory::win32
