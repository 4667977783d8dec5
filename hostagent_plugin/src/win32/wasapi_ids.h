#pragma once

#include <windows.h>

namespace remote_input::wasapi {

// The audio interfaces, written out so that no import library is needed.
inline constexpr GUID kMMDeviceEnumeratorClass = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
inline constexpr GUID kIMMDeviceEnumerator = {
    0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
inline constexpr GUID kIAudioClient = {
    0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};
inline constexpr GUID kIAudioCaptureClient = {
    0xC8ADBD64, 0xE71E, 0x48A0, {0xA4, 0xDE, 0x18, 0x5C, 0x39, 0x5C, 0xD3, 0x17}};
inline constexpr GUID kIAudioRenderClient = {
    0xF294ACFC, 0x3146, 0x4483, {0xA7, 0xBF, 0xAD, 0xDC, 0xA7, 0xC2, 0x60, 0xE2}};

// Stream flags: loopback, automatic PCM conversion, default-quality
// sample-rate conversion.
inline constexpr DWORD kLoopback = 0x00020000;
inline constexpr DWORD kAutoConvertPcm = 0x80000000;
inline constexpr DWORD kSrcDefaultQuality = 0x08000000;
inline constexpr DWORD kBufferSilent = 0x2;

// 100-ns units.
inline constexpr LONGLONG kCaptureBufferDuration = 500000;  // 50 ms
inline constexpr LONGLONG kRenderBufferDuration = 1400000;  // 140 ms

}  // namespace remote_input::wasapi
