/*
 * Runs each sample through a drive-controlled tone network and a diode-clipper curve at an
 * oversampled rate, then brings it back down. The clipper curve is solved once by Newton's method
 * into a table shared by all instances. process interpolates the input into sub-samples, filters
 * each through the tone network, reads the curve with 4-point interpolation, low-passes the result
 * with MOnePoleLowpass and keeps the last sub-sample. setDrive redesigns the network when the
 * smoothed drive or the rate changes, and prepare rebuilds the low-pass from the rate setDrive
 * last stored. processCabinet is a separate convolution stage.
 */
#include "engine/Distortion.h"

#include "engine/Cabinet.h"

#include <algorithm>
#include <cmath>

namespace
{

constexpr float twoPi = 6.2831855f;

// Output y of an anti-parallel diode pair (thermal voltage 0.026 V) behind a
// series resistance, for input x: x = y + 0.02 sinh (y / 0.026).
double solveDiodeClipper (double x, double guess)
{
    double y = guess;
    // This is Newton's method on f(y) = y + 0.02 sinh (y / 0.026) - x. The slope is never below 1,
    // so each step is finite. The loop stops once a step falls below about 1e-16 of y, or after
    // 100 steps.
    for (int i = 0; i < 100; ++i)
    {
        const double f = y + 0.02 * std::sinh (y / 0.026) - x;
        const double slope = 1.0 + (0.02 / 0.026) * std::cosh (y / 0.026);
        const double step = f / slope;
        y -= step;
        if (std::fabs (step) <= 1e-17 + 1e-16 * std::fabs (y))
            break;
    }
    return y;
}

struct WaveshaperTable
{
    float values[MDistortion::tableSize];

    WaveshaperTable()
    {
        // Entry k holds the clipper's output for input (k - centre) / 1000. Only the positive half
        // is solved; the negative half is mirrored because the curve is odd.
        constexpr int centre = MDistortion::tableSize / 2;
        values[centre] = 0.0f;
        double y = 0.0;
        for (int k = centre + 1; k < MDistortion::tableSize; ++k)
        {
            // Newton from the previous entry's solution converges in a few steps.
            y = solveDiodeClipper (static_cast<double> (k - centre) / 1000.0, y);
            values[k] = static_cast<float> (y);
            values[2 * centre - k] = -values[k];
        }
    }
};

} // namespace

//==============================================================================
void MOnePoleLowpass::setup (float cutoff, float rate) noexcept
{
    // A cutoff or rate that is zero, negative, NaN or infinite returns before anything changes, so
    // the old coefficients and history stay.
    if (! (cutoff > 0.0f) || ! (rate > 0.0f) || ! std::isfinite (cutoff) || ! std::isfinite (rate))
        return;

    // In this bilinear design, theta is pi times cutoff over rate, and c reduces to 1 / tan
    // (theta). For example, a cutoff at a quarter of the rate gives c = 1, a0 = 2 and a1 = 0,
    // hence b0n = b1n = 0.5 and a1n = 0.
    const float theta = (cutoff * twoPi) * (1.0f / rate) * 0.5f;
    const float k = 2.0f / (1.0f / rate);
    const float c = k / (k * static_cast<float> (std::tan (static_cast<double> (theta))));
    a0 = 1.0f + c;
    a1 = 1.0f - c;
    b0 = 1.0f;
    b1 = 1.0f;
    b0n = b0 / a0;
    b1n = b1 / a0;
    a1n = a1 / a0;
    x1 = 0.0f;
    y1 = 0.0f;
}

//==============================================================================
const float* MDistortion::getWaveshaperTable()
{
    // The table is built on first use and shared by every instance.
    static const WaveshaperTable shared;
    return shared.values;
}

MDistortion::MDistortion()
    : table (getWaveshaperTable())
{
    decimation.setup (22050.0f, 44100.0f);
    impulse.assign (cabinetResponseLength, 0.0f);

    driveRamp.reset (rampSteps);
    // lastDrive starts equal to the ramp so that the setDrive call below sees a changed smoothed
    // value and designs the tone network.
    driveRamp.setTargetValue (0.99f);
    lastDrive = 0.99f;
    setDrive (0.9f, 44100.0);

    // The table's last entry is its largest output, so this scales the top of the clipper curve to
    // 1.
    outputGain = 1.0f / table[tableSize - 1];
    gainRamp.reset (rampSteps);
    gainRamp.setTargetValue (1.0f);
    mixRamp.reset (rampSteps);
    mixRamp.setTargetValue (1.0f);

    decimation.setup (sampleRate / 2.0f, sampleRate * static_cast<float> (oversampling));
    resetState();
    loadCabinet();
}

