/*
 * Splits a Windows command line with CommandLineToArgvW, drops the program name, and converts each
 * argument to UTF-8. It also answers whether any argument is a hiding switch.
 */
#include "launch_arguments.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>

#include "common/start_switches.h"

namespace pellory::win32 {

namespace {

std::string toUtf8(const wchar_t* text) {
    // The first call measures the size including the terminating zero. 0 means failure, which
    // invalid UTF-16 causes under WC_ERR_INVALID_CHARS, and 1 means an empty string.
    const int size =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, out.data(), size, nullptr,
                        nullptr);
    // Drops the terminating zero that the second call wrote.
    out.resize(static_cast<std::size_t>(size) - 1);
    return out;
}

}  // namespace

std::vector<std::string> launchArguments(const wchar_t* commandLine) {
    std::vector<std::string> out;
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(commandLine, &count);
    if (!argv) return out;
    for (int i = 1; i < count; ++i) out.push_back(toUtf8(argv[i]));
    LocalFree(argv);
    return out;
}

bool startsHidden(const std::vector<std::string>& arguments) {
    return std::any_of(arguments.begin(), arguments.end(),
                       [](const std::string& a) { return isHidingSwitch(a); });
}

}  // namespace pellory::win32
