#pragma once

#include <windows.h>

#include "host_services.h"

namespace remote_input {

// SetProcessInformation, looked up at run time (older systems lack it);
// replaceable in tests because Wine has no power throttling.
using SetProcessInformationFn = BOOL(WINAPI*)(HANDLE, int, LPVOID, DWORD);
SetProcessInformationFn lookUpSetProcessInformation();

class Win32SystemBackend : public SystemBackend {
public:
    explicit Win32SystemBackend(SetProcessInformationFn fn = lookUpSetProcessInformation())
        : setProcessInformation_(fn) {}
    void* rootWindow(void* viewWindow) override;
    void optOutOfPowerThrottling() override;
    bool postWindowMessage(void* window, std::uint32_t message) override;

private:
    SetProcessInformationFn setProcessInformation_;
};

}  // namespace remote_input
