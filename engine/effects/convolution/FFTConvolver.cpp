/*
 * Implements the Convolver: uniformly partitioned overlap-add convolution, plus the spectral
 * vector kernels it uses. Each kernel has AVX, SSE2 and scalar forms that give the same bits.
 * init() cuts the trimmed response into power-of-two blocks, zero-pads each to twice its length
 * and keeps its half spectrum in segmentsIR. segments is a ring of input-block spectra indexed by
 * current, which steps backwards after each completed block. process() and processBlock()
 * transform the block being filled and hand off to finishChunk(), which multiplies,
 * inverse-transforms and adds the previous block's overlap. processNextBlock() is a separate
 * block-wise path that leaves out partition 0.
 */
#include "engine/effects/convolution/FFTConvolver.h"

#include <cmath>
#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64)
  #include <emmintrin.h>
  // Set when SSE2 is guaranteed: GCC/Clang with __SSE2__, or any x64 build.
  #define ZSP_CONV_SSE 1
#else
  #define ZSP_CONV_SSE 0
#endif

#if ZSP_CONV_SSE && (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
  #include <immintrin.h>
  // The AVX forms are compiled through the target attribute, so the file itself needs no AVX flag.
  // They run only when isAvxEnabled() says so at run time.
  #define ZSP_CONV_AVX 1
#else
  #define ZSP_CONV_AVX 0
#endif

namespace fftconvolver
{

#if ZSP_CONV_AVX
namespace
{
// The same operations as the SSE2 loop, eight bins at a time (no fused
// multiply-add, so the bits match). Returns the bins done.
__attribute__ ((target ("avx")))
std::size_t complexMultiplyAccumulateAvx (float* re, float* im,
                                          const float* reA, const float* imA,
                                          const float* reB, const float* imB,
                                          std::size_t count) noexcept
{
    std::size_t i = 0;
    // Returns count rounded down to a multiple of 8, and the caller continues from there. For
    // count 129 this does bins 0..127, then the SSE loop does nothing and the scalar loop does bin
    // 128.
    for (; i + 8 <= count; i += 8)
    {
        const __m256 ar = _mm256_loadu_ps (reA + i);
        const __m256 ai = _mm256_loadu_ps (imA + i);
        const __m256 br = _mm256_loadu_ps (reB + i);
        const __m256 bi = _mm256_loadu_ps (imB + i);
        // (ar + i·ai)(br + i·bi) = (ar·br − ai·bi) + i(ai·br + ar·bi). The product is added to the
        // old value last, grouped exactly as in the scalar loop.
        const __m256 r = _mm256_sub_ps (_mm256_mul_ps (ar, br), _mm256_mul_ps (ai, bi));
        const __m256 m = _mm256_add_ps (_mm256_mul_ps (ai, br), _mm256_mul_ps (ar, bi));
        _mm256_storeu_ps (re + i, _mm256_add_ps (r, _mm256_loadu_ps (re + i)));
        _mm256_storeu_ps (im + i, _mm256_add_ps (m, _mm256_loadu_ps (im + i)));
    }
    return i;
}

__attribute__ ((target ("avx")))
std::size_t complexMultiplySumAvx (float* re, float* im, const ProductTerm* terms, std::size_t termCount, std::size_t count) noexcept
{
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8)
    {
        // Each sum starts at zero and the terms are added in order, which keeps it bitwise equal
        // to zeroing and then running complexMultiplyAccumulate once per term.
        __m256 sumRe = _mm256_setzero_ps(), sumIm = _mm256_setzero_ps();
        for (std::size_t t = 0; t < termCount; ++t)
        {
            const ProductTerm& term = terms[t];
            const __m256 ar = _mm256_loadu_ps (term.reA + i);
            const __m256 ai = _mm256_loadu_ps (term.imA + i);
            const __m256 br = _mm256_loadu_ps (term.reB + i);
            const __m256 bi = _mm256_loadu_ps (term.imB + i);
            sumRe = _mm256_add_ps (_mm256_sub_ps (_mm256_mul_ps (ar, br), _mm256_mul_ps (ai, bi)), sumRe);
            sumIm = _mm256_add_ps (_mm256_add_ps (_mm256_mul_ps (ai, br), _mm256_mul_ps (ar, bi)), sumIm);
        }
        _mm256_storeu_ps (re + i, sumRe);
        _mm256_storeu_ps (im + i, sumIm);
    }
    return i;
}
} // namespace
#endif

