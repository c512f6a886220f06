// Tests of the effects rack and its stages: distortion, cabinet, delay,
// chorus and the reverb send.

#include "engine/effects/Cabinet.h"
#include "engine/effects/DelayChorus.h"
#include "engine/effects/Distortion.h"
#include "engine/effects/EffectsRack.h"
#include "engine/instrument/InstrumentSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <random>
#include <vector>

namespace
{

// NaN and infinity are fed in as bad host values and as bad samples, to check that each stage
// rejects them or recovers from them.
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

// The effect fields at their defaults, every stage off.
// The effect fields at their defaults, every effect off.
MInstrumentSettings effectSettings()
{
    // Each test copies these defaults and changes only the fields it exercises, so every other
    // field keeps its default value.
    return makeDefaultSettings();
}

// One stereo sample. Tests compare vectors of these byte for byte with memcmp, so the struct must
// hold only the two floats.
struct Frame
{
    float left, right;
};

// Uniform noise in -1..1 on both channels. A fixed seed repeats the same frames on every call, so
// two runs with equal seeds can be compared bit for bit.
std::vector<Frame> noiseFrames (std::size_t count, unsigned seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    std::vector<Frame> frames (count);
    for (auto& f : frames)
        f = { dist (rng), dist (rng) };
    return frames;
}

// A unit impulse on both channels at frame 0, then silence. Frame 0 is written unconditionally, so
// count must be at least 1.
std::vector<Frame> impulseFrames (std::size_t count)
{
    std::vector<Frame> frames (count, Frame { 0.0f, 0.0f });
    frames[0] = { 1.0f, 1.0f };
    return frames;
}

// The frames are taken by value, processed in place and returned, so the caller's input stays
// intact for comparison. The rack's internal state carries over from one call to the next.
std::vector<Frame> run (MEffectsRack& rack, std::vector<Frame> frames)
{
    for (auto& f : frames)
        rack.process (f.left, f.right);
    return frames;
}

// Magnitude in dB of h at frequency hz for a 48 kHz rate.
double magnitudeDb (const float* h, std::size_t length, double hz)
{
    // Sums h[n] e^(-i 2 pi f n / 48000) directly in double. At 0 Hz every exponential is 1, so the
    // result is 20 log10 of the plain sum of the taps. A sum of exactly zero gives log10(0), which
    // is minus infinity.
    std::complex<double> sum = 0.0;
    for (std::size_t n = 0; n < length; ++n)
        sum += static_cast<double> (h[n]) * std::polar (1.0, -2.0 * M_PI * hz / 48000.0 * static_cast<double> (n));
    return 20.0 * std::log10 (std::abs (sum));
}

float settle (MDistortion& distortion, float input, int samples = 20000)
{
    // Only the last output is kept: after this many samples of constant input, it is the value the
    // stage settles on.
    float out = 0.0f;
    for (int i = 0; i < samples; ++i)
    {
        // process works in place, so the input must be restored before every call.
        out = input;
        distortion.process (out);
    }
    return out;
}

} // namespace

//==============================================================================
TEST (EffectsRack, StagesOffPassFramesBitForBit)
{
    MEffectsRack rack;
    rack.prepare (48000.0f);
    auto settings = effectSettings();

    auto input = noiseFrames (4096, 1);
    // A denormal, a negative zero and a large value. The comparison is on bits, so flushing the
    // denormal or turning -0 into +0 would fail, even though == would pass.
    input[0] = { 1.0e-40f, -0.0f };
    input[1] = { 1.0e6f, -3.5f };

    // Runs the fixed input through the rack as it stands and requires the output bytes to equal
    // the input bytes.
    const auto expectPassThrough = [&] {
        const auto output = run (rack, input);
        EXPECT_EQ (std::memcmp (output.data(), input.data(), input.size() * sizeof (Frame)), 0);
    };

    rack.setParameters (settings);
    expectPassThrough();

    // Stages switched on and off again leave no trace on the dry path.
    settings.distortionOn = settings.cabinetOn = settings.delayOn = settings.chorusOn = settings.reverbOn = 1;
    // With every stage on, the noise fills each stage's internal state. The second pass-through
    // then shows that switching the stages off bypasses that state rather than letting their tails
    // leak into the output.
    rack.setParameters (settings);
    run (rack, input);
    settings.distortionOn = settings.cabinetOn = settings.delayOn = settings.chorusOn = settings.reverbOn = 0;
    rack.setParameters (settings);
    // Once reverbOn is back to 0, with reverbSend still at its default, the reverb must report
    // that it has stopped.
    EXPECT_FALSE (rack.isReverbRunning());
    expectPassThrough();
}

