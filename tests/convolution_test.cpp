// Tests of the partitioned convolvers (fftconvolver::Convolver and
// fftconvolver::ImprovConv) and their helpers.

#include "engine/effects/convolution/FFTConvolver.h"
#include "engine/effects/convolution/ImprovConv.h"
#include "tests/realtime/RealtimeCounters.h"
#include "tests/TestSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

//==============================================================================
// Allocations of the calling thread while a CountAllocations object is alive
// on it (the test executable's operator new and malloc count them).
namespace
{
// Counting covers only the lifetime of `scope`, so each test reads count() inside the enclosing
// block, before the object is destroyed.
struct CountAllocations
{
    rtcheck::ScopedRealtimeCounting scope;
    long count() const { return scope.counts().allocations; }
};
} // namespace

//==============================================================================
namespace
{

using fftconvolver::Convolver;
using fftconvolver::ImprovConv;

// Input length for the parameterised accuracy tests; it is longer than every tested response (up
// to 20000 taps), so each response's full length reaches the output.
constexpr std::size_t signalLength = 40000;

// y[t] = sum_k h[k] * x[t - k] for t < x.size(), accumulated in double.
std::vector<double> directConvolution (const std::vector<float>& x, const std::vector<float>& h)
{
    // The output is cut to the input's length: tap k only reaches outputs t >= k, and taps at or
    // beyond n are skipped. Example: x = {a, b, c}, h = {1, 2} gives y = {a, b + 2a, c + 2b}.
    const std::size_t n = x.size();
    std::vector<double> xd (x.begin(), x.end());
    std::vector<double> y (n, 0.0);
    double* out = y.data();
    const double* in = xd.data();
    for (std::size_t k = 0; k < h.size() && k < n; ++k)
    {
        // Each pass adds one tap times the whole input shifted by k; there are n - k such outputs.
        const double hk = h[k];
        const std::size_t count = n - k;
        double* o = out + k;
        for (std::size_t t = 0; t < count; ++t)
            o[t] += hk * in[t];
    }
    return y;
}

// The accuracy test asserts that this is positive before relativeError and relativeDifference
// divide by it.
double peakOf (const std::vector<double>& y)
{
    double peak = 0.0;
    for (double v : y)
        peak = std::max (peak, std::abs (v));
    return peak;
}

// Largest |out - ref| relative to the reference's peak.
double relativeError (const std::vector<float>& out, const std::vector<double>& ref)
{
    // Only ref.size() samples are compared, so `out` must be at least as long as the reference.
    double maxError = 0.0;
    for (std::size_t i = 0; i < ref.size(); ++i)
        maxError = std::max (maxError, std::abs (static_cast<double> (out[i]) - ref[i]));
    return maxError / peakOf (ref);
}

// The maximum difference between two outputs is divided by the reference peak passed in, so it
// shares a scale with relativeError.
double relativeDifference (const std::vector<float>& a, const std::vector<float>& b, double peak)
{
    double maxDifference = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i)
        maxDifference = std::max (maxDifference, static_cast<double> (std::abs (a[i] - b[i])));
    return maxDifference / peak;
}

// Call lengths: a fixed length, or random lengths from 0 to 300 when 0.
std::vector<std::size_t> callLengths (std::size_t fixed, std::size_t total, unsigned seed)
{
    // The lengths always sum to exactly `total`, and the last one is clipped. Example: fixed 7,
    // total 20 gives 7, 7, 6. Random lengths may be 0, so zero-length calls are exercised too.
    std::vector<std::size_t> lengths;
    std::mt19937 rng (seed);
    std::uniform_int_distribution<std::size_t> dist (0, 300);
    std::size_t done = 0;
    while (done < total)
    {
        const std::size_t n = std::min (total - done, fixed > 0 ? fixed : dist (rng));
        lengths.push_back (n);
        done += n;
    }
    return lengths;
}