void complexMultiplySum (float* re, float* im, const ProductTerm* terms, std::size_t termCount, std::size_t count) noexcept
{
    std::size_t i = 0;

#if ZSP_CONV_AVX
    // i is where the AVX pass stopped, so after it fewer than 8 bins remain for the SSE and scalar
    // loops.
    if (audiofft::detail::isAvxEnabled())
        i = complexMultiplySumAvx (re, im, terms, termCount, count);
#endif

#if ZSP_CONV_SSE
    for (; i + 4 <= count; i += 4)
    {
        __m128 sumRe = _mm_setzero_ps(), sumIm = _mm_setzero_ps();
        for (std::size_t t = 0; t < termCount; ++t)
        {
            const ProductTerm& term = terms[t];
            const __m128 ar = _mm_loadu_ps (term.reA + i);
            const __m128 ai = _mm_loadu_ps (term.imA + i);
            const __m128 br = _mm_loadu_ps (term.reB + i);
            const __m128 bi = _mm_loadu_ps (term.imB + i);
            sumRe = _mm_add_ps (_mm_sub_ps (_mm_mul_ps (ar, br), _mm_mul_ps (ai, bi)), sumRe);
            sumIm = _mm_add_ps (_mm_add_ps (_mm_mul_ps (ai, br), _mm_mul_ps (ar, bi)), sumIm);
        }
        _mm_storeu_ps (re + i, sumRe);
        _mm_storeu_ps (im + i, sumIm);
    }
#endif

    // Without SSE this loop covers every bin. Otherwise it covers at most the last three.
    for (; i < count; ++i)
    {
        float sumRe = 0.0f, sumIm = 0.0f;
        for (std::size_t t = 0; t < termCount; ++t)
        {
            const ProductTerm& term = terms[t];
            // The grouping (product) + sum matches the vector forms, so all paths round alike.
            sumRe = (term.reA[i] * term.reB[i] - term.imA[i] * term.imB[i]) + sumRe;
            sumIm = (term.imA[i] * term.reB[i] + term.reA[i] * term.imB[i]) + sumIm;
        }
        re[i] = sumRe;
        im[i] = sumIm;
    }
}

void complexMultiplyAccumulate (float* re, float* im,
                                const float* reA, const float* imA,
                                const float* reB, const float* imB,
                                std::size_t count) noexcept
{
    std::size_t i = 0;

#if ZSP_CONV_AVX
    if (audiofft::detail::isAvxEnabled())
        i = complexMultiplyAccumulateAvx (re, im, reA, imA, reB, imB, count);
#endif

#if ZSP_CONV_SSE
    for (; i + 4 <= count; i += 4)
    {
        const __m128 ar = _mm_loadu_ps (reA + i);
        const __m128 ai = _mm_loadu_ps (imA + i);
        const __m128 br = _mm_loadu_ps (reB + i);
        const __m128 bi = _mm_loadu_ps (imB + i);
        const __m128 r = _mm_sub_ps (_mm_mul_ps (ar, br), _mm_mul_ps (ai, bi));
        const __m128 m = _mm_add_ps (_mm_mul_ps (ai, br), _mm_mul_ps (ar, bi));
        _mm_storeu_ps (re + i, _mm_add_ps (r, _mm_loadu_ps (re + i)));
        _mm_storeu_ps (im + i, _mm_add_ps (m, _mm_loadu_ps (im + i)));
    }
#endif

    for (; i < count; ++i)
    {
        re[i] = (reA[i] * reB[i] - imA[i] * imB[i]) + re[i];
        im[i] = (imA[i] * reB[i] + reA[i] * imB[i]) + im[i];
    }
}

void complexMultiplyAccumulate (SplitComplex& result, const SplitComplex& a, const SplitComplex& b) noexcept
{
    complexMultiplyAccumulate (result.re(), result.im(), a.re(), a.im(), b.re(), b.im(), result.size());
}

// No AVX form. SSE handles groups of four and the loop below handles the rest.
void sumBuffers (float* result, const float* a, const float* b, std::size_t count) noexcept
{
    std::size_t i = 0;

#if ZSP_CONV_SSE
    for (; i + 4 <= count; i += 4)
        _mm_storeu_ps (result + i, _mm_add_ps (_mm_loadu_ps (a + i), _mm_loadu_ps (b + i)));
#endif

    for (; i < count; ++i)
        result[i] = a[i] + b[i];
}

std::size_t trimmedLength (const float* ir, std::size_t length) noexcept
{
    // Scans from the end. A response whose samples are all below the threshold gives 0.
    while (length > 0 && std::fabs (ir[length - 1]) < trimThreshold)
        --length;
    return length;
}

//==============================================================================
Convolver::Convolver() = default;

Convolver::~Convolver()
{
    reset();
}

