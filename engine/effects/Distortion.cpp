/*
 * Implements an oversampled distortion and its cabinet stage. Each host sample is spread linearly
 * over MDistortion::oversampling sub-samples, scaled by the gain ramp, filtered by a
 * drive-dependent tone network, clipped, shaped through a diode-clipper table with a 4-point
 * interpolator, and low-passed; the last low-pass output is the wet sample. The frame work exists
 * as scalar, SSE2 and AVX2 variants: each namespace defines the same Pack primitives and then
 * includes one shared block, and a process-wide atomic picks the variant. A channel whose frame
 * the block does not mark done is redone by processSequential from its unchanged state.
 */
#include "engine/effects/Distortion.h"

#include "engine/effects/Cabinet.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#if defined(__SSE2__) || defined(_M_X64)
  #include <emmintrin.h>
  #define ZSP_DISTORTION_SSE2 1
#else
  #define ZSP_DISTORTION_SSE2 0
#endif

// The AVX2 variant is compiled beside the others with a per-function target
// and chosen at run time, as the FFT does. No "fma" in the target: fused
// multiply-adds would round differently from the other paths.
#if ZSP_DISTORTION_SSE2 && (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
  #include <immintrin.h>
  #define ZSP_DISTORTION_AVX2 1
#else
  #define ZSP_DISTORTION_AVX2 0
#endif

