#pragma once

#include "engine/common/SpscRing.h"

#include <cstdint>

// One short MIDI message for the panel to show: a note, a controller or a
// pitch bend, as its three bytes.
struct CNoteButtonMessage
{
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;

    int type() const noexcept { return status & 0xf0; }
    // Notes, controllers and pitch bend; the panel shows nothing else.
    static bool isShown (std::uint8_t status) noexcept
    {
        const int type = status & 0xf0;
        return type == 0x80 || type == 0x90 || type == 0xb0 || type == 0xe0;
    }
};

// Incoming messages from the audio thread to the message thread. A message
// that finds the ring full is dropped: the panel only shows them.
using CNoteMessageRing = MSpscRing<CNoteButtonMessage, 512>;