// shrink_to_fit and fft.init(0) release capacity as well as contents, so nothing stays allocated.
void Convolver::reset()
{
    segments.clear();
    segments.shrink_to_fit();
    segmentsIR.clear();
    segmentsIR.shrink_to_fit();
    blockSize = 0;
    segSize = 0;
    segCount = 0;
    fftComplexSize = 0;
    fftBuffer.clear();
    fft.init (0);
    preMultiplied.clear();
    laterTerms.clear();
    laterTerms.shrink_to_fit();
    conv.clear();
    overlap.clear();
    current = 0;
    inputBuffer.clear();
    inputBufferFill = 0;
    lastSpectrum = nullptr;
}

// Zeroes only the input side. segmentsIR and all sizes are kept.
void Convolver::clearHistory() noexcept
{
    for (auto& segment : segments)
        segment->setZero();
    fftBuffer.setZero();
    preMultiplied.setZero();
    conv.setZero();
    overlap.setZero();
    inputBuffer.setZero();
    current = 0;
    inputBufferFill = 0;
    lastSpectrum = nullptr;
}

bool Convolver::init (std::size_t requestedBlockSize, const float* ir, std::size_t irLength)
{
    reset();

    if (requestedBlockSize == 0)
        return false;

    irLength = (ir != nullptr) ? trimmedLength (ir, irLength) : 0;
    // An empty response leaves segCount 0, which process() answers with zeros.
    if (irLength == 0)
        return true;

    std::size_t block = 1;
    // Rounds up to a power of two, for example 100 becomes 128. The bound stops the shift from
    // overflowing.
    while (block < requestedBlockSize && block <= (SIZE_MAX >> 2))
        block <<= 1;

    blockSize = block;
    // A block convolved with a partition spans up to 2·block − 1 samples, so doubling the length
    // keeps the circular transform from wrapping.
    segSize = 2 * blockSize;
    // ceil (irLength / blockSize) in integers: the same count as a float
    // division for every length below 2^24, and exact beyond.
    segCount = (irLength + blockSize - 1) / blockSize;
    fftComplexSize = segSize / 2 + 1;

    fft.init (segSize);
    fftBuffer.resize (segSize);

    segments.reserve (segCount);
    for (std::size_t i = 0; i < segCount; ++i)
        segments.push_back (std::make_unique<SplitComplex> (fftComplexSize));

    segmentsIR.reserve (segCount);
    for (std::size_t i = 0; i < segCount; ++i)
    {
        const std::size_t offset = i * blockSize;
        // Only the last partition can be short, in the example 300 − 256 = 44 samples. The memset
        // pads it with zeros.
        const std::size_t n = std::min (blockSize, irLength - offset);
        std::memcpy (fftBuffer.data(), ir + offset, n * sizeof (float));
        std::memset (fftBuffer.data() + n, 0, (segSize - n) * sizeof (float));

        auto segment = std::make_unique<SplitComplex> (fftComplexSize);
        fft.fft (fftBuffer.data(), segment->re(), segment->im());
        segmentsIR.push_back (std::move (segment));
    }

    preMultiplied.resize (fftComplexSize);
    // processNextBlock fills the first segCount − 1 entries.
    laterTerms.assign (segCount, ProductTerm {});
    conv.resize (fftComplexSize);
    overlap.resize (blockSize);
    inputBuffer.resize (blockSize);
    inputBufferFill = 0;
    current = 0;
    return true;
}

void Convolver::process (const float* input, float* output, std::size_t length) noexcept
{
    if (segCount == 0)
    {
        if (length > 0)
            std::memset (output, 0, length * sizeof (float));
        return;
    }

    std::size_t processed = 0;
    while (processed < length)
    {
        // Read before the chunk is added: a block starts only when nothing of it has arrived yet.
        const bool inputBufferWasEmpty = (inputBufferFill == 0);
        const std::size_t pos = inputBufferFill;
        // A chunk never crosses a block boundary. With blockSize 128, fill 100 and 64 samples, the
        // chunks are 28 and then 36.
        const std::size_t n = std::min (length - processed, blockSize - inputBufferFill);

        // The input chunk is taken before the same chunk of output is
        // written, so input and output may be the same array.
        std::memcpy (inputBuffer.data() + pos, input + processed, n * sizeof (float));

        // Forward transform of the (partly filled, zero-padded) current block.
        std::memcpy (fftBuffer.data(), inputBuffer.data(), blockSize * sizeof (float));
        // The whole partial block is transformed again on each call. Samples past the fill are
        // zero because inputBuffer is cleared at each block end.
        std::memset (fftBuffer.data() + blockSize, 0, (segSize - blockSize) * sizeof (float));
        fft.fft (fftBuffer.data(), segments[current]->re(), segments[current]->im());

        finishChunk (inputBufferWasEmpty, pos, n, output + processed);
        processed += n;
    }
}

