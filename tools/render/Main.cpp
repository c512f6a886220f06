// zsp_render: plays MIDI through the built VST3 plug-in offline and writes
// the result as a WAVE file.
#include "tools/render/RenderHost.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
 #ifndef WIN32_LEAN_AND_MEAN
  #define WIN32_LEAN_AND_MEAN
 #endif
 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #include <windows.h>
 #include <shellapi.h>
#endif

namespace
{
// Printed to stdout on --help and to stderr after any argument error; it describes every option
// that the loop in main accepts.
const char* const usage =
    "usage: zsp_render --plugin <path.vst3> [--instrument <file.zse>] [--midi <file.mid>]\n"
    "                  [--seconds N] [--rate 48000] [--block 512] [--bits 24] [--all-channels]\n"
    "                  [--home <folder>] [--realtime] --out <file.wav>\n"
    "\n"
    "  --plugin        the VST3 bundle to host\n"
    "  --instrument    the instrument to play; without it the plug-in loads what it finds itself\n"
    "  --midi          a standard MIDI file; without it a built-in phrase of four bars plays\n"
    "  --seconds       length of the output; default: the MIDI plus two seconds\n"
    "  --all-channels  write all 32 output channels instead of the main pair\n"
    "  --home          HOME for the plug-in (its settings under <folder>/.config); default with\n"
    "                  --instrument: a temporary folder, so the user's own settings are never touched\n"
    "  --realtime      render as a live host plays: no faster than real time, and the plug-in\n"
    "                  told it is not offline (streamed sounds that arrive late play as silence);\n"
    "                  without it the render is offline and waits for streamed sounds\n";

// Silence added after the last MIDI event when --seconds is not given, so that decaying notes and
// reverb tails are kept: a phrase ending at 8.0 s renders 10.0 s.
constexpr double tailSeconds = 2.0;

// Reports to stderr with the tool's prefix and returns exit status 1, so failures at run time exit
// with 1 while bad arguments exit with 2.
int fail (const juce::String& message)
{
    std::fprintf (stderr, "zsp_render: %s\n", message.toRawUTF8());
    return 1;
}

// Relative paths are resolved against the current working directory, not against the executable's
// folder.
juce::File fileArgument (const juce::String& text)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (text);
}

// The arguments as UTF-8. On Windows argv holds them in the ANSI code page,
// which has no room for most names (a Cyrillic or CJK folder arrives as
// "???"): they are taken from the UTF-16 command line instead.
std::vector<std::string> utf8Arguments ([[maybe_unused]] int argc, [[maybe_unused]] char* argv[])
{
    std::vector<std::string> arguments;
   #ifdef _WIN32
    int count = 0;
    // When the call fails the list stays empty; main then finds no --plugin or --out and prints
    // the usage with status 2.
    if (LPWSTR* wide = ::CommandLineToArgvW (::GetCommandLineW(), &count))
    {
        for (int i = 0; i < count; ++i)
            arguments.push_back (juce::String (wide[i]).toStdString());
        ::LocalFree (wide);
    }
   #else
    // Elsewhere the bytes of argv are taken to be UTF-8 as they stand.
    arguments.assign (argv, argv + argc);
   #endif
    return arguments;
}
} // namespace

