#pragma once

#include <string>
#include <string_view>

namespace pellory::signal {

// Nine decimal digits, the first not 0.
bool isValidDeviceId(std::string_view id);

// 64 hexadecimal characters (either case; compared in lower case).
bool isValidSecret(std::string_view secret);

std::string toLowerAscii(std::string_view text);

// A session ID as clients choose it: 1 to 128 characters.
bool isValidSessionId(std::string_view id);

// Cuts UTF-8 text to at most maxBytes without splitting a character.
std::string truncateUtf8(std::string_view text, std::size_t maxBytes);

// Message types one desk may send to another through the server. Everything
// else (in particular the server's own messages such as "replaced") is never
// relayed, so a client cannot make the server speak for it.
bool isRelayType(std::string_view type);

}  // namespace pellory::signal
