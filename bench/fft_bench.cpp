// Benchmarks of the real FFT (against FFTW's single-precision real transform)
// and of the partitioned convolvers.
//
//   zsp_bench --benchmark_filter='Fft|Fftw|R4Fft'     transforms
//   zsp_bench --benchmark_filter='Conv'               convolvers
//
// BM_FftCompare/N times both transforms in the same iterations, interleaved,
// and reports r4fft_ns and fftw_ns (one forward plus one inverse transform)
// and their ratio (R4Fft time / FFTW time); BM_FftCompareSse2/N the same with
// R4Fft held to its SSE2 path. The convolver benchmarks report ns_per_sample
// and core_pct_2ch_48k, the share of one core for two channels at 48 kHz.

#include "engine/effects/convolution/AudioFFT.h"
#include "engine/effects/convolution/FFTConvolver.h"
#include "engine/effects/convolution/ImprovConv.h"
#include "tests/TestSignals.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

// FFTW's real transform pair of length n, planned with FFTW_MEASURE.
class FftwPair
{
public:
    explicit FftwPair (int n)
        : time (fftwf_alloc_real (static_cast<std::size_t> (n))),
          back (fftwf_alloc_real (static_cast<std::size_t> (n))),
          spectrum (fftwf_alloc_complex (static_cast<std::size_t> (n / 2 + 1)))
    {
        forward = fftwf_plan_dft_r2c_1d (n, time, spectrum, FFTW_MEASURE);
        // c2r overwrites its input spectrum; each run recomputes it first.
        inverse = fftwf_plan_dft_c2r_1d (n, spectrum, back, FFTW_MEASURE);
        const auto x = randomSignal (static_cast<std::size_t> (n), 1);
        for (int i = 0; i < n; ++i)
            time[i] = x[static_cast<std::size_t> (i)];
    }

    ~FftwPair()
    {
        fftwf_destroy_plan (forward);
        fftwf_destroy_plan (inverse);
        fftwf_free (time);
        fftwf_free (back);
        fftwf_free (spectrum);
    }

    FftwPair (const FftwPair&) = delete;
    FftwPair& operator= (const FftwPair&) = delete;

    void run()
    {
        fftwf_execute (forward);
        fftwf_execute (inverse);
        benchmark::DoNotOptimize (back[0]);
    }

private:
    float* time;
    float* back;
    fftwf_complex* spectrum;
    fftwf_plan forward {};
    fftwf_plan inverse {};
};

class R4Pair
{
public:
    explicit R4Pair (std::size_t n)
        : time (randomSignal (n, 1)), back (n), re (n / 2 + 1), im (n / 2 + 1)
    {
        fft.init (n);
    }

    void run()
    {
        fft.fft (time.data(), re.data(), im.data());
        fft.ifft (back.data(), re.data(), im.data());
        benchmark::DoNotOptimize (back[0]);
    }

private:
    audiofft::R4Fft fft;
    std::vector<float> time, back, re, im;
};

void BM_R4FftForwardInverse (benchmark::State& state)
{
    R4Pair pair (static_cast<std::size_t> (state.range (0)));
    for (auto _ : state)
        pair.run();
    state.SetItemsProcessed (state.iterations());
}
BENCHMARK (BM_R4FftForwardInverse)->RangeMultiplier (2)->Range (64, 8192);

void BM_FftwForwardInverse (benchmark::State& state)
{
    FftwPair pair (static_cast<int> (state.range (0)));
    for (auto _ : state)
        pair.run();
    state.SetItemsProcessed (state.iterations());
}
BENCHMARK (BM_FftwForwardInverse)->RangeMultiplier (2)->Range (64, 8192);

// Both in the same run, interleaved in batches, with the ratio as a counter.
void compareWithFftw (benchmark::State& state)
{
    const auto n = static_cast<std::size_t> (state.range (0));
    R4Pair r4 (n);
    FftwPair fftw (static_cast<int> (n));
    const std::size_t batch = std::max<std::size_t> (1, 16384 / n);

    double r4Seconds = 0.0, fftwSeconds = 0.0;
    std::size_t pairs = 0;

    for (auto _ : state)
    {
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < batch; ++i)
            r4.run();
        const auto t1 = Clock::now();
        for (std::size_t i = 0; i < batch; ++i)
            fftw.run();
        const auto t2 = Clock::now();
        r4Seconds += std::chrono::duration<double> (t1 - t0).count();
        fftwSeconds += std::chrono::duration<double> (t2 - t1).count();
        pairs += batch;
    }

    state.counters["r4fft_ns"] = 1e9 * r4Seconds / static_cast<double> (pairs);
    state.counters["fftw_ns"] = 1e9 * fftwSeconds / static_cast<double> (pairs);
    state.counters["ratio"] = r4Seconds / fftwSeconds;
}

