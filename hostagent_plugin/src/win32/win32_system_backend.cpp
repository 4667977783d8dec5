#include "win32/win32_system_backend.h"

namespace remote_input {

namespace {
// From the Windows SDK (ProcessPowerThrottling in PROCESS_INFORMATION_CLASS).
constexpr int kProcessPowerThrottling = 4;
struct PowerThrottlingState {
    ULONG version;
    ULONG controlMask;
    ULONG stateMask;
};
constexpr ULONG kPowerThrottlingVersion = 1;
constexpr ULONG kExecutionSpeed = 0x1;
}  // namespace

SetProcessInformationFn lookUpSetProcessInformation() {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (!kernel) return nullptr;
    return reinterpret_cast<SetProcessInformationFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "SetProcessInformation")));
}

void* Win32SystemBackend::rootWindow(void* viewWindow) {
    HWND root = GetAncestor(static_cast<HWND>(viewWindow), GA_ROOT);
    return root ? root : viewWindow;
}

void Win32SystemBackend::optOutOfPowerThrottling() {
    if (!setProcessInformation_) return;
    // Control the execution-speed bit and leave it clear: never throttled.
    PowerThrottlingState state{kPowerThrottlingVersion, kExecutionSpeed, 0};
    setProcessInformation_(GetCurrentProcess(), kProcessPowerThrottling, &state, sizeof state);
}

bool Win32SystemBackend::postWindowMessage(void* window, std::uint32_t message) {
    return window && PostMessageW(static_cast<HWND>(window), message, 0, 0) != 0;
}

}  // namespace remote_input
