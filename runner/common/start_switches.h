#pragma once

#include <string_view>

namespace pellory {

// The switches that start the program hidden, in the tray: "--minimized",
// "-minimized", "/minimized" and "--tray", exact and case-sensitive, because
// the start-with-system entry writes exactly one of them. Plain C++, shared
// by the Linux and the Windows runner.
bool isHidingSwitch(std::string_view argument);

}  // namespace pellory
