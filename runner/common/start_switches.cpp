/*
 * Compares one argument exactly, case-sensitively, with the four hiding spellings.
 */
#include "start_switches.h"

namespace pellory {

bool isHidingSwitch(std::string_view argument) {
    return argument == "--minimized" || argument == "-minimized" || argument == "/minimized" ||
           argument == "--tray";
}

}  // namespace pellory
