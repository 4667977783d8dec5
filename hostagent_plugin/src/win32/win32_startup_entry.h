#pragma once

#include <string>

#include "tray/tray_backend.h"

namespace remote_input {

// The start-with-Windows entry: value "Pellory" (REG_SZ) of the current
// user's Run key, holding the program's quoted full path and " --minimized"
// when it is to start hidden.
class Win32StartupEntry : public StartupEntry {
public:
    // `runKey` below HKEY_CURRENT_USER; tests point it elsewhere.
    explicit Win32StartupEntry(
        std::wstring runKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run")
        : runKey_(std::move(runKey)) {}

    bool exists() override;
    bool write(bool startMinimized) override;
    bool remove() override;

    static constexpr const wchar_t* kValueName = L"Pellory";

private:
    std::wstring runKey_;
};

}  // namespace remote_input
