#pragma once

#include <QString>

#include <optional>

namespace pellory {

// Built-in server defaults, fixed at build time (CMake cache variables
// PELLORY_DEFAULT_SIGNALING_URL, _STUN_URL, _TURN_URL).
QString resolveDefaultSignalingUrl();
QString defaultStunUrl();
QString defaultTurnUrl();

// What protects the device secret and the authentication exchange on their
// way over a signaling URL.
enum class SignalingTransport {
    encrypted,          // wss://
    loopback,           // ws:// to this computer: nothing crosses a network
    unencryptedRemote,  // ws:// to another computer: readable on the network
};
// Nothing when the URL is not valid (validateSignalingUrl).
std::optional<SignalingTransport> signalingTransport(const QString& text);
// "localhost" or an IPv4/IPv6 loopback address.
bool isLoopbackHost(const QString& host);

// The message to show for an unusable signaling URL, or nothing when it may be
// used. ws:// to another computer may be used only with `allowUnencrypted`
// (the user's "allow unencrypted signaling" setting).
std::optional<QString> validateSignalingUrl(const QString& text, bool allowUnencrypted = false);
// The warning the settings dialog shows under a usable URL, or nothing.
std::optional<QString> signalingUrlWarning(const QString& text, bool allowUnencrypted);

}  // namespace pellory