TEST (EffectsRack, ReverbSendRunsTheReverbAndWritesItsValuesBack)
{
    {
        MEffectsRack rack;
        rack.prepare (48000.0f);
        auto settings = effectSettings();
        // reverbOn stays 0, but a nonzero send still starts the reverb. setParameters also writes
        // reverb values back into the settings it is given, so these four inputs are overwritten.
        settings.reverbSend = 0.25f;
        settings.reverbSize = 0.1f;
        settings.reverbDamping = 0.2f;
        settings.reverbWidth = 0.3f;
        settings.reverbMix = 0.4f;
        rack.setParameters (settings);

        EXPECT_EQ (settings.reverbOn, 0);
        // The size, damping and width come back as fixed values whatever was passed in (0.1, 0.2
        // and 0.3 here). The mix takes the send, 0.25.
        EXPECT_EQ (settings.reverbSize, 0.6f);
        EXPECT_EQ (settings.reverbDamping, 1.0f);
        EXPECT_EQ (settings.reverbWidth, 0.7f);
        EXPECT_EQ (settings.reverbMix, 0.25f);
        EXPECT_TRUE (rack.isReverbRunning());

        const auto output = run (rack, impulseFrames (4800));
        // These are the values actually handed to the reverb: wet 0.25 and dry 0.75, so wet and
        // dry sum to 1.
        const auto applied = rack.getReverbSettings();
        EXPECT_EQ (applied.roomSize, 0.6f);
        EXPECT_EQ (applied.damping, 1.0f);
        EXPECT_EQ (applied.width, 0.7f);
        EXPECT_EQ (applied.wetLevel, 0.25f);
        EXPECT_EQ (applied.dryLevel, 0.75f);

        float tail = 0.0f;
        // The scan starts at frame 1 so that the impulse at frame 0 is not counted. Any later
        // output on the left is reverb tail.
        for (std::size_t i = 1; i < output.size(); ++i)
            tail = std::max (tail, std::fabs (output[i].left));
        EXPECT_GT (tail, 1.0e-4f) << "the reverb leaves a tail";
    }
    {
        MEffectsRack rack;
        // This rack is never prepared and the send stays at its default. setParameters must then
        // leave every byte of the settings unchanged and keep the reverb stopped.
        auto settings = effectSettings();
        const auto before = settings;
        rack.setParameters (settings);
        EXPECT_EQ (std::memcmp (&before, &settings, sizeof (settings)), 0);
        EXPECT_FALSE (rack.isReverbRunning());
    }
}

//==============================================================================
TEST (EffectsDistortion, WaveshaperTableHoldsTheNearestFloatOfEachDiodeSolution)
{
    // Entry k holds y for the input x = (k - 5000) / 1000. Index 5000 is therefore x = 0, and
    // indices 0 and 10000 are x = -5 and x = 5.
    const float* table = MDistortion::getWaveshaperTable();
    EXPECT_EQ (table[10000], 0.16073039f);
    EXPECT_EQ (table[0], -table[10000]);
    EXPECT_EQ (table[5000], 0.0f);
    EXPECT_NEAR (table[5001] * 1000.0f, 0.5651980f, 1.0e-6f);

    // Measures how far y is from solving y + 0.02 sinh(y / 0.026) = x. Each table entry must be
    // the float that makes this residual smallest.
    const auto residual = [] (double x, float y) {
        const double v = static_cast<double> (y);
        return std::fabs (v + 0.02 * std::sinh (v / 0.026) - x);
    };

    for (int k = 0; k < MDistortion::tableSize; ++k)
    {
        // Odd symmetry is checked exactly, and the entries must rise strictly with k.
        ASSERT_EQ (table[10000 - k], -table[k]) << k;
        if (k > 0)
        {
            ASSERT_LT (table[k - 1], table[k]) << k;
        }

        // No neighbouring float solves the equation better.
        const double x = (k - 5000) / 1000.0;
        const float y = table[k];
        // nextafter toward 1 and toward -1 gives the float just above and just below y. Every
        // entry lies between -1 and 1, since table[10000] is about 0.16 and the entries rise with
        // k, so these are the float's true neighbours.
        ASSERT_LE (residual (x, y), residual (x, std::nextafter (y, 1.0f))) << k;
        ASSERT_LE (residual (x, y), residual (x, std::nextafter (y, -1.0f))) << k;
    }
}

TEST (EffectsDistortion, ConstantInputSettlesOnTheShapedValue)
{
    const float* table = MDistortion::getWaveshaperTable();
    // The expected output for any input beyond the limit: 0.38 times the entry for x = 4.5 (index
    // 9500), divided by the top entry. This comes to about 0.3733.
    const float clipped = 0.38f * (1.0f / table[10000]) * table[9500];

    struct Case
    {
        float input, mix, expected;
    };
    // Mix 0.5 blends dry and wet equally. For input 1 that gives (1 + 0.302523) / 2 = 0.6512615.
    // An input of 0 stays 0 at any mix. Inputs of 10 and -1e30 both settle on ±clipped, so even a
    // huge value is limited before the table lookup.
    const Case cases[] = {
        { 1.0f, 1.0f, 0.302523f },
        { 1.0f, 0.5f, 0.651261f },
        { -1.0f, 1.0f, -0.302523f },
        { 0.0f, 0.5f, 0.0f },
        { 10.0f, 1.0f, clipped },     // limited at 4.5 before the table
        { -1.0e30f, 1.0f, -clipped },
    };

    for (const auto& c : cases)
    {
        // A fresh distortion for each case, so no earlier input's filter state can change the
        // settled value.
        MDistortion distortion;
        distortion.setMix (c.mix);
        EXPECT_NEAR (settle (distortion, c.input), c.expected, 2.0e-6f) << c.input << " mix " << c.mix;
    }
    EXPECT_NEAR (clipped, 0.3733f, 1.0e-4f);
}

TEST (EffectsDistortion, NonFiniteInputDoesNotStickInTheToneNetwork)
{
    MDistortion distortion;
    // One distortion is reused across all three bad samples. After each one, a constant input of 1
    // must again settle on the normal wet value at the default mix, which shows the bad sample
    // left no NaN in the filter state.
    for (float bad : { notANumber, infinity, -infinity })
    {
        float sample = bad;
        distortion.process (sample);
        EXPECT_NEAR (settle (distortion, 1.0f), 0.302523f, 2.0e-6f) << bad;
    }
}

