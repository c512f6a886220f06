// Every floating-point field of the instrument, group and zone settings
// blocks with its default, and for instrument and group fields the panel
// control that shows it with that control's position at the default. Tests
// of values arriving from files and host states walk these tables.
#pragma once

#include "engine/instrument/Group.h"
#include "engine/instrument/InstrumentSettings.h"
#include "engine/instrument/Zone.h"

#include <limits>

namespace testkit
{
template <typename Block>
struct FloatField
{
    const char* name;
    float Block::*field;
    float defaultValue;
    int controlId;          // 0: no control shows it
    double defaultPosition; // the control's value at the default
};

inline constexpr double gainDefaultPosition = 1.0 - 6.0 / 36.0;

inline constexpr FloatField<MInstrumentSettings> instrumentFloatFields[] = {
    { "glideTime", &MInstrumentSettings::glideTime, 0.0f, 1, 0.0 },
    { "gain", &MInstrumentSettings::gain, 0.0f, 2, gainDefaultPosition },
    { "pan", &MInstrumentSettings::pan, 0.0f, 3, 0.5 },
    { "lfoRate", &MInstrumentSettings::lfoRate, 3.0f, 4, 0.15 },
    { "lfoDepth", &MInstrumentSettings::lfoDepth, 0.0f, 5, 0.0 },
    { "reverbSend", &MInstrumentSettings::reverbSend, 0.0f, 6, 0.0 },
    { "cutoff", &MInstrumentSettings::cutoff, 0.0f, 10, 0.0 },
    { "distortionDrive", &MInstrumentSettings::distortionDrive, 1.0f, 400, 1.0 },
    { "distortionGain", &MInstrumentSettings::distortionGain, 0.7f, 401, 0.7 },
    { "distortionMix", &MInstrumentSettings::distortionMix, 0.5f, 402, 0.5 },
    { "delayTime", &MInstrumentSettings::delayTime, 0.25f, 405, 0.25 },
    { "delayFeedback", &MInstrumentSettings::delayFeedback, 0.01f, 406, 0.01 },
    { "delayMix", &MInstrumentSettings::delayMix, 0.5f, 407, 0.5 },
    { "chorusRate", &MInstrumentSettings::chorusRate, 0.5f, 408, 0.5 },
    { "chorusDepth", &MInstrumentSettings::chorusDepth, 0.5f, 409, 0.5 },
    { "chorusMix", &MInstrumentSettings::chorusMix, 0.5f, 410, 0.5 },
    { "reverbSize", &MInstrumentSettings::reverbSize, 0.6f, 411, 0.6 },
    { "reverbDamping", &MInstrumentSettings::reverbDamping, 1.0f, 412, 1.0 },
    { "reverbWidth", &MInstrumentSettings::reverbWidth, 0.7f, 413, 0.7 },
    { "reverbMix", &MInstrumentSettings::reverbMix, 0.5f, 414, 0.5 },
};

inline constexpr FloatField<MGroupSettings> groupFloatFields[] = {
    { "attackScale", &MGroupSettings::attackScale, 1.0f, 101, 0.5 },
    { "decayScale", &MGroupSettings::decayScale, 1.0f, 102, 0.5 },
    { "sustainScale", &MGroupSettings::sustainScale, 1.0f, 103, 0.5 },
    { "releaseScale", &MGroupSettings::releaseScale, 1.0f, 104, 0.5 },
    { "releaseDecay", &MGroupSettings::releaseDecay, 0.0f, 105, 0.0 },
    { "groupGain", &MGroupSettings::groupGain, 0.0f, 100, gainDefaultPosition },
    { "groupPan", &MGroupSettings::groupPan, 0.0f, 106, 0.5 },
    { "tune", &MGroupSettings::tune, 0.0f, 107, 0.5 },
};

// A zone's defaults are what it holds when its block cannot be read.
inline constexpr FloatField<MZoneSettings> zoneFloatFields[] = {
    { "gain", &MZoneSettings::gain, 0.0f, 0, 0.0 },
    { "pan", &MZoneSettings::pan, 0.0f, 0, 0.0 },
    { "attack", &MZoneSettings::attack, 0.0f, 0, 0.0 },
    { "decay", &MZoneSettings::decay, 0.0f, 0, 0.0 },
    { "sustain", &MZoneSettings::sustain, 0.0f, 0, 0.0 },
    { "release", &MZoneSettings::release, 100.0f, 0, 0.0 },
    { "fineTune", &MZoneSettings::fineTune, 0.0f, 0, 0.0 },
};

struct NonFiniteValue
{
    const char* name;
    float value;
};

inline constexpr NonFiniteValue nonFiniteValues[] = {
    { "NaN", std::numeric_limits<float>::quiet_NaN() },
    { "+inf", std::numeric_limits<float>::infinity() },
    { "-inf", -std::numeric_limits<float>::infinity() },
};
} // namespace testkit
