#include "engine/effects/convolution/ImprovConv.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
  #include <emmintrin.h>
  #define ZSP_IMPROV_SSE 1
#else
  #define ZSP_IMPROV_SSE 0
#endif

#if ZSP_IMPROV_SSE && (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
  #include <immintrin.h>
  #define ZSP_IMPROV_AVX 1
#else
  #define ZSP_IMPROV_AVX 0
#endif

namespace fftconvolver
{

namespace
{

constexpr std::size_t dotLanes = 32;

// sum a[i] * b[i] over count values (a multiple of 32) in 32 running sums,
// lane l taking every i with i mod 32 = l, then lane l + lane l + 16, + 8,
// + 4, + 2, + 1. Enough lanes that the sums' latency does not bind; every
// form below adds in this same order, so all give the same bits.
#if ZSP_IMPROV_SSE
float dotProductSse (const float* a, const float* b, std::size_t count) noexcept
{
    __m128 s[8];
    for (auto& v : s)
        v = _mm_setzero_ps();
    for (std::size_t i = 0; i < count; i += dotLanes)
        for (std::size_t j = 0; j < 8; ++j)
            s[j] = _mm_add_ps (s[j], _mm_mul_ps (_mm_loadu_ps (a + i + 4 * j), _mm_loadu_ps (b + i + 4 * j)));

    const __m128 u0 = _mm_add_ps (s[0], s[4]), u1 = _mm_add_ps (s[1], s[5]);
    const __m128 u2 = _mm_add_ps (s[2], s[6]), u3 = _mm_add_ps (s[3], s[7]);
    __m128 v = _mm_add_ps (_mm_add_ps (u0, u2), _mm_add_ps (u1, u3));
    v = _mm_add_ps (v, _mm_movehl_ps (v, v));
    v = _mm_add_ss (v, _mm_shuffle_ps (v, v, 1));
    return _mm_cvtss_f32 (v);
}
#endif

#if ZSP_IMPROV_AVX
__attribute__ ((target ("avx")))
float dotProductAvx (const float* a, const float* b, std::size_t count) noexcept
{
    __m256 s[4];
    for (auto& v : s)
        v = _mm256_setzero_ps();
    for (std::size_t i = 0; i < count; i += dotLanes)
        for (std::size_t j = 0; j < 4; ++j)
            s[j] = _mm256_add_ps (s[j], _mm256_mul_ps (_mm256_loadu_ps (a + i + 8 * j), _mm256_loadu_ps (b + i + 8 * j)));

    const __m256 w = _mm256_add_ps (_mm256_add_ps (s[0], s[2]), _mm256_add_ps (s[1], s[3]));
    __m128 v = _mm_add_ps (_mm256_castps256_ps128 (w), _mm256_extractf128_ps (w, 1));
    v = _mm_add_ps (v, _mm_movehl_ps (v, v));
    v = _mm_add_ss (v, _mm_shuffle_ps (v, v, 1));
    return _mm_cvtss_f32 (v);
}
#endif

float dotProduct (const float* a, const float* b, std::size_t count, bool avx) noexcept
{
#if ZSP_IMPROV_AVX
    if (avx)
        return dotProductAvx (a, b, count);
#endif
    (void) avx;
#if ZSP_IMPROV_SSE
    return dotProductSse (a, b, count);
#else
    float lanes[dotLanes] = {};
    for (std::size_t i = 0; i < count; i += dotLanes)
        for (std::size_t l = 0; l < dotLanes; ++l)
            lanes[l] = lanes[l] + a[i + l] * b[i + l];
    for (std::size_t width = dotLanes / 2; width > 0; width /= 2)
        for (std::size_t l = 0; l < width; ++l)
            lanes[l] = lanes[l] + lanes[l + width];
    return lanes[0];
#endif
}

static_assert (ImprovConv::headBlock % dotLanes == 0, "the direct filter runs in steps of 32 taps");

} // namespace

ImprovConv::ImprovConv() = default;

ImprovConv::~ImprovConv()
{
    reset();
}

void ImprovConv::reset()
{
    headBlockSize = 0;
    tailBlockSize = 0;
    firstTap = 0.0f;
    earlierTaps.fill (0.0f);
    recentInput.fill (0.0f);
    headLater.fill (0.0f);
    headFill = 0;
    useAvx = audiofft::detail::isAvxEnabled();
    headConvolver.reset();
    tailConvolver0.reset();
    tailConvolver.reset();
    tailOutput0.clear();
    tailPrecalculated0.clear();
    tailOutput.clear();
    tailPrecalculated.clear();
    tailInput.clear();
    tailInputFill = 0;
    precalculatedPos = 0;
    tailBlockInput.clear();
}

void ImprovConv::clearHistory() noexcept
{
    recentInput.fill (0.0f);
    headLater.fill (0.0f);
    headFill = 0;
    useAvx = audiofft::detail::isAvxEnabled();
    headConvolver.clearHistory();
    tailConvolver0.clearHistory();
    tailConvolver.clearHistory();
    tailOutput0.setZero();
    tailPrecalculated0.setZero();
    tailOutput.setZero();
    tailPrecalculated.setZero();
    tailInput.setZero();
    tailBlockInput.setZero();
    tailInputFill = 0;
    precalculatedPos = 0;
}

bool ImprovConv::init (const float* ir, std::size_t irLength)
{
    reset();

    irLength = (ir != nullptr) ? trimmedLength (ir, irLength) : 0;
    if (irLength == 0)
        return true;

    headBlockSize = headBlock;
    tailBlockSize = tailBlock;

    headConvolver.init (headBlockSize, ir, std::min (irLength, tailBlockSize));
    const std::size_t firstTaps = std::min (irLength, headBlockSize);
    firstTap = ir[0];
    for (std::size_t k = 1; k < firstTaps; ++k)
        earlierTaps[headBlockSize - k] = ir[k];

    if (irLength > tailBlockSize)
    {
        const std::size_t tail0Length = std::min (irLength - tailBlockSize, tailBlockSize);
        tailConvolver0.init (headBlockSize, ir + tailBlockSize, tail0Length);
        tailOutput0.resize (tailBlockSize);
        tailPrecalculated0.resize (tailBlockSize);
    }

    if (irLength > 2 * tailBlockSize)
    {
        const std::size_t tailLength = irLength - 2 * tailBlockSize;
        tailConvolver.init (tailBlockSize, ir + 2 * tailBlockSize, tailLength);
        tailOutput.resize (tailBlockSize);
        tailPrecalculated.resize (tailBlockSize);
        tailBlockInput.resize (tailBlockSize);
    }

    if (tailPrecalculated0.size() > 0 || tailPrecalculated.size() > 0)
        tailInput.resize (tailBlockSize);

    tailInputFill = 0;
    precalculatedPos = 0;
    return true;
}

void ImprovConv::process (const float* input, float* output) noexcept
{
    const float x = *input; // taken first: output may be the same place

    if (headBlockSize == 0)
    {
        *output = 0.0f;
        return;
    }

    // Head: the first partition directly over the last 128 inputs, plus what
    // the later partitions computed for this block at the end of the last.
    // The dot product reads only earlier inputs: a vector load of the sample
    // just stored would wait for the store.
    const float earlier = dotProduct (earlierTaps.data(), recentInput.data() + headFill, headBlock, useAvx);
    recentInput[headBlock + headFill] = x;
    *output = (earlier + firstTap * x) + headLater[headFill];
    ++headFill;
    if (headFill == headBlock)
    {
        useAvx = audiofft::detail::isAvxEnabled();
        headConvolver.processNextBlock (recentInput.data() + headBlock, headLater.data());
        std::memcpy (recentInput.data(), recentInput.data() + headBlock, headBlock * sizeof (float));
        headFill = 0;
    }

    if (tailInput.size() == 0)
        return;

    // Results of the tail stages computed for earlier 4096-blocks.
    if (tailPrecalculated0.size() > 0)
        *output += tailPrecalculated0[precalculatedPos];
    if (tailPrecalculated.size() > 0)
        *output += tailPrecalculated[precalculatedPos];
    ++precalculatedPos;

    tailInput[tailInputFill] = x;
    ++tailInputFill;

    // Tail 0: every 128 samples; its 4096 results are used during the next block.
    if (tailPrecalculated0.size() > 0 && tailInputFill % headBlockSize == 0)
    {
        const std::size_t blockOffset = tailInputFill - headBlockSize;
        // The head has just transformed this same block.
        const SplitComplex* spectrum = headConvolver.lastBlockSpectrum();
        if (spectrum != nullptr)
            tailConvolver0.processBlock (tailInput.data() + blockOffset, *spectrum, tailOutput0.data() + blockOffset);
        else
            tailConvolver0.process (tailInput.data() + blockOffset, tailOutput0.data() + blockOffset, headBlockSize);
        if (tailInputFill == tailBlockSize)
            tailOutput0.swap (tailPrecalculated0);
    }

    // Tail: at the end of each 4096-block; its results are swapped in one block later.
    if (tailPrecalculated.size() > 0 && tailInputFill == tailBlockSize
        && tailBlockInput.size() == tailBlockSize && tailOutput.size() == tailBlockSize)
    {
        tailOutput.swap (tailPrecalculated);
        tailBlockInput.copyFrom (tailInput);
        processTailBlock();
    }

    if (tailInputFill == tailBlockSize)
    {
        tailInputFill = 0;
        precalculatedPos = 0;
    }
}

void ImprovConv::processTailBlock()
{
    tailConvolver.process (tailBlockInput.data(), tailOutput.data(), tailBlockInput.size());
}

} // namespace fftconvolver
