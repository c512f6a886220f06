/*
 * Implements the time-based effects: a cookbook biquad, a two-channel feedback delay whose wet
 * signal passes a low-pass and then a high-pass biquad, and a chorus built from two fractional
 * ring buffers swept by sine oscillators. MStereoDelay allocates its full 8-second lines once and
 * afterwards only moves a wrap length, so time changes never allocate. Its filters output 0 until
 * setSampleRate designs them. MChorus allocates in its constructor and in setSampleRate, and its
 * process reads both lines before writing either.
 */
#include "engine/effects/DelayChorus.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr double pi = 3.14159265358979323846;
}

//==============================================================================
void MRackFilter::setup (int newType, double newFrequency, double sampleRate, double newQ, double newGain) noexcept
{
    if (! (sampleRate > 0.0) || ! std::isfinite (sampleRate) || ! (newQ > 0.0) || ! std::isfinite (newQ)
        || ! std::isfinite (newFrequency))
        return;

    // Example: at 22050 Hz the delay's 12 kHz low-pass is pulled down to 9922.5 Hz; at 44100 Hz
    // the range is 44.1 .. 19845 Hz, so 150 Hz and 12 kHz pass unchanged.
    newFrequency = std::clamp (newFrequency, 1.0e-3 * sampleRate, 0.45 * sampleRate);

    type = newType;
    frequency = static_cast<float> (newFrequency);
    gain = static_cast<float> (newGain);
    q = static_cast<float> (newQ);
    alpha = a0 = a1 = a2 = b0 = b1 = b2 = 0.0;

    const double w = newFrequency * 2.0 * pi / sampleRate;
    alpha = std::sin (w) / (2.0 * newQ);
    const double cs = std::cos (w);

    if (type == lowPass)
    {
        b0 = b2 = (1.0 - cs) / 2.0;
        b1 = 1.0 - cs;
    }
    else
    {
        b0 = b2 = (1.0 + cs) / 2.0;
        b1 = -(1.0 + cs);
    }

    a0 = 1.0 + alpha;
    a1 = -2.0 * cs;
    a2 = 1.0 - alpha;

    // Dividing by a0 here means process needs no division; with the Q of 1/sqrt 2 that the delay
    // uses, the response is Butterworth.
    b0n = static_cast<float> (b0 / a0);
    b1n = static_cast<float> (b1 / a0);
    b2n = static_cast<float> (b2 / a0);
    a1n = static_cast<float> (a1 / a0);
    a2n = static_cast<float> (a2 / a0);
}

//==============================================================================
MStereoDelay::MStereoDelay()
    : lineLeft (std::make_unique<float[]> (capacity)),
      lineRight (std::make_unique<float[]> (capacity))
{
    // make_unique value-initialises, so both lines of 1536000 floats (about 6 MB each) start
    // zeroed; the mix ramps towards 1, which outputs only the filtered wet signal.
    mixRamp.reset (441);
    mixRamp.setTargetValue (1.0f);
}

void MStereoDelay::process (float inLeft, float inRight) noexcept
{
    // The slot about to be overwritten holds the sample written lengthLeft calls ago, which is the
    // delay output; a length of 0 or 1 reads last call's write, a one-sample delay.
    const float delayedLeft = lineLeft[static_cast<std::size_t> (writeLeft)];
    const float delayedRight = lineRight[static_cast<std::size_t> (writeRight)];

    lineLeft[static_cast<std::size_t> (writeLeft++)] = delayedLeft * feedback + inLeft;
    lineRight[static_cast<std::size_t> (writeRight++)] = delayedRight * feedback + inRight;

    const float m = mixRamp.getNextValue();
    const float wetLeft = highPassLeft.process (lowPassLeft.process (delayedLeft));
    outputLeft = (1.0f - m) * inLeft + m * wetLeft;
    const float wetRight = highPassRight.process (lowPassRight.process (delayedRight));
    outputRight = (1.0f - m) * inRight + m * wetRight;

    // Lengths never exceed the capacity, so the positions stay inside the lines.
    if (writeLeft >= lengthLeft)
        writeLeft = 0;
    if (writeRight >= lengthRight)
        writeRight = 0;
}