// R4Fft as the engine runs it (the AVX path where the processor has AVX).
void BM_FftCompare (benchmark::State& state)
{
    compareWithFftw (state);
}
BENCHMARK (BM_FftCompare)->RangeMultiplier (2)->Range (64, 8192);

// R4Fft forced onto its SSE2 path (what processors without AVX run).
void BM_FftCompareSse2 (benchmark::State& state)
{
    const bool previous = audiofft::detail::setAvxEnabled (false);
    compareWithFftw (state);
    audiofft::detail::setAvxEnabled (previous);
}
BENCHMARK (BM_FftCompareSse2)->RangeMultiplier (2)->Range (64, 8192);

//==============================================================================
// A stand-in for the built-in cabinet response: 4352 samples, multiples of
// 1/32768, peak 0.98767 at index 16, decaying, the last 78 samples zero, so
// that 4274 samples remain after trimming.
std::vector<float> cabinetLikeResponse()
{
    std::vector<float> h (4352, 0.0f);
    std::mt19937 rng (4352);
    std::normal_distribution<float> dist (0.0f, 1.0f);
    for (std::size_t i = 0; i < 4274; ++i)
    {
        const float envelope = 0.6f * std::exp (-static_cast<float> (i) / 260.0f) + 0.0006f;
        h[i] = std::round (32768.0f * envelope * 0.3f * dist (rng)) / 32768.0f;
    }
    h[16] = std::round (32768.0f * 0.98767f) / 32768.0f;
    h[4273] = 2.0f / 32768.0f;
    return h;
}

constexpr std::size_t samplesPerIteration = 4096;

// Per-sample time, and the percentage of one core that two channels at
// 48 kHz would take (the effects rack runs one cabinet convolver per channel).
void setPerSampleCounters (benchmark::State& state, double seconds)
{
    const double samples = static_cast<double> (state.iterations()) * static_cast<double> (samplesPerIteration);
    state.SetItemsProcessed (state.iterations() * static_cast<benchmark::IterationCount> (samplesPerIteration));
    state.counters["ns_per_sample"] = 1e9 * seconds / samples;
    state.counters["core_pct_2ch_48k"] = 100.0 * 96000.0 * seconds / samples;
}

// The cabinet stage as the effects rack uses it: one sample per call.
void BM_ImprovConvCabinetPerSample (benchmark::State& state)
{
    const auto h = cabinetLikeResponse();
    fftconvolver::ImprovConv conv;
    conv.init (h.data(), h.size());
    const auto x = randomSignal (samplesPerIteration, 2);
    float y = 0.0f;
    const auto start = Clock::now();
    for (auto _ : state)
    {
        for (std::size_t i = 0; i < samplesPerIteration; ++i)
        {
            conv.process (&x[i], &y);
            benchmark::DoNotOptimize (y);
        }
    }
    setPerSampleCounters (state, std::chrono::duration<double> (Clock::now() - start).count());
}
BENCHMARK (BM_ImprovConvCabinetPerSample);

// A long response reaching the third stage (20,000 taps), one sample per call.
void BM_ImprovConvLongPerSample (benchmark::State& state)
{
    const auto h = randomSignal (20000, 3);
    fftconvolver::ImprovConv conv;
    conv.init (h.data(), h.size());
    const auto x = randomSignal (samplesPerIteration, 2);
    float y = 0.0f;
    const auto start = Clock::now();
    for (auto _ : state)
    {
        for (std::size_t i = 0; i < samplesPerIteration; ++i)
        {
            conv.process (&x[i], &y);
            benchmark::DoNotOptimize (y);
        }
    }
    setPerSampleCounters (state, std::chrono::duration<double> (Clock::now() - start).count());
}
BENCHMARK (BM_ImprovConvLongPerSample);

// Convolver, blocks of 128, cabinet response, fed in calls of range(0) samples.
void BM_ConvolverCabinet (benchmark::State& state)
{
    const auto h = cabinetLikeResponse();
    fftconvolver::Convolver conv;
    conv.init (128, h.data(), h.size());
    const auto callLength = static_cast<std::size_t> (state.range (0));
    const auto x = randomSignal (samplesPerIteration, 2);
    std::vector<float> y (samplesPerIteration);
    const auto start = Clock::now();
    for (auto _ : state)
    {
        for (std::size_t i = 0; i < samplesPerIteration; i += callLength)
            conv.process (x.data() + i, y.data() + i, std::min (callLength, samplesPerIteration - i));
        benchmark::DoNotOptimize (y.data());
    }
    setPerSampleCounters (state, std::chrono::duration<double> (Clock::now() - start).count());
}
BENCHMARK (BM_ConvolverCabinet)->Arg (1)->Arg (32)->Arg (128)->Arg (512);

} // namespace