std::vector<float> runConvolver (Convolver& conv, const std::vector<float>& x, const std::vector<std::size_t>& lengths)
{
    // The output is prefilled with 1234.5, so any sample that process fails to write shows up as a
    // large error.
    std::vector<float> y (x.size(), 1234.5f);
    std::size_t done = 0;
    for (std::size_t n : lengths)
    {
        conv.process (x.data() + done, y.data() + done, n);
        done += n;
    }
    return y;
}

// ImprovConv takes one sample per call, through an input pointer and an output pointer.
std::vector<float> runImprovConv (ImprovConv& conv, const std::vector<float>& x)
{
    std::vector<float> y (x.size(), 1234.5f);
    for (std::size_t i = 0; i < x.size(); ++i)
        conv.process (&x[i], &y[i]);
    return y;
}

// A random response whose last sample is clear of the trim threshold.
std::vector<float> randomResponse (std::size_t taps, unsigned seed)
{
    auto h = randomSignal (taps, seed);
    // The sign of the random value is kept, but its size is forced to 0.5. That is far above the
    // 1e-6 threshold in TrimsTrailingNearZeroSamples, so trimming never shortens the response and
    // segment counts follow `taps`.
    h.back() = (h.back() < 0.0f ? -0.5f : 0.5f);
    return h;
}

} // namespace

//==============================================================================
TEST (ConvolutionHelpers, BufferResizeZeroesAndReallocatesOnlyOnChange)
{
    // A default Buffer owns nothing: its size is 0 and its data pointer is null.
    fftconvolver::Buffer<float> buffer;
    EXPECT_EQ (buffer.size(), 0u);
    EXPECT_EQ (buffer.data(), nullptr);

    // resize gives zeroed elements. The values 1..8 written next show whether the same-size resize
    // below zeroes them again.
    buffer.resize (8);
    ASSERT_EQ (buffer.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i)
    {
        EXPECT_EQ (buffer[i], 0.0f);
        buffer[i] = static_cast<float> (i + 1);
    }

    // A resize to the current size keeps the same storage and makes no allocation, yet still
    // clears every element.
    const float* before = buffer.data();
    long allocations = -1;
    {
        CountAllocations counter;
        buffer.resize (8);
        allocations = counter.count();
    }
    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (buffer.data(), before);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ (buffer[i], 0.0f);

    // Resizing to 0 gives up the storage and returns to the null state.
    buffer.resize (0);
    EXPECT_EQ (buffer.size(), 0u);
    EXPECT_EQ (buffer.data(), nullptr);

    // swap exchanges both the sizes and the contents: `a` ends with b's two elements and `b` with
    // a's four.
    fftconvolver::Buffer<float> a (4), b (2);
    a[0] = 1.0f;
    b[1] = 2.0f;
    a.swap (b);
    EXPECT_EQ (a.size(), 2u);
    EXPECT_EQ (a[1], 2.0f);
    EXPECT_EQ (b.size(), 4u);
    EXPECT_EQ (b[0], 1.0f);

    fftconvolver::Buffer<float> c (4);
    c.copyFrom (b);
    EXPECT_EQ (c[0], 1.0f);
    // Copying a buffer onto itself leaves its contents unchanged.
    c.copyFrom (c);
    EXPECT_EQ (c[0], 1.0f);

    // clear ends in the same empty state as resize (0).
    c.clear();
    EXPECT_EQ (c.size(), 0u);
    EXPECT_EQ (c.data(), nullptr);
}

TEST (ConvolutionHelpers, SplitComplexSizes)
{
    // SplitComplex keeps separate real and imaginary arrays, both zeroed when constructed.
    fftconvolver::SplitComplex s (5);
    EXPECT_EQ (s.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i)
    {
        EXPECT_EQ (s.re()[i], 0.0f);
        EXPECT_EQ (s.im()[i], 0.0f);
    }
    s.resize (3);
    EXPECT_EQ (s.size(), 3u);
    s.clear();
    EXPECT_EQ (s.size(), 0u);
    EXPECT_EQ (s.re(), nullptr);
    EXPECT_EQ (s.im(), nullptr);
}