TEST (EffectsDistortion, ToneNetworkFollowsDriveAndRate)
{
    const auto same = [] (const MDistortion::ToneCoefficients& a, const MDistortion::ToneCoefficients& b) {
        // Coefficient sets are compared byte for byte, so "same" means bit-identical.
        return std::memcmp (&a, &b, sizeof (a)) == 0;
    };

    MDistortion distortion;
    // 500 calls at one target let the drive ramp arrive. One more call must then change nothing,
    // so a settled ramp holds its coefficients exactly.
    for (int i = 0; i < 500; ++i)
        distortion.setDrive (0.9f, 44100.0);
    const auto settled = distortion.getToneCoefficients();
    distortion.setDrive (0.9f, 44100.0);
    EXPECT_TRUE (same (distortion.getToneCoefficients(), settled));

    // A settled ramp still follows a new host rate.
    distortion.setDrive (0.9f, 96000.0);
    // The host rate is stored as a float.
    EXPECT_EQ (distortion.getSampleRate(), 96000.0f);
    MDistortion fresh;
    fresh.setDrive (0.9f, 96000.0);
    // After the rate change, the settled instance must match, bit for bit, a fresh instance set up
    // directly at 96 kHz.
    EXPECT_TRUE (same (distortion.getToneCoefficients(), fresh.getToneCoefficients()));
    EXPECT_FALSE (same (distortion.getToneCoefficients(), settled));

    // Drives beyond 0..1 would make the network unstable: they count as the limit.
    MDistortion limited, full;
    limited.setDrive (5.0f, 48000.0);
    full.setDrive (1.0f, 48000.0);
    EXPECT_TRUE (same (limited.getToneCoefficients(), full.getToneCoefficients()));
    // A NaN drive must give the same coefficients as full drive.
    limited.setDrive (notANumber, 48000.0);
    EXPECT_TRUE (same (limited.getToneCoefficients(), full.getToneCoefficients()));

    // Mid-band gain near 1 + Rf / R: about 214 at full drive, 2 at none.
    const auto midBandGain = [] (const MDistortion& d) {
        const auto c = d.getToneCoefficients();
        // zi is z^-1 at 3 kHz for a rate of 8 × 48000 = 384000 Hz. The quotient is the biquad's
        // response (b0 + b1 z^-1 + b2 z^-2) / (a0 + a1 z^-1 + a2 z^-2).
        const std::complex<double> zi = std::polar (1.0, -2.0 * M_PI * 3000.0 / (8.0 * 48000.0));
        return std::abs ((double (c.b0) + double (c.b1) * zi + double (c.b2) * zi * zi)
                         / (double (c.a0) + double (c.a1) * zi + double (c.a2) * zi * zi));
    };
    MDistortion none;
    none.setDrive (0.0f, 48000.0);
    EXPECT_NEAR (midBandGain (full), 214.0, 20.0);
    EXPECT_NEAR (midBandGain (none), 2.0, 0.1);
}

namespace
{

// Runs one distortion through a signal with the parameters changing on the
// way, on the given code path.
struct DistortionRun
{
    // Names the run in failure messages.
    const char* name;
    double rate;
    float drive, gain, mix;
    float amplitude;          // noise amplitude, or the sine's when sineHz > 0
    float sineHz;
    bool moveParameters;      // new drive, gain and mix targets every 1000 frames
    bool nonFinite;           // a NaN and an infinity on the way

    // As a pair, a second distortion with other settings runs beside it on
    // the signal reversed in sign; both outputs are returned, interleaved.
    std::vector<float> render (MDistortion::CodePath path, bool pair) const
    {
        // setCodePath returns the path that was active. It is restored before return, so later
        // tests still run on the path they had.
        const auto previous = MDistortion::setCodePath (path);
        MDistortion distortion, other;
        distortion.setDrive (drive, rate);
        distortion.setGain (gain);
        distortion.setMix (mix);
        // The second distortion gets the complementary drive, half the gain and full mix, so a
        // pair always mixes two different settings.
        other.setDrive (1.0f - drive, rate);
        other.setGain (gain * 0.5f);
        other.setMix (1.0f);

        // A fixed seed, so every code path sees identical noise.
        std::mt19937 rng (11);
        std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
        constexpr std::size_t frames = 8000;
        std::vector<float> out (2 * frames);
        for (std::size_t i = 0; i < frames; ++i)
        {
            // On frames 999, 1999 and so on, t cycles through 0, 1/3, 2/3 and 1 by way of i / 1000
            // % 4. For example, i = 2999 gives t = 2/3, gain × 0.9167 and mix 1/3.
            if (moveParameters && i % 1000 == 999)
            {
                const float t = static_cast<float> (i / 1000 % 4) / 3.0f;
                distortion.setGain (gain * (0.25f + t));
                distortion.setMix (1.0f - t);
            }
            if (i % 64 == 0)  // as the rack does once per block
                distortion.setDrive (moveParameters ? static_cast<float> (i / 1000 % 2) : drive, rate);

            float x = sineHz > 0.0f ? amplitude * static_cast<float> (std::sin (2.0 * M_PI * sineHz * static_cast<double> (i) / rate))
                                    : amplitude * noise (rng);
            // Frame 3001 gets a NaN and frame 5003 gets minus infinity.
            if (nonFinite && (i == 3001 || i == 5003))
                x = i == 3001 ? notANumber : -infinity;
            // The second channel gets the same signal with its sign reversed.
            float y = -x;
            if (pair)
            {
                MDistortion::processPair (distortion, x, other, y);
            }
            else
            {
                distortion.process (x);
                other.process (y);
            }
            // Outputs are interleaved: the first distortion's on even indices, the second's on odd
            // ones.
            out[2 * i] = x;
            out[2 * i + 1] = y;
        }
        MDistortion::setCodePath (previous);
        return out;
    }
};

// Fields in order: name, rate, drive, gain, mix, amplitude, sine frequency, moving parameters,
// non-finite samples. The last run's gain of 1e30 and amplitude of 1e8 push the stage far past its
// limit.
const DistortionRun distortionRuns[] = {
    { "quiet noise, no drive", 48000.0, 0.0f, 0.7f, 0.5f, 0.01f, 0.0f, false, false },
    { "quiet noise, full drive", 48000.0, 1.0f, 0.7f, 1.0f, 0.01f, 0.0f, false, false },
    { "full-scale noise clipped hard", 44100.0, 1.0f, 1.0f, 1.0f, 1.0f, 0.0f, false, false },
    { "low sine at 96 kHz", 96000.0, 0.5f, 1.0f, 0.5f, 0.5f, 40.0f, false, false },
    { "ramping drive, gain and mix", 48000.0, 0.3f, 0.8f, 0.7f, 0.3f, 0.0f, true, false },
    { "non-finite input on the way", 48000.0, 0.8f, 0.7f, 1.0f, 0.5f, 0.0f, false, true },
    { "very loud input", 22050.0, 0.9f, 1.0e30f, 1.0f, 1.0e8f, 0.0f, false, false },
};

} // namespace

