/*
 * Frees any earlier halves first, so a refused length leaves no buffers and allocatedHalfLength 0;
 * each half holds two samples per frame, e.g. 1024 frames give 2048 samples.
 */
#include "engine/StreamingVoice.h"

#include "engine/InstrumentSettings.h"

bool MDSVoice::allocateBuffers (const MInstrumentSettings& settings)
{
    for (auto& half : floatHalves)
        half.reset();
    for (auto& half : int16Halves)
        half.reset();
    allocatedHalfLength = 0;

    const std::int32_t length = settings.streamLength;
    if (length <= 0)
        return false;

    const auto samples = static_cast<std::size_t> (length) * 2;
    for (int h = 0; h < 2; ++h)
    {
        if (settings.sixteenBit != 0)
            int16Halves[h].reset (new std::int16_t[samples]());
        else
            floatHalves[h].reset (new float[samples]());
    }
    allocatedHalfLength = length;
    return true;
}
