/*
 * Produces a low-frequency control signal by reading one of five 257-entry waveform tables with an
 * 8.24 fixed-point phase, and separately designs normalised biquad coefficients. The first
 * constructor fills the tables into a function-local static, and every MLFO points into it.
 * setWaveform chooses which table tick reads, and setRate turns hertz into the per-sample phase
 * increment at the current sample rate. tick interpolates between neighbouring entries and then
 * advances the phase. designBiquad writes only the five coefficients, never a section's history.
 */
#include "engine/render/LFO.h"

#include <cmath>

namespace
{
// Fills 257 entries for shapes 0 to 4, with entry 256 repeating entry 0 so that tick can read
// index + 1 at index 255. Any other shape leaves the zero-initialised table as it is.
void buildTable (int shape, float* table)
{
    switch (shape)
    {
        // Triangle in quarters: 0 up to 1, back down to 1/64, then 0 down to -63/64, then -1 back
        // up to -1/64. Entry 64 is 1 and entry 192 is -1.
        case 0:
            for (int k = 0; k < 64; ++k)
            {
                table[k] = static_cast<float> (k) / 64.0f;
                table[64 + k] = static_cast<float> (64 - k) / 64.0f;
                table[128 + k] = -static_cast<float> (k) / 64.0f;
                table[192 + k] = -static_cast<float> (64 - k) / 64.0f;
            }
            table[256] = 0.0f;
            break;

        case 1:
        {
            const float twoPi = 8.0f * std::atan (1.0f);
            for (int k = 0; k <= 256; ++k)
                table[k] = std::sin (static_cast<float> (k) / 256.0f * twoPi);
            break;
        }

        case 2:
            for (int k = 0; k < 256; ++k)
                table[k] = static_cast<float> (k) / 255.0f * 2.0f - 1.0f;
            table[256] = -1.0f;
            break;

        case 3:
            for (int k = 0; k < 256; ++k)
                table[k] = k < 128 ? 1.0f : -1.0f;
            table[256] = 1.0f;
            break;

        // Rises along e^x from -1 (e^0 - 1 = 0) to near +1 over the first half, then falls from +1
        // at entry 128 back towards -1. Dividing by e1 scales the e - 1 span to 2.
        case 4:
        {
            const float e1 = std::exp (1.0f) - 1.0f;
            for (int k = 0; k < 128; ++k)
            {
                table[k] = (std::exp (static_cast<float> (k) / 128.0f) - 1.0f) / e1 * 2.0f - 1.0f;
                table[128 + k] = (std::exp (static_cast<float> (128 - k) / 128.0f) - 1.0f) / e1 * 2.0f - 1.0f;
            }
            table[256] = -1.0f;
            break;
        }

        default:
            break;
    }
}

struct Tables
{
    float shapes[MLFO::numShapes][257] {};
    Tables()
    {
        for (int s = 0; s < MLFO::numShapes; ++s)
            buildTable (s, shapes[s]);
    }
};
} // namespace

MLFO::MLFO()
{
    // Built by the first LFO, on the thread that makes the instrument.
    static const Tables shared;
    tables = shared.shapes;
    setWaveform (0);
    // No sample rate has been set yet, so this uses the default 44100 Hz: 3 Hz gives an increment
    // of about 292174, which is one cycle per 14700 samples.
    setRate (3.0f);
}

void MLFO::setWaveform (int newShape)
{
    if (newShape < 0 || newShape >= numShapes)
        return;
    shape.store (newShape, std::memory_order_relaxed);
}

void MLFO::setRate (float frequency)
{
    // Cycles per sample times 2^32, that is 256 table steps times 2^24 fraction steps. For
    // example, 3 Hz at 48000 Hz gives 3/48000 × 4294967296 ≈ 268435.
    const float value = frequency * 256.0f / getSampleRate() * 16777216.0f;
    // Out-of-range rates (negative, NaN, beyond 2^32) would make the cast
    // undefined; they stop the LFO instead.
    if (! (value >= 0.0f) || value >= 4294967296.0f)
    {
        increment.store (0, std::memory_order_relaxed);
        return;
    }
    increment.store (static_cast<std::uint32_t> (value), std::memory_order_relaxed);
}

void MLFO::setSampleRate (float rate)
{
    // Non-positive, NaN and infinite rates fall back to 44100. The stored increment is not
    // recomputed here, so setRate must run again before the new rate takes effect.
    sampleRate.store ((rate > 0.0f && std::isfinite (rate)) ? rate : 44100.0f, std::memory_order_relaxed);
}