// Every path gives the bits of the sub-sample-at-a-time definition, one
// channel at a time and as a pair.
TEST (EffectsDistortion, EveryCodePathGivesTheSameBits)
{
    using Path = MDistortion::CodePath;
    for (const auto& run : distortionRuns)
    {
        // The reference is the sequential path, one channel at a time. Every other combination
        // must reproduce it.
        const auto reference = run.render (Path::sequential, false);
        for (auto path : { Path::sequential, Path::scalar, Path::sse2, Path::avx2 })
        {
            // Paths this processor cannot run are skipped, so only the available ones are
            // compared.
            if (! MDistortion::isCodePathAvailable (path))
                continue;
            for (bool pair : { false, true })
            {
                const auto out = run.render (path, pair);
                // memcmp demands equal bits, which also separates -0 from +0 where == would not.
                EXPECT_EQ (std::memcmp (out.data(), reference.data(), out.size() * sizeof (float)), 0)
                    << run.name << ", path " << static_cast<int> (path) << (pair ? ", as a pair" : "");
            }
        }
    }
}

//==============================================================================
TEST (EffectsCabinet, ResponseHasTheDescribedShape)
{
    // The response is compared tap by tap against fixed values, at 48 kHz as magnitudeDb assumes.
    const float* h = builtInCabinetResponse();
    const std::size_t length = cabinetResponseLength;
    ASSERT_EQ (length, 4352u);

    std::size_t peak = 0;
    double energy = 0.0, early = 0.0;
    float after2048 = 0.0f, after4096 = 0.0f;
    for (std::size_t n = 0; n < length; ++n)
    {
        // Every tap must be an exact multiple of 1/32768, no larger than 1 in magnitude.
        const float steps = h[n] * 32768.0f;
        ASSERT_EQ (steps, std::round (steps)) << n;
        ASSERT_LE (std::fabs (steps), 32768.0f) << n;
        if (std::fabs (h[n]) > std::fabs (h[peak]))
            peak = n;
        energy += double (h[n]) * h[n];
        if (n < 512)
            early += double (h[n]) * h[n];
        if (n > 2048)
            after2048 = std::max (after2048, std::fabs (h[n]));
        if (n > 4096)
            after4096 = std::max (after4096, std::fabs (h[n]));
    }

    EXPECT_EQ (peak, 16u);
    // The tolerance is half a step of 1/32768 around the quoted tap values.
    EXPECT_NEAR (h[16], 0.98767f, 0.5f / 32768.0f);
    EXPECT_NEAR (h[0], -0.00424f, 0.5f / 32768.0f);
    EXPECT_GT (early / energy, 0.993);
    EXPECT_LT (early / energy, 0.999);
    EXPECT_LT (after2048, 0.003f);
    EXPECT_LT (after4096, 0.0001f);

    // 78 exact zeros at the end: the convolver keeps 4274 samples.
    for (std::size_t n = 4274; n < length; ++n)
        ASSERT_EQ (h[n], 0.0f) << n;
    // The last tap before the zeros must itself be nonzero, so exactly 4274 taps carry sound.
    EXPECT_NE (h[4273], 0.0f);

    struct Point
    {
        double hz, db, tolerance;
    };
    // At 0 Hz the magnitude is the sum of all taps, expected near -14 dB. The peaks lie well above
    // that, at 200 Hz and 2 kHz.
    const Point points[] = { { 0.0, -14.0, 1.5 }, { 200.0, 28.0, 1.5 }, { 2000.0, 23.0, 1.5 }, { 20000.0, -42.0, 2.0 } };
    for (const auto& p : points)
        EXPECT_NEAR (magnitudeDb (h, length, p.hz), p.db, p.tolerance) << p.hz << " Hz";

    // Band-pass: the loudest part lies between 100 Hz and 3 kHz.
    double loudest = -1000.0, loudestHz = 0.0;
    // A sweep from 10 Hz to Nyquist in 2 % steps, about 390 frequencies, records where the
    // response is loudest.
    for (double hz = 10.0; hz < 24000.0; hz *= 1.02)
    {
        const double db = magnitudeDb (h, length, hz);
        if (db > loudest)
        {
            loudest = db;
            loudestHz = hz;
        }
    }
    EXPECT_GT (loudestHz, 100.0);
    EXPECT_LT (loudestHz, 3000.0);
}

