// Plug-in creation with a large instruments folder: the constructor scans the
// folder, sorts the paths, reads every file's header and queues the first
// instrument's load, all on the host's thread.
//
//   zsp_library_bench [--benchmark_filter=...]
//
// The library is written on first use into a temporary folder (removed at
// exit) that the settings file of a temporary home names: header-only
// instruments in 100 subfolders, names mixing case and numbers so that the
// natural order has work to do. The time is the constructor's; destroying
// the processor is not counted.

#include "bench/BenchHelpers.h"
#include "plugin/Processor.h"
#include "tests/MakeProcessor.h"
#include "tools/testkit/InstrumentWriter.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>


namespace
{
namespace fs = std::filesystem;

const char* const rememberedKey = "Sonnerac:QK71 Beatloom.instruments";

bench::TemporaryFolder& libraries()
{
    static bench::TemporaryFolder f ("zsp-library-bench");
    if (f.path.empty())
        std::abort();
    return f;
}

// A folder of `count` instrument files, written once per count.
const std::string& library (int count)
{
    static std::map<int, std::string> made;
    if (auto known = made.find (count); known != made.end())
        return known->second;

    const std::string root = libraries().path + "/" + std::to_string (count);
    static const char* const stems[] = { "Kit", "kit", "KIT", "Pad", "pad", "Strings", "strings", "Bass" };
    for (int i = 0; i < count; ++i)
    {
        const std::string folder = root + "/Bank " + std::to_string (i % 100);
        if (i < 100)
            fs::create_directories (folder);

        testkit::InstrumentWriter w;
        w.name = "Instrument " + std::to_string (i);
        // Numbers of varied length and case-only differences.
        const std::string file = folder + "/" + stems[i % 8] + " " + std::to_string ((i * 7919) % (count + 1)) + " v"
                               + std::to_string (i % 13) + ".zse";
        const auto bytes = w.bytes();
        std::ofstream out (file, std::ios::binary);
        out.write (reinterpret_cast<const char*> (bytes.data()), static_cast<std::streamsize> (bytes.size()));
        if (! out)
            std::abort();
    }
    return made.emplace (count, root).first->second;
}

void rememberFolder (const std::string& folder)
{
    auto processor = makeProcessor();
    processor->getSettingsFile().setValue (rememberedKey, juce::String (folder));
    processor->getSettingsFile().saveIfNeeded();
}

void BM_ConstructWithLibrary (benchmark::State& state)
{
    const int count = static_cast<int> (state.range (0));
    rememberFolder (library (count));

    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        auto processor = makeProcessor();
        const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime (seconds);
        if (processor->getNumPrograms() != count)
        {
            state.SkipWithError ("the scan did not find every instrument");
            break;
        }
    }
    state.counters["files"] = count;
    rememberFolder ({});
}
} // namespace

BENCHMARK (BM_ConstructWithLibrary)->Arg (10000)->Arg (100000)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);

int main (int argc, char** argv)
{
    // Settings go to a home of the benchmark's own, never the user's.
    bench::TemporaryFolder home ("zsp-library-bench-home");
    if (home.path.empty())
        return 1;
    ::setenv ("HOME", home.path.c_str(), 1);

    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