float MLFO::tick() noexcept
{
    const float* table = tables[shape.load (std::memory_order_relaxed)];
    // The top 8 bits pick entry 0 to 255, so index + 1 reaches at most the wrap entry 256. For
    // phase 0x80800000 the index is 128 and the fraction is 0.5.
    const std::uint32_t index = phase >> 24;
    const float fraction = static_cast<float> (phase & 0xffffffu) * (1.0f / 16777216.0f);
    const float value = (1.0f - fraction) * table[index] + fraction * table[index + 1];
    // The phase advances after the read, so the first tick returns table[0]. Unsigned wrap-around
    // brings the phase back to entry 0 once per cycle.
    phase += increment.load (std::memory_order_relaxed);
    return value;
}

// The !(x > 0) form also rejects NaN, and isfinite rejects infinities. The gain may be any finite
// number of decibels.
bool designBiquad (MBiquad& f, int type, double frequency, double sampleRate, double q, double gainDb)
{
    if (type < 0 || type > 8 || ! (sampleRate > 0.0) || ! (q > 0.0) || ! (frequency > 0.0)
        || ! std::isfinite (frequency) || ! std::isfinite (sampleRate) || ! std::isfinite (gainDb))
        return false;

    const double pi = 3.14159265358979323846;
    const double w0 = 2.0 * pi * frequency / sampleRate;
    const double cosW = std::cos (w0);
    const double alpha = std::sin (w0) / (2.0 * q);
    // Only types 6 to 8 use the gain: +6 dB gives A ≈ 1.413.
    const double A = std::pow (10.0, gainDb / 40.0);
    const double shelf = 2.0 * std::sqrt (A) * alpha;

    double b0, b1, b2, a0, a1, a2;
    switch (type)
    {
        case 0: b0 = (1 - cosW) / 2; b1 = 1 - cosW; b2 = (1 - cosW) / 2; a0 = 1 + alpha; a1 = -2 * cosW; a2 = 1 - alpha; break;
        case 1: b0 = (1 + cosW) / 2; b1 = -(1 + cosW); b2 = (1 + cosW) / 2; a0 = 1 + alpha; a1 = -2 * cosW; a2 = 1 - alpha; break;
        case 2: b0 = q * alpha; b1 = 0; b2 = -q * alpha; a0 = 1 + alpha; a1 = -2 * cosW; a2 = 1 - alpha; break;
        case 3: b0 = alpha; b1 = 0; b2 = -alpha; a0 = 1 + alpha; a1 = -2 * cosW; a2 = 1 - alpha; break;
        case 4: b0 = 1; b1 = -2 * cosW; b2 = 1; a0 = 1 + alpha; a1 = -2 * cosW; a2 = 1 - alpha; break;
        case 5: b0 = 1 - alpha; b1 = -2 * cosW; b2 = 1 + alpha; a0 = 1 + alpha; a1 = -2 * cosW; a2 = 1 - alpha; break;
        case 6: b0 = 1 + alpha * A; b1 = -2 * cosW; b2 = 1 - alpha * A; a0 = 1 + alpha / A; a1 = -2 * cosW; a2 = 1 - alpha / A; break;
        case 7:
            b0 = A * ((A + 1) - (A - 1) * cosW + shelf);
            b1 = 2 * A * ((A - 1) - (A + 1) * cosW);
            b2 = A * ((A + 1) - (A - 1) * cosW - shelf);
            a0 = (A + 1) + (A - 1) * cosW + shelf;
            a1 = -2 * ((A - 1) + (A + 1) * cosW);
            a2 = (A + 1) + (A - 1) * cosW - shelf;
            break;
        default:
            b0 = A * ((A + 1) + (A - 1) * cosW + shelf);
            b1 = -2 * A * ((A - 1) + (A + 1) * cosW);
            b2 = A * ((A + 1) + (A - 1) * cosW - shelf);
            a0 = (A + 1) - (A - 1) * cosW + shelf;
            a1 = 2 * ((A - 1) - (A + 1) * cosW);
            a2 = (A + 1) - (A - 1) * cosW - shelf;
            break;
    }

    if (type >= 6)
    {
        // The shelving and peaking designs round each term to single precision first.
        b0 = static_cast<float> (b0); b1 = static_cast<float> (b1); b2 = static_cast<float> (b2);
        a0 = static_cast<float> (a0); a1 = static_cast<float> (a1); a2 = static_cast<float> (a2);
    }

    if (a0 == 0.0)
        return false;

    // Dividing by a0 leaves it implied as 1. processWith subtracts the a1 and a2 terms, which
    // matches the sign of the cookbook denominator.
    f.b0 = static_cast<float> (b0 / a0);
    f.b1 = static_cast<float> (b1 / a0);
    f.b2 = static_cast<float> (b2 / a0);
    f.a1 = static_cast<float> (a1 / a0);
    f.a2 = static_cast<float> (a2 / a0);
    return true;
}