TEST (EffectsCabinet, ImpulseGivesTheScaledResponseWithoutLatency)
{
    MDistortion distortion;
    const auto& convolver = distortion.getCabinetConvolver();
    // These segment counts fix how the convolver splits the response. The last partition must be
    // empty.
    EXPECT_EQ (convolver.getHead().getSegmentCount(), 32u);
    EXPECT_EQ (convolver.getTail0().getSegmentCount(), 2u);
    EXPECT_EQ (convolver.getTail().getSegmentCount(), 0u);

    const float* h = builtInCabinetResponse();
    for (std::size_t n = 0; n < cabinetResponseLength + 300; ++n)
    {
        float sample = n == 0 ? 1.0f : 0.0f;
        distortion.processCabinet (sample);
        // The output must be 0.054 h[n] from frame 0 on, with no delay. The 300 extra frames must
        // be silent, so nothing sounds past the response.
        const float expected = n < cabinetResponseLength ? 0.054f * h[n] : 0.0f;
        ASSERT_NEAR (sample, expected, 1.0e-6f) << n;
    }
}

// The cabinet stage against the exact convolution of its scaled input with
// the built-in response, computed in double. Impulses next to the 128- and
// 4096-sample block edges catch a partition added a block early or late;
// noise catches rounding; clears in mid-block must restart the convolution
// from silence there.
TEST (EffectsCabinet, MatchesTheExactConvolutionWithinFloatRounding)
{
    struct Case
    {
        const char* name;
        std::size_t length;
        std::vector<std::pair<std::size_t, float>> impulses; // none: noise
        // Clears must be listed in ascending order, because the loop below only checks the next
        // one.
        std::vector<std::size_t> clearsAt;
    };
    const Case cases[] = {
        { "impulse", cabinetResponseLength + 300, { { 0, 1.0f } }, {} },
        { "impulses at block edges", 13000,
          { { 0, 1.0f }, { 127, -0.5f }, { 128, 0.75f }, { 129, -1.0f }, { 4095, 0.25f }, { 4096, -0.8f }, { 4097, 1.0f }, { 8191, -0.3f } }, {} },
        { "noise", 13000, {}, {} },
        { "noise, cleared in mid-block", 13000, {}, { 1000, 4101, 4229 } },
        { "impulses, cleared in mid-block", 9000, { { 10, 1.0f }, { 300, -1.0f }, { 4200, 0.5f }, { 4300, 1.0f } }, { 301, 4227 } },
    };

    const float* h = builtInCabinetResponse();
    std::mt19937 rng (77);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::vector<float> x (c.length, 0.0f);
        // Noise is used only when a case lists no impulses. Otherwise the signal is silence with
        // the given impulses.
        if (c.impulses.empty())
            for (auto& v : x)
                v = dist (rng);
        for (const auto& [at, value] : c.impulses)
            x[at] = value;

        // Exact reference, restarted at every clear.
        std::vector<double> reference (c.length, 0.0);
        // Segment boundaries are 0, each clear and the length. For example, clears at 301 and 4227
        // in 9000 frames give segments 0..300, 301..4226 and 4227..8999.
        std::vector<std::size_t> starts { 0 };
        starts.insert (starts.end(), c.clearsAt.begin(), c.clearsAt.end());
        starts.push_back (c.length);
        for (std::size_t s = 0; s + 1 < starts.size(); ++s)
            for (std::size_t n = starts[s]; n < starts[s + 1]; ++n)
            {
                double sum = 0.0;
                // k <= n - starts[s] keeps the sum inside the current segment, so input from
                // before a clear never reaches later outputs.
                for (std::size_t k = 0; k < cabinetResponseLength && k <= n - starts[s]; ++k)
                    sum += static_cast<double> (h[k]) * static_cast<double> (x[n - k] * 0.02f);
                reference[n] = sum * static_cast<double> (2.7f);
            }

        MDistortion distortion;
        double peak = 0.0, worst = 0.0;
        std::size_t worstAt = 0, nextClear = 0;
        for (std::size_t n = 0; n < c.length; ++n)
        {
            // A clear takes effect before the sample at its index, so that sample is the first of
            // a new segment.
            if (nextClear < c.clearsAt.size() && c.clearsAt[nextClear] == n)
            {
                distortion.clear();
                ++nextClear;
            }
            float sample = x[n];
            distortion.processCabinet (sample);
            peak = std::max (peak, std::abs (reference[n]));
            const double error = std::abs (static_cast<double> (sample) - reference[n]);
            if (error > worst)
            {
                worst = error;
                worstAt = n;
            }
        }
        ASSERT_GT (peak, 0.0);
        // The worst error is measured relative to the case's peak reference. The bound of 2e-7 is
        // under two float ulps at 1 (2^-23 is about 1.19e-7).
        EXPECT_LE (worst / peak, 2.0e-7) << "worst at " << worstAt;
    }
}

