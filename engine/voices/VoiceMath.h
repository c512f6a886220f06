// Pitch, gain, velocity and interpolation helpers shared by the voices and
// the MIDI dispatch. The pitch and gain lookups read the process-wide tables
// that the first instrument fills when it starts the streaming service.
#pragma once

#include "engine/instrument/InstrumentSettings.h"

#include <cmath>

// The balance law for a pan position in -1..1 (the instrument's, a zone's
// and the LFO's pan): the near side keeps full level, the far side falls
// linearly to silence at the extreme.
struct PanGains
{
    float left = 1.0f, right = 1.0f;
};

// One smoothing step: moves a value by a fixed step toward its target, and
// onto it once within a step.
inline float stepToward (float current, float target, float step) noexcept
{
    if (std::fabs (current - target) < step)
        return target;
    return current < target ? current + step : current - step;
}

inline PanGains panGains (float pan) noexcept
{
    if (pan <= 0.0f)
        return { 1.0f, std::fabs (pan + 1.0f) };
    return { std::fabs (1.0f - pan), 1.0f };
}

// Pitch factor for a number of semitones. Within two octaves either way the
// table gives it in steps of a hundredth of a semitone, truncated toward 0.
float semitonesToRatio (float semitones) noexcept;

// Linear gain for decibels. From -60 dB to 0 dB the table gives it in steps
// of a hundredth of a decibel, truncated toward 0 dB.
float dbToGain (float decibels) noexcept;

// Velocity curve 0 "Normal", 1 "Weak", 2 "Strong" at a velocity, 0..1. Any
// other curve reads "Weak"; velocities outside 0..127 read the nearest end.
float velocityCurveValue (int curve, int velocity) noexcept;

#include "engine/voices/InterpolatePoints.inc"

// Interpolates between `current` and `next` at `fraction` (0..1) from four
// neighbouring points: kind 0 linear, 1 cubic Hermite, 2 optimal 4-point
// (for 2x-oversampled input). Any other kind gives 0.
inline float interpolateSample (float fraction, float previous, float current, float next, float afterNext, int kind) noexcept
{
    return interpolatePoints (fraction, previous, current, next, afterNext, kind);
}