TEST (ConvolutionHelpers, ComplexMultiplyAccumulateAndSum)
{
    // Counts 0 to 11 cover the empty case and lengths that are not multiples of any vector width.
    // EXPECT_EQ needs exact bits, so the expected value is computed in the same order: the product
    // first, then the prior value added.
    for (std::size_t count = 0; count <= 11; ++count)
    {
        SCOPED_TRACE (count);
        const auto ar = randomSignal (count, 1), ai = randomSignal (count, 2);
        const auto br = randomSignal (count, 3), bi = randomSignal (count, 4);
        auto re = randomSignal (count, 5), im = randomSignal (count, 6);
        const auto re0 = re, im0 = im;

        fftconvolver::complexMultiplyAccumulate (re.data(), im.data(), ar.data(), ai.data(), br.data(), bi.data(), count);
        for (std::size_t i = 0; i < count; ++i)
        {
            const float expectedRe = (ar[i] * br[i] - ai[i] * bi[i]) + re0[i];
            const float expectedIm = (ai[i] * br[i] + ar[i] * bi[i]) + im0[i];
            EXPECT_EQ (re[i], expectedRe);
            EXPECT_EQ (im[i], expectedIm);
        }

        std::vector<float> sum (count);
        // sumBuffers writes the element-wise sum of its second and third arguments into the first.
        fftconvolver::sumBuffers (sum.data(), ar.data(), br.data(), count);
        for (std::size_t i = 0; i < count; ++i)
            EXPECT_EQ (sum[i], ar[i] + br[i]);
    }

    // The SplitComplex form counts the result's bins.
    fftconvolver::SplitComplex result (3), a (3), b (3);
    // For bin i, a = (1 + i) + 2j and b = 3 - j. For bin 0 the product is 5 + 5j, and for bin 2 it
    // is 11 + 3j. Two accumulations onto the zeroed result double them, which gives the expected
    // 10, 10, 22 and 6.
    for (std::size_t i = 0; i < 3; ++i)
    {
        a.re()[i] = 1.0f + static_cast<float> (i);
        a.im()[i] = 2.0f;
        b.re()[i] = 3.0f;
        b.im()[i] = -1.0f;
    }
    fftconvolver::complexMultiplyAccumulate (result, a, b);
    fftconvolver::complexMultiplyAccumulate (result, a, b);
    EXPECT_EQ (result.re()[0], 2.0f * (3.0f + 2.0f));
    EXPECT_EQ (result.im()[0], 2.0f * (6.0f - 1.0f));
    EXPECT_EQ (result.re()[2], 2.0f * (9.0f + 2.0f));
    EXPECT_EQ (result.im()[2], 2.0f * (6.0f - 3.0f));
}

//==============================================================================
// The one-pass sum of products must give the bits of the step-by-step form
// (zeroed result, one multiply-accumulate per term), on every code path and
// for counts that end inside a vector.
TEST (ConvolutionHelpers, ComplexMultiplySumMatchesRepeatedAccumulation)
{
    // The SSE2 path is always tested, and the AVX path only where the processor has AVX.
    std::vector<bool> paths { false };
    if (audiofft::detail::isAvxAvailable())
        paths.push_back (true);

    for (bool avx : paths)
        for (std::size_t terms = 0; terms <= 3; ++terms)
            for (std::size_t count = 0; count <= 19; ++count)
            {
                SCOPED_TRACE ((avx ? "AVX, " : "SSE2, ") + std::to_string (terms) + " terms, " + std::to_string (count) + " bins");
                std::vector<std::vector<float>> data;
                std::vector<fftconvolver::ProductTerm> products;
                // Each term takes four arrays in the order reA, imA, reB, imB. The seeds 10t +
                // part + 1 are distinct for all twelve.
                for (std::size_t t = 0; t < terms; ++t)
                    for (unsigned part = 0; part < 4; ++part)
                        data.push_back (randomSignal (count, static_cast<unsigned> (10 * t + part + 1)));
                for (std::size_t t = 0; t < terms; ++t)
                    products.push_back ({ data[4 * t].data(), data[4 * t + 1].data(), data[4 * t + 2].data(), data[4 * t + 3].data() });

                // setAvxEnabled returns the earlier setting, which is restored at the end of each
                // case before any check, so later cases and tests run on the default path.
                const bool previous = audiofft::detail::setAvxEnabled (avx);
                std::vector<float> expectedRe (count, 0.0f), expectedIm (count, 0.0f);
                for (const auto& p : products)
                    fftconvolver::complexMultiplyAccumulate (expectedRe.data(), expectedIm.data(), p.reA, p.imA, p.reB, p.imB, count);
                // The result is prefilled with 7.0. A match with the zero-started reference then
                // shows that complexMultiplySum overwrites the result rather than adding to it;
                // with 0 terms it must leave zeros.
                std::vector<float> re (count, 7.0f), im (count, 7.0f);
                fftconvolver::complexMultiplySum (re.data(), im.data(), products.data(), products.size(), count);
                audiofft::detail::setAvxEnabled (previous);

                for (std::size_t i = 0; i < count; ++i)
                {
                    EXPECT_EQ (re[i], expectedRe[i]) << "bin " << i;
                    EXPECT_EQ (im[i], expectedIm[i]) << "bin " << i;
                }
            }
}