//==============================================================================
TEST (EffectsDelay, TempoSyncedEchoesRepeatAtHalfAmplitude)
{
    MEffectsRack rack;
    rack.prepare (48000.0f);
    // Division 3 at 120 bpm gives 0.5 s, 24000 frames at 48 kHz, as the time test's table also
    // expects.
    rack.setTempo (120.0f, 4);
    auto settings = effectSettings();
    settings.delayOn = 1;
    settings.delayLeftDivision = 3;
    settings.delayRightDivision = 3;
    settings.delayFeedback = 0.5f;
    settings.delayMix = 1.0f;
    rack.setParameters (settings);

    // 48001 frames, so that frame 48000, where the second echo lands, is included.
    const auto output = run (rack, impulseFrames (48001));
    EXPECT_EQ (rack.getDelay().getLeftLength(), 24000);
    EXPECT_EQ (rack.getDelay().getRightLength(), 24000);

    for (std::size_t i = 0; i < 24000; ++i)
        ASSERT_EQ (output[i].left, 0.0f) << i;

    const float echo = output[24000].left;
    EXPECT_GT (echo, 0.2f) << "the first sample of the wet filters' response";
    EXPECT_EQ (output[24000].right, echo);
    // The second echo comes at 2 × 24000 frames. It is half the first because feedback is 0.5.
    EXPECT_NEAR (output[48000].left, 0.5f * echo, 1.0e-6f);
    EXPECT_NEAR (output[48000].right, 0.5f * echo, 1.0e-6f);
}

TEST (EffectsDelay, TimeComesFromTheDivisionOrTheFixedTime)
{
    struct Case
    {
        int division;
        float bpm;
        int beats;
        float expected;
    };
    // Divisions 0, 14 and -1, a tempo of 0, a negative or NaN tempo, and 0 beats all fall back to
    // the fixed time of 0.25 s. At 120 bpm, division 3 gives 0.5 s, 8 gives 2/3 s and 13 gives
    // 2/96 s. Division 1 at 30 bpm gives 8 s.
    const Case cases[] = {
        { 0, 120.0f, 4, 0.25f },
        { 14, 120.0f, 4, 0.25f },
        { -1, 120.0f, 4, 0.25f },
        { 3, 120.0f, 4, 0.5f },
        { 8, 120.0f, 4, static_cast<float> (2.0 / 3.0) },
        { 13, 120.0f, 4, static_cast<float> (2.0 / 96.0) },
        { 1, 0.0f, 4, 0.25f },
        { 1, -120.0f, 4, 0.25f },
        { 1, notANumber, 4, 0.25f },
        { 1, 120.0f, 0, 0.25f },
        { 1, 30.0f, 4, 8.0f },
    };

    for (const auto& c : cases)
    {
        MEffectsRack rack;
        rack.prepare (48000.0f);
        rack.setTempo (c.bpm, c.beats);
        auto settings = effectSettings();
        settings.delayOn = 1;
        settings.delayLeftDivision = c.division;
        rack.setParameters (settings);
        // Times are read only after one frame has been processed.
        run (rack, impulseFrames (1));

        const auto& delay = rack.getDelay();
        EXPECT_EQ (delay.getLeftTime(), c.expected) << c.division << " at " << c.bpm << " bpm";
        // The length is the time in frames, truncated. For example, 2/3 s × 48000 = 32000.002
        // becomes 32000, and 2/96 s gives 1000.
        EXPECT_EQ (delay.getLeftLength(), static_cast<int> (c.expected * 48000.0f)) << c.division;
        // The right channel keeps division 0 and follows the default fixed time.
        EXPECT_EQ (delay.getRightTime(), 0.25f);
    }
}

TEST (EffectsDelay, TimesBeyondEightSecondsKeepThePreviousTime)
{
    MEffectsRack rack;
    rack.prepare (48000.0f);
    rack.setTempo (30.0f, 4);
    auto settings = effectSettings();
    settings.delayOn = 1;
    settings.delayLeftDivision = 1;
    rack.setParameters (settings);
    run (rack, impulseFrames (1));
    // 8 s is 8 × 48000 = 384000 frames.
    ASSERT_EQ (rack.getDelay().getLeftTime(), 8.0f);
    ASSERT_EQ (rack.getDelay().getLeftLength(), 384000);

    // At 29 bpm, division 1 would need more than 8 s, so the left channel must keep its 8 s. The
    // right channel takes the new fixed time of 0.5 s.
    rack.setTempo (29.0f, 4);
    settings.delayTime = 0.5f;
    rack.setParameters (settings);
    run (rack, impulseFrames (1));
    EXPECT_EQ (rack.getDelay().getLeftTime(), 8.0f);
    EXPECT_EQ (rack.getDelay().getLeftLength(), 384000);
    EXPECT_EQ (rack.getDelay().getRightTime(), 0.5f) << "the other channel still follows";

    // Each fixed time beyond 8 s, or not finite, leaves the right channel at its previous 0.5 s,
    // which is 24000 frames.
    for (float bad : { 8.001f, 1.0e9f, infinity, notANumber })
    {
        settings.delayRightDivision = 0;
        settings.delayTime = bad;
        rack.setParameters (settings);
        run (rack, impulseFrames (1));
        EXPECT_EQ (rack.getDelay().getRightTime(), 0.5f) << bad;
        EXPECT_EQ (rack.getDelay().getRightLength(), 24000) << bad;
    }
}

TEST (EffectsDelay, LengthIsLimitedToTheLines)
{
    // 8 s at 384 kHz would be twice the lines' capacity.
    MEffectsRack rack;
    rack.prepare (384000.0f);
    auto settings = effectSettings();
    settings.delayOn = 1;
    settings.delayTime = 8.0f;
    settings.delayMix = 1.0f;
    settings.delayFeedback = 0.0f;
    rack.setParameters (settings);

    // capacity + 1 frames include the frame where the impulse returns. The impulse must come out
    // exactly capacity frames later, with nothing before it.
    const auto output = run (rack, impulseFrames (MStereoDelay::capacity + 1));
    EXPECT_EQ (rack.getDelay().getLeftLength(), MStereoDelay::capacity);
    EXPECT_EQ (output[MStereoDelay::capacity - 1].left, 0.0f);
    EXPECT_GT (output[MStereoDelay::capacity].left, 0.0f);
}