int main (int argc, char* argv[])
{
    // Sets up JUCE's message manager for the whole run, which the host pumps while it waits for
    // the plug-in. It is declared before the host, so it is destroyed after the host.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const auto args = utf8Arguments (argc, argv);
    const int count = static_cast<int> (args.size());

    renderhost::Options options;
    juce::File midiFile, outFile;
    // A negative value means the length was not given; it is then derived from the MIDI below.
    double seconds = -1.0;
    int bits = 24;
    bool allChannels = false;

    const juce::StringArray valueOptions { "--plugin", "--instrument", "--midi", "--out", "--home",
                                           "--seconds", "--rate", "--block", "--bits" };
    // Index 0 is the program name. Flags without a value are handled first; any other argument
    // must appear in valueOptions and takes the next argument as its value, so "--rate 44100"
    // advances i by two.
    for (int i = 1; i < count; ++i)
    {
        const auto arg = juce::String::fromUTF8 (args[static_cast<std::size_t> (i)].c_str());
        if (arg == "--help" || arg == "-h")
        {
            std::fputs (usage, stdout);
            return 0;
        }
        if (arg == "--all-channels")
        {
            allChannels = true;
            continue;
        }
        if (arg == "--realtime")
        {
            options.realtime = true;
            continue;
        }
        if (! valueOptions.contains (arg))
        {
            std::fprintf (stderr, "zsp_render: unknown option %s\n%s", arg.toRawUTF8(), usage);
            return 2;
        }
        if (i + 1 >= count)
        {
            std::fprintf (stderr, "zsp_render: %s needs a value\n%s", arg.toRawUTF8(), usage);
            return 2;
        }

        // Text that is not a number reads as 0: a rate or block size of 0 is then rejected by
        // host.open, and "--seconds 0" renders nothing.
        const auto value = juce::String::fromUTF8 (args[static_cast<std::size_t> (++i)].c_str());
        if (arg == "--plugin")
            options.plugin = fileArgument (value);
        else if (arg == "--instrument")
            options.instrument = fileArgument (value);
        else if (arg == "--midi")
            midiFile = fileArgument (value);
        else if (arg == "--out")
            outFile = fileArgument (value);
        else if (arg == "--home")
            options.home = fileArgument (value);
        else if (arg == "--seconds")
            seconds = value.getDoubleValue();
        else if (arg == "--rate")
            options.sampleRate = value.getDoubleValue();
        else if (arg == "--block")
            options.blockSize = value.getIntValue();
        else if (arg == "--bits")
            bits = value.getIntValue();
    }

    // A default-constructed File means the option was never given; --plugin and --out are both
    // required.
    if (options.plugin == juce::File() || outFile == juce::File())
    {
        std::fputs (usage, stderr);
        return 2;
    }
    // Checked here, before the slow plug-in load; WaveFileStream::open checks the same set again.
    if (bits != 16 && bits != 24 && bits != 32)
    {
        std::fprintf (stderr, "zsp_render: --bits is 16, 24 or 32\n");
        return 2;
    }

    juce::MidiMessageSequence events;
    juce::String error;
    if (midiFile != juce::File())
    {
        // This may set options.bpm from the file's first tempo event. Because it runs before
        // host.open copies the options, the play head reports that tempo.
        if (! renderhost::readMidiFile (midiFile, events, options.bpm, error))
            return fail (error);
    }
    else
    {
        // The built-in phrase keeps the bpm that Options holds by default.
        events = renderhost::builtInPhrase();
    }

    // Both sources give time stamps in seconds, so getEndTime is in seconds as well.
    if (seconds < 0.0)
        seconds = events.getEndTime() + tailSeconds;

    renderhost::RenderHost host;
    if (! host.open (options, error))
        return fail (error);
    // settleTime means the plug-in's state never confirmed the load; the host only waited out the
    // settle time.
    if (host.getLoadConfirmation() == renderhost::LoadConfirmation::settleTime)
        std::fprintf (stderr, "zsp_render: the plug-in's state names no instrument; waited %d ms for it to load\n", options.settleMs);

    // Written as it renders: the output's length costs no memory.
    const int hostChannels = host.getInstance()->getTotalNumOutputChannels();
    renderhost::WaveFileStream out;
    // Without --all-channels only the first two outputs are written, or one when the plug-in has a
    // single output.
    if (! out.open (outFile, options.sampleRate, allChannels ? hostChannels : juce::jmin (2, hostChannels), bits, error))
        return fail (error);
    // When a write fails, the sink returns false and the render stops early, leaving rendered
    // false.
    const bool rendered = host.render (events, seconds, [&out] (const juce::AudioBuffer<float>& block, int numSamples) {
        return out.write (block, numSamples);
    });
    // A disk that stopped answering cost the render its waits and left
    // parts of these files silent.
    if (const auto stalls = host.stallReport(); stalls && ! stalls->files.isEmpty())
    {
        std::fprintf (stderr, "zsp_render: warning: streamed samples stopped answering (%llu waits timed out, %llu halves silent):\n",
                      static_cast<unsigned long long> (stalls->timedOutWaits), static_cast<unsigned long long> (stalls->stalledHalves));
        for (const auto& file : stalls->files)
            std::fprintf (stderr, "zsp_render:   %s\n", file.toRawUTF8());
    }
    // Restores HOME and the settings variable and deletes any temporary home folder, even when the
    // write failed.
    host.close();
    if (! rendered)
        return fail ("cannot write " + outFile.getFullPathName());

    const float peak = out.getPeak();
    std::printf ("zsp_render: wrote %s (%d channels, %d-bit, %.0f Hz, %.1f s, peak %.1f dBFS)\n",
                 outFile.getFullPathName().toRawUTF8(), out.numChannels(), bits, options.sampleRate,
                 static_cast<double> (out.getLength()) / options.sampleRate, juce::Decibels::gainToDecibels (peak, -200.0f));
    // Silence only produces a warning; the exit status stays 0.
    if (peak == 0.0f)
        std::fprintf (stderr, "zsp_render: warning: the output is silent\n");
    return 0;
}
