#pragma once

#include "engine/effects/convolution/AudioFFT.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

// Uniformly partitioned overlap-add FFT convolution with no added latency at
// any call length. Every allocation happens in init(); process() never
// allocates.
namespace fftconvolver
{

// Owned, zero-initialised heap array of T.
template <typename T>
class Buffer
{
public:
    explicit Buffer (std::size_t initialSize = 0) { resize (initialSize); }
    virtual ~Buffer() { clear(); }

    Buffer (const Buffer&) = delete;
    Buffer& operator= (const Buffer&) = delete;

    // Reallocates when n differs from the size; in every case the n elements
    // are then set to 0.
    void resize (std::size_t n)
    {
        if (n != count)
        {
            clear();
            if (n > 0)
                elements = new T[n];
            count = n;
        }
        setZero();
    }

    void clear() noexcept
    {
        delete[] elements;
        elements = nullptr;
        count = 0;
    }

    void setZero() noexcept
    {
        if (count > 0)
            std::memset (elements, 0, count * sizeof (T));
    }

    // Copies this buffer's size elements from other (no more than other
    // holds); nothing when both are the same object.
    void copyFrom (const Buffer& other) noexcept
    {
        if (this != &other)
        {
            const std::size_t n = std::min (count, other.count);
            if (n > 0)
                std::memcpy (elements, other.elements, n * sizeof (T));
        }
    }

    void swap (Buffer& other) noexcept
    {
        std::swap (elements, other.elements);
        std::swap (count, other.count);
    }

    std::size_t size() const noexcept { return count; }
    T* data() noexcept { return elements; }
    const T* data() const noexcept { return elements; }
    T& operator[] (std::size_t i) noexcept { return elements[i]; }
    const T& operator[] (std::size_t i) const noexcept { return elements[i]; }

private:
    T* elements = nullptr;
    std::size_t count = 0;
};

using SampleBuffer = Buffer<float>;

// Half spectrum held as separate real and imaginary parts.
class SplitComplex
{
public:
    explicit SplitComplex (std::size_t initialSize = 0) { resize (initialSize); }

    SplitComplex (const SplitComplex&) = delete;
    SplitComplex& operator= (const SplitComplex&) = delete;

    void resize (std::size_t n)
    {
        count = n;
        reBuffer.resize (n);
        imBuffer.resize (n);
    }

    void clear() noexcept
    {
        count = 0;
        reBuffer.clear();
        imBuffer.clear();
    }

    void setZero() noexcept
    {
        reBuffer.setZero();
        imBuffer.setZero();
    }

    // Copies the other's values (this object's size of them).
    void copyFrom (const SplitComplex& other) noexcept
    {
        reBuffer.copyFrom (other.reBuffer);
        imBuffer.copyFrom (other.imBuffer);
    }

    std::size_t size() const noexcept { return count; }
    float* re() noexcept { return reBuffer.data(); }
    const float* re() const noexcept { return reBuffer.data(); }
    float* im() noexcept { return imBuffer.data(); }
    const float* im() const noexcept { return imBuffer.data(); }

private:
    std::size_t count = 0;
    SampleBuffer reBuffer;
    SampleBuffer imBuffer;
};

// re[i] += a[i] * b[i] (complex), in float, for count bins.
void complexMultiplyAccumulate (float* re, float* im,
                                const float* reA, const float* imA,
                                const float* reB, const float* imB,
                                std::size_t count) noexcept;

// Same over result.size() bins.
void complexMultiplyAccumulate (SplitComplex& result, const SplitComplex& a, const SplitComplex& b) noexcept;

// One product of complexMultiplySum: a * b over the bins.
struct ProductTerm
{
    const float* reA;
    const float* imA;
    const float* reB;
    const float* imB;
};

// re[i], im[i] = the sum of the terms' products at bin i, for count bins,
// added onto zero in term order: the same bits as zeroing the result and
// running complexMultiplyAccumulate once per term, in one pass over it.
void complexMultiplySum (float* re, float* im, const ProductTerm* terms, std::size_t termCount, std::size_t count) noexcept;

// result[i] = a[i] + b[i]; result may alias a or b.
void sumBuffers (float* result, const float* a, const float* b, std::size_t count) noexcept;

// Trailing samples below this magnitude are dropped from an impulse response.
constexpr float trimThreshold = 0.000001f;

// Length of ir once trailing samples with |x| < trimThreshold are dropped.
std::size_t trimmedLength (const float* ir, std::size_t length) noexcept;

class Convolver
{
public:
    Convolver();
    virtual ~Convolver();

    Convolver (const Convolver&) = delete;
    Convolver& operator= (const Convolver&) = delete;

    // Prepares the convolution with ir (length samples, trimmed of its
    // trailing near-zero samples) in partitions of blockSize rounded up to a
    // power of two. Returns false only for blockSize 0. A response that trims
    // to nothing leaves the convolver empty: it then outputs zeros.
    bool init (std::size_t blockSize, const float* ir, std::size_t irLength);

    // Convolves length samples; output is overwritten (it may be the same
    // array as input). Output sample t is sum_k ir[k] * x[t - k] over the
    // whole history since init: no added latency, whatever the call lengths.
    void process (const float* input, float* output, std::size_t length) noexcept;

    // Block-wise use that leaves out the first partition: takes a completed
    // block of getBlockSize() input samples and writes to nextOutput the
    // getBlockSize() samples that partitions 1 and up contribute to the block
    // after it. Only the first partition reaches into the block being filled,
    // so without it a block's result is known one block early and the caller
    // runs the first partition itself (a direct filter, with no latency).
    // Not to be mixed with process() until the next clearHistory().
    void processNextBlock (const float* block, float* nextOutput) noexcept;

    // The spectrum of the block the last processNextBlock() call took, or
    // nullptr when that call did no transform (fewer than two partitions).
    const SplitComplex* lastBlockSpectrum() const noexcept { return lastSpectrum; }

    // process() of one whole block (getBlockSize() samples, starting on a
    // block boundary) whose zero-padded spectrum another convolver with the
    // same block size already holds: the same result without the forward
    // transform.
    void processBlock (const float* input, const SplitComplex& spectrum, float* output) noexcept;

    // Back to the constructed state (everything freed).
    void reset();

    // Forgets the input heard so far and keeps the response: the output
    // continues as if the convolver had just been initialised. No allocation.
    void clearHistory() noexcept;

    std::size_t getBlockSize() const noexcept { return blockSize; }
    std::size_t getSegmentSize() const noexcept { return segSize; }
    std::size_t getSegmentCount() const noexcept { return segCount; }
    std::size_t getComplexSize() const noexcept { return fftComplexSize; }

private:
    // After the forward transform into segments[current]: products, inverse
    // transform and the n output samples from position pos of the block.
    void finishChunk (bool blockStarts, std::size_t pos, std::size_t n, float* output) noexcept;

    std::size_t blockSize = 0;
    std::size_t segSize = 0;
    std::size_t segCount = 0;
    std::size_t fftComplexSize = 0;
    std::vector<std::unique_ptr<SplitComplex>> segments;
    std::vector<std::unique_ptr<SplitComplex>> segmentsIR;
    SampleBuffer fftBuffer;
    audiofft::R4Fft fft;
    SplitComplex preMultiplied;
    std::vector<ProductTerm> laterTerms; // processNextBlock's products
    SplitComplex conv;
    SampleBuffer overlap;
    std::size_t current = 0;
    SampleBuffer inputBuffer;
    std::size_t inputBufferFill = 0;
    const SplitComplex* lastSpectrum = nullptr;
};

} // namespace fftconvolver
