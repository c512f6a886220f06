/*
 * Describes the instrument, group and zone settings blocks as tables of rows, each giving a
 * field's name, byte offset, type, limit rule and default. Alongside sit the host parameter list
 * and the panel control list, which point into the same blocks by offset. The tables live in an
 * unnamed namespace, so other code reaches them only through the accessor functions and looks rows
 * up by name, offset, section and id, or kind and id. limitFields walks a table over a raw block
 * and pulls each limited field back into range in place through the relaxed single-word accessors.
 * applyDefaultSettings reads the instrument table's default column.
 */
#include "engine/instrument/SettingsFields.h"

#include "engine/instrument/Group.h"
#include "engine/instrument/InstrumentSettings.h"
#include "engine/instrument/SettingsLimits.h"
#include "engine/instrument/Zone.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace settingsfields
{
namespace
{
// Clamping to plus and minus infinity leaves every finite value as it is, so rows using these
// bounds only replace NaN and infinities with their fallback.
constexpr float lowest = -HUGE_VALF;
constexpr float highest = HUGE_VALF;

// One-letter aliases keep each table row on one line; U marks the 64-bit frame positions that only
// the zone table holds.
constexpr auto I = FieldType::int32;
constexpr auto F = FieldType::float32;
constexpr auto U = FieldType::uint64;

// A field the limits and defaults leave alone.
#define ZSP_PLAIN(block, field, type) { #field, offsetof (block, field), type, Limit::none, 0, 0, 0, false, 0 }
// A float kept within low..high, taking `fallback` when it is not finite.
#define ZSP_LIMITED(block, field, low, high, fallback) \
    { #field, offsetof (block, field), F, Limit::clamp, low, high, fallback, false, 0 }
// A defaulted, unlimited field; applyDefaultSettings stores the default as a float, or casts it to
// int32 for int rows.
#define ZSP_DEFAULTED(block, field, type, value) \
    { #field, offsetof (block, field), type, Limit::none, 0, 0, 0, true, value }
// For float rows here the fallback and the default are the same number, but velocityRange has
// fallback 0 and default -48; for int rows limitFields only clamps and never reads the fallback
// column.
#define ZSP_LIMITED_DEFAULTED(block, field, type, low, high, fallback, value) \
    { #field, offsetof (block, field), type, Limit::clamp, low, high, fallback, true, value }

using S = MInstrumentSettings;
// One row per MInstrumentSettings field in offset order, reserved88 included but not the 400
// reserved bytes at 192. Row names are the stringized member names that FieldTable::find matches.
const FieldDescriptor instrument[] = {
    ZSP_PLAIN (S, streamLength, I),
    ZSP_PLAIN (S, fileStreamLength, I),
    ZSP_PLAIN (S, sixteenBit, I),
    ZSP_PLAIN (S, fileSixteenBit, I),
    ZSP_PLAIN (S, streaming, I),
    ZSP_PLAIN (S, fileStreaming, I),
    ZSP_PLAIN (S, voiceCount, I),
    ZSP_PLAIN (S, fileVoiceCount, I),
    ZSP_DEFAULTED (S, interpolation, I, 2),
    ZSP_DEFAULTED (S, velocityCurve, I, 0),
    ZSP_PLAIN (S, voiceMode, I),
    // The engine copes with any finite glide, rate or cutoff on its own.
    ZSP_LIMITED (S, glideTime, lowest, highest, 0.0f),
    // Gains may be as low as a file likes (they only get quieter).
    ZSP_LIMITED_DEFAULTED (S, gain, F, lowest, maximumInstrumentGainDb, 0.0f, 0.0f),
    ZSP_LIMITED_DEFAULTED (S, pan, F, -1.0f, 1.0f, 0.0f, 0.0f),
    ZSP_DEFAULTED (S, lfoShape, I, 0),
    ZSP_DEFAULTED (S, lfoTarget, I, 1),
    ZSP_DEFAULTED (S, modSource, I, 1),
    ZSP_LIMITED_DEFAULTED (S, lfoRate, F, lowest, highest, 3.0f, 3.0f),
    ZSP_LIMITED_DEFAULTED (S, lfoDepth, F, 0.0f, 1.0f, 0.0f, 0.0f),
    ZSP_LIMITED_DEFAULTED (S, reverbSend, F, 0.0f, 1.0f, 0.0f, 0.0f),
    ZSP_LIMITED_DEFAULTED (S, velocityRange, I, -60, 0, 0, -48),
    ZSP_LIMITED_DEFAULTED (S, velocitySensitivity, I, -30, 0, 0, 0),
    ZSP_PLAIN (S, reserved88, I),
    ZSP_PLAIN (S, filterType, I),
    ZSP_LIMITED (S, cutoff, lowest, highest, 0.0f),
    ZSP_PLAIN (S, colour, I),
    ZSP_DEFAULTED (S, clip, I, 1),
    ZSP_PLAIN (S, distortionOn, I),
    ZSP_LIMITED_DEFAULTED (S, distortionDrive, F, 0.0f, 1.0f, 1.0f, 1.0f),
    ZSP_LIMITED_DEFAULTED (S, distortionGain, F, 0.0f, 1.0f, 0.7f, 0.7f),
    ZSP_LIMITED_DEFAULTED (S, distortionMix, F, 0.0f, 1.0f, 0.5f, 0.5f),
    ZSP_PLAIN (S, fixedVelocity, I),
    ZSP_PLAIN (S, cabinetOn, I),
    ZSP_PLAIN (S, delayRightDivision, I),
    ZSP_PLAIN (S, delayOn, I),
    ZSP_LIMITED_DEFAULTED (S, delayTime, F, 0.0f, 8.0f, 0.25f, 0.25f),
    ZSP_PLAIN (S, delayLeftDivision, I),
    ZSP_LIMITED_DEFAULTED (S, delayFeedback, F, 0.0f, 1.0f, 0.01f, 0.01f),
    ZSP_LIMITED_DEFAULTED (S, delayMix, F, 0.0f, 1.0f, 0.5f, 0.5f),
    ZSP_PLAIN (S, chorusOn, I),
    ZSP_LIMITED_DEFAULTED (S, chorusRate, F, 0.0f, highest, 0.5f, 0.5f),
    ZSP_LIMITED_DEFAULTED (S, chorusDepth, F, 0.0f, 1.0f, 0.5f, 0.5f),
    ZSP_LIMITED_DEFAULTED (S, chorusMix, F, 0.0f, 1.0f, 0.5f, 0.5f),
    ZSP_PLAIN (S, reverbOn, I),
    ZSP_LIMITED_DEFAULTED (S, reverbSize, F, 0.0f, 1.0f, 0.6f, 0.6f),
    ZSP_LIMITED_DEFAULTED (S, reverbDamping, F, 0.0f, 1.0f, 1.0f, 1.0f),
    ZSP_LIMITED_DEFAULTED (S, reverbWidth, F, 0.0f, 1.0f, 0.7f, 0.7f),
    ZSP_LIMITED_DEFAULTED (S, reverbMix, F, 0.0f, 1.0f, 0.5f, 0.5f),
};

using G = MGroupSettings;
// No group row carries a default; group rows only get limiting, with the four envelope scales held
// to 0..2 and falling back to 1 when not finite.
const FieldDescriptor group[] = {
    ZSP_PLAIN (G, triggerMode, I),
    ZSP_PLAIN (G, triggerChannel, I),
    ZSP_PLAIN (G, triggerNote, I),
    ZSP_PLAIN (G, triggerController, I),
    ZSP_PLAIN (G, controllerLow, I),
    ZSP_PLAIN (G, controllerHigh, I),
    ZSP_PLAIN (G, triggerProgram, I),
    ZSP_PLAIN (G, zoneChoice, I),
    ZSP_LIMITED (G, attackScale, 0.0f, 2.0f, 1.0f),
    ZSP_LIMITED (G, decayScale, 0.0f, 2.0f, 1.0f),
    ZSP_LIMITED (G, sustainScale, 0.0f, 2.0f, 1.0f),
    ZSP_LIMITED (G, releaseScale, 0.0f, 2.0f, 1.0f),
    ZSP_PLAIN (G, keyLow, I),
    ZSP_PLAIN (G, keyHigh, I),
    ZSP_PLAIN (G, velocityHigh, I),
    ZSP_PLAIN (G, velocityLow, I),
    ZSP_PLAIN (G, releaseTrigger, I),
    ZSP_LIMITED (G, releaseDecay, lowest, highest, 0.0f),
    ZSP_LIMITED (G, groupGain, lowest, maximumGroupGainDb, 0.0f),
    ZSP_PLAIN (G, leaveOnEvent, I),
    // Pairs the processor does not have feed the main pair only, which is
    // what pair 0 does.
    { "outputPair", offsetof (G, outputPair), I, Limit::zeroOutside, 0, maximumOutputPair, 0, false, 0 },
    ZSP_LIMITED (G, groupPan, -1.0f, 1.0f, 0.0f),
    ZSP_PLAIN (G, active, I),
    ZSP_LIMITED (G, tune, -12.0f, 12.0f, 0.0f),
};

using Z = MZoneSettings;
// The zone table has no defaults either, and its four uint64 frame rows must stay plain, because
// limitFields reads every limited non-float field as int32.
const FieldDescriptor zone[] = {
    ZSP_PLAIN (Z, rootKey, I),
    ZSP_PLAIN (Z, keyLow, I),
    ZSP_PLAIN (Z, keyHigh, I),
    ZSP_PLAIN (Z, velocityHigh, I),
    ZSP_PLAIN (Z, velocityLow, I),
    ZSP_PLAIN (Z, loopMode, I),
    // The frame positions are checked against the sample when the zone's
    // sound is read.
    ZSP_PLAIN (Z, startFrame, U),
    ZSP_PLAIN (Z, endFrame, U),
    ZSP_PLAIN (Z, loopStart, U),
    ZSP_PLAIN (Z, loopEnd, U),
    ZSP_LIMITED (Z, gain, lowest, maximumZoneGainDb, 0.0f),
    ZSP_LIMITED (Z, pan, -1.0f, 1.0f, 0.0f),
    ZSP_LIMITED (Z, attack, lowest, highest, 0.0f),
    ZSP_LIMITED (Z, decay, lowest, highest, 0.0f),
    ZSP_LIMITED (Z, sustain, lowest, highest, 0.0f),
    // What a zone whose block cannot be read releases with.
    ZSP_LIMITED (Z, release, lowest, highest, 100.0f),
    ZSP_LIMITED (Z, fineTune, lowest, highest, 0.0f),
    ZSP_PLAIN (Z, fixedPitch, I),
    ZSP_PLAIN (Z, ignoreVelocity, I),
    ZSP_PLAIN (Z, chokeGroup, I),
    ZSP_PLAIN (Z, loopCrossfade, I),
};

#undef ZSP_PLAIN
#undef ZSP_LIMITED
#undef ZSP_DEFAULTED
#undef ZSP_LIMITED_DEFAULTED

// HostParameterTable::find only tells the group section from the rest, so ids must be unique
// across all five instrument-side sections. Gain 2 and group Gain 100 differ only by section and
// block. Glide Time alone has 1000 in the last column; it is also the one row whose host unit is
// seconds while the field's header comment says milliseconds.
constexpr auto H = HostSection::instrument;
constexpr auto D = HostSection::distortion;
constexpr auto Y = HostSection::delay;
constexpr auto C = HostSection::chorus;
constexpr auto R = HostSection::reverb;
constexpr auto P = HostSection::group;

// Host order. Switch and effect defaults are the host's own (0), not the
// fields' defaults: hosts have always been told these.
const HostParameterDescriptor host[] = {
    { 2, "Gain", "dB", -60.0f, 6.0f, 0.0f, 1.0f, false, H, offsetof (S, gain), 1.0f },
    { 3, "Pan", "", -1.0f, 1.0f, 0.0f, 1.0f, false, H, offsetof (S, pan), 1.0f },
    { 1, "Glide Time", "s", 0.0f, 1.0f, 0.0f, 0.2f, false, H, offsetof (S, glideTime), 1000.0f },
    { 10, "Filter Cutoff Frequency", "", 0.0f, 1.0f, 1.0f, 0.2f, false, H, offsetof (S, cutoff), 1.0f },
    { 4, "LFO Rate", "hz", 0.001f, 20.0f, 1.0f, 1.0f, false, H, offsetof (S, lfoRate), 1.0f },
    { 5, "LFO Depth", "", 0.0f, 1.0f, 1.0f, 1.0f, false, H, offsetof (S, lfoDepth), 1.0f },

    { 200, "Distortion Enable", "", 0.0f, 1.0f, 0.0f, 1.0f, true, D, offsetof (S, distortionOn), 1.0f },
    { 400, "Distortion Drive", "", 0.0f, 1.0f, 0.0f, 1.0f, false, D, offsetof (S, distortionDrive), 1.0f },
    { 401, "Distortion Gain", "", 0.0f, 1.0f, 0.0f, 1.0f, false, D, offsetof (S, distortionGain), 1.0f },
    { 402, "Distortion Mix", "", 0.0f, 1.0f, 0.0f, 1.0f, false, D, offsetof (S, distortionMix), 1.0f },

    { 201, "Delay Enable", "", 0.0f, 1.0f, 0.0f, 1.0f, true, Y, offsetof (S, delayOn), 1.0f },
    { 405, "Delay Time", "s", 0.0f, 8.0f, 0.0f, 1.0f, false, Y, offsetof (S, delayTime), 1.0f },
    { 406, "Delay Feedback", "", 0.0f, 1.0f, 0.0f, 1.0f, false, Y, offsetof (S, delayFeedback), 1.0f },
    { 407, "Delay Mix", "", 0.0f, 1.0f, 0.0f, 1.0f, false, Y, offsetof (S, delayMix), 1.0f },

    // "Mod" before "Frequency" although their IDs run the other way.
    { 202, "Chorus Enable", "", 0.0f, 1.0f, 0.0f, 1.0f, true, C, offsetof (S, chorusOn), 1.0f },
    { 409, "Chorus Mod", "", 0.0f, 1.0f, 0.0f, 1.0f, false, C, offsetof (S, chorusDepth), 1.0f },
    { 408, "Chorus Frequency", "", 0.0f, 1.0f, 0.0f, 1.0f, false, C, offsetof (S, chorusRate), 1.0f },
    { 410, "Chorus Mix", "", 0.0f, 1.0f, 0.0f, 1.0f, false, C, offsetof (S, chorusMix), 1.0f },

    { 203, "Reverb Enable", "", 0.0f, 1.0f, 0.0f, 1.0f, true, R, offsetof (S, reverbOn), 1.0f },
    { 411, "Reverb Size", "", 0.0f, 1.0f, 0.0f, 1.0f, false, R, offsetof (S, reverbSize), 1.0f },
    { 412, "Reverb Damping", "", 0.0f, 1.0f, 0.0f, 1.0f, false, R, offsetof (S, reverbDamping), 1.0f },
    { 413, "Reverb Width", "", 0.0f, 1.0f, 0.0f, 1.0f, false, R, offsetof (S, reverbWidth), 1.0f },
    { 414, "Reverb Mix", "", 0.0f, 1.0f, 0.0f, 1.0f, false, R, offsetof (S, reverbMix), 1.0f },

    { 100, "Gain", "dB", -60.0f, 6.0f, 0.0f, 1.0f, false, P, offsetof (G, groupGain), 1.0f },
    { 106, "Pan", "", -1.0f, 1.0f, 0.0f, 1.0f, false, P, offsetof (G, groupPan), 1.0f },
    { 107, "Tune", "semitone", -12.0f, 12.0f, 0.0f, 1.0f, false, P, offsetof (G, tune), 1.0f },
    { 101, "Attack", "", 0.0f, 2.0f, 1.0f, 1.0f, false, P, offsetof (G, attackScale), 1.0f },
    { 102, "Decay", "", 0.0f, 2.0f, 1.0f, 1.0f, false, P, offsetof (G, decayScale), 1.0f },
    { 103, "Sustain", "", 0.0f, 2.0f, 1.0f, 1.0f, false, P, offsetof (G, sustainScale), 1.0f },
    { 104, "Release", "", 0.0f, 2.0f, 1.0f, 1.0f, false, P, offsetof (G, releaseScale), 1.0f },
};

constexpr auto knob = PanelKind::knob;
constexpr auto choice = PanelKind::choice;
constexpr auto toggle = PanelKind::toggle;
constexpr auto inInstrument = PanelBlock::instrument;
constexpr auto inGroups = PanelBlock::group;
using M = PanelMapping;

// Ids repeat across kinds, as with choice, toggle and block 200, so a control is only identified
// by kind and id together. The last column is -1 in every row but the output pair choice, which
// carries maximumOutputPair, the same bound the group table uses for that field.
const PanelControlDescriptor panel[] = {
    { knob, 1, inInstrument, offsetof (S, glideTime), M::magnitude, 1000.0, 0.0, false, -1 },
    { knob, 2, inInstrument, offsetof (S, gain), M::decibels, -30.0, 6.0, true, -1 },
    { knob, 3, inInstrument, offsetof (S, pan), M::centred, 2.0, 0.0, true, -1 },
    { knob, 4, inInstrument, offsetof (S, lfoRate), M::magnitude, 20.0, 0.001, true, -1 },
    { knob, 5, inInstrument, offsetof (S, lfoDepth), M::magnitude, 1.0, 0.0, false, -1 },
    { knob, 6, inInstrument, offsetof (S, reverbSend), M::magnitude, 1.0, 0.0, true, -1 },
    { knob, 7, inInstrument, offsetof (S, velocityRange), M::decibels, -60.0, 0.0, true, -1 },
    { knob, 8, inInstrument, offsetof (S, velocitySensitivity), M::decibels, -30.0, 0.0, true, -1 },
    { knob, 10, inInstrument, offsetof (S, cutoff), M::direct, 1.0, 0.0, true, -1 },
    { knob, 11, inInstrument, offsetof (S, fixedVelocity), M::scaled, 127.0, 0.0, false, -1 },
    { knob, 100, inGroups, offsetof (G, groupGain), M::decibels, -30.0, 6.0, true, -1 },
    { knob, 101, inGroups, offsetof (G, attackScale), M::scaled, 2.0, 0.0, true, -1 },
    { knob, 102, inGroups, offsetof (G, decayScale), M::scaled, 2.0, 0.0, true, -1 },
    { knob, 103, inGroups, offsetof (G, sustainScale), M::scaled, 2.0, 0.0, true, -1 },
    { knob, 104, inGroups, offsetof (G, releaseScale), M::scaled, 2.0, 0.0, true, -1 },
    { knob, 105, inGroups, offsetof (G, releaseDecay), M::scaled, 1000.0, 0.0, true, -1 },
    { knob, 106, inGroups, offsetof (G, groupPan), M::centred, 2.0, 0.0, true, -1 },
    { knob, 107, inGroups, offsetof (G, tune), M::centred, 24.0, 0.0, false, -1 },
    { knob, 400, inInstrument, offsetof (S, distortionDrive), M::direct, 1.0, 0.0, true, -1 },
    { knob, 401, inInstrument, offsetof (S, distortionGain), M::direct, 1.0, 0.0, true, -1 },
    { knob, 402, inInstrument, offsetof (S, distortionMix), M::direct, 1.0, 0.0, true, -1 },
    { knob, 405, inInstrument, offsetof (S, delayTime), M::direct, 1.0, 0.0, true, -1 },
    { knob, 406, inInstrument, offsetof (S, delayFeedback), M::direct, 1.0, 0.0, true, -1 },
    { knob, 407, inInstrument, offsetof (S, delayMix), M::direct, 1.0, 0.0, true, -1 },
    { knob, 408, inInstrument, offsetof (S, chorusRate), M::direct, 1.0, 0.0, true, -1 },
    { knob, 409, inInstrument, offsetof (S, chorusDepth), M::direct, 1.0, 0.0, true, -1 },
    { knob, 410, inInstrument, offsetof (S, chorusMix), M::direct, 1.0, 0.0, true, -1 },
    { knob, 411, inInstrument, offsetof (S, reverbSize), M::direct, 1.0, 0.0, true, -1 },
    { knob, 412, inInstrument, offsetof (S, reverbDamping), M::direct, 1.0, 0.0, true, -1 },
    { knob, 413, inInstrument, offsetof (S, reverbWidth), M::direct, 1.0, 0.0, true, -1 },
    { knob, 414, inInstrument, offsetof (S, reverbMix), M::direct, 1.0, 0.0, true, -1 },

    { choice, 1, inInstrument, offsetof (S, interpolation), M::none, 0.0, 0.0, false, -1 },
    { choice, 2, inInstrument, offsetof (S, velocityCurve), M::none, 0.0, 0.0, false, -1 },
    { choice, 3, inInstrument, offsetof (S, voiceMode), M::none, 0.0, 0.0, false, -1 },
    { choice, 4, inInstrument, offsetof (S, lfoShape), M::none, 0.0, 0.0, true, -1 },
    { choice, 5, inInstrument, offsetof (S, lfoTarget), M::none, 0.0, 0.0, false, -1 },
    { choice, 6, inInstrument, offsetof (S, modSource), M::none, 0.0, 0.0, false, -1 },
    { choice, 7, inInstrument, offsetof (S, filterType), M::none, 0.0, 0.0, true, -1 },
    { choice, 200, inInstrument, offsetof (S, delayLeftDivision), M::none, 0.0, 0.0, true, -1 },
    { choice, 201, inInstrument, offsetof (S, delayRightDivision), M::none, 0.0, 0.0, true, -1 },
    { choice, 100, inGroups, offsetof (G, triggerMode), M::none, 0.0, 0.0, false, -1 },
    { choice, 101, inGroups, offsetof (G, zoneChoice), M::none, 0.0, 0.0, false, -1 },
    { choice, 102, inGroups, offsetof (G, outputPair), M::none, 0.0, 0.0, false, maximumOutputPair },

    { toggle, 200, inInstrument, offsetof (S, distortionOn), M::none, 0.0, 0.0, true, -1 },
    { toggle, 201, inInstrument, offsetof (S, delayOn), M::none, 0.0, 0.0, true, -1 },
    { toggle, 202, inInstrument, offsetof (S, chorusOn), M::none, 0.0, 0.0, true, -1 },
    { toggle, 203, inInstrument, offsetof (S, reverbOn), M::none, 0.0, 0.0, true, -1 },
    { toggle, 204, inInstrument, offsetof (S, cabinetOn), M::none, 0.0, 0.0, true, -1 },
    { toggle, 100, inGroups, offsetof (G, releaseTrigger), M::none, 0.0, 0.0, false, -1 },
    { toggle, 101, inGroups, offsetof (G, leaveOnEvent), M::none, 0.0, 0.0, false, -1 },
};

// Counts a FieldDescriptor array at compile time; it takes no other element type, so the panel and
// host tables are counted by sizeof division instead.
template <std::size_t n>
constexpr std::size_t countOf (const FieldDescriptor (&)[n]) { return n; }

// Each field table also records the size of the struct its offsets index.
const FieldTable instrumentTable { instrument, countOf (instrument), sizeof (S) };
const FieldTable groupTable { group, countOf (group), sizeof (G) };
const FieldTable zoneTable { zone, countOf (zone), sizeof (Z) };
const PanelControlTable panelTable { panel, sizeof (panel) / sizeof (panel[0]) };
const HostParameterTable hostTable { host, sizeof (host) / sizeof (host[0]) };

// Reads and writes through the single-word accessors so a concurrent reader never sees a torn
// value. Examples: pan 1.5 clamps to 1.0 and is stored; a NaN glide becomes its fallback 0; glide
// 5000 stays, its bounds being infinite.
void limitFloat (float& field, float low, float high, float fallback) noexcept
{
    const float value = loadSetting (field);
    const float limited = std::isfinite (value) ? std::clamp (value, low, high) : fallback;
    // Stores only when the value changed. A NaN input compares unequal to its fallback, so it is
    // always replaced; an in-range value is never rewritten.
    if (! (limited == value))
        storeSetting (field, limited);
}

// Example: a velocityRange of -80 becomes -60 and 5 becomes 0; an in-range value causes no store.
void limitInt (std::int32_t& field, std::int32_t low, std::int32_t high) noexcept
{
    const std::int32_t value = loadSetting (field);
    const std::int32_t limited = std::clamp (value, low, high);
    if (limited != value)
        storeSetting (field, limited);
}
} // namespace

// Linear scan in table order comparing stringized member names; returns the first match, or null
// when no row has that name.
const FieldDescriptor* FieldTable::find (const char* name) const noexcept
{
    for (const auto& f : *this)
        if (std::strcmp (f.name, name) == 0)
            return &f;
    return nullptr;
}

// Matches only a row's starting offset, so an offset inside a field, such as byte 2 of a float,
// finds nothing and gives null.
const FieldDescriptor* FieldTable::findAt (std::size_t offset) const noexcept
{
    for (const auto& f : *this)
        if (f.offset == offset)
            return &f;
    return nullptr;
}

// First match in table order where the ids agree and both sides are, or both are not, the group
// section. Example: find(HostSection::reverb, 2) returns the instrument Gain row, while
// find(HostSection::group, 2) returns null.
const HostParameterDescriptor* HostParameterTable::find (HostSection section, int id) const noexcept
{
    for (const auto& p : *this)
        if (p.id == id && (p.section == HostSection::group) == (section == HostSection::group))
            return &p;
    return nullptr;
}

// Both must match because ids repeat across kinds: knob 1 is glideTime, while choice 1 is
// interpolation.
const PanelControlDescriptor* PanelControlTable::find (PanelKind kind, int id) const noexcept
{
    for (const auto& c : *this)
        if (c.kind == kind && c.id == id)
            return &c;
    return nullptr;
}

// The tables have static storage duration, so callers may keep the returned references for the
// life of the program.
const PanelControlTable& panelControls() noexcept { return panelTable; }
const FieldTable& instrumentFields() noexcept { return instrumentTable; }
const FieldTable& groupFields() noexcept { return groupTable; }
const FieldTable& zoneFields() noexcept { return zoneTable; }
const HostParameterTable& hostParameters() noexcept { return hostTable; }

// block must point to a struct of the table's own type, since offsets index it as raw bytes.
// Fields are checked in table order and each is changed independently.
void limitFields (const FieldTable& table, void* block) noexcept
{
    auto* bytes = static_cast<unsigned char*> (block);
    for (const auto& f : table)
    {
        // Plain and defaulted-only rows, which include every uint64 frame row, are skipped before
        // any typed read.
        if (f.limit == Limit::none)
            continue;
        if (f.type == FieldType::float32)
        {
            limitFloat (fieldOf<float> (*bytes, f.offset), f.low, f.high, f.fallback);
            continue;
        }
        // Every limited row that is not float32 is read as int32 here, with the float bounds
        // truncated to int32.
        auto& field = fieldOf<std::int32_t> (*bytes, f.offset);
        const auto low = static_cast<std::int32_t> (f.low);
        const auto high = static_cast<std::int32_t> (f.high);
        if (f.limit == Limit::clamp)
            limitInt (field, low, high);
        else
        {
            // zeroOutside takes 0, not the nearest bound: an outputPair of -1 or one above
            // maximumOutputPair becomes 0, and in-range values are left without a store.
            const std::int32_t value = loadSetting (field);
            if (value < low || value > high)
                storeSetting (field, std::int32_t (0));
        }
    }
}
} // namespace settingsfields
