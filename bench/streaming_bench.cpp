// 64 streaming voices from files on disk.
//
//   zsp_bench --benchmark_filter='Streaming'
//
// One instrument streams 64 distinct 16-bit stereo 48 kHz samples (12 s
// each, looping over their last 10 s, written to a temporary folder at the
// first run) with the default half length, renders all 32 output channels at 48 kHz in 64-frame
// blocks and lets the process's streaming thread refill the halves. The notes
// are detuned by up to 20 cents so that the interpolation kernel works on
// every frame.
//
// BM_StreamingFlatOut/60 renders 60 s of audio as fast as it can:
// realtime_factor is audio time over wall time. BM_StreamingPaced/60 renders
// the same at the pace of a host, sleeping until each block is due; dsp_load is
// the share of real time spent rendering.
//
// BM_SixtyFourVoices/0 and /1 play the same 64 voices from memory and
// streamed, for the cost of streaming per voice-frame.
//
// underrun_frames counts the frames the voices played from a half whose
// refill had not completed; underrun_voices the voices that had any.
// memory_per_voice is the voice object plus its two halves.

#include "bench/BenchHelpers.h"
#include "engine/instrument/Group.h"
#include "engine/instrument/Instrument.h"
#include "engine/voices/StreamingVoice.h"
#include "engine/instrument/Zone.h"
#include "tools/testkit/WaveWriter.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int voiceCount = 64;
constexpr int sampleRate = 48000;
constexpr int blockFrames = 64;
constexpr int sampleFrames = 12 * sampleRate;
constexpr int loopStartFrame = 2 * sampleRate;
constexpr int firstKey = 36;
constexpr double pi = 3.14159265358979323846;

// The sample files, written once and removed when the process ends.
class SampleFolder
{
public:
    SampleFolder()
    {
        dir = std::filesystem::temp_directory_path() / ("zsp-streaming-bench-" + std::to_string (::getpid()));
        std::filesystem::create_directories (dir);

        std::vector<std::int32_t> samples (2 * static_cast<std::size_t> (sampleFrames));
        for (int v = 0; v < voiceCount; ++v)
        {
            // A sine per channel at its own pitch, by recurrence, with a
            // little noise: every file differs from the others.
            const double w[2] = { 2.0 * pi * (110.0 + 7.0 * v) / sampleRate, 2.0 * pi * (165.0 + 5.0 * v) / sampleRate };
            double previous[2] = { 0.0, 0.0 }, current[2] = { std::sin (w[0]), std::sin (w[1]) };
            std::uint32_t noise = 1234567u + static_cast<std::uint32_t> (v);
            for (std::size_t i = 0; i < static_cast<std::size_t> (sampleFrames); ++i)
            {
                for (int c = 0; c < 2; ++c)
                {
                    noise = noise * 1664525u + 1013904223u;
                    const double value = 12000.0 * current[c] + static_cast<double> (static_cast<std::int32_t> (noise >> 22) - 512);
                    samples[2 * i + static_cast<std::size_t> (c)] = static_cast<std::int32_t> (value);
                    const double next = 2.0 * std::cos (w[c]) * current[c] - previous[c];
                    previous[c] = current[c];
                    current[c] = next;
                }
            }

            const auto path = (dir / ("voice" + std::to_string (v) + ".wav")).string();
            testkit::WaveWriter writer;
            writer.format (2, 16, sampleRate)
                .pcm (samples)
                .sampler (static_cast<std::uint32_t> (firstKey + v), { { loopStartFrame, sampleFrames - 1 } });
            if (! writer.write (path))
                std::fprintf (stderr, "cannot write %s\n", path.c_str());
            paths.push_back (path);
        }
    }

    ~SampleFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all (dir, ignored);
    }

    std::filesystem::path dir;
    std::vector<std::string> paths;
};

const SampleFolder& sampleFolder()
{
    static SampleFolder folder;
    return folder;
}

// An instrument streaming one zone per key, with a note held on each.
struct StreamingRig
{
    MInstrument instrument;
    bench::OutputChannels outputs { blockFrames };

    explicit StreamingRig (bool streaming = true)
    {
        auto& s = instrument.editSettings();
        s.streaming = streaming ? 1 : 0;
        s.sixteenBit = 1;
        s.voiceCount = voiceCount;
        instrument.createVoices();
        instrument.setSampleRate (static_cast<float> (sampleRate));

        const auto& paths = sampleFolder().paths;
        for (int v = 0; v < voiceCount; ++v)
        {
            auto* zone = new MZone (&instrument, paths[static_cast<std::size_t> (v)]);
            auto& zs = zone->settings;
            zs.rootKey = zs.keyLow = zs.keyHigh = firstKey + v;
            zs.velocityLow = 0;
            zs.velocityHigh = 127;
            zs.fineTune = 10.0f * static_cast<float> (v % 5 - 2);
            zone->validateLoop();
            instrument.getGroup (0)->addZone (zone);
        }

        for (int v = 0; v < voiceCount; ++v)
            instrument.queueMidiEvent (0x90, 0, firstKey + v, 100, 0);
    }

