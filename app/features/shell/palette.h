#pragma once

namespace pellory {

// The meaning colours the screens' rules choose (the rest of the look is the
// QML theme's): failures red, warnings and notices amber, good states green.
inline constexpr const char* kSnackRed = "#c62828";
inline constexpr const char* kSnackAmber = "#b26a00";
inline constexpr const char* kSnackNeutral = "#37474f";
inline constexpr const char* kStateRed = "#ef5350";
inline constexpr const char* kStateAmber = "#ffb300";
inline constexpr const char* kStateGreen = "#66bb6a";
inline constexpr const char* kStateGrey = "#78909c";

}  // namespace pellory