void MDistortion::setDrive (float drive, double rate) noexcept
{
    if (! std::isfinite (drive))
        return;

    // Beyond 0..1 the ground-leg resistance would go negative and the
    // network unstable.
    drive = std::clamp (drive, 0.0f, 1.0f);

    driveRamp.setTargetValue (drive);
    // Each call advances the ramp one step, so the smoothed value reaches a new target only over
    // repeated calls.
    const float smoothed = driveRamp.getNextValue();

    const bool rateUsable = rate > 0.0 && std::isfinite (rate);
    const float newRate = rateUsable ? static_cast<float> (rate) : sampleRate;

    // The rate counts too: a settled ramp must not leave the network
    // designed for the previous host rate.
    if (smoothed == lastDrive && newRate == sampleRate)
        return;

    sampleRate = newRate;
    lastDrive = smoothed;

    const double fs = rateUsable ? rate : static_cast<double> (sampleRate);
    // For example, drive 1 gives r = 4.7 kilohms and drive 0 gives about 1.0047 megohms.
    const double r = static_cast<double> ((1.0f - drive) * 1000000.0f + 4700.0f);
    const double c1 = 0.047e-6, c2 = 10.0e-12, rf = 1000000.0;
    // k is twice the oversampled rate, the bilinear transform's constant, so the network is
    // designed at the rate process runs it.
    const double k = 2.0 / (1.0 / (oversampling * fs));
    const double bn = c1 * rf + c1 * r + c2 * rf;
    const double bd = c1 * r + c2 * rf;
    const double p = c2 * c1 * r * rf;
    const double kk = k * k;

    b0 = static_cast<float> (1.0 + k * bn + kk * p);
    b1 = static_cast<float> (2.0 - 2.0 * kk * p);
    b2 = static_cast<float> (1.0 - k * bn + kk * p);
    a0 = static_cast<float> (1.0 + k * bd + kk * p);
    a1 = static_cast<float> (2.0 - 2.0 * kk * p);
    a2 = static_cast<float> (1.0 - k * bd + kk * p);
    bandPass = static_cast<float> (k * c1 * rf);
}

void MDistortion::prepare() noexcept
{
    decimation.setup (sampleRate / 2.0f, sampleRate * static_cast<float> (oversampling));
    resetState();
}

void MDistortion::resetState() noexcept
{
    x1 = x2 = w1 = w2 = 0.0f;
}

void MDistortion::clear() noexcept
{
    // Unlike prepare, clear also wipes the interpolation anchor, the decimation filter's memory,
    // the sub-samples and the convolver's history.
    resetState();
    previousInput = 0.0f;
    decimation.x1 = decimation.y1 = 0.0f;
    subSamples.fill (0.0f);
    cabinetConvolver.clearHistory();
}

void MDistortion::process (float& sample) noexcept
{
    const float x = sample;
    // Sub-samples are interpolated linearly from the previous input; the last one (i =
    // oversampling) lands on x, so consecutive calls join up.
    const float step = (x - previousInput) / static_cast<float> (oversampling);
    subSamples.fill (0.0f);

    for (int i = 1; i <= oversampling; ++i)
    {
        const float u = previousInput + static_cast<float> (i) * step;
        const float g = gainRamp.getNextValue();
        const float v = (g * 1.5f) * u;

        // Tone network H = 1 + band-pass: the same transfer function as the
        // direct form with b0..b2, but its gain at DC stays exactly 1 with
        // rounded coefficients (the direct form's rounding is off by ~0.1%).
        const float w = (bandPass * (v - x2) - a1 * w1 - a2 * w2) / a0;
        float y = v + w;
        if (std::isfinite (y))
        {
            x2 = x1;
            x1 = v;
            w2 = w1;
            w1 = w;
        }
        else
        {
            // A non-finite input would stay in the recursion for good.
            resetState();
            y = 0.0f;
        }

        const float c = std::clamp (y, -4.5f, 4.5f);
        // Each table entry is 1/1000 of input apart. For example, y = 0.25 gives t = 5250, k =
        // 5250 and f = 0, so that entry is read directly.
        const float t = c * 1000.0f + 5000.0f;
        // The limit keeps all four interpolation points inside the table.
        const int k = std::clamp (static_cast<int> (std::floor (t)), 1, tableSize - 3);
        const float f = t - static_cast<float> (k);

        float s;
        if (f == 0.0f)
        {
            s = table[k];
        }
        else
        {
            // Optimal 4-point, 3rd-order interpolator for 2x oversampled data (z-form).
            const float ym1 = table[k - 1], y0 = table[k], yp1 = table[k + 1], yp2 = table[k + 2];
            const float z = f - 0.5f;
            const float even1 = yp1 + y0, odd1 = yp1 - y0;
            const float even2 = yp2 + ym1, odd2 = yp2 - ym1;
            const float c0 = even1 * 0.45868972f + even2 * 0.041314021f;
            const float c1 = odd1 * 0.48068026f + odd2 * 0.17577925f;
            const float c2 = even2 * 0.24614027f - even1 * 0.246185f;
            const float c3 = odd2 * 0.10174986f - odd1 * 0.36030924f;
            s = ((c3 * z + c2) * z + c1) * z + c0;
        }

        subSamples[static_cast<std::size_t> (i - 1)] = decimation.process (s);
    }

    previousInput = x;
    // Only the last low-passed sub-sample is kept, which brings the signal back to the base rate.
    const float wet = subSamples[oversampling - 1] * outputGain;
    const float m = mixRamp.getNextValue();
    sample = (1.0f - m) * x + (m * wet) * 0.38f;
}

void MDistortion::processCabinet (float& sample) noexcept
{
    // The sample is scaled by 0.02 into the convolver and by 2.7 after it, one sample per call.
    const float in = sample * 0.02f;
    float out = 0.0f;
    cabinetConvolver.process (&in, &out);
    sample = out * 2.7f;
}

void MDistortion::loadCabinet()
{
    const float* response = builtInCabinetResponse();
    impulse.assign (response, response + cabinetResponseLength);
    cabinetConvolver.init (impulse.data(), impulse.size());
}
