// Tests of the real FFT (audiofft::R4Fft) used by the convolvers.

#include "engine/effects/convolution/AudioFFT.h"
#include "tests/TestSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace
{

// Pi to double precision, because the naive transforms are the double-precision reference.
constexpr double pi = 3.14159265358979323846;

// cos and sin of 2 pi m / N for m = 0 .. N-1, in double precision.
struct UnitCircle
{
    // The tables are indexed by m = j k mod N, so every angle is an exact multiple of 2π/N. This
    // avoids taking cos and sin of large arguments.
    explicit UnitCircle (std::size_t n) : c (n), s (n)
    {
        for (std::size_t m = 0; m < n; ++m)
        {
            const double angle = 2.0 * pi * static_cast<double> (m) / static_cast<double> (n);
            c[m] = std::cos (angle);
            s[m] = std::sin (angle);
        }
    }
    std::vector<double> c, s;
};

// X[k] = sum_j x[j] exp(-2 pi i j k / N), k = 0 .. N/2, in double precision.
void naiveDft (const std::vector<float>& x, std::vector<double>& re, std::vector<double>& im)
{
    const std::size_t n = x.size();
    const UnitCircle unit (n);
    re.assign (n / 2 + 1, 0.0);
    im.assign (n / 2 + 1, 0.0);
    for (std::size_t k = 0; k <= n / 2; ++k)
    {
        double sr = 0.0, si = 0.0;
        for (std::size_t j = 0; j < n; ++j)
        {
            // Reducing j k mod N picks the same point on the circle. For example, N = 8, j = 3, k
            // = 5 gives 15 % 8 = 7.
            const std::size_t m = (j * k) % n;
            sr += x[j] * unit.c[m];
            si -= x[j] * unit.s[m];
        }
        re[k] = sr;
        im[k] = si;
    }
}

// x[j] = 1/N sum_k X[k] exp(2 pi i j k / N) over the Hermitian extension of
// the half spectrum (im[0] and im[N/2] ignored).
std::vector<double> naiveInverse (const std::vector<float>& re, const std::vector<float>& im, std::size_t n)
{
    const UnitCircle unit (n);
    std::vector<double> x (n, 0.0);
    for (std::size_t j = 0; j < n; ++j)
    {
        // Bins 0 and N/2 appear once each; the exponential at N/2 is (-1)^j. Every other bin
        // appears together with its conjugate, which gives twice its real part, 2 (re cos - im
        // sin).
        double s = re[0] + ((j % 2 == 0) ? 1.0 : -1.0) * re[n / 2];
        for (std::size_t k = 1; k < n / 2; ++k)
        {
            const std::size_t m = (j * k) % n;
            s += 2.0 * (re[k] * unit.c[m] - im[k] * unit.s[m]);
        }
        x[j] = s / static_cast<double> (n);
    }
    return x;
}

// Selects the SSE2 or the AVX code path of R4Fft for its lifetime.
class CodePath
{
public:
    // setAvxEnabled returns the previous setting. The destructor restores it, even when an ASSERT
    // leaves the test early.
    explicit CodePath (bool avx) : previous (audiofft::detail::setAvxEnabled (avx)) {}
    ~CodePath() { audiofft::detail::setAvxEnabled (previous); }

private:
    bool previous;
};

// The code paths this processor can run: SSE2 always, AVX where present.
std::vector<bool> codePaths()
{
    // false stands for SSE2 and is always included.
    std::vector<bool> paths { false };
    if (audiofft::detail::isAvxAvailable())
        paths.push_back (true);
    return paths;
}

const char* pathName (bool avx)
{
    return avx ? "AVX path" : "SSE2 path";
}

} // namespace

TEST (R4Fft, ConstructedEmpty)
{
    audiofft::R4Fft fft;
    EXPECT_EQ (fft.getSize(), 0u);
    // An empty transform has size 0, an index table of 2 entries and no tables.
    EXPECT_EQ (fft.getIndexTable().size(), 2u);
    EXPECT_TRUE (fft.getTables().empty());
}

