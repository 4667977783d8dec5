#pragma once

#include <cstdint>

namespace remote_input {

// Top-level window messages the plug-in reacts to. On Windows they are the
// system's own; the Linux runner translates its window events into them.
inline constexpr std::uint32_t kWmDestroy = 0x0002;
inline constexpr std::uint32_t kWmClose = 0x0010;
inline constexpr std::uint32_t kWmQueryEndSession = 0x0011;
inline constexpr std::uint32_t kWmEndSession = 0x0016;
inline constexpr std::uint32_t kWmDisplayChange = 0x007E;
inline constexpr std::uint32_t kWmPowerBroadcast = 0x0218;
inline constexpr std::uint32_t kWmDpiChanged = 0x02E0;
inline constexpr std::uintptr_t kPbtApmResumeSuspend = 7;
inline constexpr std::uintptr_t kPbtApmResumeAutomatic = 18;

// Private messages on the application's top-level window.
inline constexpr std::uint32_t kActivateWindowMessage = 0x8000 + 0x45;
inline constexpr std::uint32_t kTrayCallbackMessage = 0x8000 + 0x46;
inline constexpr std::uint32_t kAudioPacketsMessage = 0x8000 + 0x47;

}  // namespace remote_input
