#pragma once

#include <string>
#include <string_view>

#include "services/wire/quality_preset.h"

namespace pellory {

// Rewrites a session description for remote desktop: in every video section
// the codecs are reordered (VP9 profile 0, H.264, AV1, VP8, then the other
// VP9 profiles and H.265, each followed by its retransmission payload), the
// bandwidth is capped with one "b=AS" line and every video codec carries the
// preset's bitrate hints. Other sections pass through unchanged; text without
// a video section comes back byte for byte. Applying it to its own output
// gives the same text, so both ends can rewrite the same description.
std::string enhanceSdpForRemoteDesktop(std::string_view sdp, QualityPreset preset);

}  // namespace pellory