TEST (R4Fft, MatchesNaiveDftForEveryPowerOfTwo)
{
  for (bool avx : codePaths())
  {
    SCOPED_TRACE (pathName (avx));
    const CodePath path (avx);
    for (std::size_t n = 2; n <= 4096; n *= 2)
    {
        SCOPED_TRACE (n);
        // The seed is taken from n, so each size gets its own signal.
        const auto x = randomSignal (n, static_cast<unsigned> (n));
        std::vector<double> expRe, expIm;
        naiveDft (x, expRe, expIm);

        audiofft::R4Fft fft;
        fft.init (n);
        // The outputs are prefilled with 123, so a bin the transform never writes shows up as a
        // failure.
        std::vector<float> re (n / 2 + 1, 123.0f), im (n / 2 + 1, 123.0f);
        fft.fft (x.data(), re.data(), im.data());

        // Each bin is the double-precision result rounded to float: an error
        // of at most half an ulp (|X| * 2^-24), plus the double core's
        // rounding, allowed for generously as 1e-12 * N.
        const double coreTolerance = 1.0e-12 * static_cast<double> (n);
        int failures = 0;
        // Checking stops after five failures to keep the log short.
        for (std::size_t k = 0; k <= n / 2 && failures < 5; ++k)
        {
            const double reTolerance = std::abs (expRe[k]) * 0x1p-24 + coreTolerance;
            const double imTolerance = std::abs (expIm[k]) * 0x1p-24 + coreTolerance;
            if (std::abs (re[k] - expRe[k]) > reTolerance || std::abs (im[k] - expIm[k]) > imTolerance)
            {
                ++failures;
                ADD_FAILURE() << "bin " << k << ": got " << re[k] << " + " << im[k] << "i, expected "
                              << expRe[k] << " + " << expIm[k] << "i";
            }
        }
        // The imaginary parts at DC and at N/2 must be exactly 0.
        EXPECT_EQ (im[0], 0.0f);
        EXPECT_EQ (im[n / 2], 0.0f);

        // The inverse against the naive inverse of the same half spectrum.
        const auto expX = naiveInverse (re, im, n);
        std::vector<float> back (n, 123.0f);
        fft.ifft (back.data(), re.data(), im.data());
        double maxBackError = 0.0;
        for (std::size_t j = 0; j < n; ++j)
            maxBackError = std::max (maxBackError, std::abs (back[j] - expX[j]));
        EXPECT_LE (maxBackError, 1.0e-6);
    }
  }
}

// The AVX path performs the same operations as the SSE2 path, element for
// element, so the results must be identical bit for bit.
TEST (R4Fft, CodePathsGiveIdenticalResults)
{
    if (! audiofft::detail::isAvxAvailable())
        GTEST_SKIP() << "no AVX on this processor";

    for (std::size_t n = 2; n <= 16384; n *= 2)
    {
        SCOPED_TRACE (n);
        const auto x = randomSignal (n, static_cast<unsigned> (n) + 99);
        audiofft::R4Fft fft;
        fft.init (n);

        std::vector<float> re[2], im[2], back[2];
        for (int avx = 0; avx < 2; ++avx)
        {
            // Each pass of the loop runs entirely under one path, restored at the end of the
            // iteration.
            const CodePath path (avx != 0);
            re[avx].assign (n / 2 + 1, 0.0f);
            im[avx].assign (n / 2 + 1, 0.0f);
            back[avx].assign (n, 0.0f);
            // Both passes invert re[0] and im[0], the spectrum from the SSE2 pass, so the inverses
            // start from identical input.
            fft.fft (x.data(), re[avx].data(), im[avx].data());
            // The inverse of the same spectrum on both paths.
            fft.ifft (back[avx].data(), re[0].data(), im[0].data());
        }

        EXPECT_EQ (re[0], re[1]);
        EXPECT_EQ (im[0], im[1]);
        EXPECT_EQ (back[0], back[1]);
    }

    // 37 values, not a multiple of 4 or 8, scaled on both paths and compared exactly.
    std::vector<double> source (37);
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = std::sin (static_cast<double> (i) * 1.7) * 1e3;
    std::vector<float> scaled[2];
    for (int avx = 0; avx < 2; ++avx)
    {
        const CodePath path (avx != 0);
        scaled[avx].assign (source.size(), 0.0f);
        audiofft::scaleBuffer (scaled[avx].data(), source.data(), 1.0 / 3.0, source.size());
    }
    EXPECT_EQ (scaled[0], scaled[1]);
}

TEST (R4Fft, TableSizes)
{
    for (std::size_t n = 2; n <= 8192; n *= 2)
    {
        SCOPED_TRACE (n);
        audiofft::R4Fft fft;
        fft.init (n);
        EXPECT_EQ (fft.getSize(), n);
        // The index table holds 2 + floor(sqrt n) entries, for example 4 for n = 8 and 34 for n =
        // 1024. The tables hold n/2 doubles, and the first two index entries are n/4.
        EXPECT_EQ (fft.getIndexTable().size(), 2 + static_cast<std::size_t> (std::sqrt (static_cast<double> (n))));
        EXPECT_EQ (fft.getTables().size(), n / 2);
        EXPECT_EQ (fft.getIndexTable()[0], static_cast<int> (n / 4));
        EXPECT_EQ (fft.getIndexTable()[1], static_cast<int> (n / 4));
    }
}

TEST (R4Fft, TwoPoints)
{
    audiofft::R4Fft fft;
    fft.init (2);
    const float data[2] = { 1.0f, 2.0f };
    float re[2] = { 9.0f, 9.0f }, im[2] = { 9.0f, 9.0f };
    fft.fft (data, re, im);
    // X0 = 1 + 2 = 3 and X1 = 1 - 2 = -1, both real.
    EXPECT_EQ (re[0], 3.0f);
    EXPECT_EQ (re[1], -1.0f);
    EXPECT_EQ (im[0], 0.0f);
    EXPECT_EQ (im[1], 0.0f);

    float back[2] = { 0.0f, 0.0f };
    fft.ifft (back, re, im);
    // The inverse divides by N: (3 + -1) / 2 = 1 and (3 - -1) / 2 = 2, recovered exactly.
    EXPECT_EQ (back[0], 1.0f);
    EXPECT_EQ (back[1], 2.0f);
}