TEST (EffectsDelay, WetPathIsSilentUntilPreparedAndDryAtMixZero)
{
    MStereoDelay delay;
    // The chorus line below and these lines differ: here the time is rounded down to whole frames,
    // 0.0001 × 48000 = 4.8 giving 4.
    delay.setLeftTime (0.0001f, 48000.0f);   // 4 frames
    delay.setRightTime (0.0001f, 48000.0f);
    delay.setFeedback (0.5f);
    delay.setMix (1.0f);
    for (int i = 0; i < 600; ++i)
        delay.process (i == 0 ? 1.0f : 0.0f, 0.0f);
    EXPECT_EQ (delay.getOutputLeft(), 0.0f) << "filters that were never set up output 0";

    delay.clear();
    delay.setSampleRate (48000.0);
    delay.setMix (0.0f);
    delay.setSampleRate (48000.0);   // the mix jumps to its target
    // With mix at 0 from the first frame, each output equals its input exactly: x on the left, -x
    // on the right.
    for (float x : { 0.3f, -0.7f, 0.1f, 0.0f, 0.9f })
    {
        delay.process (x, -x);
        EXPECT_EQ (delay.getOutputLeft(), x);
        EXPECT_EQ (delay.getOutputRight(), -x);
    }
}

//==============================================================================
TEST (EffectsChorus, OscillatorRatesAfterPrepareAndSettings)
{
    MEffectsRack rack;
    // The increment is frequency × 2π / rate, with 6.2831855f being 2π rounded to float. It is
    // checked with ==, so the float operations must come out identically; 0.7 Hz at 48 kHz gives
    // about 9.163e-5 rad per sample.
    const auto expectRates = [&] (float left, float right, float rate) {
        const auto& chorus = rack.getChorus();
        EXPECT_EQ (chorus.getLeftOscillator().getFrequency(), left);
        EXPECT_EQ (chorus.getRightOscillator().getFrequency(), right);
        EXPECT_EQ (chorus.getLeftOscillator().getIncrement(), left * 6.2831855f / rate);
        EXPECT_EQ (chorus.getRightOscillator().getIncrement(), right * 6.2831855f / rate);
    };

    rack.prepare (48000.0f);
    expectRates (0.7f, 0.9f, 48000.0f);
    // The lines are a tenth of the rate long in every case shown: 4800 at 48 kHz, 4410 at 44.1
    // kHz, 100 at 1000 Hz.
    EXPECT_EQ (rack.getChorus().getLeftLine().getSize(), 4800);
    EXPECT_EQ (rack.getChorus().getRightLine().getSize(), 4800);

    auto settings = effectSettings();
    settings.chorusOn = 1;
    settings.chorusRate = 0.5f;
    rack.setParameters (settings);
    run (rack, impulseFrames (1));
    // The right oscillator runs at 1.2 times the left rate.
    expectRates (0.5f, 0.5f * 1.2f, 48000.0f);

    // Changes while the chorus is off wait for it to be switched on.
    settings.chorusOn = 0;
    settings.chorusRate = 2.0f;
    rack.setParameters (settings);
    run (rack, impulseFrames (1));
    expectRates (0.5f, 0.5f * 1.2f, 48000.0f);

    // prepare puts the oscillators back to 0.7 and 0.9 Hz, even after a rate had been set.
    rack.prepare (44100.0f);
    expectRates (0.7f, 0.9f, 44100.0f);
    EXPECT_EQ (rack.getChorus().getLeftLine().getSize(), 4410);

    settings.chorusOn = 1;
    rack.setParameters (settings);
    run (rack, impulseFrames (1));
    // Switching on applies the rate of 2 stored while the chorus was off, at the new sample rate.
    expectRates (2.0f, 2.0f * 1.2f, 44100.0f);
}

TEST (EffectsChorus, DelayLineReadsStoredAndInterpolatedSamples)
{
    MDelayLine line;
    // Reading a line that has never been sized returns 0.
    EXPECT_EQ (line.read (3.0f), 0.0f) << "an empty line reads 0";
    line.write (1.0f);

    line.resize (8);
    for (float x : { 1.0f, 2.0f, 3.0f, 4.0f, 5.0f })
        line.write (x);

    struct Case
    {
        float delay, expected;
    };
    // A delay of 1.5 blends 5 and 4 into 4.5. 13 is 5 + 8 and -3 is 5 - 8, so both wrap to the
    // slot that holds 1. 4 + 1e-8 rounds to exactly 4.0f, since a float near 4 has an ulp of about
    // 4.8e-7, so it reads the stored 2 exactly.
    const Case cases[] = {
        { 1.0f, 5.0f },   // the latest write
        { 5.0f, 1.0f },
        { 0.0f, 0.0f },   // the slot about to be overwritten
        { 1.5f, 4.5f },
        { 13.0f, 1.0f },  // wrapped by whole lines
        { -3.0f, 1.0f },
        { 4.0f + 1.0e-8f, 2.0f },
    };
    for (const auto& c : cases)
        EXPECT_EQ (line.read (c.delay), c.expected) << c.delay;

    // Delays that are not finite, or are huge, must still read back a finite value.
    for (float bad : { notANumber, infinity, -infinity, 1.0e30f })
        EXPECT_TRUE (std::isfinite (line.read (bad))) << bad;

    // Shrinking below the write position: the next write wraps first.
    line.resize (3);
    line.write (7.0f);
    EXPECT_EQ (line.getWritePosition(), 0);
    // After the wrap, delay 1 reads the 7 just written.
    EXPECT_EQ (line.read (1.0f), 7.0f);
}

