#pragma once

#include <QString>

#include <optional>

namespace pellory {

// Built-in server defaults, fixed at build time (CMake cache variables
// PELLORY_DEFAULT_SIGNALING_URL, _STUN_URL, _TURN_URL).
QString resolveDefaultSignalingUrl();
QString defaultStunUrl();
QString defaultTurnUrl();

// The message to show for an unusable signaling URL, or nothing when it is valid.
std::optional<QString> validateSignalingUrl(const QString& text);

}  // namespace pellory
