#include "engine/Voice.h"

bool MVoice::start (MZone* newZone, std::uint8_t newNote, std::uint8_t, std::uint8_t newChannel)
{
    if (newZone == nullptr)
        return false;

    zone = newZone;
    note = startNote = newNote;
    channel = newChannel;
    // Sample playback arrives with the voice implementation; until then a
    // started voice stays silent.
    playing = false;
    return true;
}

bool MVoice::renderFrame (float& left, float& right)
{
    left = right = 0.0f;
    return false;
}

void MVoice::release()
{
    if (playing)
        releasing = true;
}

void MVoice::fastRelease()
{
    if (playing)
    {
        releasing = true;
        fastReleasing = true;
    }
}

void MVoice::stop()
{
    playing = false;
    releasing = false;
    attacking = false;
    heldBySustain = false;
    pending = false;
    fastReleasing = false;
    pendingZone = nullptr;
    zone = nullptr;
}

void MVoice::steal()
{
    fastRelease();
}

void MVoice::cancelPending()
{
    pending = false;
    pendingZone = nullptr;
}

bool MVoice::isPendingFor (std::uint8_t n, std::uint8_t c) const
{
    return pending && pendingNote == n && pendingChannel == c;
}

void MVoice::stepEnvelope() {}

void MVoice::interpolate (double, float& left, float& right)
{
    left = right = 0.0f;
}

void MVoice::getFrame (std::int64_t, float& left, float& right, bool)
{
    left = right = 0.0f;
}

void MVoice::updatePitch() {}
