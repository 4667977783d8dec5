#include "win32/win32_startup_entry.h"

#include <windows.h>

namespace remote_input {

namespace {

// Closes the key on every path out.
class RegistryKey {
public:
    RegistryKey() = default;
    ~RegistryKey() {
        if (key_) RegCloseKey(key_);
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

}  // namespace

bool Win32StartupEntry::exists() {
    RegistryKey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, runKey_.c_str(), 0, KEY_QUERY_VALUE, key.out()) !=
        ERROR_SUCCESS) {
        return false;
    }
    DWORD type = 0;
    DWORD size = 0;
    const LONG status = RegQueryValueExW(key.get(), kValueName, nullptr, &type, nullptr, &size);
    // More than a terminating NUL: an empty string names no program.
    return status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && size > 2;
}

bool Win32StartupEntry::write(bool startMinimized) {
    RegistryKey key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, runKey_.c_str(), 0, nullptr, 0,
                        KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, key.out(),
                        nullptr) != ERROR_SUCCESS) {
        return false;
    }
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A cut path would start something else, or nothing.
    if (n == 0 || n >= MAX_PATH) return false;
    std::wstring command = L"\"";
    command.append(path, n);
    command += L"\"";
    if (startMinimized) command += L" --minimized";
    const DWORD bytes = static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t));
    return RegSetValueExW(key.get(), kValueName, 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(command.c_str()), bytes) == ERROR_SUCCESS;
}

bool Win32StartupEntry::remove() {
    RegistryKey key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, runKey_.c_str(), 0, nullptr, 0,
                        KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, key.out(),
                        nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const LONG status = RegDeleteValueW(key.get(), kValueName);
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

}  // namespace remote_input
