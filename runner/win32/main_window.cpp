/*
 * Hosts the view controller in the top-level window. Creation builds the controller at the client
 * area's size, registers the plug-ins with it, adopts its view as the child content and shows the
 * window only at the first frame. Teardown drops the controller. Every message goes to the
 * controller first; only unhandled ones reach the font reload, the second-start activation or the
 * base window's handling.
 */
#include "main_window.h"

#include "plugin_registration.h"
#include "stand_in_view_controller.h"
#include "window_messages.h"

namespace pellory::win32 {

MainWindow::MainWindow(ProjectDescription project, bool startHidden)
    : project_(std::move(project)), startHidden_(startHidden) {}

MainWindow::~MainWindow() { destroy(); }

bool MainWindow::onCreate() {
    const RECT frame = clientArea();
    controller_ = StandInViewController::create(handle(), frame.right - frame.left,
                                                frame.bottom - frame.top, project_);
    // Returning false makes Win32Window::create report failure.
    if (!controller_ || !controller_->viewWindow()) return false;
    registerPlugins(*controller_);
    setChildContent(controller_->viewWindow());
    // Runs when the view's frame message is dispatched, after create has returned; handle() is
    // checked because the window may be gone by then.
    controller_->onNextFrame([this] {
        if (!startHidden_ && handle()) ShowWindow(handle(), SW_SHOWNORMAL);
    });
    controller_->forceRedraw();
    return true;
}

void MainWindow::onDestroy() {
    // The engine and with it every plug-in go with the window.
    controller_.reset();
}

LRESULT MainWindow::messageHandler(HWND window, UINT message, WPARAM wparam,
                                   LPARAM lparam) noexcept {
    if (controller_) {
        if (auto result = controller_->handleTopLevelWindowProc(window, message, wparam, lparam)) {
            return *result;
        }
    }
    switch (message) {
        case WM_FONTCHANGE:
            if (controller_) controller_->reloadSystemFonts();
            break;
        case remote_input::kActivateWindowMessage:
            ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
            SetForegroundWindow(window);
            return 0;
        default:
            break;
    }
    return Win32Window::messageHandler(window, message, wparam, lparam);
}

}  // namespace pellory::win32
