/*
 * Assembles the Windows implementations of every platform backend and finds the per-user state
 * folder under LOCALAPPDATA. Each backend is created unconditionally, while the state folder may
 * be absent.
 */
#include <windows.h>

#include "host_services.h"
#include "win32/state_folder_win32.h"
#include "win32/wasapi_capture_device.h"
#include "win32/wasapi_render_device.h"
#include "win32/win32_cursor_backend.h"
#include "win32/win32_display_backend.h"
#include "win32/win32_input_backend.h"
#include "win32/win32_startup_entry.h"
#include "win32/win32_system_backend.h"
#include "win32/win32_tray_backend.h"

namespace remote_input {

std::optional<std::filesystem::path> win32StateFolder() {
    wchar_t buffer[MAX_PATH + 1];
    DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, MAX_PATH + 1);
    // With a 261-character buffer the call returns the length when the value fits and the needed
    // size otherwise, so rejecting 260 and above accepts values of at most 259 characters.
    if (n == 0 || n >= MAX_PATH) return std::nullopt;
    return std::filesystem::path(buffer) / L"Pellory";
}

PlatformBackends makePlatformBackends() {
    PlatformBackends b;
    b.input = std::make_unique<Win32InputBackend>();
    b.display = std::make_unique<Win32DisplayBackend>();
    b.cursor = std::make_unique<Win32CursorBackend>();
    b.system = std::make_unique<Win32SystemBackend>();
    b.capture = std::make_unique<WasapiCaptureDevice>();
    b.render = std::make_unique<WasapiRenderDevice>();
    // Left empty when the variable is missing or too long; the other backends are created
    // regardless.
    b.stateFolder = win32StateFolder();
    b.tray = std::make_unique<Win32TrayBackend>();
    b.startup = std::make_unique<Win32StartupEntry>();
    return b;
}

}  // namespace remote_input
