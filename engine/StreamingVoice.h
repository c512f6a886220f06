#pragma once

#include "engine/Voice.h"
#include "platform/Platform.h"

#include <cstdint>
#include <memory>

struct MInstrumentSettings;

// A voice that plays its zone's preloaded frames and then two buffer halves
// which the streaming thread refills from disk.
class MDSVoice : public MVoice
{
public:
    MDSVoice() = default;
    ~MDSVoice() override = default;

    // Allocates and zeroes both halves of streamLength frames (two channels),
    // as 16-bit integers or floats. False when streamLength is not usable.
    bool allocateBuffers (const MInstrumentSettings& settings);

    bool isSixteenBitStorage() const { return int16Halves[0] != nullptr; }
    std::int32_t getAllocatedHalfLength() const { return allocatedHalfLength; }
    platform::Mutex& getMutex() { return mutex; }

protected:
    double streamPosition = 0.0;
    std::int64_t readCursor = 0;
    std::int32_t currentHalf = -1;
    std::unique_ptr<float[]> floatHalves[2];
    std::unique_ptr<std::int16_t[]> int16Halves[2];
    std::int32_t pendingRefills = 0;
    std::int32_t refillTarget = 0;
    platform::Mutex mutex;
    std::int32_t allocatedHalfLength = 0;
};
