#pragma once

#include <cstdint>

namespace remote_input {

// State of one IMA ADPCM channel: the predicted sample and the step index.
struct AdpcmChannelState {
    std::int16_t predictor = 0;
    int index = 0;  // 0..88
};

// Encodes one sample to its 4-bit code and advances the state exactly as a
// standard IMA ADPCM decoder does, so that encoder and decoder stay in step.
std::uint8_t EncodeAdpcmSample(std::int16_t sample, AdpcmChannelState& state);

}  // namespace remote_input
