// Pitch, gain, velocity and interpolation helpers shared by the voices and
// the MIDI dispatch. The pitch and gain lookups read the process-wide tables
// that the first instrument fills when it starts the streaming service.
#pragma once

// Pitch factor for a number of semitones. Within two octaves either way the
// table gives it in steps of a hundredth of a semitone, truncated toward 0.
float semitonesToRatio (float semitones) noexcept;

// Linear gain for decibels. From -60 dB to 0 dB the table gives it in steps
// of a hundredth of a decibel, truncated toward 0 dB.
float dbToGain (float decibels) noexcept;

// Velocity curve 0 "Normal", 1 "Weak", 2 "Strong" at a velocity, 0..1. Any
// other curve reads "Weak"; velocities outside 0..127 read the nearest end.
float velocityCurveValue (int curve, int velocity) noexcept;

// Interpolates between `current` and `next` at `fraction` (0..1) from four
// neighbouring points: kind 0 linear, 1 cubic Hermite, 2 optimal 4-point
// (for 2x-oversampled input). Any other kind gives 0.
float interpolateSample (float fraction, float previous, float current, float next, float afterNext, int kind) noexcept;