namespace
{

constexpr float twoPi = 6.2831855f;

// Output y of an anti-parallel diode pair (thermal voltage 0.026 V) behind a
// series resistance, for input x: x = y + 0.02 sinh (y / 0.026).
double solveDiodeClipper (double x, double guess)
{
    // Newton's method: f rises strictly with y (its slope is above 1), so the root is unique;
    // iteration stops once a step falls below a tolerance near double precision, or after 100
    // steps.
    double y = guess;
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

// The optimal 4-point, 3rd-order interpolator for 2x oversampled data
// (z-form): its coefficients for the points T[k-1] .. T[k+2]. Evaluated with
// the same float operations wherever the coefficients come from, so a
// precomputed table gives the same bits as computing them per sample.
inline void curveCoefficients (const float* t, float* c) noexcept
{
    // Example: at f = 0.5 the evaluation point z is 0 and the result is c[0], weighting the two
    // middle points by about 0.459 each and the outer two by about 0.041 each.
    const float ym1 = t[-1], y0 = t[0], yp1 = t[1], yp2 = t[2];
    const float even1 = yp1 + y0, odd1 = yp1 - y0;
    const float even2 = yp2 + ym1, odd2 = yp2 - ym1;
    c[0] = even1 * 0.45868972f + even2 * 0.041314021f;
    c[1] = odd1 * 0.48068026f + odd2 * 0.17577925f;
    c[2] = even2 * 0.24614027f - even1 * 0.246185f;
    c[3] = odd2 * 0.10174986f - odd1 * 0.36030924f;
}

struct WaveshaperTable
{
    // values[k] is the clipper output for an input of (k - centre) / 1000, so neighbouring entries
    // are 1 mV apart.
    float values[MDistortion::tableSize];
    // curves[k] holds the interpolator's coefficients between entries k and
    // k + 1, for k = 1 .. tableSize - 3 (zero elsewhere).
    alignas (16) float curves[MDistortion::tableSize][4] {};

    WaveshaperTable()
    {
        constexpr int centre = MDistortion::tableSize / 2;
        // Only the positive half is solved; the curve is odd, so the negative half is mirrored and
        // the centre stays exactly 0.
        values[centre] = 0.0f;
        double y = 0.0;
        for (int k = centre + 1; k < MDistortion::tableSize; ++k)
        {
            // Newton from the previous entry's solution converges in a few steps.
            y = solveDiodeClipper (static_cast<double> (k - centre) / 1000.0, y);
            values[k] = static_cast<float> (y);
            values[2 * centre - k] = -values[k];
        }
        // The range keeps every point read inside values: k - 1 >= 0 and k + 2 <= tableSize - 1.
        for (int k = 1; k <= MDistortion::tableSize - 3; ++k)
            curveCoefficients (values + k, curves[k]);
    }
};

const WaveshaperTable& sharedTable()
{
    // Built on first use, with one initialisation even if two threads arrive together; the first
    // MDistortion constructed pays for the Newton solves.
    static const WaveshaperTable shared;
    return shared;
}

// The coefficients one frame needs.
struct Network
{
    float bandPass, a0, a1, a2;  // tone network, as input + band-pass part
    float b0n, b1n, a1n;         // decimation low-pass
};

struct FrameInput
{
    Network net;
    float previous, step;  // the previous input sample and the distance to the new one per sub-sample
    alignas (32) float scaledGains[MDistortion::oversampling];
};

struct FrameState
{
    float x1, x2, w1, w2;  // tone network
    float lowIn, lowOut;   // decimation low-pass
};

//==============================================================================
namespace scalar
{

struct Pack
{
    float v[MDistortion::oversampling];
};

constexpr int lanes = MDistortion::oversampling;

template <typename Op>
inline Pack each (const Pack& a, const Pack& b, Op op) noexcept
{
    Pack r;
    for (int i = 0; i < lanes; ++i)
        r.v[i] = op (a.v[i], b.v[i]);
    return r;
}

inline Pack broadcast (float x) noexcept
{
    Pack r;
    std::fill (r.v, r.v + lanes, x);
    return r;
}

inline Pack load (const float* p) noexcept
{
    Pack r;
    std::copy (p, p + lanes, r.v);
    return r;
}

inline void store (float* p, const Pack& a) noexcept { std::copy (a.v, a.v + lanes, p); }
inline Pack add (const Pack& a, const Pack& b) noexcept { return each (a, b, [] (float x, float y) { return x + y; }); }
inline Pack sub (const Pack& a, const Pack& b) noexcept { return each (a, b, [] (float x, float y) { return x - y; }); }
inline Pack mul (const Pack& a, const Pack& b) noexcept { return each (a, b, [] (float x, float y) { return x * y; }); }
inline Pack minimum (const Pack& a, const Pack& b) noexcept { return each (a, b, [] (float x, float y) { return x < y ? x : y; }); }
inline Pack maximum (const Pack& a, const Pack& b) noexcept { return each (a, b, [] (float x, float y) { return x > y ? x : y; }); }

// The lanes moved up by one, with first in lane 0.
inline Pack shiftInOne (const Pack& a, float first) noexcept
{
    Pack r;
    r.v[0] = first;
    std::copy (a.v, a.v + lanes - 1, r.v + 1);
    return r;
}

// The lanes moved up by two, with first and second in lanes 0 and 1.
inline Pack shiftInTwo (const Pack& a, float first, float second) noexcept
{
    Pack r;
    r.v[0] = first;
    r.v[1] = second;
    std::copy (a.v, a.v + lanes - 2, r.v + 2);
    return r;
}

inline bool allFinite (const Pack& a) noexcept
{
    return std::all_of (a.v, a.v + lanes, [] (float x) { return std::isfinite (x); });
}

// t is within 500 .. 9500 (the clipped tone output), so truncation is the
// floor and the curve's points lie inside the table.
inline void curvePoints (const float* curves, const Pack& t, Pack& c0, Pack& c1, Pack& c2, Pack& c3, Pack& f, int* index) noexcept
{
    for (int i = 0; i < lanes; ++i)
    {
        const int k = static_cast<int> (t.v[i]);
        index[i] = k;
        f.v[i] = t.v[i] - static_cast<float> (k);
        const float* c = curves + 4 * k;
        c0.v[i] = c[0];
        c1.v[i] = c[1];
        c2.v[i] = c[2];
        c3.v[i] = c[3];
    }
}

// Where t falls on an entry exactly the table holds the value itself.
inline Pack exactWhereWhole (const float* table, const int* index, const Pack& f, const Pack& curve) noexcept
{
    // Matches processSequential, which also returns table[k] instead of evaluating the curve when
    // f is exactly 0.
    Pack r;
    for (int i = 0; i < lanes; ++i)
        r.v[i] = f.v[i] == 0.0f ? table[index[i]] : curve.v[i];
    return r;
}

#include "engine/effects/DistortionBlock.inc"

} // namespace scalar

//==============================================================================
#if ZSP_DISTORTION_SSE2
namespace sse2
{

// Eight lanes as two four-float halves, lo for lanes 0..3 and hi for lanes 4..7; each operation
// applies its intrinsic to both.
struct Pack
{
    __m128 lo, hi;
};

inline Pack broadcast (float x) noexcept { return { _mm_set1_ps (x), _mm_set1_ps (x) }; }
inline Pack load (const float* p) noexcept { return { _mm_loadu_ps (p), _mm_loadu_ps (p + 4) }; }
inline void store (float* p, const Pack& a) noexcept
{
    _mm_storeu_ps (p, a.lo);
    _mm_storeu_ps (p + 4, a.hi);
}
inline Pack add (const Pack& a, const Pack& b) noexcept { return { _mm_add_ps (a.lo, b.lo), _mm_add_ps (a.hi, b.hi) }; }
inline Pack sub (const Pack& a, const Pack& b) noexcept { return { _mm_sub_ps (a.lo, b.lo), _mm_sub_ps (a.hi, b.hi) }; }
inline Pack mul (const Pack& a, const Pack& b) noexcept { return { _mm_mul_ps (a.lo, b.lo), _mm_mul_ps (a.hi, b.hi) }; }
inline Pack minimum (const Pack& a, const Pack& b) noexcept { return { _mm_min_ps (a.lo, b.lo), _mm_min_ps (a.hi, b.hi) }; }
inline Pack maximum (const Pack& a, const Pack& b) noexcept { return { _mm_max_ps (a.lo, b.lo), _mm_max_ps (a.hi, b.hi) }; }

inline Pack shiftInOne (const Pack& a, float first) noexcept
{
    // The low half becomes first, a0, a1, a2; the high half takes lane 3 of the low half in front,
    // giving a3, a4, a5, a6.
    return { _mm_move_ss (_mm_shuffle_ps (a.lo, a.lo, _MM_SHUFFLE (2, 1, 0, 0)), _mm_set_ss (first)),
             _mm_move_ss (_mm_shuffle_ps (a.hi, a.hi, _MM_SHUFFLE (2, 1, 0, 0)), _mm_shuffle_ps (a.lo, a.lo, _MM_SHUFFLE (3, 3, 3, 3))) };
}

inline Pack shiftInTwo (const Pack& a, float first, float second) noexcept
{
    // The shuffles give first, second, a0, a1 and then a2, a3, a4, a5.
    const __m128 front = _mm_set_ps (0.0f, 0.0f, second, first);
    return { _mm_shuffle_ps (front, a.lo, _MM_SHUFFLE (1, 0, 1, 0)), _mm_shuffle_ps (a.lo, a.hi, _MM_SHUFFLE (1, 0, 3, 2)) };
}

inline bool allFinite (const Pack& a) noexcept
{
    // x - x is 0 for every finite x and NaN otherwise.
    const __m128 zero = _mm_setzero_ps();
    const __m128 lo = _mm_cmpeq_ps (_mm_sub_ps (a.lo, a.lo), zero);
    const __m128 hi = _mm_cmpeq_ps (_mm_sub_ps (a.hi, a.hi), zero);
    // Both halves are ANDed, so the mask is 0xf only when all eight lanes are finite.
    return _mm_movemask_ps (_mm_and_ps (lo, hi)) == 0xf;
}

// Four lanes: each lane's four coefficients in one load, then transposed.
inline void curvePoints (const float* curves, __m128 t, __m128& c0, __m128& c1, __m128& c2, __m128& c3, __m128& f, int* index) noexcept
{
    // index receives the four entries for exactWhereWhole; the rows load aligned because curves is
    // 16-byte aligned and each row is four floats.
    const __m128i k = _mm_cvttps_epi32 (t);
    f = _mm_sub_ps (t, _mm_cvtepi32_ps (k));
    _mm_storeu_si128 (reinterpret_cast<__m128i*> (index), k);
    __m128 r0 = _mm_load_ps (curves + 4 * index[0]);
    __m128 r1 = _mm_load_ps (curves + 4 * index[1]);
    __m128 r2 = _mm_load_ps (curves + 4 * index[2]);
    __m128 r3 = _mm_load_ps (curves + 4 * index[3]);
    _MM_TRANSPOSE4_PS (r0, r1, r2, r3);
    c0 = r0;
    c1 = r1;
    c2 = r2;
    c3 = r3;
}

inline void curvePoints (const float* curves, const Pack& t, Pack& c0, Pack& c1, Pack& c2, Pack& c3, Pack& f, int* index) noexcept
{
    curvePoints (curves, t.lo, c0.lo, c1.lo, c2.lo, c3.lo, f.lo, index);
    curvePoints (curves, t.hi, c0.hi, c1.hi, c2.hi, c3.hi, f.hi, index + 4);
}

inline Pack exactWhereWhole (const float* table, const int* index, const Pack& f, const Pack& curve) noexcept
{
    const __m128 zero = _mm_setzero_ps();
    // Bit i is set where lane i's fraction is exactly 0; when none is, the curve is returned
    // without the round trip through memory.
    const int whole = _mm_movemask_ps (_mm_cmpeq_ps (f.lo, zero)) | (_mm_movemask_ps (_mm_cmpeq_ps (f.hi, zero)) << 4);
    if (whole == 0)
        return curve;
    alignas (16) float r[8];
    store (r, curve);
    for (int i = 0; i < 8; ++i)
        if ((whole >> i) & 1)
            r[i] = table[index[i]];
    return load (r);
}

#include "engine/effects/DistortionBlock.inc"

} // namespace sse2
#endif

//==============================================================================
#if ZSP_DISTORTION_AVX2

#if defined(__clang__)
  #pragma clang attribute push (__attribute__ ((target ("avx2"))), apply_to = function)
#else
  #pragma GCC push_options
  #pragma GCC target ("avx2")
#endif

namespace avx2
{

using Pack = __m256;

inline Pack broadcast (float x) noexcept { return _mm256_set1_ps (x); }
inline Pack load (const float* p) noexcept { return _mm256_loadu_ps (p); }
inline void store (float* p, Pack a) noexcept { _mm256_storeu_ps (p, a); }
inline Pack add (Pack a, Pack b) noexcept { return _mm256_add_ps (a, b); }
inline Pack sub (Pack a, Pack b) noexcept { return _mm256_sub_ps (a, b); }
inline Pack mul (Pack a, Pack b) noexcept { return _mm256_mul_ps (a, b); }
inline Pack minimum (Pack a, Pack b) noexcept { return _mm256_min_ps (a, b); }
inline Pack maximum (Pack a, Pack b) noexcept { return _mm256_max_ps (a, b); }

inline Pack shiftInOne (Pack a, float first) noexcept
{
    // The cross-lane permute moves lanes across the 128-bit halves, which a plain shuffle cannot;
    // lane 0 is then replaced by first. shiftInTwo does the same with indices 0, 0, 0, 1 .. 5 and
    // a blend of lanes 0 and 1.
    const Pack moved = _mm256_permutevar8x32_ps (a, _mm256_setr_epi32 (0, 0, 1, 2, 3, 4, 5, 6));
    return _mm256_blend_ps (moved, _mm256_set1_ps (first), 0x1);
}

inline Pack shiftInTwo (Pack a, float first, float second) noexcept
{
    const Pack moved = _mm256_permutevar8x32_ps (a, _mm256_setr_epi32 (0, 0, 0, 1, 2, 3, 4, 5));
    return _mm256_blend_ps (moved, _mm256_setr_ps (first, second, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f), 0x3);
}

inline bool allFinite (Pack a) noexcept
{
    // Ordered compare: a NaN lane compares false, so any infinity or NaN fails the test.
    const Pack same = _mm256_cmp_ps (_mm256_sub_ps (a, a), _mm256_setzero_ps(), _CMP_EQ_OQ);
    return _mm256_movemask_ps (same) == 0xff;
}

inline Pack exactWhereWhole (const float* table, const int* index, Pack f, Pack curve) noexcept
{
    const int whole = _mm256_movemask_ps (_mm256_cmp_ps (f, _mm256_setzero_ps(), _CMP_EQ_OQ));
    if (whole == 0)
        return curve;
    alignas (32) float r[8];
    store (r, curve);
    for (int i = 0; i < 8; ++i)
        if ((whole >> i) & 1)
            r[i] = table[index[i]];
    return load (r);
}

inline __m256 loadPair (const float* low, const float* high) noexcept
{
    return _mm256_insertf128_ps (_mm256_castps128_ps256 (_mm_load_ps (low)), _mm_load_ps (high), 1);
}

// Lanes i and i + 4 share a row; the transpose works within each half.
inline void curvePoints (const float* curves, Pack t, Pack& ym1, Pack& y0, Pack& yp1, Pack& yp2, Pack& f, int* index) noexcept
{
    // ym1, y0, yp1 and yp2 receive coefficients 0, 1, 2 and 3 of each lane in lane order: the
    // unpacks interleave rows pairwise within each half, and the shuffles gather four lanes per
    // coefficient.
    const __m256i k = _mm256_cvttps_epi32 (t);
    f = _mm256_sub_ps (t, _mm256_cvtepi32_ps (k));
    _mm256_storeu_si256 (reinterpret_cast<__m256i*> (index), k);
    const __m256 r0 = loadPair (curves + 4 * index[0], curves + 4 * index[4]);
    const __m256 r1 = loadPair (curves + 4 * index[1], curves + 4 * index[5]);
    const __m256 r2 = loadPair (curves + 4 * index[2], curves + 4 * index[6]);
    const __m256 r3 = loadPair (curves + 4 * index[3], curves + 4 * index[7]);
    const __m256 t0 = _mm256_unpacklo_ps (r0, r1);
    const __m256 t1 = _mm256_unpackhi_ps (r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps (r2, r3);
    const __m256 t3 = _mm256_unpackhi_ps (r2, r3);
    ym1 = _mm256_shuffle_ps (t0, t2, _MM_SHUFFLE (1, 0, 1, 0));
    y0 = _mm256_shuffle_ps (t0, t2, _MM_SHUFFLE (3, 2, 3, 2));
    yp1 = _mm256_shuffle_ps (t1, t3, _MM_SHUFFLE (1, 0, 1, 0));
    yp2 = _mm256_shuffle_ps (t1, t3, _MM_SHUFFLE (3, 2, 3, 2));
}

#include "engine/effects/DistortionBlock.inc"

} // namespace avx2

#if defined(__clang__)
  #pragma clang attribute pop
#else
  #pragma GCC pop_options
#endif

bool detectAvx2() noexcept
{
    // Checked at run time, so a build without AVX2 compiler flags still offers the path on CPUs
    // that have it.
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx2") != 0;
}

// Set during static initialisation before codePath below, whose initialiser reads it through
// fastestPath; definitions in one translation unit initialise in order.
const bool avx2Available = detectAvx2();
#else
constexpr bool avx2Available = false;
#endif

constexpr bool sse2Available = ZSP_DISTORTION_SSE2 != 0;

// SSE2 first: called once per sample from code built without AVX, the AVX2
// path measured slower than SSE2 per frame (the call into the other
// instruction set costs more than the wider registers save at eight lanes).
MDistortion::CodePath fastestPath() noexcept
{
    if (sse2Available)
        return MDistortion::CodePath::sse2;
    return avx2Available ? MDistortion::CodePath::avx2 : MDistortion::CodePath::scalar;
}

// Process-wide; each processChannels call loads it once, so a change applies from the next frame
// to every channel of that call.
std::atomic<MDistortion::CodePath> codePath { fastestPath() };

} // namespace

//==============================================================================
void MOnePoleLowpass::setup (float cutoff, float rate) noexcept
{
    // Bilinear one-pole: numerator 1 + z^-1 over (1 + c) + (1 - c) z^-1, where c works out to 1 /
    // tan (pi x cutoff / rate). Rejected arguments keep the old coefficients and history.
    if (! (cutoff > 0.0f) || ! (rate > 0.0f) || ! std::isfinite (cutoff) || ! std::isfinite (rate))
        return;

    // As MDistortion uses it, cutoff half the host rate and run at oversampling times that rate,
    // theta is pi / (2 x oversampling) at every host rate.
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
    return sharedTable().values;
}

MDistortion::MDistortion()
    : table (getWaveshaperTable()), curves (&sharedTable().curves[0][0])
{
    decimation.setup (22050.0f, 44100.0f);
    impulse.assign (cabinetResponseLength, 0.0f);

    driveRamp.reset (rampSteps);
    driveRamp.setTargetValue (0.99f);
    lastDrive = 0.99f;
    setDrive (0.9f, 44100.0);

    // The curve rises monotonically, so the last entry is its largest output; this maps it to 1.
    outputGain = 1.0f / table[tableSize - 1];
    gainRamp.reset (rampSteps);
    gainRamp.setTargetValue (1.0f);
    mixRamp.reset (rampSteps);
    mixRamp.setTargetValue (1.0f);

    decimation.setup (sampleRate / 2.0f, sampleRate * static_cast<float> (oversampling));
    resetState();
    // The first construction also synthesises the built-in cabinet response, which takes a few
    // milliseconds.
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
    // One ramp step per call. A settled ramp at an unchanged rate returns early; otherwise the
    // network is redesigned from the clamped target drive below, not from the smoothed value.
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
    // Example: drive 0.9 gives r of about 104700, drive 1 gives 4700 and drive 0 gives 1004700.
    const double r = static_cast<double> ((1.0f - drive) * 1000000.0f + 4700.0f);
    const double c1 = 0.047e-6, c2 = 10.0e-12, rf = 1000000.0;
    // The bilinear constant is 2 x oversampling x fs, because the network runs at the oversampled
    // rate.
    const double k = 2.0 / (1.0 / (oversampling * fs));
    const double bn = c1 * rf + c1 * r + c2 * rf;
    const double bd = c1 * r + c2 * rf;
    const double p = c2 * c1 * r * rf;
    const double kk = k * k;

    // Bilinear transform of (1 + bn s + p s^2) / (1 + bd s + p s^2); since bn - bd is c1 x rf,
    // processSequential runs it as 1 plus a band-pass with numerator bandPass (1 - z^-2) over a0
    // .. a2.
    b0 = static_cast<float> (1.0 + k * bn + kk * p);
    b1 = static_cast<float> (2.0 - 2.0 * kk * p);
    b2 = static_cast<float> (1.0 - k * bn + kk * p);
    a0 = static_cast<float> (1.0 + k * bd + kk * p);
    a1 = static_cast<float> (2.0 - 2.0 * kk * p);
    a2 = static_cast<float> (1.0 - k * bd + kk * p);
    bandPass = static_cast<float> (k * c1 * rf);
}

// Designs the decimation low-pass for the rate setDrive last accepted, and clears the tone
// network's and the low-pass's history.
void MDistortion::prepare() noexcept
{
    decimation.setup (sampleRate / 2.0f, sampleRate * static_cast<float> (oversampling));
    resetState();
}

void MDistortion::resetState() noexcept
{
    x1 = x2 = w1 = w2 = 0.0f;
}

// Also clears the interpolation start point and the cabinet's convolution history; all
// coefficients stay.
void MDistortion::clear() noexcept
{
    resetState();
    previousInput = 0.0f;
    decimation.x1 = decimation.y1 = 0.0f;
    cabinetConvolver.clearHistory();
}

void MDistortion::process (float& sample) noexcept
{
    MDistortion* stages[] = { this };
    float* samples[] = { &sample };
    processChannels<1> (stages, samples);
}

void MDistortion::processPair (MDistortion& left, float& leftSample, MDistortion& right, float& rightSample) noexcept
{
    MDistortion* stages[] = { &left, &right };
    float* samples[] = { &leftSample, &rightSample };
    processChannels<2> (stages, samples);
}

// First gathers each channel's coefficients, interpolation start and gains, then runs the chosen
// block over copies of the filter states. Last it writes back, falls back to processSequential
// where needed, and mixes. Only channels the block marks done get their state back; the others
// keep the state they had before the frame.
template <int channels>
void MDistortion::processChannels (MDistortion* const* stages, float* const* samples) noexcept
{
    FrameInput in[channels];
    for (int ch = 0; ch < channels; ++ch)
    {
        MDistortion& d = *stages[ch];
        in[ch].net = { d.bandPass, d.a0, d.a1, d.a2, d.decimation.b0n, d.decimation.b1n, d.decimation.a1n };
        in[ch].previous = d.previousInput;
        // Example with oversampling 8: previous input 0 and a new sample of 0.8 give step 0.1, so
        // the sub-samples run 0.1, 0.2 .. 0.8 and end on the new sample.
        in[ch].step = (*samples[ch] - d.previousInput) / static_cast<float> (oversampling);

        // The gain ramp advances once per sub-sample; a settled one repeats its target.
        if (d.gainRamp.isSmoothing())
        {
            for (auto& g : in[ch].scaledGains)
                g = d.gainRamp.getNextValue() * 1.5f;
        }
        else
        {
            std::fill (in[ch].scaledGains, in[ch].scaledGains + oversampling, d.gainRamp.getNextValue() * 1.5f);
        }
    }

    // Loaded once, so every channel of this frame uses the same path even if setCodePath runs
    // meanwhile.
    const auto path = codePath.load (std::memory_order_relaxed);
    bool done[channels] {};
    if (path != CodePath::sequential)
    {
        FrameState state[channels];
        float lowOut[channels];
        for (int ch = 0; ch < channels; ++ch)
        {
            const MDistortion& d = *stages[ch];
            state[ch] = { d.x1, d.x2, d.w1, d.w2, d.decimation.x1, d.decimation.y1 };
        }

        const float* table = stages[0]->table;
        const float* curves = stages[0]->curves;
#if ZSP_DISTORTION_AVX2
        if (path == CodePath::avx2)
            avx2::processFrames<channels> (in, table, curves, state, lowOut, done);
        else
#endif
#if ZSP_DISTORTION_SSE2
        if (path == CodePath::sse2)
            sse2::processFrames<channels> (in, table, curves, state, lowOut, done);
        else
#endif
            scalar::processFrames<channels> (in, table, curves, state, lowOut, done);

        for (int ch = 0; ch < channels; ++ch)
        {
            if (! done[ch])
                continue;
            MDistortion& d = *stages[ch];
            d.x1 = state[ch].x1;
            d.x2 = state[ch].x2;
            d.w1 = state[ch].w1;
            d.w2 = state[ch].w2;
            d.decimation.x1 = state[ch].lowIn;
            d.decimation.y1 = state[ch].lowOut;
        }
    }

    for (int ch = 0; ch < channels; ++ch)
    {
        MDistortion& d = *stages[ch];
        // A frame that goes non-finite restarts the tone network at the
        // sub-sample where it happens, which only the sequential path can do.
        if (! done[ch])
            d.processSequential (in[ch].step, in[ch].scaledGains);

        // previousInput changes only after the fallback, which interpolates from the old value.
        const float x = *samples[ch];
        d.previousInput = x;
        // The wet sample is the low-pass output after the last sub-sample; the earlier
        // sub-samples' outputs are dropped, and the wet part is scaled by 0.38 as well as by the
        // mix.
        const float wet = d.decimation.y1 * d.outputGain;
        const float m = d.mixRamp.getNextValue();
        *samples[ch] = (1.0f - m) * x + (m * wet) * 0.38f;
    }
}

void MDistortion::processSequential (float step, const float* scaledGains) noexcept
{
    for (int i = 1; i <= oversampling; ++i)
    {
        // i runs from 1, so the first sub-sample lies one step past the previous input and the
        // last equals the new one.
        const float u = previousInput + static_cast<float> (i) * step;
        const float v = scaledGains[i - 1] * u;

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

        // Example: y = 0.0123 gives t = 5012.3, k = 5012 and f about 0.3; a y beyond 4.5 in size
        // is clipped to t = 500 or 9500.
        const float c = std::clamp (y, -4.5f, 4.5f);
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
            float curve[4];
            curveCoefficients (table + k, curve);
            const float z = f - 0.5f;
            s = ((curve[3] * z + curve[2]) * z + curve[1]) * z + curve[0];
        }

        // Runs every sub-sample; processChannels reads only the output left by the last one.
        decimation.process (s);
    }
}

// The cases fall through, so sequential and scalar are available in every build; a value outside
// the enumerators reaches the final false.
bool MDistortion::isCodePathAvailable (CodePath path) noexcept
{
    switch (path)
    {
        case CodePath::sequential:
        case CodePath::scalar: return true;
        case CodePath::sse2: return sse2Available;
        case CodePath::avx2: return avx2Available;
    }
    return false;
}

// Returns the path in use before the call; an unavailable request changes nothing and returns the
// current path.
MDistortion::CodePath MDistortion::setCodePath (CodePath path) noexcept
{
    if (! isCodePathAvailable (path))
        return getCodePath();
    return codePath.exchange (path, std::memory_order_relaxed);
}

MDistortion::CodePath MDistortion::getCodePath() noexcept
{
    return codePath.load (std::memory_order_relaxed);
}

void MDistortion::processCabinet (float& sample) noexcept
{
    const float in = sample * 0.02f;
    float out = 0.0f;
    cabinetConvolver.process (&in, &out);
    sample = out * 2.7f;
}

void MDistortion::loadCabinet()
{
    // The constructor calls this, so the response exists before the first processCabinet.
    const float* response = builtInCabinetResponse();
    impulse.assign (response, response + cabinetResponseLength);
    cabinetConvolver.init (impulse.data(), impulse.size());
}
