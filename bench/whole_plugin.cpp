// The whole plug-in: the built VST3 played by the render tool (zsp_render, a
// separate process, as a DAW's offline export plays it) beside FluidSynth
// rendering the same notes in this process.
//
//   zsp_plugin_bench [repetitions]
//
// The instrument holds the chord of bench/Chord.h as one looped 16-bit stereo
// zone over every key, optimal interpolation, no filter and no effects; 16
// and 64 notes (keys 36 upwards, one voice each, velocity 100) start together and hold. Both
// render at 48 kHz in 512-frame blocks. The plug-in's cost per second of
// audio is the difference of the render tool's CPU time for a short and a
// long render, which cancels start-up, loading and writing fixed costs; the
// render tool writes the main pair. FluidSynth's is its CPU time for the
// long render. Each line gives the median of the repetitions, the
// ratio the median of the ratios within each repetition.
//
// The render tool's peak resident memory for both lengths, writing all 32
// channels: it writes while it renders, so the two should be alike.

#include "bench/BenchHelpers.h"
#include "bench/Chord.h"
#include "tools/testkit/InstrumentWriter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#if ZSP_WITH_FLUIDSYNTH
  #include <fluidsynth.h>
#endif

namespace
{

constexpr double sampleRate = 48000.0;
constexpr int blockFrames = 512;
constexpr double shortSeconds = 4.0;
constexpr double longSeconds = 44.0; // the difference must dwarf start-up noise

struct ChildCost
{
    bool ok = false;
    double cpuSeconds = 0.0;
    long peakKiB = 0;
};

// Runs a program and waits for it; its CPU time (user and system) and peak
// resident memory from the kernel's accounting.
ChildCost runChild (const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back (const_cast<char*> (a.c_str()));
    argv.push_back (nullptr);

    std::fflush (stdout);
    const pid_t child = ::fork();
    if (child == 0)
    {
        if (std::freopen ("/dev/null", "w", stdout) == nullptr || std::freopen ("/dev/null", "w", stderr) == nullptr)
            ::_exit (126);
        ::execv (argv[0], argv.data());
        ::_exit (127);
    }

    ChildCost cost;
    if (child < 0)
        return cost;
    int status = 0;
    rusage usage {};
    if (::wait4 (child, &status, 0, &usage) != child)
        return cost;
    cost.ok = WIFEXITED (status) && WEXITSTATUS (status) == 0;
    cost.cpuSeconds = static_cast<double> (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
                    + 1.0e-6 * static_cast<double> (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    cost.peakKiB = usage.ru_maxrss;
    return cost;
}

// A standard MIDI file: `notes` note-ons at time 0 on channel 1, each on a
// key of its own from 36 upwards, so that every note holds a voice.
bench::Bytes heldNotes (int notes)
{
    bench::Bytes track;
    for (int n = 0; n < notes; ++n)
    {
        track.insert (track.end(), { 0x00, 0x90, static_cast<std::uint8_t> (36 + n), 100 });
    }
    track.insert (track.end(), { 0x00, 0xff, 0x2f, 0x00 });

    bench::Bytes file { 'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xe0, 'M', 'T', 'r', 'k' };
    const auto length = static_cast<std::uint32_t> (track.size());
    file.insert (file.end(), { static_cast<std::uint8_t> (length >> 24), static_cast<std::uint8_t> (length >> 16),
                               static_cast<std::uint8_t> (length >> 8), static_cast<std::uint8_t> (length) });
    file.insert (file.end(), track.begin(), track.end());
    return file;
}

bool writeBytes (const std::string& path, const bench::Bytes& bytes)
{
    FILE* file = std::fopen (path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite (bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose (file) == 0 && written;
}

bool writeInstrument (const std::string& path)
{
    std::vector<float> frames (2 * static_cast<std::size_t> (bench::chordFrames));
    for (int i = 0; i < bench::chordFrames; ++i)
        for (int c = 0; c < 2; ++c)
            frames[2 * static_cast<std::size_t> (i) + static_cast<std::size_t> (c)] = static_cast<float> (bench::chordSample (i, c)) / 32768.0f;

    testkit::InstrumentWriter w;
    w.settings.streaming = w.settings.fileStreaming = 0;
    w.settings.sixteenBit = w.settings.fileSixteenBit = 1;
    w.settings.voiceCount = w.settings.fileVoiceCount = 128;
    w.settings.interpolation = 2;
    w.settings.filterType = 0;
    w.settings.distortionOn = w.settings.cabinetOn = w.settings.delayOn = w.settings.chorusOn = w.settings.reverbOn = 0;
    auto& group = w.addGroup ("Chord");
    group.settings.active = 1;
    auto zone = testkit::zoneSettings (60, 0, 127, static_cast<std::uint64_t> (bench::chordFrames));
    zone.loopMode = 2;
    zone.loopStart = bench::chordLoopStart;
    zone.loopEnd = bench::chordLoopEnd;
    group.addZone ("chord.wav", testkit::stereoSample (std::move (frames)), zone);
    return w.write (path);
}

#if ZSP_WITH_FLUIDSYNTH
void quiet (int, const char*, void*) {}

// CPU seconds FluidSynth takes for `seconds` of the same notes; negative on failure.
double fluidSynthSeconds (const std::string& soundFont, int notes, double seconds)
{
    for (int level = 0; level < LAST_LOG_LEVEL; ++level)
        fluid_set_log_function (level, quiet, nullptr);
    fluid_settings_t* settings = new_fluid_settings();
    fluid_settings_setnum (settings, "synth.sample-rate", sampleRate);
    fluid_settings_setint (settings, "synth.polyphony", 2 * notes + 16);
    fluid_settings_setint (settings, "synth.midi-channels", 32);
    fluid_settings_setint (settings, "synth.reverb.active", 0);
    fluid_settings_setint (settings, "synth.chorus.active", 0);
    fluid_settings_setint (settings, "synth.cpu-cores", 1);
    fluid_synth_t* synth = new_fluid_synth (settings);
    double cpu = -1.0;
    if (synth != nullptr && fluid_synth_sfload (synth, soundFont.c_str(), 1) != FLUID_FAILED)
    {
        fluid_synth_set_interp_method (synth, -1, FLUID_INTERP_4THORDER);
        for (int n = 0; n < notes; ++n)
            fluid_synth_noteon (synth, 0, 36 + n, 100);

        std::vector<float> left (blockFrames), right (blockFrames);
        const long blocks = static_cast<long> (seconds * sampleRate / blockFrames);
        timespec start {}, end {};
        ::clock_gettime (CLOCK_THREAD_CPUTIME_ID, &start);
        for (long b = 0; b < blocks; ++b)
            fluid_synth_write_float (synth, blockFrames, left.data(), 0, 1, right.data(), 0, 1);
        ::clock_gettime (CLOCK_THREAD_CPUTIME_ID, &end);
        if (fluid_synth_get_active_voice_count (synth) == 2 * notes)
            cpu = static_cast<double> (end.tv_sec - start.tv_sec) + 1.0e-9 * static_cast<double> (end.tv_nsec - start.tv_nsec);
    }
    if (synth != nullptr)
        delete_fluid_synth (synth);
    delete_fluid_settings (settings);
    return cpu;
}
#endif

double median (std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort (values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : 0.5 * (values[mid - 1] + values[mid]);
}

} // namespace

int main (int argc, char** argv)
{
    const int repetitions = argc > 1 ? std::max (1, std::atoi (argv[1])) : 3;
    const std::string renderTool = ZSP_RENDER_TOOL;
    // The bundle holds the module two folders down (Contents/<architecture>).
    const std::string plugin = std::filesystem::weakly_canonical (std::filesystem::path (ZSP_VST3_MODULE_DIR) / ".." / "..").string();

    const bench::TemporaryFolder folder ("zsp-plugin-bench");
    if (folder.path.empty())
        return 1;
    const std::string instrument = folder.path + "/chord.zse";
    const std::string soundFont = folder.path + "/chord.sf2";
    const std::string out = folder.path + "/out.wav";
    if (! writeInstrument (instrument) || ! writeBytes (soundFont, bench::chordSoundFont()))
    {
        std::fprintf (stderr, "zsp_plugin_bench: cannot write the instrument\n");
        return 1;
    }

    // The plug-in renders all 32 channels either way; writing them all is for
    // the memory figures only, so that the writing's cost stays out of the CPU figures.
    const auto render = [&] (const std::string& midi, double seconds, bool allChannels) {
        std::vector<std::string> args { renderTool, "--plugin", plugin, "--instrument", instrument, "--midi", midi,
                                        "--seconds", std::to_string (seconds), "--out", out };
        if (allChannels)
            args.push_back ("--all-channels");
        return runChild (args);
    };

    std::printf ("%-40s %14s %14s %8s\n", "whole plug-in (VST3 via zsp_render)", "ours", "FluidSynth", "ratio");
    for (int notes : { 16, 64 })
    {
        const std::string midi = folder.path + "/notes" + std::to_string (notes) + ".mid";
        if (! writeBytes (midi, heldNotes (notes)))
            return 1;

        std::vector<double> ours, theirs, ratios, shortPeak, longPeak;
        for (int r = 0; r < repetitions; ++r)
        {
            const auto brief = render (midi, shortSeconds, false);
            const auto full = render (midi, longSeconds, false);
            const auto briefAll = render (midi, shortSeconds, true);
            const auto fullAll = render (midi, longSeconds, true);
            if (! brief.ok || ! full.ok || ! briefAll.ok || ! fullAll.ok)
            {
                std::fprintf (stderr, "zsp_plugin_bench: the render tool failed (%s)\n", renderTool.c_str());
                return 1;
            }
            const double perSecond = (full.cpuSeconds - brief.cpuSeconds) / (longSeconds - shortSeconds);
            ours.push_back (perSecond);
            shortPeak.push_back (static_cast<double> (briefAll.peakKiB));
            longPeak.push_back (static_cast<double> (fullAll.peakKiB));
#if ZSP_WITH_FLUIDSYNTH
            const double fluid = fluidSynthSeconds (soundFont, notes, longSeconds) / longSeconds;
            if (fluid > 0.0)
            {
                theirs.push_back (fluid);
                ratios.push_back (perSecond / fluid);
            }
#endif
        }

        const auto share = [] (double cpuPerSecond) { return std::to_string (cpuPerSecond * 100.0).substr (0, 5) + "% core"; };
        std::printf ("%-40s %14s %14s %8s\n", (std::to_string (notes) + " voices, CPU per second of audio").c_str(),
                     share (median (ours)).c_str(), theirs.empty() ? "n/a" : share (median (theirs)).c_str(),
                     ratios.empty() ? "n/a" : std::to_string (median (ratios)).substr (0, 5).c_str());
        std::printf ("%-40s %11.1f MB %11.1f MB\n", ("  zsp_render peak memory, 32 ch, " + std::to_string (static_cast<int> (shortSeconds)) + " s / "
                                                    + std::to_string (static_cast<int> (longSeconds)) + " s").c_str(),
                     median (shortPeak) / 1024.0, median (longPeak) / 1024.0);
    }
    return 0;
}
