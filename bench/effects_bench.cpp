// Per-frame cost of the effects rack.
//
//   zsp_bench --benchmark_filter='EffectsRack'
//
// BM_EffectsRackAllStages runs every stage (distortion, cabinet, delay,
// chorus, reverb) at 48 kHz; BM_EffectsRackOneStage/N runs one stage alone
// (0 distortion, 1 cabinet, 2 delay, 3 chorus, 4 reverb). per_frame is the
// time for one stereo frame; core_share_48k the share of one core the rack
// takes at 48 kHz.

#include "engine/effects/EffectsRack.h"
#include "engine/instrument/InstrumentSettings.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace
{

constexpr std::size_t framesPerIteration = 4096;

MInstrumentSettings rackSettings()
{
    // The memset zeroes every field, including each stage's on switch. A stage then runs only
    // where a caller sets its switch to 1, and BM_EffectsRackAllOff runs with all of them at zero.
    MInstrumentSettings s;
    std::memset (&s, 0, sizeof (s));
    s.distortionDrive = 0.8f;
    s.distortionGain = 0.7f;
    s.distortionMix = 0.5f;
    s.delayTime = 0.25f;
    s.delayLeftDivision = 3;
    s.delayRightDivision = 4;
    s.delayFeedback = 0.4f;
    s.delayMix = 0.5f;
    s.chorusRate = 0.5f;
    s.chorusDepth = 0.5f;
    s.chorusMix = 0.5f;
    s.reverbSize = 0.6f;
    s.reverbDamping = 0.5f;
    s.reverbWidth = 0.7f;
    s.reverbMix = 0.3f;
    return s;
}

void runRack (benchmark::State& state, MInstrumentSettings settings)
{
    MEffectsRack rack;
    // The rack is prepared at 48 kHz to match the 48 kHz assumed by core_share_48k.
    rack.prepare (48000.0f);
    rack.setTempo (120.0f, 4);
    rack.setParameters (settings);

    // A fixed seed gives every run the same input. The noise is made before the timed loop, so
    // generating it is not measured.
    std::mt19937 rng (7);
    std::uniform_real_distribution<float> dist (-0.5f, 0.5f);
    std::vector<float> left (framesPerIteration), right (framesPerIteration);
    for (std::size_t i = 0; i < framesPerIteration; ++i)
    {
        left[i] = dist (rng);
        right[i] = dist (rng);
    }

    for (auto _ : state)
    {
        for (std::size_t i = 0; i < framesPerIteration; ++i)
        {
            // process works on copies, so the input buffer stays the same across iterations while
            // the rack's internal state keeps running.
            float l = left[i], r = right[i];
            rack.process (l, r);
            benchmark::DoNotOptimize (l);
            benchmark::DoNotOptimize (r);
        }
    }

    const double frames = static_cast<double> (framesPerIteration);
    state.SetItemsProcessed (state.iterations() * static_cast<benchmark::IterationCount> (framesPerIteration));
    // The rate of frames per second is inverted into seconds per frame. For example, 4096 frames
    // in 40 µs gives about 9.8 ns per frame.
    state.counters["per_frame"] = benchmark::Counter (frames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    // One iteration is 4096/48000 s (about 85.3 ms) of audio. The inverted rate is the processing
    // time over the audio time: 40 µs per iteration gives about 0.00047 of a core.
    state.counters["core_share_48k"] = benchmark::Counter (frames / 48000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_EffectsRackAllStages (benchmark::State& state)
{
    auto settings = rackSettings();
    settings.distortionOn = settings.cabinetOn = settings.delayOn = settings.chorusOn = settings.reverbOn = 1;
    runRack (state, settings);
}
BENCHMARK (BM_EffectsRackAllStages);

void BM_EffectsRackOneStage (benchmark::State& state)
{
    auto settings = rackSettings();
    std::int32_t* switches[] = { &settings.distortionOn, &settings.cabinetOn, &settings.delayOn, &settings.chorusOn,
                                 &settings.reverbOn };
    const char* names[] = { "distortion", "cabinet", "delay", "chorus", "reverb" };
    // DenseRange (0, 4) keeps the stage within both arrays, which share the same order.
    const auto stage = static_cast<std::size_t> (state.range (0));
    *switches[stage] = 1;
    state.SetLabel (names[stage]);
    runRack (state, settings);
}
BENCHMARK (BM_EffectsRackOneStage)->DenseRange (0, 4);

void BM_DistortionPath (benchmark::State& state)
{
    const auto path = static_cast<MDistortion::CodePath> (state.range (0));
    const char* names[] = { "sub-sample recursion", "scalar block", "SSE2 block", "AVX2 block" };
    if (! MDistortion::isCodePathAvailable (path))
    {
        state.SkipWithError ("code path not available");
        return;
    }
    state.SetLabel (names[state.range (0)]);
    // Restores the previous path afterwards so later benchmarks run the default. An unavailable
    // path returns before anything is changed.
    const auto previous = MDistortion::setCodePath (path);
    auto settings = rackSettings();
    settings.distortionOn = 1;
    runRack (state, settings);
    MDistortion::setCodePath (previous);
}
BENCHMARK (BM_DistortionPath)->DenseRange (0, 3);

void BM_EffectsRackAllOff (benchmark::State& state)
{
    runRack (state, rackSettings());
}
BENCHMARK (BM_EffectsRackAllOff);

} // namespace
