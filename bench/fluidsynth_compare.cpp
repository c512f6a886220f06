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
constexpr int fileFrames = 44100;
constexpr double twoPi = 6.283185307179586;

using Bytes = std::vector<std::uint8_t>;

void put (Bytes& out, std::uint32_t v, int bytes)
{
    for (int b = 0; b < bytes; ++b)
        out.push_back (static_cast<std::uint8_t> ((v >> (8 * b)) & 0xff));
}

void putName (Bytes& out, const char* name, std::size_t length)
{
    std::vector<char> field (length, 0);
    std::strncpy (field.data(), name, length - 1);
    out.insert (out.end(), field.begin(), field.end());
}

Bytes chunk (const char* id, const Bytes& body)
{
    Bytes out (id, id + 4);
    put (out, static_cast<std::uint32_t> (body.size()), 4);
    out.insert (out.end(), body.begin(), body.end());
    if (body.size() % 2 != 0)
        out.push_back (0);
    return out;
}

Bytes list (const char* type, const std::vector<Bytes>& chunks)
{
    Bytes body (type, type + 4);
    for (const auto& c : chunks)
        body.insert (body.end(), c.begin(), c.end());
    return chunk ("LIST", body);
}

Bytes soundFont()
{
    // Both channels of the chord, each followed by the 46 zero samples a SoundFont wants.
    constexpr int gap = 46;
    Bytes samples;
    for (int channel = 0; channel < 2; ++channel)
    {
        for (int i = 0; i < fileFrames; ++i)
        {
            const double t = i / 44100.0;
            const double v = channel == 0 ? 0.3 * std::sin (twoPi * 220.0 * t) + 0.2 * std::sin (twoPi * 331.0 * t)
                                          : 0.3 * std::sin (twoPi * 277.0 * t) + 0.2 * std::sin (twoPi * 440.0 * t);
            put (samples, static_cast<std::uint16_t> (static_cast<std::int16_t> (std::lround (v * 32767.0))), 2);
        }
        for (int i = 0; i < gap; ++i)
            put (samples, 0, 2);
    }

    Bytes ifil, isng, inam;
    put (ifil, 2, 2);
    put (ifil, 1, 2);
    putName (isng, "EMU8000", 8);
    putName (inam, "Bench", 6);

    Bytes phdr, pbag, pmod (10, 0), pgen, inst, ibag, imod (10, 0), igen, shdr;
    for (int p = 0; p < 2; ++p)
    {
        putName (phdr, p == 0 ? "Chord" : "EOP", 20);
        put (phdr, 0, 2);          // preset
        put (phdr, 0, 2);          // bank
        put (phdr, static_cast<std::uint32_t> (p), 2); // bag index
        put (phdr, 0, 4);
        put (phdr, 0, 4);
        put (phdr, 0, 4);
    }
    put (pbag, 0, 2); put (pbag, 0, 2);
    put (pbag, 1, 2); put (pbag, 0, 2);
    put (pgen, 41, 2); put (pgen, 0, 2); // instrument 0
    put (pgen, 0, 4);

    putName (inst, "Chord", 20); put (inst, 0, 2);
    putName (inst, "EOI", 20); put (inst, 2, 2);
    for (int zone = 0; zone < 3; ++zone)
    {
        put (ibag, static_cast<std::uint32_t> (3 * zone), 2);
        put (ibag, 0, 2);
    }
    for (int zone = 0; zone < 2; ++zone)
    {
        put (igen, 54, 2); put (igen, 1, 2);                                       // loop continuously
        put (igen, 17, 2); put (igen, static_cast<std::uint16_t> (zone == 0 ? -500 : 500), 2); // pan
        put (igen, 53, 2); put (igen, static_cast<std::uint32_t> (zone), 2);     // sample
    }
    put (igen, 0, 4);

    for (int s = 0; s < 3; ++s)
    {
        const std::uint32_t start = static_cast<std::uint32_t> (s * (fileFrames + gap));
        putName (shdr, s == 0 ? "Left" : s == 1 ? "Right" : "EOS", 20);
        const bool real = s < 2;
        put (shdr, real ? start : 0, 4);
        put (shdr, real ? start + fileFrames : 0, 4);
        put (shdr, real ? start + 1000 : 0, 4);
        put (shdr, real ? start + fileFrames - 1000 : 0, 4);
        put (shdr, real ? 44100 : 0, 4);
        shdr.push_back (real ? 60 : 0);
        shdr.push_back (0);
        put (shdr, s == 0 ? 1 : 0, 2);         // link
        put (shdr, s == 0 ? 4 : s == 1 ? 2 : 0, 2); // left, right
    }

    Bytes body { 's', 'f', 'b', 'k' };
    for (const auto& part : { list ("INFO", { chunk ("ifil", ifil), chunk ("isng", isng), chunk ("INAM", inam) }),
                              list ("sdta", { chunk ("smpl", samples) }),
                              list ("pdta", { chunk ("phdr", phdr), chunk ("pbag", pbag), chunk ("pmod", pmod),
                                              chunk ("pgen", pgen), chunk ("inst", inst), chunk ("ibag", ibag),
                                              chunk ("imod", imod), chunk ("igen", igen), chunk ("shdr", shdr) }) })
        body.insert (body.end(), part.begin(), part.end());
    return chunk ("RIFF", body);
}

void quiet (int, const char*, void*) {}

void BM_VoicesFluidSynth (benchmark::State& state)
{
    const int notes = static_cast<int> (state.range (0));
    const std::string path = (std::filesystem::temp_directory_path() / ("zsp-bench-" + std::to_string (::getpid()) + ".sf2")).string();
    {
        const Bytes bytes = soundFont();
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
