// The interpolation is always inlined into the kernels, and the AVX2 kernel
// has a copy of its own, so no 32-byte vector ever crosses a call between
// code built with and without AVX.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "engine/voices/VoiceKernel.h"

#include "engine/voices/VoiceMath.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace
{

// One frame per step: the reference the vector paths must match bit for bit.
// Kept from being vectorised so that it really is the plain float arithmetic.
#if defined(__clang__)
#define ZSP_SCALAR_FUNCTION
#define ZSP_SCALAR_LOOP _Pragma ("clang loop vectorize(disable) interleave(disable)")
#else
#define ZSP_SCALAR_FUNCTION [[gnu::optimize ("no-tree-vectorize")]]
#define ZSP_SCALAR_LOOP
#endif

// Renders frames from `from` up to in.frames, one at a time. It is the whole scalar path and also
// the tail of each vector path, so frames past the last full vector go through exactly this code.
// Each frame reads four window points starting at point[k], so the window must hold point[k] + 3
// for every frame.
template <int kind>
ZSP_SCALAR_FUNCTION void scalarFrames (const MVoiceKernelInput& in, int from, float* left, float* right) noexcept
{
    ZSP_SCALAR_LOOP
    for (int k = from; k < in.frames; ++k)
    {
        const float* l = in.windowLeft + in.point[k];
        const float f = in.fraction[k];
        float outL = interpolatePoints (f, l[0], l[1], l[2], l[3], kind);
        // At a fraction of exactly 0 the stored frame l[1] replaces the interpolated value, so a
        // whole position returns the source sample unchanged whatever the kind, including a kind
        // whose interpolation gives 0.
        if (f == 0.0f)
            outL = l[1];
        // In mono the right output starts from the left value, but the two gains are still applied
        // separately below.
        float outR = outL;
        if (! in.mono)
        {
            const float* r = in.windowRight + in.point[k];
            outR = interpolatePoints (f, r[0], r[1], r[2], r[3], kind);
            if (f == 0.0f)
                outR = r[1];
        }
        // Level multiplies before gain, in the same order as the vector body, so both paths round
        // the same way.
        left[k] = outL * in.level[k] * in.gainLeft[k];
        right[k] = outR * in.level[k] * in.gainRight[k];
    }
}

// The scalar path: the whole run from frame 0.
template <int kind>
void scalarRun (const MVoiceKernelInput& in, float* left, float* right) noexcept
{
    scalarFrames<kind> (in, 0, left, right);
}

} // namespace

// The vector paths: one source, compiled once per instruction set, with
// `lanes` frames per step and the remainder through the scalar reference.
#define ZSP_VOICE_KERNEL_BODY                                                                                          \
    template <int kind>                                                                                                \
    void run (const MVoiceKernelInput& in, float* left, float* right) noexcept                                         \
    {                                                                                                                  \
        const int whole = in.frames - in.frames % lanes;                                                               \
        for (int k = 0; k < whole; k += lanes)                                                                         \
        {                                                                                                              \
            Vec f, level, gainL, gainR;                                                                                \
            std::memcpy (&f, in.fraction + k, sizeof (Vec));                                                           \
            std::memcpy (&level, in.level + k, sizeof (Vec));                                                          \
            std::memcpy (&gainL, in.gainLeft + k, sizeof (Vec));                                                       \
            std::memcpy (&gainR, in.gainRight + k, sizeof (Vec));                                                      \
            const auto whole0 = f == 0.0f;                                                                             \
            Vec pm1, p0, p1, p2;                                                                                       \
            points (in.windowLeft, in.point + k, pm1, p0, p1, p2);                                                     \
            Vec outL = interpolatePoints (f, pm1, p0, p1, p2, kind);                                                   \
            outL = whole0 ? p0 : outL;                                                                                 \
            Vec outR = outL;                                                                                           \
            if (! in.mono)                                                                                             \
            {                                                                                                          \
                points (in.windowRight, in.point + k, pm1, p0, p1, p2);                                                \
                outR = interpolatePoints (f, pm1, p0, p1, p2, kind);                                                   \
                outR = whole0 ? p0 : outR;                                                                             \
            }                                                                                                          \
            const Vec l = outL * level * gainL;                                                                        \
            const Vec r = outR * level * gainR;                                                                        \
            std::memcpy (left + k, &l, sizeof (Vec));                                                                  \
            std::memcpy (right + k, &r, sizeof (Vec));                                                                 \
        }                                                                                                              \
        scalarFrames<kind> (in, whole, left, right);                                                                   \
    }

