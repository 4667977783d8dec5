#include "core/audio/adpcm_encoder.h"

#include <algorithm>
#include <array>

namespace remote_input {
namespace {

constexpr std::array<int, 16> kIndexTable = {-1, -1, -1, -1, 2, 4, 6, 8,
                                             -1, -1, -1, -1, 2, 4, 6, 8};

constexpr std::array<int, 89> kStepTable = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

}  // namespace

std::uint8_t EncodeAdpcmSample(std::int16_t sample, AdpcmChannelState& state) {
    const int step = kStepTable[static_cast<std::size_t>(std::clamp(state.index, 0, 88))];
    const int diff = static_cast<int>(sample) - static_cast<int>(state.predictor);
    const bool negative = diff < 0;
    int d = negative ? -diff : diff;
    int code = 0;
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
    state.index = std::clamp(state.index + kIndexTable[static_cast<std::size_t>(code)], 0, 88);
    return static_cast<std::uint8_t>(code);
}

}  // namespace remote_input
