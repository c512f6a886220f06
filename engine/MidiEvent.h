#pragma once

#include <cstdint>

// One MIDI message for the engine: status (type | channel), two data bytes
// and the sample frame within the block at which it is due.
struct MMidiEvent
{
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
    std::int32_t sampleOffset = 0;
};
