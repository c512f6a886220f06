// The interpolation is always inlined into the kernels, so no 32-byte vector
// ever crosses a call between code built with and without AVX.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "engine/VoiceKernel.h"

#include "engine/VoiceMath.h"

#include <atomic>
#include <cstring>

namespace
{

// One frame per step: the reference the vector paths must match bit for bit.
// Kept from being vectorised so that it really is the plain float arithmetic.
template <int kind>
[[gnu::optimize ("no-tree-vectorize")]] void scalarFrames (const MVoiceKernelInput& in, int from, float* left, float* right) noexcept
{
    // The loop starts at `from` so that the vector paths can hand over only the frames left after
    // their last whole step, while scalarRun passes 0 for the full span.
    for (int k = from; k < in.frames; ++k)
    {
        // `point[k]` indexes the point before the current one, so four consecutive points are read
        // from that index on, and `l[1]` is the current point.
        const float* l = in.windowLeft + in.point[k];
        const float f = in.fraction[k];
        float outL = interpolatePoints (f, l[0], l[1], l[2], l[3], kind);
        // At a fraction of exactly 0 the output is the stored point itself, whatever the
        // interpolation returns there. The vector paths make the same per-lane choice.
        if (f == 0.0f)
            outL = l[1];
        // For mono input the right output starts as a copy of the left result, and `windowRight`
        // is never read.
        float outR = outL;
        if (! in.mono)
        {
            const float* r = in.windowRight + in.point[k];
            outR = interpolatePoints (f, r[0], r[1], r[2], r[3], kind);
            if (f == 0.0f)
                outR = r[1];
        }
        // Multiplying by level first and then by the channel gain, in this order, matches the
        // vector paths' `outL * level * gainL`. A different order could round differently and
        // break bit-for-bit equality.
        left[k] = outL * in.level[k] * in.gainLeft[k];
        right[k] = outR * in.level[k] * in.gainRight[k];
    }
}

// Reference for the whole block, starting at frame 0; renderVoiceKernel uses it when the scalar
// path is selected and for unknown kinds.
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
            for (int j = 0; j < lanes; ++j)                                                                            \
            {                                                                                                          \
                const float* l = in.windowLeft + in.point[k + j];                                                      \
                pm1[j] = l[0];                                                                                         \
                p0[j] = l[1];                                                                                          \
                p1[j] = l[2];                                                                                          \
                p2[j] = l[3];                                                                                          \
            }                                                                                                          \
            Vec outL = interpolatePoints (f, pm1, p0, p1, p2, kind);                                                   \
            outL = whole0 ? p0 : outL;                                                                                 \
            Vec outR = outL;                                                                                           \
            if (! in.mono)                                                                                             \
            {                                                                                                          \
                for (int j = 0; j < lanes; ++j)                                                                        \
                {                                                                                                      \
                    const float* r = in.windowRight + in.point[k + j];                                                 \
                    pm1[j] = r[0];                                                                                     \
                    p0[j] = r[1];                                                                                      \
                    p1[j] = r[2];                                                                                      \
                    p2[j] = r[3];                                                                                      \
                }                                                                                                      \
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
// Four floats per step fill the 16-byte vector type below.
constexpr int lanes = 4;
typedef float Vec __attribute__ ((vector_size (16)));
// Expands to `run<kind>`. `whole` rounds the frame count down to a multiple of lanes: 10 frames
// with 4 lanes gives 8 vector frames, and frames 8 and 9 go through scalarFrames. The inputs are
// loaded with memcpy, so they need no vector alignment. The four points are gathered lane by lane
// because each frame has its own `point`. The `whole0` mask mirrors the scalar `f == 0` check.
ZSP_VOICE_KERNEL_BODY
} // namespace sse2

#if defined(__x86_64__) || defined(__i386__)
#define ZSP_VOICE_KERNEL_AVX2 1
#pragma GCC push_options
#pragma GCC target ("avx2")
namespace avx2
{
// Eight floats per step fill the 32-byte vector type.
constexpr int lanes = 8;
typedef float Vec __attribute__ ((vector_size (32)));
ZSP_VOICE_KERNEL_BODY
} // namespace avx2
#pragma GCC pop_options
#else
// On other targets only the sse2 namespace (generic 16-byte vectors) and the scalar reference
// exist.
#define ZSP_VOICE_KERNEL_AVX2 0
#endif

#undef ZSP_VOICE_KERNEL_BODY

namespace
{

// Returns false when no AVX2 kernel was compiled, so the avx2 path can never be chosen.
bool hasAvx2() noexcept
{
#if ZSP_VOICE_KERNEL_AVX2
    // Initialises the CPU feature data that `__builtin_cpu_supports` reads. Without this call the
    // query could run too early, because it is evaluated during static initialisation.
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx2") != 0;
#else
    return false;
#endif
}

// Detected once at start-up. Every availability check reads this value.
const bool avx2Available = hasAvx2();
// Starts on the widest available path. The atomic lets any thread switch paths while renders read
// it.
std::atomic<MVoiceKernelPath> kernelPath { avx2Available ? MVoiceKernelPath::avx2 : MVoiceKernelPath::sse2 };

} // namespace

bool isVoiceKernelPathAvailable (MVoiceKernelPath path) noexcept
{
    // Only the avx2 path can be unavailable. The scalar and sse2 paths are accepted on every
    // build.
    return path != MVoiceKernelPath::avx2 || avx2Available;
}

MVoiceKernelPath getVoiceKernelPath() noexcept
{
    return kernelPath.load (std::memory_order_relaxed);
}

// On success, returns the path that was active before. For an unavailable path, the setting is
// left alone and the current path is returned.
MVoiceKernelPath setVoiceKernelPath (MVoiceKernelPath path) noexcept
{
    if (! isVoiceKernelPathAvailable (path))
        return getVoiceKernelPath();
    return kernelPath.exchange (path, std::memory_order_relaxed);
}

void renderVoiceKernel (const MVoiceKernelInput& in, float* left, float* right) noexcept
{
    // An empty or negative frame count writes nothing to either output.
    if (in.frames <= 0)
        return;

    // Read once, so a whole render uses a single path even if another thread switches it during
    // the call.
    const MVoiceKernelPath path = getVoiceKernelPath();
    switch (in.kind)
    {
#if ZSP_VOICE_KERNEL_AVX2
// With AVX2 compiled, each kind dispatches to avx2, sse2 or the scalar reference according to the
// path.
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
// Without AVX2, any path other than scalar runs the sse2 kernel. An avx2 setting cannot reach here
// because setVoiceKernelPath refuses it.
#define ZSP_VOICE_KERNEL_KIND(k)                                                                                       \
    case k:                                                                                                            \
        if (path == MVoiceKernelPath::scalar)                                                                          \
            scalarRun<k> (in, left, right);                                                                            \
        else                                                                                                           \
            sse2::run<k> (in, left, right);                                                                            \
        return;
#endif
        // Only kinds 0, 1 and 2 get dedicated kernels. Any other `in.kind` falls through to the
        // default.
        ZSP_VOICE_KERNEL_KIND (0)
        ZSP_VOICE_KERNEL_KIND (1)
        ZSP_VOICE_KERNEL_KIND (2)
#undef ZSP_VOICE_KERNEL_KIND
        default:
            // No kernel: silence, but a whole position still reads its frame.
            scalarRun<-1> (in, left, right);
            return;
    }
}
