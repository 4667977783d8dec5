/*
 * Encodes one sample against the running predictor. Code bits 4, 2 and 1 measure the difference in
 * whole, half and quarter steps, and bit 8 holds its sign.
 */
#include "core/audio/adpcm_encoder.h"

#include <algorithm>
#include <array>

#include "base/ima_adpcm_tables.h"

namespace remote_input {
namespace {

using pellory::ima_adpcm::kIndexTable;
using pellory::ima_adpcm::kMaxIndex;
using pellory::ima_adpcm::kStepTable;

}  // namespace

std::uint8_t EncodeAdpcmSample(std::int16_t sample, AdpcmChannelState& state) {
    // The index is clamped before the table lookup, so an out-of-range state cannot read outside
    // the table.
    const int step = kStepTable[static_cast<std::size_t>(std::clamp(state.index, 0, kMaxIndex))];
    const int diff = static_cast<int>(sample) - static_cast<int>(state.predictor);
    const bool negative = diff < 0;
    int d = negative ? -diff : diff;
    int code = 0;
    // Step 16 and difference 13 give code 3 and delta 2+8+4 = 14.
    int delta = step >> 3;
    if (d >= step) {
        code = 4;
        d -= step;
        delta += step;
    }
    if (d >= (step >> 1)) {
        code |= 2;
        d -= step >> 1;
        delta += step >> 1;
    }
    if (d >= (step >> 2)) {
        code |= 1;
        delta += step >> 2;
    }
    const int predicted = negative ? state.predictor - delta : state.predictor + delta;
    state.predictor = static_cast<std::int16_t>(std::clamp(predicted, -32768, 32767));
    if (negative) code |= 8;
    state.index =
        std::clamp(state.index + kIndexTable[static_cast<std::size_t>(code)], 0, kMaxIndex);
    return static_cast<std::uint8_t>(code);
}

}  // namespace remote_input
