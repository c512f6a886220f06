// Render cost of many voices playing from memory.
//
//   zsp_bench --benchmark_filter='Voice'
//
// BM_VoicesRender/N renders 128-frame blocks at 48 kHz with N voices playing
// one looped 16-bit stereo zone (44.1 kHz file, so every read position has a
// fraction) with optimal interpolation, no filter and no effects. The voices
// play 24 pitches from an octave below the root to an octave above.
// per_voice_frame is the time for one frame of one voice, the engine's work
// per frame included. Every render writes all 32 output channels (16 stereo
// pairs), as the plug-in asks for them.
//
// BM_IdleVoices/512 renders a pool of 512 voices with none playing and, in
// the same iterations, an instrument with no voices at all; per_idle_voice_frame
// is the difference per voice and frame, empty_per_frame the empty engine's
// cost per frame.

#include "engine/instrument/Group.h"
#include "engine/instrument/Instrument.h"
#include "engine/voices/Voice.h"
#include "engine/instrument/Zone.h"

#include "bench/BenchHelpers.h"
#include "bench/Chord.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

constexpr int blockFrames = 128;

// Renders one block into all of the plug-in's output channels.
struct Outputs
{
    bench::OutputChannels channels { blockFrames };

    void render (MInstrument& instrument)
    {
        instrument.render (channels.data(), bench::OutputChannels::count, blockFrames);
        benchmark::DoNotOptimize (channels.data());
        benchmark::ClobberMemory();
    }
};

// A memory pool of the given size at 48 kHz with the filter and every effect off.
void prepareDryPool (MInstrument& instrument, int voiceCount)
{
    instrument.editSettings().streaming = 0;
    instrument.editSettings().voiceCount = voiceCount;
    instrument.createVoices();
    instrument.setSampleRate (48000.0f);
    auto& settings = instrument.editSettings();
    settings.filterType = 0;
    settings.distortionOn = settings.cabinetOn = settings.delayOn = settings.chorusOn = settings.reverbOn = 0;
    instrument.applySettings();
}

void BM_VoicesRender (benchmark::State& state)
{
    const int voiceCount = static_cast<int> (state.range (0));

    const bench::TemporaryFolder dir ("zsp-voices-bench");
    if (dir.path.empty())
    {
        state.SkipWithError ("no temporary folder");
        return;
    }
    const std::string path = dir.path + "/chord.wav";
    if (! bench::writeChordWave (path))
    {
        state.SkipWithError ("cannot write the sample");
        return;
    }

    {
        MInstrument instrument;
        prepareDryPool (instrument, voiceCount);
        instrument.editSettings().interpolation = 2;
        instrument.applySettings();

        auto* zone = new MZone (&instrument, path);
        auto& s = zone->settings;
        s.rootKey = 60;
        s.keyLow = 0;
        s.keyHigh = 127;
        s.velocityLow = 0;
        s.velocityHigh = 127;
        s.loopMode = 2;
        s.loopStart = bench::chordLoopStart;
        s.loopEnd = bench::chordLoopEnd;
        zone->validateLoop();
        instrument.getGroup (0)->addZone (zone);

        // Notes 48 to 71, over and over: an octave either side of the root,
        // as a multi-sampled instrument transposes its zones at most. One
        // note per block, so that no two voices read the same frames.
        Outputs outputs;
        for (int v = 0; v < voiceCount; ++v)
        {
            instrument.queueMidiEvent (0x90, 0, 48 + v % 24, 100, 0);
            outputs.render (instrument);
        }

        int playing = 0;
        for (int v = 0; v < instrument.getNumVoices(); ++v)
            playing += instrument.getVoice (v)->isPlaying() ? 1 : 0;
        if (! zone->isLoaded() || playing != voiceCount)
        {
            state.SkipWithError ("voices did not start");
        }
        else
        {
            for (auto _ : state)
                outputs.render (instrument);
        }

        const double voiceFrames = static_cast<double> (voiceCount) * blockFrames;
        state.counters["per_voice_frame"] = benchmark::Counter (voiceFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    }
}
BENCHMARK (BM_VoicesRender)->Arg (8)->Arg (32)->Arg (128)->Arg (512);

// A pool of idle voices against an instrument with none, rendered turn about
// in the same iterations so that both see the same machine.
void BM_IdleVoices (benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    const int voiceCount = static_cast<int> (state.range (0));
    MInstrument idle, empty;
    prepareDryPool (idle, voiceCount);
    prepareDryPool (empty, 0);

    Outputs outputs;
    outputs.render (idle);
    outputs.render (empty);
    Clock::duration idleTime {}, emptyTime {};
    for (auto _ : state)
    {
        const auto start = Clock::now();
        outputs.render (idle);
        const auto middle = Clock::now();
        outputs.render (empty);
        const auto end = Clock::now();
        idleTime += middle - start;
        emptyTime += end - middle;
    }

    const double frames = static_cast<double> (state.iterations()) * blockFrames;
    const double idleNs = std::chrono::duration<double, std::nano> (idleTime).count() / frames;
    const double emptyNs = std::chrono::duration<double, std::nano> (emptyTime).count() / frames;
    state.counters["idle_pool_per_frame_ns"] = idleNs;
    state.counters["empty_per_frame_ns"] = emptyNs;
    state.counters["per_idle_voice_frame_ns"] = (idleNs - emptyNs) / voiceCount;
}
BENCHMARK (BM_IdleVoices)->Arg (512);

} // namespace
