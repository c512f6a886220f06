#pragma once

#include "engine/common/LinearRamp.h"

#include <memory>

// Second-order low-pass or high-pass (Audio EQ Cookbook), direct form I.
// Until set up it outputs 0.
class MRackFilter
{
public:
    enum Type
    {
        lowPass = 0,
        highPass = 1
    };

    // Ignored for a non-positive or non-finite rate or Q. The frequency is
    // limited to 0.45 x rate: at or above Nyquist the design turns unstable.
    // Keeps the history.
    void setup (int type, double frequency, double sampleRate, double q, double gain) noexcept;

    float process (float x) noexcept
    {
        const float y = b1n * x1 + b0n * x + b2n * x2 - a1n * y1 - a2n * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }

    void clearHistory() noexcept { y1 = y2 = x1 = x2 = 0.0f; }

private:
    float frequency = 0.0f;
    float q = 0.0f;
    float gain = 0.0f;
    int type = highPass;
    double alpha = 0.0, a0 = 0.0, a1 = 0.0, a2 = 0.0, b0 = 0.0, b1 = 0.0, b2 = 0.0;
    float b0n = 0.0f, b1n = 0.0f, b2n = 0.0f, a1n = 0.0f, a2n = 0.0f;
    float y1 = 0.0f, y2 = 0.0f, x1 = 0.0f, x2 = 0.0f;
};

// Two-channel feedback delay of up to 8 s per channel. The wet signal passes
// a low-pass and then a high-pass before the mix; the feedback path is not
// filtered.
class MStereoDelay
{
public:
    // 8 s at 192 kHz. Allocated once, so time changes never allocate.
    static constexpr int capacity = 1536000;
    static constexpr float maxTime = 8.0f;

    MStereoDelay();

    MStereoDelay (const MStereoDelay&) = delete;
    MStereoDelay& operator= (const MStereoDelay&) = delete;

    void process (float inLeft, float inRight) noexcept;

    // A time above 8 s (or NaN, or an unusable rate) leaves the channel as it
    // was. The length is time x rate truncated, limited to 0 .. capacity.
    void setLeftTime (float seconds, float sampleRate) noexcept;
    void setRightTime (float seconds, float sampleRate) noexcept;

    // Limited to -1 .. 1 so the loop cannot grow without bound; a non-finite
    // value is ignored.
    void setFeedback (float newFeedback) noexcept;
    void setMix (float mix) noexcept { mixRamp.setTargetValue (mix); }

    // Zeroes both lines, outputs and write positions.
    void clear() noexcept;
    // As clear(), and the wet-path filters forget their history too.
    void reset() noexcept;
    // Mix ramp of 10 ms that jumps to its target, and the wet-path filters.
    void setSampleRate (double sampleRate) noexcept;

    float getOutputLeft() const noexcept { return outputLeft; }
    float getOutputRight() const noexcept { return outputRight; }
    float getLeftTime() const noexcept { return timeLeft; }
    float getRightTime() const noexcept { return timeRight; }
    int getLeftLength() const noexcept { return lengthLeft; }
    int getRightLength() const noexcept { return lengthRight; }

private:
    static void setTime (float seconds, float sampleRate, float& time, int& length, int& used) noexcept;

    int writeLeft = 0, writeRight = 0;
    int lengthLeft = 0, lengthRight = 0;
    // Slots written since the last clear lie below these: a clear need not
    // touch the rest of the 8-second lines.
    int usedLeft = 1, usedRight = 1;
    float outputLeft = 0.0f, outputRight = 0.0f;
    float timeLeft = 0.0f, timeRight = 0.0f;
    float feedback = 0.0f;
    MLinearRamp mixRamp;
    std::unique_ptr<float[]> lineLeft, lineRight;
    MRackFilter highPassLeft, highPassRight, lowPassLeft, lowPassRight;
};

// Ring buffer with a linearly interpolated fractional read.
class MDelayLine
{
public:
    MDelayLine() = default;

    MDelayLine (const MDelayLine&) = delete;
    MDelayLine& operator= (const MDelayLine&) = delete;

    // New zeroed buffer of newSize samples (none for newSize <= 0); the write
    // position stays and is wrapped at the next write. Allocates.
    void resize (int newSize);
    void clear() noexcept;

    // The sample written `delay` writes before the one about to happen; any
    // delay is wrapped into the line, a non-finite one reads the oldest slot.
    // An empty line reads 0.
    float read (float delay) const noexcept;
    void write (float x) noexcept;

    int getSize() const noexcept { return size; }
    int getWritePosition() const noexcept { return writePosition; }

private:
    int writePosition = 0;
    int size = 0;
    std::unique_ptr<float[]> buffer;
};

class MSineOscillator
{
public:
    // sin (phase), then advances the phase.
    float tick() noexcept;

    void setFrequency (float hz) noexcept { frequency = hz; }
    void setSampleRate (float hz) noexcept { sampleRate = hz; }
    // Increment = frequency x 2 pi / rate; 0 when that is not finite.
    void updateIncrement() noexcept;

    float getFrequency() const noexcept { return frequency; }
    float getSampleRate() const noexcept { return sampleRate; }
    float getIncrement() const noexcept { return increment; }
    float getPhase() const noexcept { return phase; }

private:
    float period = 6.2831855f;
    float frequency = 0.0f;
    float phase = 0.0f;
    float sampleRate = 44100.0f;
    float increment = 0.0f;
};

// Two-voice chorus: each channel reads its line at a delay swept by its own
// oscillator, and each line is fed its channel plus the other channel's wet
// signal.
class MChorus
{
public:
    static constexpr int rampSteps = 441;

    MChorus();

    // Lines of 100 ms (new, zeroed), oscillators back to 0.7 and 0.9 Hz.
    // Allocates: not for the audio thread.
    void setSampleRate (float sampleRate);

    // Left oscillator at hz, right at hz x 1.2.
    void setFrequency (float hz) noexcept;
    // Zeroes both lines. No allocation.
    void clear() noexcept;
    void setDepth (float depth) noexcept { depthRamp.setTargetValue (depth); }
    void setMix (float mix) noexcept { mixRamp.setTargetValue (mix); }

    void process (float& left, float& right) noexcept;

    const MSineOscillator& getLeftOscillator() const noexcept { return oscillatorLeft; }
    const MSineOscillator& getRightOscillator() const noexcept { return oscillatorRight; }
    const MDelayLine& getLeftLine() const noexcept { return lineLeft; }
    const MDelayLine& getRightLine() const noexcept { return lineRight; }
    float getLeftDelay() const noexcept { return delayLeft; }
    float getRightDelay() const noexcept { return delayRight; }

private:
    void setOscillators (float leftHz, float rightHz, float sampleRate) noexcept;

    MLinearRamp depthRamp, mixRamp;
    const float baseScale = 0.5f;
    const float feedback = 0.45f;
    float delayLeft = 0.0f, delayRight = 0.0f;
    MSineOscillator oscillatorLeft, oscillatorRight;
    MDelayLine lineLeft, lineRight;
};