TEST (EffectsChorus, ZeroDepthHoldsTheBaseDelays)
{
    MChorus chorus;
    chorus.setSampleRate (48000.0f);
    chorus.setDepth (0.0f);
    for (int i = 0; i < 1000; ++i)
    {
        float l = 0.0f, r = 0.0f;
        chorus.process (l, r);
    }
    // With depth 0, the modulated delays hold their base values, 100.002 and 110.0015 samples at
    // 48 kHz, compared exactly.
    EXPECT_EQ (chorus.getLeftDelay(), 100.002f);
    EXPECT_EQ (chorus.getRightDelay(), 110.0015f);
}

//==============================================================================
TEST (EffectsHostValues, SampleRatesAreCheckedAndLimited)
{
    MEffectsRack rack;
    // Before any prepare the rate is 48000, and each rejected rate leaves it at 48000.
    EXPECT_EQ (rack.getSampleRate(), 48000.0f);
    for (float bad : { 0.0f, -44100.0f, notANumber, infinity })
    {
        rack.prepare (bad);
        EXPECT_EQ (rack.getSampleRate(), 48000.0f) << bad;
    }

    // Valid rates are limited to the range 1000 to 768000 Hz: 10 becomes 1000, with chorus lines
    // of 100 frames, and 1e9 becomes 768000.
    rack.prepare (10.0f);
    EXPECT_EQ (rack.getSampleRate(), 1000.0f);
    EXPECT_EQ (rack.getChorus().getLeftLine().getSize(), 100);
    rack.prepare (1.0e9f);
    EXPECT_EQ (rack.getSampleRate(), 768000.0f);
}

TEST (EffectsHostValues, ExtremeSettingsKeepTheOutputFinite)
{
    auto settings = effectSettings();
    settings.distortionOn = settings.cabinetOn = settings.delayOn = settings.chorusOn = settings.reverbOn = 1;
    settings.distortionDrive = 50.0f;
    settings.distortionGain = 1.0e30f;
    settings.distortionMix = notANumber;
    settings.delayTime = infinity;
    settings.delayLeftDivision = 1;
    settings.delayFeedback = 10.0f;
    settings.delayMix = notANumber;
    settings.chorusRate = 1.0e30f;
    settings.chorusDepth = 1.0e30f;
    settings.reverbSize = 10.0f;
    settings.reverbDamping = -5.0f;
    settings.reverbWidth = notANumber;

    // 22,050 Hz puts the delay's 12 kHz low-pass above Nyquist.
    for (float rate : { 22050.0f, 48000.0f })
    {
        MEffectsRack rack;
        rack.prepare (rate);
        // A tempo of 1e-30 bpm would make any tempo-synced time enormous.
        rack.setTempo (1.0e-30f, 4);
        rack.setParameters (settings);

        // One second of noise, with a NaN and an infinity at frame 100. Outputs are checked from
        // frame 200 on.
        auto input = noiseFrames (static_cast<std::size_t> (rate), 2);
        input[100] = { notANumber, infinity };
        const auto output = run (rack, input);

        float loudest = 0.0f;
        for (std::size_t i = 200; i < output.size(); ++i)
        {
            ASSERT_TRUE (std::isfinite (output[i].left) && std::isfinite (output[i].right)) << i << " at " << rate;
            loudest = std::max ({ loudest, std::fabs (output[i].left), std::fabs (output[i].right) });
        }
        // The output must stay below 100 in magnitude as well as finite.
        EXPECT_LT (loudest, 100.0f) << rate;
    }
}

TEST (EffectsHostValues, OverflowingStagesRestartAndResetForgetsEverything)
{
    auto settings = effectSettings();
    settings.distortionOn = settings.cabinetOn = settings.delayOn = settings.chorusOn = settings.reverbOn = 1;
    settings.delayTime = 0.01f;
    settings.delayFeedback = 1.0f;
    settings.delayMix = 1.0f;

    MEffectsRack rack;
    rack.prepare (48000.0f);
    rack.setParameters (settings);

    // Finite but huge: the cabinet's sums and the lines overflow. Each stage
    // that gives out a value that is not a number starts again from silence.
    std::vector<Frame> input (200, Frame { 3.0e38f, -3.0e38f });
    // A second of ordinary noise follows, so the stages must carry on producing finite output
    // after restarting.
    const auto tail = noiseFrames (48000, 3);
    input.insert (input.end(), tail.begin(), tail.end());
    const auto output = run (rack, input);
    for (std::size_t i = 0; i < output.size(); ++i)
        ASSERT_TRUE (std::isfinite (output[i].left) && std::isfinite (output[i].right)) << i;

    // Every stage holds sound now; after a reset silence stays silence.
    rack.reset();
    // A full second of silence in must give exactly 0 on both channels: no tail, no denormal
    // residue.
    for (const auto& f : run (rack, std::vector<Frame> (48000, Frame { 0.0f, 0.0f })))
        ASSERT_TRUE (f.left == 0.0f && f.right == 0.0f);

    // Levels beyond 0..1 are limited where the rack takes them.
    settings.reverbMix = 1.0e30f;
    settings.reverbWidth = -7.0f;
    rack.setParameters (settings);
    run (rack, { Frame { 0.0f, 0.0f } });
    // A mix of 1e30 is limited to wet 1 and dry 0, and a width of -7 to 0.
    EXPECT_EQ (rack.getReverbSettings().wetLevel, 1.0f);
    EXPECT_EQ (rack.getReverbSettings().dryLevel, 0.0f);
    EXPECT_EQ (rack.getReverbSettings().width, 0.0f);
}
