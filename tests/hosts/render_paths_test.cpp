// The built render tool run as a user runs it, with file names in any
// script: each argument reaches it as the system passes it (on Windows a
// UTF-16 command line), and it plays the instrument it was given however
// the name is spelled where the file system treats spellings alike.
#include "tools/testkit/InstrumentWriter.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace
{
// The module lives in <bundle>/Contents/<platform folder>.
const juce::File builtBundle = juce::File (ZSP_VST3_MODULE_DIR).getParentDirectory().getParentDirectory();

// An instrument that sounds on every key: one sine held in memory.
juce::MemoryBlock toneInstrument()
{
    constexpr int rate = 44100;
    std::vector<float> frames (rate);
    for (std::size_t i = 0; i < frames.size(); ++i)
        frames[i] = 0.4f * static_cast<float> (std::sin (6.283185307179586 * 440.0 * static_cast<double> (i) / rate));

    testkit::InstrumentWriter w;
    w.embedded = true;
    w.settings.streaming = w.settings.fileStreaming = 0;
    auto& g = w.addGroup ("Tone");
    g.settings.active = 1;
    g.addZone ("tone.wav", testkit::monoSample (std::move (frames), rate), testkit::zoneSettings (69, 0, 127, rate));
    const auto bytes = w.bytes();
    return juce::MemoryBlock (bytes.data(), bytes.size());
}

float peakOf (const juce::File& wave)
{
    auto stream = wave.createInputStream();
    if (stream == nullptr)
        return -1.0f;
    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (stream.release(), true));
    if (reader == nullptr || reader->lengthInSamples <= 0)
        return -1.0f;
    juce::Range<float> ranges[2];
    const int channels = juce::jmin (2, static_cast<int> (reader->numChannels));
    reader->readMaxLevels (0, reader->lengthInSamples, ranges, channels);
    float peak = 0.0f;
    for (int c = 0; c < channels; ++c)
        peak = juce::jmax (peak, std::abs (ranges[c].getStart()), std::abs (ranges[c].getEnd()));
    return peak;
}

struct Run
{
    int exitCode = -1;
    juce::String output;
};

Run render (const juce::StringArray& arguments)
{
    juce::StringArray command { ZSP_RENDER_TOOL };
    command.addArray (arguments);
    juce::ChildProcess process;
    Run run;
    if (! process.start (command))
        return run;
    run.output = process.readAllProcessOutput();
    // readAllProcessOutput returns once the tool has closed its output.
    process.waitForProcessToFinish (60000);
    run.exitCode = static_cast<int> (process.getExitCode());
    return run;
}
} // namespace

TEST (RenderTool, PlaysInstrumentsNamedInAnyScriptOrLetterCase)
{
    const auto root = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("zsp-render-paths");
    root.deleteRecursively();
    ASSERT_TRUE (root.createDirectory());
    const auto instrument = toneInstrument();

    // What is on disk, and how the command line names it.
    struct Case
    {
        const char* what;
        const char* folder;         // UTF-8
        const char* fileOnDisk;
        const char* folderAsTyped;  // the folder as the command line names it
        const char* fileAsTyped;
        bool bundleInFolder;        // the plug-in itself copied into the folder
        bool homeInFolder;          // --home inside the folder
        bool plays;
    };
    const Case cases[] = {
        { "Latin with an accent", "caf\xC3\xA9", "Kit.zse", "caf\xC3\xA9", "Kit.zse", false, false, true },
        { "Cyrillic", "\xD0\x98\xD0\xBD\xD1\x81\xD1\x82\xD1\x80\xD1\x83\xD0\xBC\xD0\xB5\xD0\xBD\xD1\x82\xD1\x8B",
          "\xD0\x91\xD0\xB0\xD1\x80\xD0\xB0\xD0\xB1\xD0\xB0\xD0\xBD.zse",
          "\xD0\x98\xD0\xBD\xD1\x81\xD1\x82\xD1\x80\xD1\x83\xD0\xBC\xD0\xB5\xD0\xBD\xD1\x82\xD1\x8B",
          "\xD0\x91\xD0\xB0\xD1\x80\xD0\xB0\xD0\xB1\xD0\xB0\xD0\xBD.zse", false, true, true },
        { "CJK, with the plug-in there too", "\xE6\xA5\xBD\xE5\x99\xA8", "\xE5\xA4\xAA\xE9\xBC\x93.zse",
          "\xE6\xA5\xBD\xE5\x99\xA8", "\xE5\xA4\xAA\xE9\xBC\x93.zse", true, false, true },
        { "emoji outside the basic plane", "keys \xF0\x9F\x8E\xB9", "drum \xF0\x9F\xA5\x81.zse",
          "keys \xF0\x9F\x8E\xB9", "drum \xF0\x9F\xA5\x81.zse", false, true, true },
       #ifdef _WIN32
        // The file system matches names without regard to case.
        { "file named in other letter case", "Case", "Kit.zse", "Case", "KIT.ZSE", false, false, true },
        { "folder named in other letter case", "Folder", "kit.zse", "FOLDER", "kit.zse", false, false, true },
        { "non-ASCII letters in other case", "\xD0\xB1\xD0\xB0\xD1\x81", "caf\xC3\xA9.zse",
          "\xD0\x91\xD0\x90\xD0\xA1", "CAF\xC3\x89.zse", false, false, true },
       #else
        // Names differing in case are different files here.
        { "file named in other letter case", "Case", "Kit.zse", "Case", "KIT.ZSE", false, false, false },
       #endif
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto folder = root.getChildFile (juce::String::fromUTF8 (c.folder));
        ASSERT_TRUE (folder.createDirectory());
        ASSERT_TRUE (folder.getChildFile (juce::String::fromUTF8 (c.fileOnDisk)).replaceWithData (instrument.getData(), instrument.getSize()));

        auto bundle = builtBundle;
        if (c.bundleInFolder)
        {
            bundle = folder.getChildFile (builtBundle.getFileName());
            ASSERT_TRUE (builtBundle.copyDirectoryTo (bundle));
        }
        const auto typed = root.getChildFile (juce::String::fromUTF8 (c.folderAsTyped)).getChildFile (juce::String::fromUTF8 (c.fileAsTyped));
        const auto out = folder.getChildFile ("out.wav");

        juce::StringArray arguments { "--plugin", bundle.getFullPathName(), "--instrument", typed.getFullPathName(),
                                      "--seconds", "2", "--out", out.getFullPathName() };
        if (c.homeInFolder)
            arguments.addArray (juce::StringArray { "--home", folder.getChildFile ("home").getFullPathName() });

        const auto run = render (arguments);
        if (c.plays)
        {
            EXPECT_EQ (run.exitCode, 0) << run.output;
            EXPECT_GT (peakOf (out), 0.1f) << run.output;
            // The tool names its output as it is on disk.
            EXPECT_TRUE (run.output.contains (out.getFullPathName())) << run.output;
        }
        else
        {
            EXPECT_NE (run.exitCode, 0) << run.output;
            EXPECT_FALSE (out.exists());
        }
    }
    root.deleteRecursively();
}