// Serves both channels through references to their fields. A negative time passes the check and
// gives length 0. Example: 0.5 s at 48000 Hz gives length 24000 and raises used to at least 24001;
// 8 s at 384 kHz would be 3072000 samples and is held to the capacity.
void MStereoDelay::setTime (float seconds, float sampleRate, float& time, int& length, int& used) noexcept
{
    if (! (seconds <= maxTime) || ! (sampleRate > 0.0f) || ! std::isfinite (sampleRate))
        return;

    time = seconds;
    const float samples = seconds * sampleRate;
    length = static_cast<int> (std::clamp (samples, 0.0f, static_cast<float> (capacity)));
    // A write position wraps at the length, or writes once more at its
    // old place when the length shrank below it.
    used = std::max (used, std::min (length + 1, static_cast<int> (capacity)));
}

void MStereoDelay::setLeftTime (float seconds, float sampleRate) noexcept
{
    setTime (seconds, sampleRate, timeLeft, lengthLeft, usedLeft);
}

void MStereoDelay::setRightTime (float seconds, float sampleRate) noexcept
{
    setTime (seconds, sampleRate, timeRight, lengthRight, usedRight);
}

void MStereoDelay::setFeedback (float newFeedback) noexcept
{
    if (std::isfinite (newFeedback))
        feedback = std::clamp (newFeedback, -1.0f, 1.0f);
}

// Only slots below usedLeft and usedRight can be non-zero, so only those are zeroed; afterwards
// used covers the current lengths plus one, the range process reaches from position 0.
void MStereoDelay::clear() noexcept
{
    std::fill_n (lineLeft.get(), usedLeft, 0.0f);
    std::fill_n (lineRight.get(), usedRight, 0.0f);
    usedLeft = std::min (lengthLeft + 1, static_cast<int> (capacity));
    usedRight = std::min (lengthRight + 1, static_cast<int> (capacity));
    outputLeft = outputRight = 0.0f;
    writeLeft = writeRight = 0;
}

void MStereoDelay::reset() noexcept
{
    clear();
    highPassLeft.clearHistory();
    highPassRight.clearHistory();
    lowPassLeft.clearHistory();
    lowPassRight.clearHistory();
}

// Example: at 48000 Hz the mix ramp gets 480 steps. The biquads keep their history across this
// redesign; reset() clears it.
void MStereoDelay::setSampleRate (double sampleRate) noexcept
{
    if (! (sampleRate > 0.0) || ! std::isfinite (sampleRate))
        return;

    mixRamp.reset (static_cast<int> (std::min (std::floor (sampleRate * 0.01), 1.0e6)));

    const double q = static_cast<double> (1.0f / std::sqrt (2.0f));
    highPassLeft.setup (MRackFilter::highPass, 150.0, sampleRate, q, 0.0);
    lowPassLeft.setup (MRackFilter::lowPass, 12000.0, sampleRate, q, 0.0);
    highPassRight.setup (MRackFilter::highPass, 150.0, sampleRate, q, 0.0);
    lowPassRight.setup (MRackFilter::lowPass, 12000.0, sampleRate, q, 0.0);
}

//==============================================================================
void MDelayLine::resize (int newSize)
{
    // The old buffer is dropped and size zeroed before allocating, so if the allocation throws the
    // line is left empty and reads 0.
    buffer.reset();
    size = 0;
    if (newSize > 0)
    {
        buffer = std::make_unique<float[]> (static_cast<std::size_t> (newSize));
        size = newSize;
    }
}

void MDelayLine::clear() noexcept
{
    if (size > 0)
        std::fill_n (buffer.get(), size, 0.0f);
}

// Example: size 4410, writePosition 10, delay 100.5: p = -90.5, fmod keeps -90.5, adding the
// length gives 4319.5, so slots 4319 and 4320 are mixed half and half.
float MDelayLine::read (float delay) const noexcept
{
    if (size <= 0)
        return 0.0f;

    const float length = static_cast<float> (size);
    float p = static_cast<float> (writePosition) - delay;
    if (p >= length)
        p -= length;
    if (! (p >= 0.0f && p < length))
    {
        // fmod rather than repeated steps: a huge delay would never finish.
        p = std::fmod (p, length);
        if (p < 0.0f)
            p += length;
        // A p just below 0 plus the length can round to exactly the length in float, which this
        // second check catches.
        if (! (p >= 0.0f && p < length))
            p = 0.0f;
    }

    const int i = std::clamp (static_cast<int> (p), 0, size - 1);
    const float f = p - static_cast<float> (i);
    const float current = buffer[static_cast<std::size_t> (i)];

    constexpr float epsilon = 1.1920929e-07f;
    if (f == 0.0f || (f > -epsilon && f < epsilon))
        return current;

    const float next = buffer[static_cast<std::size_t> (i + 1 < size ? i + 1 : 0)];
    return current + (next - current) * f;
}