TEST (Convolver, BlockSizeZeroFailsInit)
{
    // A first init succeeds, so the failed init (0) must also undo the earlier state. The
    // convolver reports no block and no segments, and process writes zeros over the preset 5.0.
    const std::vector<float> h { 1.0f, 0.5f };
    Convolver conv;
    EXPECT_TRUE (conv.init (64, h.data(), h.size()));
    EXPECT_FALSE (conv.init (0, h.data(), h.size()));
    EXPECT_EQ (conv.getSegmentCount(), 0u);
    EXPECT_EQ (conv.getBlockSize(), 0u);

    std::vector<float> x (10, 1.0f), y (10, 5.0f);
    conv.process (x.data(), y.data(), x.size());
    for (float v : y)
        EXPECT_EQ (v, 0.0f);
}

TEST (Convolver, BlockSizeRoundsUpToAPowerOfTwo)
{
    // The block 100 rounds up to 128, and the segment is twice the block, 256. The complex size is
    // 256 / 2 + 1 = 129, and 300 taps in blocks of 128 take ceil(300 / 128) = 3 segments.
    const auto h = randomResponse (300, 1);
    Convolver conv;
    ASSERT_TRUE (conv.init (100, h.data(), h.size()));
    EXPECT_EQ (conv.getBlockSize(), 128u);
    EXPECT_EQ (conv.getSegmentSize(), 256u);
    EXPECT_EQ (conv.getComplexSize(), 129u);
    EXPECT_EQ (conv.getSegmentCount(), 3u);

    // An exact multiple takes no extra segment: 256 / 128 = 2.
    ASSERT_TRUE (conv.init (128, h.data(), 256));
    EXPECT_EQ (conv.getSegmentCount(), 2u);
    // Block 1 is already a power of two. Its segment is 2, and 3 taps take 3 segments.
    ASSERT_TRUE (conv.init (1, h.data(), 3));
    EXPECT_EQ (conv.getBlockSize(), 1u);
    EXPECT_EQ (conv.getSegmentSize(), 2u);
    EXPECT_EQ (conv.getSegmentCount(), 3u);
}

TEST (Convolver, ResponseBelowTrimThresholdGivesSilence)
{
    // Every tap lies within ±0.99e-6, below the 1e-6 threshold, so the whole response is trimmed
    // away. Both init calls still succeed, but they leave no segments and no stages, and the
    // output is silence.
    std::vector<float> h (5000);
    std::mt19937 rng (5);
    std::uniform_real_distribution<float> dist (-0.99e-6f, 0.99e-6f);
    for (auto& v : h)
        v = dist (rng);

    const auto x = randomSignal (2000, 9);

    Convolver conv;
    EXPECT_TRUE (conv.init (128, h.data(), h.size()));
    EXPECT_EQ (conv.getSegmentCount(), 0u);
    std::vector<float> y (x.size(), 7.0f);
    conv.process (x.data(), y.data(), x.size());
    for (float v : y)
        ASSERT_EQ (v, 0.0f);

    ImprovConv improv;
    EXPECT_TRUE (improv.init (h.data(), h.size()));
    EXPECT_EQ (improv.getHeadBlockSize(), 0u);
    EXPECT_EQ (improv.getTailBlockSize(), 0u);
    for (std::size_t i = 0; i < x.size(); ++i)
    {
        float out = 7.0f;
        improv.process (&x[i], &out);
        ASSERT_EQ (out, 0.0f);
    }
}

