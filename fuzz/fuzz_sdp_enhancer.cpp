// enhanceSdpForRemoteDesktop: idempotent on every input, and byte for byte
// unchanged without a video section. The first byte picks the preset.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "services/wire/sdp_enhancer.h"

using pellory::QualityPreset;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto preset = pellory::kQualityPresets[data[0] % 3];
    const std::string_view sdp(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string once = pellory::enhanceSdpForRemoteDesktop(sdp, preset);
    if (sdp.find("m=video ") == std::string_view::npos) {
        FUZZ_CHECK(once == sdp);
        return 0;
    }
    const std::string twice = pellory::enhanceSdpForRemoteDesktop(once, preset);
    FUZZ_CHECK(twice == once);
    return 0;
}