namespace sse2
{
// Four frames per step. Vec is a GCC vector of four floats whose arithmetic, comparison and ?:
// selection all work lane by lane.
constexpr int lanes = 4;
typedef float Vec __attribute__ ((vector_size (16)));

// The four points of 4 frames, one frame per lane: each frame's points lie
// side by side in the window, so 4 loads and a transpose.
inline void points (const float* window, const std::int32_t* at, Vec& pm1, Vec& p0, Vec& p1, Vec& p2) noexcept
{
#if ! (defined(__x86_64__) || defined(__i386__))
    // Without x86 intrinsics the lanes are gathered one frame at a time into the same layout the
    // transpose gives.
    for (int j = 0; j < lanes; ++j)
    {
        const float* p = window + at[j];
        pm1[j] = p[0];
        p0[j] = p[1];
        p1[j] = p[2];
        p2[j] = p[3];
    }
#else
    // Each unaligned load takes one frame's four neighbouring points, a row per frame.
    __m128 a = _mm_loadu_ps (window + at[0]);
    __m128 b = _mm_loadu_ps (window + at[1]);
    __m128 c = _mm_loadu_ps (window + at[2]);
    __m128 d = _mm_loadu_ps (window + at[3]);
    // After the transpose, a holds every frame's first point, b every frame's second, and so on,
    // which is the per-point layout interpolatePoints works on.
    _MM_TRANSPOSE4_PS (a, b, c, d);
    pm1 = a;
    p0 = b;
    p1 = c;
    p2 = d;
#endif
}

// The body rounds the frame count down to a multiple of lanes: 11 frames give whole = 8, so frames
// 0..7 take two vector steps and 8..10 go through scalarFrames. memcpy loads and stores the
// per-frame arrays with no alignment demand. The comparison f == 0 yields a lane mask, and the
// select puts p0, the frame at the read position, into just the lanes whose fraction is 0,
// matching the scalar rule.
ZSP_VOICE_KERNEL_BODY
} // namespace sse2

#if defined(__x86_64__) || defined(__i386__)
#define ZSP_VOICE_KERNEL_AVX2 1
#if defined(__clang__)
#pragma clang attribute push (__attribute__ ((target ("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target ("avx2")
#endif
namespace avx2
{
// Eight frames per step in 32-byte vectors, under the avx2 target set above.
constexpr int lanes = 8;
typedef float Vec __attribute__ ((vector_size (32)));

#include "engine/voices/InterpolatePoints.inc"

// As the SSE2 path, two frames per load pair: frame j in the low half, frame
// j + 4 in the high half.
inline void points (const float* window, const std::int32_t* at, Vec& pm1, Vec& p0, Vec& p1, Vec& p2) noexcept
{
    // Putting frame j in the low half and frame j + 4 in the high half means that, after the
    // in-half transpose, lane n holds frame n for all eight lanes. That is the order the memcpy
    // loads of fraction, level and gains use.
    __m256 a = _mm256_insertf128_ps (_mm256_castps128_ps256 (_mm_loadu_ps (window + at[0])), _mm_loadu_ps (window + at[4]), 1);
    __m256 b = _mm256_insertf128_ps (_mm256_castps128_ps256 (_mm_loadu_ps (window + at[1])), _mm_loadu_ps (window + at[5]), 1);
    __m256 c = _mm256_insertf128_ps (_mm256_castps128_ps256 (_mm_loadu_ps (window + at[2])), _mm_loadu_ps (window + at[6]), 1);
    __m256 d = _mm256_insertf128_ps (_mm256_castps128_ps256 (_mm_loadu_ps (window + at[3])), _mm_loadu_ps (window + at[7]), 1);
    // A 4 x 4 transpose within each half.
    const __m256 t0 = _mm256_unpacklo_ps (a, b);
    // The unpack instructions interleave within each 128-bit half only, so the two halves are
    // transposed independently.
    const __m256 t1 = _mm256_unpackhi_ps (a, b);
    const __m256 t2 = _mm256_unpacklo_ps (c, d);
    const __m256 t3 = _mm256_unpackhi_ps (c, d);
    // Each shuffle takes the low or the high pair of its two inputs within each half, which
    // finishes the transpose: pm1 gets the first points of all eight frames.
    pm1 = _mm256_shuffle_ps (t0, t2, 0x44);
    p0 = _mm256_shuffle_ps (t0, t2, 0xee);
    p1 = _mm256_shuffle_ps (t1, t3, 0x44);
    p2 = _mm256_shuffle_ps (t1, t3, 0xee);
}

// The same body, instantiated here with eight lanes and the 32-byte Vec.
ZSP_VOICE_KERNEL_BODY
} // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#else
// No AVX2 code is built: hasAvx2 reports false and the dispatch offers only scalar and SSE2.
#define ZSP_VOICE_KERNEL_AVX2 0
#endif