    void renderBlock()
    {
        instrument.render (outputs.data(), bench::OutputChannels::count, blockFrames);
        benchmark::DoNotOptimize (outputs.data());
        benchmark::ClobberMemory();
    }

    MDSVoice& voice (int index) { return *static_cast<MDSVoice*> (instrument.getVoice (index)); }

    // Renders until the streaming thread filled every voice's first halves.
    void settle()
    {
        for (int b = 0; b < 200; ++b)
            renderBlock();
        std::this_thread::sleep_for (std::chrono::milliseconds (200));
    }

    int playingVoices()
    {
        int playing = 0;
        for (int v = 0; v < instrument.getNumVoices(); ++v)
            playing += instrument.getVoice (v)->isPlaying() ? 1 : 0;
        return playing;
    }

    void report (benchmark::State& state)
    {
        if (! instrument.poolIsStreaming())
        {
            state.counters["playing_voices"] = playingVoices();
            return;
        }
        std::uint64_t underruns = 0;
        int starvedVoices = 0;
        for (int v = 0; v < instrument.getNumVoices(); ++v)
        {
            const auto frames = voice (v).getUnderrunFrames();
            underruns += frames;
            starvedVoices += frames > 0 ? 1 : 0;
        }

        const auto halfLength = static_cast<double> (voice (0).getAllocatedHalfLength());
        const double halvesBytes = 2.0 * halfLength * 2.0 * (voice (0).isSixteenBitStorage() ? 2.0 : 4.0);
        state.counters["underrun_frames"] = static_cast<double> (underruns);
        state.counters["underrun_voices"] = starvedVoices;
        state.counters["playing_voices"] = playingVoices();
        state.counters["memory_per_voice"] = halvesBytes + sizeof (MDSVoice);
        state.counters["half_length"] = halfLength;
    }
};

std::int64_t blocksFor (double seconds)
{
    return static_cast<std::int64_t> (seconds * sampleRate / blockFrames);
}

void BM_StreamingFlatOut (benchmark::State& state)
{
    sampleFolder();
    const auto blocks = blocksFor (static_cast<double> (state.range (0)));
    for (auto _ : state)
    {
        StreamingRig rig;
        const auto start = std::chrono::steady_clock::now();
        for (std::int64_t b = 0; b < blocks; ++b)
            rig.renderBlock();
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
        state.SetIterationTime (wall.count());

        state.counters["realtime_factor"] = static_cast<double> (blocks * blockFrames) / sampleRate / wall.count();
        rig.report (state);
    }
}
BENCHMARK (BM_StreamingFlatOut)->Arg (60)->Iterations (1)->UseManualTime()->Unit (benchmark::kSecond);

void BM_StreamingPaced (benchmark::State& state)
{
    sampleFolder();
    const auto blocks = blocksFor (static_cast<double> (state.range (0)));
    const std::chrono::duration<double> blockTime (static_cast<double> (blockFrames) / sampleRate);
    for (auto _ : state)
    {
        StreamingRig rig;
        std::chrono::duration<double> busy (0.0);
        const auto start = std::chrono::steady_clock::now();
        for (std::int64_t b = 0; b < blocks; ++b)
        {
            const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration> (blockTime * static_cast<double> (b));
            std::this_thread::sleep_until (due);
            const auto begin = std::chrono::steady_clock::now();
            rig.renderBlock();
            const auto end = std::chrono::steady_clock::now();
            busy += end - begin;
        }
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
        state.SetIterationTime (wall.count());

        state.counters["dsp_load"] = busy.count() / wall.count();
        rig.report (state);
    }
}
BENCHMARK (BM_StreamingPaced)->Arg (60)->Iterations (1)->UseManualTime()->Unit (benchmark::kSecond);

// The same 64 voices from memory (/0) and streamed (/1), rendered as fast
// as possible in 64-frame blocks: per_voice_frame side by side. The streamed
// run also reports its underruns.
void BM_SixtyFourVoices (benchmark::State& state)
{
    sampleFolder();
    const bool streaming = state.range (0) != 0;
    StreamingRig rig (streaming);
    rig.settle();
    if (rig.playingVoices() != voiceCount)
    {
        state.SkipWithError ("voices did not start");
        return;
    }
    for (auto _ : state)
        rig.renderBlock();
    state.SetLabel (streaming ? "streaming" : "memory");
    state.counters["per_voice_frame"] = benchmark::Counter (static_cast<double> (voiceCount) * blockFrames,
                                                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    rig.report (state);
}
BENCHMARK (BM_SixtyFourVoices)->Arg (0)->Arg (1);

} // namespace
