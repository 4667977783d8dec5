#pragma once

#include <string>
#include <vector>

namespace pellory::win32 {

// The program's arguments as the application gets them: the command line
// split the way the system splits command lines, without the program name,
// each argument converted to UTF-8 (an argument that is not valid UTF-16
// becomes empty).
std::vector<std::string> launchArguments(const wchar_t* commandLine);

// Whether the arguments ask to start hidden, in the tray.
bool startsHidden(const std::vector<std::string>& arguments);

}  // namespace pellory::win32
