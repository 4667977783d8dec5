// The start-with-Windows entry against the registry of this Wine prefix, in
// a key of the test's own so that the real Run key is not touched.
#include <windows.h>

#include <string>

#include "win32/win32_startup_entry.h"
#include "win32_test.h"

namespace {

constexpr const wchar_t* kTestKey = L"Software\\PelloryTests\\Run";

std::wstring selfPath() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, n);
}

std::wstring stored() {
    wchar_t data[1024];
    DWORD size = sizeof data;
    if (RegGetValueW(HKEY_CURRENT_USER, kTestKey, L"Pellory", RRF_RT_REG_SZ, nullptr, data,
                     &size) != ERROR_SUCCESS) {
        return L"<none>";
    }
    return data;
}

void storeRaw(const std::wstring& text) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, kTestKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                    nullptr);
    RegSetValueExW(key, L"Pellory", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

}  // namespace

WIN32_TEST(StartupEntryWritesTheQuotedPathAndRemovesIt) {
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\PelloryTests");
    remote_input::Win32StartupEntry entry(kTestKey);

    // Nothing there: absent, and removing it succeeds.
    CHECK(!entry.exists());
    CHECK(entry.remove());

    CHECK(entry.write(true));
    CHECK(entry.exists());
    CHECK(stored() == L"\"" + selfPath() + L"\" --minimized");

    CHECK(entry.write(false));
    CHECK(stored() == L"\"" + selfPath() + L"\"");

    CHECK(entry.remove());
    CHECK(!entry.exists());
    CHECK(stored() == L"<none>");

    // An entry holding an empty string names no program.
    storeRaw(L"");
    CHECK(!entry.exists());
    storeRaw(L"x");
    CHECK(entry.exists());
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\PelloryTests");
}
