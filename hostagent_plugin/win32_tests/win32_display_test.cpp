// Display-mode switching under Wine (on an Xvfb screen with extra modes),
// and the repair of a switch left behind by a killed process.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "embedding/embedding_host.h"
#include "embedding/method_channel.h"
#include "host_services.h"
#include "hostagent_plugin/host_agent_plugin_c_api.h"
#include "win32/state_folder_win32.h"
#include "win32_test.h"

using namespace remote_input;

namespace {

int screenWidth() {
    DEVMODEW dm{};
    dm.dmSize = sizeof dm;
    EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &dm);
    return static_cast<int>(dm.dmPelsWidth);
}

std::filesystem::path restoreFile() { return *win32StateFolder() / L"display_restore.json"; }

std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

WIN32_TEST(DisplayModeSwitchAndRestore) {
    int before = screenWidth();
    CHECK_EQ(before, 1920);
    HostServices services(makePlatformBackends());
    bool switched = services.display().setDisplayResolution(0, 1280, 720);
    CHECK(switched);
    if (!switched) return;
    CHECK_EQ(screenWidth(), 1280);
    std::string text = readAll(restoreFile());
    CHECK(text.rfind("[{\"device\":\"\\\\\\\\.\\\\DISPLAY1\",\"width\":1920,\"height\":1080,", 0) ==
          0);
    services.display().restoreDisplayResolution();
    CHECK_EQ(screenWidth(), 1920);
    CHECK(!std::filesystem::exists(restoreFile()));
}

// Runs this program in one of its child modes and answers its exit code.
DWORD runChild(const wchar_t* mode) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" crash-child " + mode;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
        return 0;
    }
    WaitForSingleObject(pi.hProcess, 30000);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return code;
}

// The screen width as a fresh process sees it: a process keeps its own
// copy of the display settings, which another process's change does not
// refresh at once.
int freshScreenWidth() { return static_cast<int>(runChild(L"width")); }

// The child: registers the plug-in from its library, switches, reports
// through an event and waits to be killed. Other modes: "sleep" waits,
// "width" answers the screen width, "repair" registers (the next start).
int crashChildMain() {
    if (__argc > 2 && std::strcmp(__argv[2], "sleep") == 0) {
        Sleep(INFINITE);
        return 0;
    }
    if (__argc > 2 && std::strcmp(__argv[2], "width") == 0) return screenWidth();
    if (__argc > 2 && std::strcmp(__argv[2], "repair") == 0) {
        pellory::embedding::EmbeddingHost host;
        HostAgentPluginCApiRegisterWithRegistrar(host.registrarForPlugin("HostAgentPluginCApi"));
        return 0;
    }
    pellory::embedding::EmbeddingHost host;
    HostAgentPluginCApiRegisterWithRegistrar(host.registrarForPlugin("HostAgentPluginCApi"));
    pellory::embedding::MethodChannel app(host.appMessenger(), "remote_input");
    bool ok = false;
    app.invokeMethod(
        "setDisplayResolution",
        pellory::embedding::EncodableMap{{"displayIndex", 0}, {"width", 1280}, {"height", 720}},
        [&ok](const pellory::embedding::standard_method_codec::Envelope& e) {
            if (const bool* b = e.result.getIf<bool>()) ok = *b;
        });
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE,
                              ok ? L"PelloryCrashChildSwitched" : L"PelloryCrashChildFailed");
    if (ready) SetEvent(ready);
    Sleep(INFINITE);
    return 0;
}

WIN32_TEST(KilledWhileSwitchedIsRepairedByTheNextRegistration) {
    HANDLE switched = CreateEventW(nullptr, TRUE, FALSE, L"PelloryCrashChildSwitched");
    HANDLE failed = CreateEventW(nullptr, TRUE, FALSE, L"PelloryCrashChildFailed");
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" crash-child";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION child{};
    CHECK(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                         &child));
    HANDLE events[2] = {switched, failed};
    DWORD which = WaitForMultipleObjects(2, events, FALSE, 30000);
    CHECK_EQ(which, DWORD{WAIT_OBJECT_0});
    CHECK_EQ(freshScreenWidth(), 1280);
    CHECK(std::filesystem::exists(restoreFile()));

    TerminateProcess(child.hProcess, 9);
    WaitForSingleObject(child.hProcess, 10000);
    CHECK_EQ(freshScreenWidth(), 1280);  // nothing undid it

    // The next start of the program registers the plug-in again.
    CHECK_EQ(runChild(L"repair"), DWORD{0});
    CHECK_EQ(freshScreenWidth(), 1920);
    CHECK(!std::filesystem::exists(restoreFile()));
    for (HANDLE h : {child.hProcess, child.hThread, switched, failed}) CloseHandle(h);
}