TEST (Convolver, TrimsTrailingNearZeroSamples)
{
    // Trimming keeps everything up to the last sample whose magnitude is at least 1e-6. The
    // trailing -0.5e-6 at 299 is dropped.
    std::vector<float> h (300, 0.0f);
    h[0] = 1.0f;
    h[200] = 0.25f;
    h[250] = 0.9e-6f;  // below the threshold, trailing: trimmed
    h[299] = -0.5e-6f;
    Convolver conv;
    ASSERT_TRUE (conv.init (64, h.data(), h.size()));
    EXPECT_EQ (conv.getSegmentCount(), 4u); // 201 samples in blocks of 64

    h[250] = 1.0e-6f; // at the threshold: kept
    ASSERT_TRUE (conv.init (64, h.data(), h.size()));
    EXPECT_EQ (conv.getSegmentCount(), 4u); // 251 samples
    // Only 257 samples are passed here, and h[256] is 0, so the response is still trimmed to 251
    // samples: ceil(251 / 64) = 4.
    ASSERT_TRUE (conv.init (64, h.data(), 257));
    EXPECT_EQ (conv.getSegmentCount(), 4u);
    // Now sample 256 reaches the threshold, so 257 samples are kept: ceil(257 / 64) = 5.
    h[256] = 1.0e-6f;
    ASSERT_TRUE (conv.init (64, h.data(), 257));
    EXPECT_EQ (conv.getSegmentCount(), 5u);
}

TEST (Convolver, OneSampleResponseHasNoDelayAtAnyCallLength)
{
    // Call lengths below, equal to and above the block size of 64, including one call of all 1000
    // samples, must each give h * x at the same index. Output therefore carries no latency. The
    // seed is unused because every length is fixed.
    const float h = -0.75f;
    const auto x = randomSignal (1000, 21);
    for (std::size_t callLength : { 1u, 7u, 64u, 128u, 1000u })
    {
        SCOPED_TRACE (callLength);
        Convolver conv;
        ASSERT_TRUE (conv.init (64, &h, 1));
        const auto y = runConvolver (conv, x, callLengths (callLength, x.size(), 0));
        for (std::size_t i = 0; i < x.size(); ++i)
            ASSERT_NEAR (y[i], h * x[i], 1e-6) << "at " << i;
    }
}

TEST (Convolver, ProcessesInPlaceAndNeverAllocates)
{
    // Input and output point at the same samples. Only the process loop is counted, so the
    // allocations made by init fall outside the window.
    const auto h = randomResponse (1000, 4);
    const auto x = randomSignal (5000, 8);
    const auto reference = directConvolution (x, h);

    Convolver conv;
    ASSERT_TRUE (conv.init (128, h.data(), h.size()));
    auto y = x;
    const auto lengths = callLengths (0, x.size(), 77);
    long allocations = -1;
    {
        CountAllocations counter;
        std::size_t done = 0;
        for (std::size_t n : lengths)
        {
            conv.process (y.data() + done, y.data() + done, n);
            done += n;
        }
        allocations = counter.count();
    }
    EXPECT_EQ (allocations, 0);
    EXPECT_LE (relativeError (y, reference), 1e-5);
}

