#pragma once

#include "engine/effects/convolution/FFTConvolver.h"

#include <array>
#include <cstddef>

namespace fftconvolver
{

// Two-stage convolver fed one sample per call, with no added latency:
//  - head:   impulse-response samples 0 .. 4095, blocks of 128: the first 128
//            samples as a direct filter per sample, the rest by FFT once per
//            completed block (their part of a block depends only on earlier
//            blocks, so it is ready when the block starts);
//  - tail 0: samples 4096 .. 8191, blocks of 128, run every 128 samples on the
//            current 4096-block and added during the next 4096-block;
//  - tail:   samples 8192 on, blocks of 4096, run at the end of each
//            4096-block and added two 4096-blocks later.
// Stages that the (trimmed) response does not reach keep empty buffers.
class ImprovConv
{
public:
    static constexpr std::size_t headBlock = 128;
    static constexpr std::size_t tailBlock = 4096;

    ImprovConv();
    virtual ~ImprovConv();

    ImprovConv (const ImprovConv&) = delete;
    ImprovConv& operator= (const ImprovConv&) = delete;

    // Always returns true. A response that trims to nothing leaves the
    // convolver empty: it then outputs zeros.
    bool init (const float* ir, std::size_t irLength);

    // Convolves exactly one sample (input and output may be the same place).
    void process (const float* input, float* output) noexcept;

    void reset();
    // Forgets the input heard so far and keeps the response. No allocation.
    void clearHistory() noexcept;

    std::size_t getHeadBlockSize() const noexcept { return headBlockSize; }
    std::size_t getTailBlockSize() const noexcept { return tailBlockSize; }
    const Convolver& getHead() const noexcept { return headConvolver; }
    const Convolver& getTail0() const noexcept { return tailConvolver0; }
    const Convolver& getTail() const noexcept { return tailConvolver; }

private:
    // Runs the tail convolver over the saved input (one tail block), writing
    // the tail output. On the calling thread: nothing here is deferred.
    void processTailBlock();

    std::size_t headBlockSize = 0;
    std::size_t tailBlockSize = 0;
    // The head's first partition for the direct filter: tap 0, and taps 1 to
    // 127 reversed after a zero (the entry for tap 128).
    float firstTap = 0.0f;
    alignas (16) std::array<float, headBlock> earlierTaps {};
    // The previous block of input, then the block being filled.
    alignas (16) std::array<float, 2 * headBlock> recentInput {};
    // What the head's later partitions add to the block being filled.
    std::array<float, headBlock> headLater {};
    std::size_t headFill = 0;
    // The vector path of the direct filter, looked up once per block.
    bool useAvx = false;
    Convolver headConvolver;
    Convolver tailConvolver0;
    SampleBuffer tailOutput0;
    SampleBuffer tailPrecalculated0;
    Convolver tailConvolver;
    SampleBuffer tailOutput;
    SampleBuffer tailPrecalculated;
    SampleBuffer tailInput;
    std::size_t tailInputFill = 0;
    std::size_t precalculatedPos = 0;
    SampleBuffer tailBlockInput;
};

} // namespace fftconvolver
