#include "engine/SettingsLimits.h"

#include "engine/Group.h"
#include "engine/InstrumentSettings.h"
#include "engine/Zone.h"

#include <algorithm>
#include <cmath>

namespace
{
// Within low..high. A value that is not finite says nothing about the
// intended setting, so it becomes the field's default rather than a range end.
void limit (float& field, float low, float high, float fallback) noexcept
{
    const float value = loadSetting (field);
    const float limited = std::isfinite (value) ? std::clamp (value, low, high) : fallback;
    if (! (limited == value))
        storeSetting (field, limited);
}

void limit (std::int32_t& field, std::int32_t low, std::int32_t high) noexcept
{
    const std::int32_t value = loadSetting (field);
    const std::int32_t limited = std::clamp (value, low, high);
    if (limited != value)
        storeSetting (field, limited);
}

constexpr float lowest = -HUGE_VALF;
constexpr float highest = HUGE_VALF;
} // namespace

void limitInstrumentSettings (MInstrumentSettings& s) noexcept
{
    // The engine copes with any finite glide, rate or cutoff on its own.
    limit (s.glideTime, lowest, highest, 0.0f);
    limit (s.lfoRate, lowest, highest, 3.0f);
    limit (s.cutoff, lowest, highest, 0.0f);

    // Gains may be as low as a file likes (they only get quieter).
    limit (s.gain, lowest, maximumInstrumentGainDb, 0.0f);
    limit (s.pan, -1.0f, 1.0f, 0.0f);
    limit (s.lfoDepth, 0.0f, 1.0f, 0.0f);
    limit (s.reverbSend, 0.0f, 1.0f, 0.0f);
    limit (s.velocityRange, -60, 0);
    limit (s.velocitySensitivity, -30, 0);

    limit (s.distortionDrive, 0.0f, 1.0f, 1.0f);
    limit (s.distortionGain, 0.0f, 1.0f, 0.7f);
    limit (s.distortionMix, 0.0f, 1.0f, 0.5f);
    limit (s.delayTime, 0.0f, 8.0f, 0.25f);
    limit (s.delayFeedback, 0.0f, 1.0f, 0.01f);
    limit (s.delayMix, 0.0f, 1.0f, 0.5f);
    limit (s.chorusRate, 0.0f, highest, 0.5f);
    limit (s.chorusDepth, 0.0f, 1.0f, 0.5f);
    limit (s.chorusMix, 0.0f, 1.0f, 0.5f);
    limit (s.reverbSize, 0.0f, 1.0f, 0.6f);
    limit (s.reverbDamping, 0.0f, 1.0f, 1.0f);
    limit (s.reverbWidth, 0.0f, 1.0f, 0.7f);
    limit (s.reverbMix, 0.0f, 1.0f, 0.5f);
}

void limitGroupSettings (MGroupSettings& g) noexcept
{
    // Pairs the processor does not have fed the main pair only, which is
    // what pair 0 does.
    const std::int32_t pair = loadSetting (g.outputPair);
    if (pair < 0 || pair > maximumOutputPair)
        storeSetting (g.outputPair, 0);

    limit (g.groupGain, lowest, maximumGroupGainDb, 0.0f);
    limit (g.groupPan, -1.0f, 1.0f, 0.0f);
    limit (g.tune, -12.0f, 12.0f, 0.0f);
    limit (g.attackScale, 0.0f, 2.0f, 1.0f);
    limit (g.decayScale, 0.0f, 2.0f, 1.0f);
    limit (g.sustainScale, 0.0f, 2.0f, 1.0f);
    limit (g.releaseScale, 0.0f, 2.0f, 1.0f);
    limit (g.releaseDecay, lowest, highest, 0.0f);
}

void limitZoneSettings (MZoneSettings& z) noexcept
{
    limit (z.gain, lowest, maximumZoneGainDb, 0.0f);
    limit (z.pan, -1.0f, 1.0f, 0.0f);
    limit (z.attack, lowest, highest, 0.0f);
    limit (z.decay, lowest, highest, 0.0f);
    limit (z.sustain, lowest, highest, 0.0f);
    // What a zone whose block cannot be read releases with.
    limit (z.release, lowest, highest, 100.0f);
    limit (z.fineTune, lowest, highest, 0.0f);
}