TEST (Convolver, ResetReturnsToEmpty)
{
    // reset returns the convolver to the state of a failed init. The ones fed to it afterwards
    // produce zeros.
    const auto h = randomResponse (500, 2);
    Convolver conv;
    ASSERT_TRUE (conv.init (32, h.data(), h.size()));
    conv.reset();
    EXPECT_EQ (conv.getBlockSize(), 0u);
    EXPECT_EQ (conv.getSegmentCount(), 0u);
    std::vector<float> x (100, 1.0f), y (100, 3.0f);
    conv.process (x.data(), y.data(), x.size());
    for (float v : y)
        EXPECT_EQ (v, 0.0f);

    // A second init starts from silence: no history of the first.
    ASSERT_TRUE (conv.init (32, h.data(), h.size()));
    // An impulse through the re-initialised convolver must reproduce the 500 taps exactly, with no
    // trace of the earlier input.
    std::vector<float> impulse (600, 0.0f);
    impulse[0] = 1.0f;
    std::vector<float> out (600);
    conv.process (impulse.data(), out.data(), impulse.size());
    for (std::size_t i = 0; i < h.size(); ++i)
        ASSERT_NEAR (out[i], h[i], 1e-6) << "at " << i;
}

TEST (Convolver, OtherBlockSizesMatchDirectConvolution)
{
    // The blocks 1000 and 4096 are not powers of two and are rounded up (see
    // BlockSizeRoundsUpToAPowerOfTwo). A block of 4096 is longer than the 3000-tap response. Each
    // block size gets its own random call pattern, seeded by the block size.
    const auto x = randomSignal (12000, 13);
    for (std::size_t taps : { 40u, 3000u })
    {
        const auto h = randomResponse (taps, 12);
        const auto reference = directConvolution (x, h);
        // Tiny blocks only with the short response (one segment per 1 or 2 taps).
        const auto blocks = taps < 100 ? std::vector<std::size_t> { 1, 2, 3, 16 }
                                       : std::vector<std::size_t> { 16, 64, 1000, 4096 };
        for (std::size_t block : blocks)
        {
            SCOPED_TRACE ("taps " + std::to_string (taps) + ", block " + std::to_string (block));
            Convolver conv;
            ASSERT_TRUE (conv.init (block, h.data(), h.size()));
            const auto y = runConvolver (conv, x, callLengths (0, x.size(), static_cast<unsigned> (block)));
            EXPECT_LE (relativeError (y, reference), 1e-5);
        }
    }
}

//==============================================================================
// Both convolvers against direct convolution over 40,000 samples. One test per
// response length, so that the reference (up to 800M multiply-adds) is
// computed once and shared by every call pattern, even when each test runs in
// its own process.
class ConvolutionAccuracy : public ::testing::TestWithParam<std::size_t>
{
};

TEST_P (ConvolutionAccuracy, MatchesDirectConvolutionAtEveryCallLength)
{
    // Seeds derived from `taps` give each instantiation its own response and input, while staying
    // repeatable across runs.
    const std::size_t taps = GetParam();
    const auto h = randomResponse (taps, static_cast<unsigned> (taps));
    const auto x = randomSignal (signalLength, 1000u + static_cast<unsigned> (taps));
    const auto reference = directConvolution (x, h);
    const double peak = peakOf (reference);
    ASSERT_GT (peak, 0.0);

    std::vector<std::vector<float>> outputs;
    // A length of 0 selects random call lengths from callLengths.
    for (std::size_t callLength : { 1u, 7u, 128u, 0u })
    {
        SCOPED_TRACE (callLength == 0 ? std::string ("random call lengths")
                                      : "calls of " + std::to_string (callLength));
        Convolver conv;
        ASSERT_TRUE (conv.init (128, h.data(), h.size()));
        outputs.push_back (runConvolver (conv, x, callLengths (callLength, x.size(), static_cast<unsigned> (taps))));
        EXPECT_LE (relativeError (outputs.back(), reference), 1e-5);
    }

    {
        SCOPED_TRACE ("one call with the whole sequence");
        Convolver conv;
        ASSERT_TRUE (conv.init (128, h.data(), h.size()));
        // A single call processes all 40000 samples, far more than one block of 128.
        outputs.push_back (runConvolver (conv, x, { x.size() }));
        EXPECT_LE (relativeError (outputs.back(), reference), 1e-5);
    }

    // The same output whatever the call lengths: the call pattern changes
    // which zero-padded partial blocks are transformed, so the results agree
    // to float rounding (far inside the accuracy bound), not bit for bit.
    for (std::size_t i = 1; i < outputs.size(); ++i)
        EXPECT_LE (relativeDifference (outputs[i], outputs[0], peak), 2e-6) << "pattern " << i;

    {
        SCOPED_TRACE ("ImprovConv, one sample per call");
        // ImprovConv has its own stage layout. It must meet the same bound against the reference
        // and also agree with the one-sample-call Convolver output in outputs[0].
        ImprovConv improv;
        ASSERT_TRUE (improv.init (h.data(), h.size()));
        const auto y = runImprovConv (improv, x);
        EXPECT_LE (relativeError (y, reference), 1e-5);
        EXPECT_LE (relativeDifference (y, outputs[0], peak), 2e-6);
    }
}

