// Ranges for the settings blocks that arrive raw from instrument files and
// host state. Every value is brought into the range its control offers, so
// that no field can make the render overflow, go silent for good or fill the
// effect and filter histories with values that are not numbers.
#pragma once

struct MInstrumentSettings;
struct MGroupSettings;
struct MZoneSettings;

// Gains, pan, levels and effect parameters of the instrument block. A field
// that is not a number takes its default.
void limitInstrumentSettings (MInstrumentSettings& settings) noexcept;

// Output pair (0..15, anything else plays into the main pair only), gain,
// pan, tune and envelope scales of a group block.
void limitGroupSettings (MGroupSettings& settings) noexcept;

// Gain, pan, sustain and fine tune of a zone block.
void limitZoneSettings (MZoneSettings& settings) noexcept;

// Highest gains a block may ask for, in dB.
constexpr float maximumInstrumentGainDb = 6.0f;
constexpr float maximumGroupGainDb = 6.0f;
constexpr float maximumZoneGainDb = 24.0f;

// Highest group output pair: the processor has 16 stereo outputs.
constexpr int maximumOutputPair = 15;