#undef ZSP_VOICE_KERNEL_BODY

namespace
{

bool hasAvx2() noexcept
{
#if ZSP_VOICE_KERNEL_AVX2
    // hasAvx2 runs during static initialisation, so the CPU data is initialised before it is
    // queried.
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx2") != 0;
#else
    return false;
#endif
}

// Detected once at start-up. kernelPath begins at the best available path, and scalar is reached
// only through setVoiceKernelPath.
const bool avx2Available = hasAvx2();
std::atomic<MVoiceKernelPath> kernelPath { avx2Available ? MVoiceKernelPath::avx2 : MVoiceKernelPath::sse2 };

} // namespace

bool isVoiceKernelPathAvailable (MVoiceKernelPath path) noexcept
{
    // Scalar and SSE2 are always available; AVX2 only when it was detected.
    return path != MVoiceKernelPath::avx2 || avx2Available;
}

MVoiceKernelPath getVoiceKernelPath() noexcept
{
    // Relaxed order suffices, because the value only picks a code path and publishes no other
    // data.
    return kernelPath.load (std::memory_order_relaxed);
}

MVoiceKernelPath setVoiceKernelPath (MVoiceKernelPath path) noexcept
{
    // A refused path leaves the setting as it is and returns it, so a caller that later restores
    // the returned value changes nothing.
    if (! isVoiceKernelPathAvailable (path))
        return getVoiceKernelPath();
    return kernelPath.exchange (path, std::memory_order_relaxed);
}

void renderVoiceKernel (const MVoiceKernelInput& in, float* left, float* right) noexcept
{
    // A run of zero or fewer frames writes nothing.
    if (in.frames <= 0)
        return;

    // The path is read once per call, so a concurrent change takes effect from the next run and
    // never mixes paths within one run.
    const MVoiceKernelPath path = getVoiceKernelPath();
    switch (in.kind)
    {
#if ZSP_VOICE_KERNEL_AVX2
// Each kind becomes a case whose template argument is a compile-time constant, so each path gets a
// kernel specialised to that interpolation.
#define ZSP_VOICE_KERNEL_KIND(k)                                                                                       \
    case k:                                                                                                            \
        if (path == MVoiceKernelPath::avx2)                                                                            \
            avx2::run<k> (in, left, right);                                                                            \
        else if (path == MVoiceKernelPath::sse2)                                                                       \
            sse2::run<k> (in, left, right);                                                                            \
        else                                                                                                           \
            scalarRun<k> (in, left, right);                                                                            \
        return;
#else
// Without AVX2 every path except scalar runs SSE2; avx2 cannot be set here anyway, since it
// reports unavailable.
#define ZSP_VOICE_KERNEL_KIND(k)                                                                                       \
    case k:                                                                                                            \
        if (path == MVoiceKernelPath::scalar)                                                                          \
            scalarRun<k> (in, left, right);                                                                            \
        else                                                                                                           \
            sse2::run<k> (in, left, right);                                                                            \
        return;
#endif
        ZSP_VOICE_KERNEL_KIND (Interpolation::linear)
        ZSP_VOICE_KERNEL_KIND (Interpolation::cubic)
        ZSP_VOICE_KERNEL_KIND (Interpolation::optimal)
#undef ZSP_VOICE_KERNEL_KIND
        default:
            // No kernel: silence, but a whole position still reads its frame.
            scalarRun<-1> (in, left, right);
            return;
    }
}