// The responses run from a single tap up to 20000 taps. 4274 is the trimmed cabinet length used
// below. Each test name ends in the tap count, such as "4274Taps".
INSTANTIATE_TEST_SUITE_P (Responses, ConvolutionAccuracy, ::testing::Values (1u, 100u, 4274u, 10000u, 20000u),
                          [] (const ::testing::TestParamInfo<std::size_t>& paramInfo)
                          { return std::to_string (paramInfo.param) + "Taps"; });

//==============================================================================
TEST (ImprovConv, StagesFollowTheResponseLength)
{
    // Before init, no stage has a block size.
    ImprovConv conv;
    EXPECT_EQ (conv.getHeadBlockSize(), 0u);
    EXPECT_EQ (conv.getTailBlockSize(), 0u);

    // With 4096 taps, the head alone holds the response: 4096 / 128 = 32 segments. Both tail
    // stages stay empty even though the tail block size reports 4096.
    const auto shortResponse = randomResponse (4096, 1);
    ASSERT_TRUE (conv.init (shortResponse.data(), shortResponse.size()));
    EXPECT_EQ (conv.getHeadBlockSize(), 128u);
    EXPECT_EQ (conv.getTailBlockSize(), 4096u);
    EXPECT_EQ (conv.getHead().getSegmentCount(), 32u);
    EXPECT_EQ (conv.getHead().getBlockSize(), 128u);
    EXPECT_EQ (conv.getTail0().getSegmentCount(), 0u);
    EXPECT_EQ (conv.getTail().getSegmentCount(), 0u);

    // The cabinet case: 4352 samples of which the last 78 are zero.
    auto cabinet = randomResponse (4274, 2);
    cabinet.resize (4352, 0.0f);
    ASSERT_TRUE (conv.init (cabinet.data(), cabinet.size()));
    EXPECT_EQ (conv.getHead().getSegmentCount(), 32u);
    EXPECT_EQ (conv.getTail0().getSegmentCount(), 2u);
    EXPECT_EQ (conv.getTail0().getBlockSize(), 128u);
    EXPECT_EQ (conv.getTail().getSegmentCount(), 0u);

    // The head and a full tail0 cover 4096 + 32 × 128 = 8192 samples. The 8193rd sample needs one
    // tail segment of block 4096, with a segment size of 8192.
    const auto longResponse = randomResponse (8193, 3);
    ASSERT_TRUE (conv.init (longResponse.data(), longResponse.size()));
    EXPECT_EQ (conv.getTail0().getSegmentCount(), 32u);
    EXPECT_EQ (conv.getTail().getSegmentCount(), 1u);
    EXPECT_EQ (conv.getTail().getBlockSize(), 4096u);
    EXPECT_EQ (conv.getTail().getSegmentSize(), 8192u);

    // reset empties the head and both tail stages.
    conv.reset();
    EXPECT_EQ (conv.getHeadBlockSize(), 0u);
    EXPECT_EQ (conv.getHead().getSegmentCount(), 0u);
    EXPECT_EQ (conv.getTail0().getSegmentCount(), 0u);
    EXPECT_EQ (conv.getTail().getSegmentCount(), 0u);
}

