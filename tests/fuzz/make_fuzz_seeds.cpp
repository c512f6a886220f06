// Writes the seed corpus of the instrument-file fuzz target into the folder
// given on the command line: the demo instruments as installed, the demo's
// structure with short samples and no image, and small fixtures that reach
// each branch of the reader.
#include "tests/fuzz/ShortDemo.h"
#include "tools/demo/DemoInstrument.h"
#include "tools/testkit/InstrumentWriter.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace
{
// Builds a sample of frames times channels values cycling through a 17-step ramp: i % 17 gives
// 0..16, minus 8 gives -8..8, and dividing by 9 keeps each value inside ±1 (i = 0 gives -0.889, i
// = 8 gives 0). Two channels make a stereo sample; any other count makes a mono one.
std::shared_ptr<const testkit::Sample> tone (std::size_t frames, int channels)
{
    std::vector<float> values;
    for (std::size_t i = 0; i < frames * static_cast<std::size_t> (channels); ++i)
        values.push_back (static_cast<float> (static_cast<int> (i % 17) - 8) / 9.0f);
    return channels == 2 ? testkit::stereoSample (values) : testkit::monoSample (values);
}

// A small instrument built to reach the reader's branches. Each setting is written twice, in its
// plain field and its file twin, with the same value. The image holds only four signature bytes.
testkit::InstrumentWriter fixture (bool embedded, bool sixteenBit, bool streaming)
{
    testkit::InstrumentWriter w;
    w.embedded = embedded;
    w.settings.sixteenBit = w.settings.fileSixteenBit = sixteenBit ? 1 : 0;
    w.settings.streaming = w.settings.fileStreaming = streaming ? 1 : 0;
    w.settings.streamLength = w.settings.fileStreamLength = 256;
    w.settings.voiceCount = w.settings.fileVoiceCount = 2;
    w.image = { 0x89, 'P', 'N', 'G' };
    w.layout = "<player width=\"200\" height=\"100\"/>";
    w.strings = { "one" };

    auto& drums = w.addGroup ("Drums");
    drums.settings.active = 1;
    drums.settings.zoneChoice = 1;
    // The loop runs from frame 8 to frame 32, inside the 40 frames this zone's tone provides.
    auto looped = testkit::zoneSettings (60, 60, 62, 40);
    looped.loopMode = 2;
    looped.loopStart = 8;
    looped.loopEnd = 32;
    looped.loopCrossfade = 1;
    drums.addZone ("a.wav", tone (40, 1), looped);
    // A second zone under the same file name as the looped one.
    drums.addZone ("a.wav", tone (40, 1), testkit::zoneSettings (60, 63, 64, 40));
    // A zone with an empty name and a short stereo sample.
    drums.addZone ("", tone (12, 2), testkit::zoneSettings (60, 65, 65, 12));

    auto& pad = w.addGroup ("Pad");
    pad.settings.active = 2;
    // The name mixes backslash and slash separators and climbs out with "..".
    pad.addZone ("..\\up/b.wav", tone (30, 2), testkit::zoneSettings (48, 0, 59, 30));
    // A named zone with no sample behind it.
    pad.addZone ("missing.wav", nullptr, testkit::zoneSettings (48, 70, 80, 10));
    // A group with no zones at all.
    w.addGroup ("Empty");
    return w;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: %s <corpus folder>\n", argc > 0 ? argv[0] : "zsp_fuzz_seeds");
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path folder (argv[1]);
    std::error_code error;
    // The error is ignored here; a folder that cannot be made shows up as a failed write below.
    fs::create_directories (folder, error);

    bool ok = demo::writeDemo ((folder / "demo").string());
    if (ok)
    {
        // Only the instrument files are seeds; the WAVE files are not.
        for (const auto& entry : fs::directory_iterator (folder / "demo"))
            if (entry.path().extension() == ".zse")
                fs::copy_file (entry.path(), folder / ("demo-" + entry.path().filename().string()), fs::copy_options::overwrite_existing, error);
        fs::remove_all (folder / "demo", error);
    }

    // Because ok is tested first, the first failed write stops every later seed from being
    // written.
    for (const bool embedded : { true, false })
        ok = ok && testkit::writeBytes ((folder / (embedded ? "demo-short-embedded.zse" : "demo-short-external.zse")).string(),
                                        fuzzseeds::shortDemo (embedded).bytes());

    // n numbers the eight combinations in loop order. fixture-0 is embedded, 16-bit and streaming;
    // fixture-1 differs only in not streaming; fixture-7 is external, not 16-bit and not
    // streaming.
    int n = 0;
    for (const bool embedded : { true, false })
        for (const bool sixteenBit : { true, false })
            for (const bool streaming : { true, false })
                ok = ok && testkit::writeBytes ((folder / ("fixture-" + std::to_string (n++) + ".zse")).string(),
                                                fixture (embedded, sixteenBit, streaming).bytes());

    // Exit code 1 means a seed could not be written; exit code 2 is reserved for a wrong argument
    // count.
    if (! ok)
    {
        std::fprintf (stderr, "zsp_fuzz_seeds: cannot write the seeds into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
