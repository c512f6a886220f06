#pragma once

#include <cstddef>

// The built-in speaker-cabinet impulse response used by the cabinet stage.
constexpr std::size_t cabinetResponseLength = 4352;

// cabinetResponseLength samples, each a multiple of 1/32768. Synthesized on
// the first call (a few milliseconds); later calls return the same array.
// Call it once off the audio thread before relying on it there.
const float* builtInCabinetResponse();
