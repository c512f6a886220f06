/*
 * Builds the instrument's default settings. applyDefaultSettings writes the sound and effect
 * values through storeSetting and leaves stream length, sample width, streaming and voice count as
 * they were; makeDefaultSettings starts from a zeroed block, sets those four values, then applies
 * the rest.
 */
#include "engine/InstrumentSettings.h"

#include <cstring>

void applyDefaultSettings (MInstrumentSettings& s) noexcept
{
    storeSetting (s.interpolation, 2);
    storeSetting (s.velocityCurve, 0);
    storeSetting (s.gain, 0.0f);
    storeSetting (s.pan, 0.0f);
    storeSetting (s.lfoShape, 0);
    storeSetting (s.lfoTarget, 1);
    storeSetting (s.modSource, 1);
    storeSetting (s.lfoRate, 3.0f);
    storeSetting (s.lfoDepth, 0.0f);
    storeSetting (s.reverbSend, 0.0f);
    storeSetting (s.velocityRange, -48);
    storeSetting (s.velocitySensitivity, 0);
    storeSetting (s.clip, 1);
    storeSetting (s.distortionDrive, 1.0f);
    storeSetting (s.distortionGain, 0.7f);
    storeSetting (s.distortionMix, 0.5f);
    storeSetting (s.delayTime, 0.25f);
    storeSetting (s.delayFeedback, 0.01f);
    storeSetting (s.delayMix, 0.5f);
    storeSetting (s.chorusRate, 0.5f);
    storeSetting (s.chorusDepth, 0.5f);
    storeSetting (s.chorusMix, 0.5f);
    storeSetting (s.reverbSize, 0.6f);
    storeSetting (s.reverbDamping, 1.0f);
    storeSetting (s.reverbWidth, 0.7f);
    storeSetting (s.reverbMix, 0.5f);
}

MInstrumentSettings makeDefaultSettings() noexcept
{
    MInstrumentSettings s;
    // Zeroing first leaves every field not named below, padding included, at zero.
    std::memset (&s, 0, sizeof (s));
    // Each in-force value and its file copy start equal.
    s.streamLength = s.fileStreamLength = 44100;
    s.sixteenBit = s.fileSixteenBit = 1;
    s.streaming = s.fileStreaming = 1;
    s.voiceCount = s.fileVoiceCount = 32;
    applyDefaultSettings (s);
    return s;
}
