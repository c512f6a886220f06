// Peak memory of loading a small instrument file built to demand a lot of it.
// One fixture per run, so that the process's peak belongs to that load:
//
//   zsp_load_memory shared-sample   1,000 zones naming one embedded 2 MiB sample
//   zsp_load_memory shared-stream   1,000 zones naming one streamed 2 MiB WAVE file, preloads of 1 MiB
//   zsp_load_memory many-groups     2,000 groups of one zone over every key and velocity
//
// Prints the file's size, whether it loaded, and the process's peak resident
// size (VmHWM) before and after the load.

#include "bench/BenchHelpers.h"
#include "bench/LargeSample.h"
#include "engine/instrument/Instrument.h"
#include "platform/Platform.h"
#include "tools/testkit/InstrumentWriter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;

testkit::InstrumentWriter sharedSample()
{
    constexpr std::size_t frames = bench::largeSampleFrames;
    const auto sample = bench::largeStereoSample();

    testkit::InstrumentWriter w;
    w.embedded = true;
    w.settings.streaming = w.settings.fileStreaming = 0;
    auto& group = w.addGroup ("G");
    for (int z = 0; z < 1000; ++z)
        group.addZone ("one.wav", sample, testkit::zoneSettings (60, z % 128, z % 128, frames));
    return w;
}

// The instrument streams: each zone holds a preload of its sample's start
// (262,144 16-bit stereo frames) rather than the whole sample.
testkit::InstrumentWriter sharedStream()
{
    constexpr std::size_t frames = bench::largeSampleFrames;
    const auto sample = bench::largeStereoSample();

    testkit::InstrumentWriter w;
    w.settings.streaming = w.settings.fileStreaming = 1;
    w.settings.sixteenBit = w.settings.fileSixteenBit = 1;
    w.settings.streamLength = w.settings.fileStreamLength = 262144;
    auto& group = w.addGroup ("G");
    for (int z = 0; z < 1000; ++z)
        group.addZone ("one.wav", sample, testkit::zoneSettings (60, z % 128, z % 128, frames));
    return w;
}

testkit::InstrumentWriter manyGroups()
{
    const auto sample = testkit::monoSample (std::vector<float> (16, 0.25f));
    testkit::InstrumentWriter w;
    w.embedded = true;
    w.settings.streaming = w.settings.fileStreaming = 0;
    for (int g = 0; g < 2000; ++g)
        w.addGroup ("G").addZone ("s", sample, testkit::zoneSettings (60, 0, 127, 16));
    return w;
}
} // namespace

int main (int argc, char** argv)
{
    const std::string which = argc > 1 ? argv[1] : "";
    if (which != "shared-sample" && which != "shared-stream" && which != "many-groups")
    {
        std::fprintf (stderr, "usage: %s shared-sample|shared-stream|many-groups\n", argv[0]);
        return 2;
    }

    const bench::TemporaryFolder folder ("zsp-load-memory");
    if (folder.path.empty())
        return 1;
    const std::string file = folder.path + "/" + which + ".zse";
    {
        const auto writer = which == "shared-sample" ? sharedSample() : which == "shared-stream" ? sharedStream() : manyGroups();
        if (! writer.write (file))
            return 1;
    }

    const auto bytes = fs::file_size (file);
    const long before = bench::peakResidentKiB();
    bool loaded;
    {
        MInstrument instrument;
        MInstrument::ScopedStructureChange change (instrument);
        loaded = instrument.loadFile (platform::toEnginePath (file));
    }
    const long after = bench::peakResidentKiB();

    std::printf ("%s: file %.2f MB, loaded %s, peak resident %.1f MB before the load, %.1f MB after\n", which.c_str(),
                 static_cast<double> (bytes) / 1e6, loaded ? "yes" : "no", static_cast<double> (before) / 1024.0,
                 static_cast<double> (after) / 1024.0);
    return 0;
}
