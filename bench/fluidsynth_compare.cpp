// The same voices rendered by FluidSynth, for comparison with
// BM_VoicesRender in the same run.
//
//   zsp_bench --benchmark_filter='Voices'
//
// The SoundFont is written here: the chord of voices_bench.cpp (one second,
// 16-bit, 44.1 kHz, looped from frame 1000 to 1000 frames before the end) as
// a linked left and right sample, one instrument zone each, panned hard. A
// stereo note is therefore two FluidSynth voices. 4th-order interpolation,
// no reverb, no chorus, 48 kHz, 128-frame blocks, notes 48 to 71 spread over
// MIDI channels so that no key repeats on a channel.
// per_stereo_voice_frame is the time of one frame of one note (two mono voices).

#include "bench/Chord.h"

#include <benchmark/benchmark.h>
#include <fluidsynth.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include <unistd.h>

namespace
{

constexpr int blockFrames = 128;

void quiet (int, const char*, void*) {}

void BM_VoicesFluidSynth (benchmark::State& state)
{
    const int notes = static_cast<int> (state.range (0));
    const std::string path = (std::filesystem::temp_directory_path() / ("zsp-bench-" + std::to_string (::getpid()) + ".sf2")).string();
    {
        const bench::Bytes bytes = bench::chordSoundFont();
        FILE* file = std::fopen (path.c_str(), "wb");
        if (file == nullptr || std::fwrite (bytes.data(), 1, bytes.size(), file) != bytes.size())
        {
            if (file != nullptr)
                std::fclose (file);
            state.SkipWithError ("cannot write the SoundFont");
            return;
        }
        std::fclose (file);
    }

    for (int level = 0; level < LAST_LOG_LEVEL; ++level)
        fluid_set_log_function (level, quiet, nullptr);
    fluid_settings_t* settings = new_fluid_settings();
    fluid_settings_setnum (settings, "synth.sample-rate", 48000.0);
    fluid_settings_setint (settings, "synth.polyphony", 2 * notes + 16);
    fluid_settings_setint (settings, "synth.midi-channels", 32);
    fluid_settings_setint (settings, "synth.reverb.active", 0);
    fluid_settings_setint (settings, "synth.chorus.active", 0);
    fluid_settings_setint (settings, "synth.cpu-cores", 1);
    fluid_synth_t* synth = new_fluid_synth (settings);
    const bool loaded = synth != nullptr && fluid_synth_sfload (synth, path.c_str(), 1) != FLUID_FAILED;
    std::vector<float> left (blockFrames), right (blockFrames);

    if (! loaded)
    {
        state.SkipWithError ("FluidSynth did not load the SoundFont");
    }
    else
    {
        fluid_synth_set_interp_method (synth, -1, FLUID_INTERP_4THORDER);
        for (int n = 0; n < notes; ++n)
        {
            // Channel 10 is General MIDI's drum channel, with no preset here.
            const int channel = n / 24 < 9 ? n / 24 : n / 24 + 1;
            fluid_synth_noteon (synth, channel, 48 + n % 24, 100);
            fluid_synth_write_float (synth, blockFrames, left.data(), 0, 1, right.data(), 0, 1);
        }
        const int voices = fluid_synth_get_active_voice_count (synth);
        if (voices != 2 * notes)
        {
            state.SkipWithError (("FluidSynth plays " + std::to_string (voices) + " voices, not two per note").c_str());
        }
        else
        {
            for (auto _ : state)
            {
                fluid_synth_write_float (synth, blockFrames, left.data(), 0, 1, right.data(), 0, 1);
                benchmark::DoNotOptimize (left.data());
                benchmark::DoNotOptimize (right.data());
                benchmark::ClobberMemory();
            }
            state.counters["mono_voices"] = voices;
            state.counters["per_stereo_voice_frame"] = benchmark::Counter (
                static_cast<double> (notes) * blockFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
        }
    }

    if (synth != nullptr)
        delete_fluid_synth (synth);
    delete_fluid_settings (settings);
    std::remove (path.c_str());
}
BENCHMARK (BM_VoicesFluidSynth)->Arg (8)->Arg (32)->Arg (128)->Arg (512);

} // namespace
