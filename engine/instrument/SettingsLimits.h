// Ranges for the settings blocks that arrive raw from instrument files and
// host state. Every value is brought into the range its control offers, so
// that no field can make the render overflow, go silent for good or fill the
// effect and filter histories with values that are not numbers. Every float
// field that is not finite (NaN or an infinity) takes its default, so that
// neither the engine nor a control of the panel ever sees one.
#pragma once

struct MInstrumentSettings;
struct MGroupSettings;
struct MZoneSettings;

// Glide, gains, pan, LFO, cutoff, levels and effect parameters of the
// instrument block.
void limitInstrumentSettings (MInstrumentSettings& settings) noexcept;

// Output pair (0..15, anything else plays into the main pair only), gain,
// pan, tune, envelope scales and release decay of a group block.
void limitGroupSettings (MGroupSettings& settings) noexcept;

// Gain, pan, envelope and fine tune of a zone block.
void limitZoneSettings (MZoneSettings& settings) noexcept;

// Highest gains a block may ask for, in dB.
constexpr float maximumInstrumentGainDb = 6.0f;
constexpr float maximumGroupGainDb = 6.0f;
constexpr float maximumZoneGainDb = 24.0f;

// Highest group output pair: the processor has 16 stereo outputs.
constexpr int maximumOutputPair = 15;
