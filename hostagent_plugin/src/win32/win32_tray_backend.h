#pragma once

#include <windows.h>

#include "tray/tray_backend.h"

namespace remote_input {

// The notification area through Shell_NotifyIcon, the tray menu as a
// pop-up menu at the pointer, and the top-level window's show and hide.
class Win32TrayBackend : public TrayBackend {
public:
    Win32TrayBackend();
    ~Win32TrayBackend() override;
    Win32TrayBackend(const Win32TrayBackend&) = delete;
    Win32TrayBackend& operator=(const Win32TrayBackend&) = delete;

    bool addIcon(void* window, const std::u16string& tip, bool update) override;
    void deleteIcon(void* window) override;
    bool isVisible(void* window) override;
    bool isMinimized(void* window) override;
    void show(void* window, bool restore) override;
    void hide(void* window) override;
    TrayCommand trackMenu(void* window, const std::vector<TrayMenuEntry>& entries) override;
    void postClose(void* window) override;
    std::uint32_t taskbarCreatedMessage() override { return taskbarCreated_; }

private:
    HICON icon();

    UINT taskbarCreated_;
    HICON icon_ = nullptr;
    // Loaded from the program's resources, so destroyed at the end; the
    // system's stock icon is not.
    bool iconOwned_ = false;
};

}  // namespace remote_input
