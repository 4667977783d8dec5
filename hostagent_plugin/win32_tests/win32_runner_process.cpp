#include "win32_runner_process.h"

#include <vector>

#include "window_messages.h"

RunnerProcess::RunnerProcess(const std::wstring& arguments) {
    std::wstring line = L"\"" + programPath() + L"\"";
    if (!arguments.empty()) line += L" " + arguments;
    std::vector<wchar_t> buffer(line.begin(), line.end());
    buffer.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &info)) {
        CloseHandle(info.hThread);
        process_ = info.hProcess;
    }
}

RunnerProcess::~RunnerProcess() {
    if (!process_) return;
    if (running()) {
        TerminateProcess(process_, 99);
        WaitForSingleObject(process_, 5000);
    }
    CloseHandle(process_);
}

bool RunnerProcess::running() const {
    return process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}

std::optional<DWORD> RunnerProcess::waitForExit(DWORD ms) {
    if (!process_) return std::nullopt;
    if (!waitFor([this] { return !running(); }, ms)) return std::nullopt;
    DWORD code = 0;
    if (!GetExitCodeProcess(process_, &code)) return std::nullopt;
    return code;
}

std::wstring RunnerProcess::programPath() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring self(path, n);
    return self.substr(0, self.find_last_of(L"\\/") + 1) + L"pellory.exe";
}

HWND findMainWindow() { return FindWindowW(L"PELLORY_MAIN_WINDOW", L"Pellory"); }

void chooseFromTrayMenu(HWND window, int downs) {
    PostMessageW(window, remote_input::kTrayCallbackMessage, 1, WM_RBUTTONUP);
    for (int i = 0; i < downs; ++i) PostMessageW(window, WM_KEYDOWN, VK_DOWN, 1);
    PostMessageW(window, WM_CHAR, L'\r', 1);
}

namespace {
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
}

std::optional<std::wstring> runKeyValue() {
    wchar_t data[1024];
    DWORD size = sizeof data;
    if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, L"Pellory", RRF_RT_REG_SZ, nullptr, data, &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    return std::wstring(data);
}

void deleteRunKeyValue() { RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, L"Pellory"); }
