// Instrument load time against the limit of reading the same bytes.
//
//   zsp_bench --benchmark_filter='Load'
//
// Each iteration reads every file the load reads (the instrument file and,
// for external samples, its WAVE files) sequentially into fresh memory, then
// loads the instrument into an emptied engine (the previous content is freed
// outside the timing, as the read's buffers are). The reported time is the
// load's; read_ms is the plain read's, and ratio is load over read (1.0 is
// the limit). Memory mode: every sample is read whole at load.
//
// Fixtures are written on first use into a temporary folder that is removed
// at exit: the demo instrument (both files) and a 200 MB instrument of 100
// embedded 16-bit stereo samples of 2 MiB in four groups.

#include "bench/BenchHelpers.h"
#include "bench/LargeSample.h"
#include "engine/instrument/Instrument.h"
#include "platform/Platform.h"
#include "tools/demo/DemoInstrument.h"
#include "tools/testkit/InstrumentWriter.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{
namespace fs = std::filesystem;

struct Fixture
{
    std::string instrument;          // native path
    std::vector<std::string> files;  // every file the load reads
};

const std::string& folder()
{
    static bench::TemporaryFolder f ("zsp-load-bench");
    if (f.path.empty())
        std::abort();
    return f.path;
}

const Fixture& demoFixture (bool embedded)
{
    static const auto both = [] {
        const std::string demoFolder = folder() + "/demo";
        if (! demo::writeDemo (demoFolder))
            std::abort();
        std::pair<Fixture, Fixture> made;
        made.first.instrument = demoFolder + "/" + demo::embeddedFileName;
        made.first.files = { made.first.instrument };
        made.second.instrument = demoFolder + "/" + demo::externalFileName;
        made.second.files = { made.second.instrument };
        for (const auto& entry : fs::directory_iterator (demoFolder + "/" + demo::sampleFolderName))
            made.second.files.push_back (entry.path().string());
        return made;
    }();
    return embedded ? both.first : both.second;
}

const Fixture& largeFixture()
{
    static const auto made = [] {
        constexpr std::size_t frames = bench::largeSampleFrames;
        const auto sample = bench::largeStereoSample();

        testkit::InstrumentWriter w;
        w.name = "Large";
        w.embedded = true;
        w.settings.streaming = w.settings.fileStreaming = 0;
        w.settings.sixteenBit = w.settings.fileSixteenBit = 1;
        for (int g = 0; g < 4; ++g)
        {
            auto& group = w.addGroup ("Group " + std::to_string (g));
            group.settings.active = 1;
            for (int z = 0; z < 25; ++z)
            {
                const int key = 20 + z;
                group.addZone ("g" + std::to_string (g) + "z" + std::to_string (z) + ".wav", sample,
                               testkit::zoneSettings (key, key, key, frames));
            }
        }

        Fixture fixture;
        fixture.instrument = folder() + "/large.zse";
        fixture.files = { fixture.instrument };
        if (! w.write (fixture.instrument))
            std::abort();
        return fixture;
    }();
    return made;
}

// Every file whole into memory of its size, in one sequential read each.
double plainRead (const Fixture& fixture)
{
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<char[]>> contents;
    for (const auto& name : fixture.files)
    {
        FILE* file = std::fopen (name.c_str(), "rb");
        if (file == nullptr)
            std::abort();
        const auto size = static_cast<std::size_t> (fs::file_size (name));
        std::unique_ptr<char[]> bytes (new char[size]);
        if (std::fread (bytes.get(), 1, size, file) != size)
            std::abort();
        std::fclose (file);
        contents.push_back (std::move (bytes));
    }
    const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize (contents.data());
    return seconds;
}

void runLoad (benchmark::State& state, const Fixture& fixture)
{
    MInstrument instrument;
    const std::string enginePath = platform::toEnginePath (fixture.instrument);
    double readSeconds = 0.0, loadSeconds = 0.0;

    for (auto _ : state)
    {
        readSeconds += plainRead (fixture);
        {
            MInstrument::ScopedStructureChange change (instrument);
            instrument.clear();
        }

        const auto start = std::chrono::steady_clock::now();
        bool loaded;
        {
            MInstrument::ScopedStructureChange change (instrument);
            loaded = instrument.loadFile (enginePath);
        }
        const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        if (! loaded)
        {
            state.SkipWithError ("the instrument did not load");
            return;
        }
        loadSeconds += seconds;
        state.SetIterationTime (seconds);
    }

    const auto iterations = static_cast<double> (state.iterations());
    state.counters["read_ms"] = readSeconds / iterations * 1000.0;
    state.counters["ratio"] = readSeconds > 0.0 ? loadSeconds / readSeconds : 0.0;
    std::uint64_t bytes = 0;
    for (const auto& name : fixture.files)
        bytes += fs::file_size (name);
    state.SetBytesProcessed (static_cast<std::int64_t> (bytes) * state.iterations());
}

void BM_LoadDemoEmbedded (benchmark::State& state) { runLoad (state, demoFixture (true)); }
void BM_LoadDemoExternal (benchmark::State& state) { runLoad (state, demoFixture (false)); }
void BM_LoadEmbedded200MB (benchmark::State& state) { runLoad (state, largeFixture()); }

} // namespace

BENCHMARK (BM_LoadDemoEmbedded)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (BM_LoadDemoExternal)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (BM_LoadEmbedded200MB)->UseManualTime()->Unit (benchmark::kMillisecond)->MinTime (2.0);