void Convolver::processBlock (const float* input, const SplitComplex& spectrum, float* output) noexcept
{
    // Falls back to the ordinary path when not on a block boundary or when the spectrum's size
    // differs.
    if (segCount == 0 || inputBufferFill != 0 || spectrum.size() != fftComplexSize)
    {
        process (input, output, blockSize);
        return;
    }

    std::memcpy (inputBuffer.data(), input, blockSize * sizeof (float));
    // Stands in for the forward transform that process() would do.
    segments[current]->copyFrom (spectrum);
    finishChunk (true, 0, blockSize, output);
}

void Convolver::finishChunk (bool blockStarts, std::size_t pos, std::size_t n, float* output) noexcept
{
    const SplitComplex& currentSegment = *segments[current];

    // The older blocks' products are formed once, when a block starts.
    if (blockStarts)
    {
        preMultiplied.setZero();
        // current moves back one slot per block, so the block i steps older sits at (current + i)
        // mod segCount. With segCount 3 and current 0, partitions 1 and 2 pair with slots 1 and 2.
        for (std::size_t i = 1; i < segCount; ++i)
        {
            const std::size_t indexAudio = (current + i) % segCount;
            complexMultiplyAccumulate (preMultiplied, *segmentsIR[i], *segments[indexAudio]);
        }
    }

    // Starting from the cached older products means that each chunk adds only partition 0 times
    // the current block.
    conv.copyFrom (preMultiplied);
    complexMultiplyAccumulate (conv, currentSegment, *segmentsIR[0]);

    // The first blockSize samples belong to this block and the second half spills into the next
    // one.
    fft.ifft (fftBuffer.data(), conv.re(), conv.im());

    // This adds the spill of the previous block at the same positions. The input has already been
    // copied, so aliased output is fine.
    sumBuffers (output, fftBuffer.data() + pos, overlap.data() + pos, n);

    inputBufferFill += n;
    if (inputBufferFill == blockSize)
    {
        // Clears the buffer so the next block's partial transforms see zeros beyond what has
        // arrived.
        inputBuffer.setZero();
        inputBufferFill = 0;
        // Taken only once the block is complete, so the spill reflects the whole block.
        std::memcpy (overlap.data(), fftBuffer.data() + blockSize, blockSize * sizeof (float));
        // The slot now at current holds the oldest block. It is overwritten by the next block's
        // transform.
        current = (current > 0) ? (current - 1) : (segCount - 1);
    }
}

void Convolver::processNextBlock (const float* block, float* nextOutput) noexcept
{
    lastSpectrum = nullptr;
    // With a single partition nothing reaches a later block, so the output is zeros.
    if (segCount < 2)
    {
        if (blockSize > 0)
            std::memset (nextOutput, 0, blockSize * sizeof (float));
        return;
    }

    std::memcpy (fftBuffer.data(), block, blockSize * sizeof (float));
    std::memset (fftBuffer.data() + blockSize, 0, (segSize - blockSize) * sizeof (float));
    fft.fft (fftBuffer.data(), segments[current]->re(), segments[current]->im());
    lastSpectrum = segments[current].get();

    // The slot now at current holds the oldest block, which partition
    // segCount - 1 used for the last time with this one.
    current = (current > 0) ? (current - 1) : (segCount - 1);

    std::size_t slot = current;
    for (std::size_t i = 1; i < segCount; ++i)
    {
        slot = (slot + 1 < segCount) ? slot + 1 : 0;
        laterTerms[i - 1] = { segmentsIR[i]->re(), segmentsIR[i]->im(), segments[slot]->re(), segments[slot]->im() };
    }
    // Writes the products over preMultiplied, so no zeroing is needed first.
    complexMultiplySum (preMultiplied.re(), preMultiplied.im(), laterTerms.data(), segCount - 1, fftComplexSize);

    fft.ifft (fftBuffer.data(), preMultiplied.re(), preMultiplied.im());
    // In this path overlap carries only the later partitions' spill, separate from what process()
    // keeps.
    sumBuffers (nextOutput, fftBuffer.data(), overlap.data(), blockSize);
    // Stored for the following call, so the calls must come once per consecutive block.
    std::memcpy (overlap.data(), fftBuffer.data() + blockSize, blockSize * sizeof (float));
}

} // namespace fftconvolver
