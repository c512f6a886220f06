#include "engine/effects/Cabinet.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

// The response is synthesized rather than recorded:
//  - a minimum-phase body with a band-pass magnitude shaped like a guitar
//    cabinet (low resonance near 200 Hz, presence peak near 2 kHz, steep
//    roll-off above 4 kHz), obtained from the magnitude by the real-cepstrum
//    method;
//  - the body delayed so that its peak lands at index 16, plus a faint copy
//    of it at the start and after twice that delay: a symmetric pre/post
//    echo, like the ringing a converter's linear-phase filter leaves, which
//    sets the first sample. The body is designed for the curve divided by the
//    echo pair's magnitude, so the sum keeps the curve;
//  - scaled to the peak, faded out over its last part, given a +-1 LSB noise
//    floor and quantized to 16 bits; the last 78 samples are exact zeros.
// Everything is computed in double precision with a fixed recipe, so every
// process gets the same samples.
namespace
{

constexpr double pi = 3.14159265358979323846;
constexpr double designRate = 48000.0;
constexpr std::size_t fftSize = 16384;
constexpr std::size_t peakIndex = 16;
constexpr double peakValue = 0.98767;
constexpr double firstValue = -0.00424;
constexpr std::size_t floorStart = 1024;
constexpr std::size_t floorBlock = 64;
constexpr std::size_t fadeStart = 2048;
constexpr std::size_t audibleLength = 4274;
constexpr double lsb = 1.0 / 32768.0;

struct CurvePoint
{
    double hz;
    double db;
};

// Magnitude of the body in dB at 48 kHz, interpolated over log frequency and
// flat outside the points. The points were tuned so that the finished,
// peak-normalised response lands on its targets (about -14 dB at DC, +28 dB
// at 200 Hz, +23 dB at 2 kHz, -42 dB at 20 kHz).
constexpr CurvePoint curve[] = {
    { 20.0, -14.0 },   { 70.0, 4.0 },     { 140.0, 19.0 },   { 175.0, 26.0 },
    { 200.0, 27.9 },   { 228.0, 26.0 },   { 290.0, 18.0 },   { 500.0, 13.0 },
    { 1000.0, 12.2 },  { 1600.0, 18.2 },  { 2000.0, 22.9 },  { 2400.0, 19.4 },
    { 3500.0, 8.0 },   { 6500.0, -8.0 },  { 11000.0, -24.5 }, { 16000.0, -35.5 },
    { 20000.0, -41.7 }, { 24000.0, -44.5 },
};
constexpr std::size_t curveSize = sizeof (curve) / sizeof (curve[0]);

// Monotone piecewise-cubic (Fritsch-Carlson) interpolation: no overshoot
// between points, so the curve has no ripples of its own.
double curveDb (double hz)
{
    if (hz <= curve[0].hz)
        return curve[0].db;
    if (hz >= curve[curveSize - 1].hz)
        return curve[curveSize - 1].db;

    double x[curveSize], slope[curveSize - 1], tangent[curveSize];
    for (std::size_t i = 0; i < curveSize; ++i)
        x[i] = std::log10 (curve[i].hz);
    for (std::size_t i = 0; i + 1 < curveSize; ++i)
        slope[i] = (curve[i + 1].db - curve[i].db) / (x[i + 1] - x[i]);

    tangent[0] = 0.0;
    tangent[curveSize - 1] = slope[curveSize - 2];
    for (std::size_t i = 1; i + 1 < curveSize; ++i)
        tangent[i] = (slope[i - 1] * slope[i] <= 0.0) ? 0.0 : 2.0 / (1.0 / slope[i - 1] + 1.0 / slope[i]);

    const double lx = std::log10 (hz);
    std::size_t i = 0;
    while (lx > x[i + 1])
        ++i;

    const double h = x[i + 1] - x[i];
    const double t = (lx - x[i]) / h;
    const double t2 = t * t, t3 = t2 * t;
    return (2 * t3 - 3 * t2 + 1) * curve[i].db + (t3 - 2 * t2 + t) * h * tangent[i]
         + (-2 * t3 + 3 * t2) * curve[i + 1].db + (t3 - t2) * h * tangent[i + 1];
}

using Complex = std::complex<double>;

// In-place radix-2 transform; the inverse is scaled by 1/n.
void fft (std::vector<Complex>& a, bool inverse)
{
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i)
    {
        std::size_t bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap (a[i], a[j]);
    }

    std::vector<Complex> twiddle (n / 2);
    for (std::size_t k = 0; k < n / 2; ++k)
        twiddle[k] = std::polar (1.0, (inverse ? 2.0 : -2.0) * pi * static_cast<double> (k) / static_cast<double> (n));