TEST (R4Fft, Impulses)
{
    for (std::size_t n : { 4u, 8u, 16u, 64u, 256u, 1024u })
    {
        SCOPED_TRACE (n);
        audiofft::R4Fft fft;
        fft.init (n);
        std::vector<float> x (n, 0.0f), re (n / 2 + 1), im (n / 2 + 1);

        x[0] = 1.0f;
        // An impulse at 0 gives a flat spectrum of 1. Moved to sample 1, it gives e^(-2 pi i k /
        // N) in each bin.
        fft.fft (x.data(), re.data(), im.data());
        for (std::size_t k = 0; k <= n / 2; ++k)
        {
            EXPECT_NEAR (re[k], 1.0, 1e-7);
            EXPECT_NEAR (im[k], 0.0, 1e-7);
        }

        x[0] = 0.0f;
        x[1] = 1.0f;
        fft.fft (x.data(), re.data(), im.data());
        for (std::size_t k = 0; k <= n / 2; ++k)
        {
            const double angle = 2.0 * pi * static_cast<double> (k) / static_cast<double> (n);
            EXPECT_NEAR (re[k], std::cos (angle), 1e-7);
            EXPECT_NEAR (im[k], -std::sin (angle), 1e-7);
        }
    }
}

TEST (R4Fft, RoundTrip)
{
  for (bool avx : codePaths())
  {
    SCOPED_TRACE (pathName (avx));
    const CodePath path (avx);
    for (std::size_t n : { 256u, 8192u })
    {
        SCOPED_TRACE (n);
        const auto x = randomSignal (n, 7);
        audiofft::R4Fft fft;
        fft.init (n);
        std::vector<float> re (n / 2 + 1), im (n / 2 + 1), back (n);
        fft.fft (x.data(), re.data(), im.data());
        fft.ifft (back.data(), re.data(), im.data());
        double maxError = 0.0;
        for (std::size_t j = 0; j < n; ++j)
            maxError = std::max (maxError, static_cast<double> (std::abs (back[j] - x[j])));
        EXPECT_LE (maxError, 1.0e-6);
    }
  }
}

TEST (R4Fft, ReinitWithSameSizeKeepsTables)
{
    audiofft::R4Fft fft;
    fft.init (1024);
    const std::vector<double> tables = fft.getTables();
    const std::vector<int> index = fft.getIndexTable();
    // The data pointer is kept to show that a second init at the same size does not reallocate the
    // tables.
    const double* tablePointer = fft.getTables().data();

    // A transform uses the index work space, but never the tables.
    const auto x = randomSignal (1024, 3);
    std::vector<float> re (513), im (513);
    fft.fft (x.data(), re.data(), im.data());

    fft.init (1024);
    EXPECT_EQ (fft.getTables().data(), tablePointer);
    EXPECT_EQ (fft.getTables(), tables);
    // Only the first two index entries are compared, because the rest serve as work space.
    EXPECT_EQ (fft.getIndexTable()[0], index[0]);
    EXPECT_EQ (fft.getIndexTable()[1], index[1]);

    // A different size and back gives the same tables again.
    fft.init (64);
    fft.init (1024);
    EXPECT_EQ (fft.getTables(), tables);

    // init (0) returns the object to the empty state, the same as a newly constructed one.
    fft.init (0);
    EXPECT_EQ (fft.getSize(), 0u);
    EXPECT_EQ (fft.getIndexTable().size(), 2u);
    EXPECT_TRUE (fft.getTables().empty());
}

TEST (R4Fft, UsableThroughTheInterface)
{
    audiofft::R4Fft r4;
    audiofft::FFTAbstract& fft = r4;
    // The calls go through the FFTAbstract base reference, so R4Fft must work through that
    // interface as well.
    fft.init (32);
    const auto x = randomSignal (32, 11);
    std::vector<float> re (17), im (17), back (32);
    fft.fft (x.data(), re.data(), im.data());
    fft.ifft (back.data(), re.data(), im.data());
    for (std::size_t j = 0; j < 32; ++j)
        EXPECT_NEAR (back[j], x[j], 1e-6);
}

TEST (R4Fft, ScaleBufferRoundsToNearestFloat)
{
    const double source[3] = { 1.0 / 3.0, -2.5, 1e10 };
    float destination[3] = {};
    // Each double is multiplied by 0.5 and rounded to the nearest float: 1/6 gets its float
    // rounding, while -1.25 and 5e9 are held exactly.
    audiofft::scaleBuffer (destination, source, 0.5, 3);
    EXPECT_EQ (destination[0], static_cast<float> (1.0 / 6.0));
    EXPECT_EQ (destination[1], -1.25f);
    EXPECT_EQ (destination[2], 5e9f);
}