TEST (ImprovConv, ImpulseReproducesTheResponse)
{
    // A decaying response reaching all three stages, with trailing zeros.
    auto h = randomResponse (13000, 31);
    // The exponential decay keeps later taps small. 13000 taps reach past the 8192 covered by the
    // head and tail0, so all three stages carry part of the response.
    for (std::size_t i = 0; i < h.size(); ++i)
        h[i] *= std::exp (-static_cast<float> (i) / 4000.0f);
    // The 100 zeros are trimmed at init. The check runs to 20000 samples, so the output must also
    // stay at zero well past the end of the response.
    h.resize (13100, 0.0f);

    ImprovConv conv;
    ASSERT_TRUE (conv.init (h.data(), h.size()));
    for (std::size_t i = 0; i < 20000; ++i)
    {
        const float x = (i == 0) ? 1.0f : 0.0f;
        float y = 0.0f;
        conv.process (&x, &y);
        const float expected = i < h.size() ? h[i] : 0.0f;
        ASSERT_NEAR (y, expected, 2e-6) << "at " << i;
    }
}

TEST (ImprovConv, ProcessesInPlaceAndNeverAllocates)
{
    // 9000 taps reach the tail stage. Each sample is processed in place, and the counter covers
    // only the process calls.
    const auto h = randomResponse (9000, 41);
    const auto x = randomSignal (20000, 42);
    const auto reference = directConvolution (x, h);

    ImprovConv conv;
    ASSERT_TRUE (conv.init (h.data(), h.size()));
    auto y = x;
    long allocations = -1;
    {
        CountAllocations counter;
        for (auto& v : y)
            conv.process (&v, &v);
        allocations = counter.count();
    }
    EXPECT_EQ (allocations, 0);
    EXPECT_LE (relativeError (y, reference), 1e-5);
}

// The direct filter and the spectrum products have an SSE2 and an AVX form;
// renders are pinned bit for bit, so both must give the same bits.
TEST (ImprovConv, VectorPathsGiveTheSameBits)
{
    // Without AVX there is only one path, so there is nothing to compare.
    if (! audiofft::detail::isAvxAvailable())
        GTEST_SKIP() << "no AVX on this processor";

    auto h = randomResponse (4274, 61);
    h.resize (4352, 0.0f);
    const auto x = randomSignal (10000, 62);

    std::vector<std::vector<float>> outputs;
    for (bool avx : { false, true })
    {
        // The path is chosen before the ImprovConv is built and run, and the earlier setting is
        // restored afterwards.
        const bool previous = audiofft::detail::setAvxEnabled (avx);
        ImprovConv conv;
        conv.init (h.data(), h.size());
        outputs.push_back (runImprovConv (conv, x));
        audiofft::detail::setAvxEnabled (previous);
    }
    // The outputs are compared with exact equality, not within a tolerance.
    for (std::size_t i = 0; i < x.size(); ++i)
        ASSERT_EQ (outputs[0][i], outputs[1][i]) << "at " << i;
}

TEST (ImprovConv, ResetAndReinitStartFromSilence)
{
    // Re-initialising with the same response must reproduce the first run bit for bit, so init
    // leaves no history from the 10000 samples already processed.
    const auto h = randomResponse (9000, 51);
    const auto x = randomSignal (10000, 52);

    ImprovConv conv;
    ASSERT_TRUE (conv.init (h.data(), h.size()));
    std::vector<float> first (x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        conv.process (&x[i], &first[i]);

    ASSERT_TRUE (conv.init (h.data(), h.size()));
    for (std::size_t i = 0; i < x.size(); ++i)
    {
        float y = 0.0f;
        conv.process (&x[i], &y);
        ASSERT_EQ (y, first[i]) << "at " << i;
    }

    // After reset there is no response, so each sample's output is 0 even though y is preset to 5.
    conv.reset();
    for (std::size_t i = 0; i < 100; ++i)
    {
        float y = 5.0f;
        conv.process (&x[i], &y);
        ASSERT_EQ (y, 0.0f);
    }
}