    for (std::size_t len = 2; len <= n; len <<= 1)
    {
        const std::size_t stride = n / len;
        for (std::size_t i = 0; i < n; i += len)
            for (std::size_t k = 0; k < len / 2; ++k)
            {
                const Complex u = a[i + k];
                const Complex v = a[i + k + len / 2] * twiddle[k * stride];
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
    }

    if (inverse)
        for (auto& value : a)
            value /= static_cast<double> (n);
}

// Minimum-phase body for the curve divided by |1 + 2 echo cos(w delay)|.
std::vector<double> minimumPhaseBody (double echo, std::size_t delay)
{
    std::vector<Complex> spectrum (fftSize);
    for (std::size_t k = 0; k <= fftSize / 2; ++k)
    {
        const double w = 2.0 * pi * static_cast<double> (k) / static_cast<double> (fftSize);
        const double echoGain = std::fabs (1.0 + 2.0 * echo * std::cos (w * static_cast<double> (delay)));
        const double logMagnitude = curveDb (static_cast<double> (k) * designRate / static_cast<double> (fftSize))
                                        / 20.0 * std::log (10.0)
                                    - std::log (echoGain);
        spectrum[k] = logMagnitude;
        if (k > 0 && k < fftSize / 2)
            spectrum[fftSize - k] = logMagnitude;
    }

    // Real cepstrum, folded onto the causal side, back to a spectrum.
    fft (spectrum, true);
    std::vector<Complex> folded (fftSize, 0.0);
    folded[0] = spectrum[0].real();
    for (std::size_t n = 1; n < fftSize / 2; ++n)
        folded[n] = 2.0 * spectrum[n].real();
    folded[fftSize / 2] = spectrum[fftSize / 2].real();

    fft (folded, false);
    for (auto& value : folded)
        value = std::exp (value);
    fft (folded, true);

    std::vector<double> body (fftSize);
    for (std::size_t n = 0; n < fftSize; ++n)
        body[n] = folded[n].real();
    return body;
}

std::vector<double> withEcho (const std::vector<double>& body, double echo, std::size_t delay)
{
    std::vector<double> h (cabinetResponseLength, 0.0);
    for (std::size_t n = 0; n < cabinetResponseLength; ++n)
    {
        double value = echo * body[n];
        if (n >= delay)
            value += body[n - delay];
        if (n >= 2 * delay)
            value += echo * body[n - 2 * delay];
        h[n] = value;
    }
    return h;
}

std::size_t largestMagnitudeIndex (const std::vector<double>& h, std::size_t count)
{
    std::size_t best = 0;
    for (std::size_t n = 1; n < count; ++n)
        if (std::fabs (h[n]) > std::fabs (h[best]))
            best = n;
    return best;
}

std::vector<float> synthesize()
{
    double echo = -0.05;
    std::size_t delay = 10;
    std::vector<double> h;

    // The body's shape depends a little on the echo and the echo's level on
    // the body's first sample: a few rounds settle both.
    for (int round = 0; round < 4; ++round)
    {
        const auto body = minimumPhaseBody (echo, delay);
        const std::size_t bodyPeak = largestMagnitudeIndex (body, peakIndex);
        delay = peakIndex - bodyPeak;

        for (int step = 0; step < 3; ++step)
        {
            h = withEcho (body, echo, delay);
            const double scale = peakValue / h[peakIndex];
            for (auto& value : h)
                value *= scale;
            echo *= firstValue / h[0];
        }
    }

    for (std::size_t n = fadeStart; n < cabinetResponseLength; ++n)
    {
        const double t = std::min (1.0, static_cast<double> (n - fadeStart) / static_cast<double> (audibleLength - fadeStart));
        h[n] *= 0.5 + 0.5 * std::cos (pi * t);
    }

    std::vector<float> response (cabinetResponseLength, 0.0f);
    std::uint32_t noise = 12345u;
    for (std::size_t n = 0; n < audibleLength; ++n)
    {
        double value = h[n];
        if (n >= floorStart)
        {
            // One random sign per block keeps the floor's energy at low
            // frequencies, where the response is loud enough to hide it.
            if ((n - floorStart) % floorBlock == 0)
                noise = noise * 1664525u + 1013904223u;
            value += ((noise >> 31) != 0 ? 0.75 : -0.75) * lsb;
        }
        const double steps = std::clamp (std::nearbyint (value / lsb), -32768.0, 32767.0);
        response[n] = static_cast<float> (steps * lsb);
    }
    return response;
}

} // namespace

const float* builtInCabinetResponse()
{
    static const std::vector<float> response = synthesize();
    return response.data();
}