void MDelayLine::write (float x) noexcept
{
    if (size <= 0)
        return;

    writePosition %= size;
    buffer[static_cast<std::size_t> (writePosition)] = x;
    writePosition = (writePosition + 1) % size;
}

//==============================================================================
float MSineOscillator::tick() noexcept
{
    const float result = std::sin (phase);
    phase += increment;
    if (phase >= period)
        phase -= period;
    if (! (phase >= 0.0f && phase < period))
    {
        // Huge or negative increments: a subtraction loop might never end.
        phase = std::fmod (phase, period);
        if (phase < 0.0f)
            phase += period;
        if (! (phase >= 0.0f && phase < period))
            phase = 0.0f;
    }
    return result;
}

void MSineOscillator::updateIncrement() noexcept
{
    // Example: 0.7 Hz at 44100 Hz gives about 9.97e-5 radians per sample. A zero rate makes the
    // increment infinite or NaN, which becomes 0 and halts the oscillator.
    increment = frequency * period / sampleRate;
    if (! std::isfinite (increment))
        increment = 0.0f;
}

//==============================================================================
MChorus::MChorus()
{
    depthRamp.setCurrentAndTargetValue (0.5f);
    depthRamp.reset (rampSteps);
    mixRamp.setCurrentAndTargetValue (0.5f);
    mixRamp.reset (rampSteps);
    setOscillators (0.7f, 0.9f, 44100.0f);
    lineLeft.resize (4410);
    lineRight.resize (4410);
}

void MChorus::setSampleRate (float sampleRate)
{
    if (! (sampleRate > 0.0f) || ! std::isfinite (sampleRate))
        return;

    // At least one sample, and never more than 100 ms at 1 MHz.
    const double samples = std::clamp (std::trunc (static_cast<double> (sampleRate) * 0.1), 1.0, 100000.0);
    // Example: 48000 Hz gives 4800-sample lines. The write position and the oscillator phases are
    // not reset; write wraps the position into the new size.
    lineLeft.resize (static_cast<int> (samples));
    lineRight.resize (static_cast<int> (samples));
    setOscillators (0.7f, 0.9f, sampleRate);
    delayLeft = delayRight = 0.0f;
}

void MChorus::clear() noexcept
{
    lineLeft.clear();
    lineRight.clear();
}

void MChorus::setFrequency (float hz) noexcept
{
    if (! std::isfinite (hz))
        return;

    oscillatorLeft.setFrequency (hz);
    oscillatorLeft.updateIncrement();
    oscillatorRight.setFrequency (hz * 1.2f);
    oscillatorRight.updateIncrement();
}

void MChorus::setOscillators (float leftHz, float rightHz, float sampleRate) noexcept
{
    oscillatorLeft.setFrequency (leftHz);
    oscillatorLeft.setSampleRate (sampleRate);
    oscillatorLeft.updateIncrement();
    oscillatorRight.setFrequency (rightHz);
    oscillatorRight.setSampleRate (sampleRate);
    oscillatorRight.updateIncrement();
}

void MChorus::process (float& left, float& right) noexcept
{
    // Example with depth 0.5: modLeft sweeps 0.505 .. 100.5 samples, so delayLeft spans about
    // 100.5 .. 200.5 and the right delay sits 10 samples later; at depth 1 the right delay reaches
    // about 311 samples, and read wraps anything beyond the line.
    const float d = depthRamp.getNextValue();
    const float sineLeft = oscillatorLeft.tick();
    const float modLeft = static_cast<float> ((static_cast<double> (sineLeft) + 1.01) * static_cast<double> (d) * 100.0);
    const float sineRight = oscillatorRight.tick();
    const float modRight = static_cast<float> ((static_cast<double> (sineRight) + 1.01) * static_cast<double> (d) * 100.0);

    delayLeft = static_cast<float> (static_cast<double> (baseScale * 200.0f + modLeft) + 0.002);
    delayRight = static_cast<float> (static_cast<double> (baseScale * 220.0f + modRight) + 0.0015);

    // Both lines are read before either is written, so the cross-feed uses this frame's wet values
    // and each delay counts from the write about to happen.
    const float inLeft = left, inRight = right;
    const float wetLeft = lineLeft.read (delayLeft);
    const float wetRight = lineRight.read (delayRight);

    lineLeft.write (feedback * wetRight + inLeft);
    lineRight.write (feedback * wetLeft + inRight);

    const float m = mixRamp.getNextValue();
    left = (1.0f - m) * inLeft + m * wetLeft;
    right = (1.0f - m) * inRight + m * wetRight;
}
