/*
 * Convolves one sample at a time with an impulse response split into three stages by offset. The
 * head covers the first tailBlockSize samples. Tail 0 covers the next tailBlockSize samples, run
 * in headBlockSize chunks as input arrives. The rest of the response is run once per tailBlockSize
 * block. Each tail stage's results are delayed by blocks to match its offset in the response, so
 * the sum is the full convolution. init must run before process; reset frees every buffer, and
 * clearHistory zeroes state but keeps the sizes.
 */
#include "engine/convolution/ImprovConv.h"

#include <algorithm>

namespace fftconvolver
{

ImprovConv::ImprovConv() = default;

ImprovConv::~ImprovConv()
{
    // Releases the convolvers and buffers through the same path as re-initialisation.
    reset();
}

void ImprovConv::reset()
{
    headBlockSize = 0;
    tailBlockSize = 0;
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
    backgroundProcessingInput.clear();
}

void ImprovConv::clearHistory() noexcept
{
    headConvolver.clearHistory();
    tailConvolver0.clearHistory();
    tailConvolver.clearHistory();
    tailOutput0.setZero();
    tailPrecalculated0.setZero();
    tailOutput.setZero();
    tailPrecalculated.setZero();
    tailInput.setZero();
    backgroundProcessingInput.setZero();
    tailInputFill = 0;
    precalculatedPos = 0;
}

// Always returns true. A null or empty response (after trimming) leaves every stage reset, with no
// tail buffers.
bool ImprovConv::init (const float* ir, std::size_t irLength)
{
    reset();

    irLength = (ir != nullptr) ? trimmedLength (ir, irLength) : 0;
    if (irLength == 0)
        return true;

    headBlockSize = headBlock;
    tailBlockSize = tailBlock;

    headConvolver.init (headBlockSize, ir, std::min (irLength, tailBlockSize));

    if (irLength > tailBlockSize)
    {
        // For example, if tailBlockSize is 4096, a 10000-sample response gives tail 0 4096 samples
        // from offset 4096, and the last stage 1808 samples from offset 8192.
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
        backgroundProcessingInput.resize (tailBlockSize);
    }

    // tailInput exists only when some tail stage does, so process uses its size to skip all tail
    // work.
    if (tailPrecalculated0.size() > 0 || tailPrecalculated.size() > 0)
        tailInput.resize (tailBlockSize);

    tailInputFill = 0;
    precalculatedPos = 0;
    return true;
}

void ImprovConv::process (const float* input, float* output) noexcept
{
    const float x = *input; // taken first: output may be the same place

    // Head.
    headConvolver.process (&x, output, 1);

    if (tailInput.size() == 0)
        return;

    // Results of the tail stages computed for earlier 4096-blocks.
    if (tailPrecalculated0.size() > 0)
        *output += tailPrecalculated0[precalculatedPos];
    if (tailPrecalculated.size() > 0)
        *output += tailPrecalculated[precalculatedPos];
    // Advances in step with tailInputFill, and both return to 0 together at each block end.
    ++precalculatedPos;

    tailInput[tailInputFill] = x;
    ++tailInputFill;

    // Tail 0: every 128 samples; its 4096 results are used during the next block.
    if (tailPrecalculated0.size() > 0 && tailInputFill % headBlockSize == 0)
    {
        // For example, a fill of 256 with headBlockSize 128 gives offset 128, so samples 128 to
        // 255 are convolved into the matching part of tailOutput0.
        const std::size_t blockOffset = tailInputFill - headBlockSize;
        tailConvolver0.process (tailInput.data() + blockOffset, tailOutput0.data() + blockOffset, headBlockSize);
        // The completed block becomes what is read during the next block, which supplies the delay
        // of one tail block that matches tail 0's offset.
        if (tailInputFill == tailBlockSize)
            tailOutput0.swap (tailPrecalculated0);
    }

    // Tail: at the end of each 4096-block; its results are swapped in one block later.
    if (tailPrecalculated.size() > 0 && tailInputFill == tailBlockSize
        && backgroundProcessingInput.size() == tailBlockSize && tailOutput.size() == tailBlockSize)
    {
        // The swap must wait until tailOutput holds the finished results of the previous block.
        waitForBackgroundProcessing();
        tailOutput.swap (tailPrecalculated);
        // The copy frees tailInput to be refilled while the block is convolved.
        backgroundProcessingInput.copyFrom (tailInput);
        startBackgroundProcessing();
    }

    // This reset must come after both tail checks, because they test for a full block.
    if (tailInputFill == tailBlockSize)
    {
        tailInputFill = 0;
        precalculatedPos = 0;
    }
}

void ImprovConv::startBackgroundProcessing()
{
    // The convolution runs in the calling thread, inside process.
    tailConvolver.process (backgroundProcessingInput.data(), tailOutput.data(), backgroundProcessingInput.size());
}

void ImprovConv::waitForBackgroundProcessing()
{
}

} // namespace fftconvolver
