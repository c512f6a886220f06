// Plug-in creation with a large instruments folder: the constructor scans the
// folder, sorts the paths, reads every file's header and queues the first
// instrument's load, all on the host's thread.
//
//   zsp_library_bench [--benchmark_filter=...]
//   zsp_library_bench.exe [count...]   (Windows: no Google Benchmark there;
//                                       five creations per count, the median)
//
// The library is written on first use into a temporary folder (removed at
// exit) that the settings file of a temporary home names: header-only
// instruments in 100 subfolders, names mixing case and numbers so that the
// natural order has work to do. The time is the constructor's; destroying
// the processor is not counted.

#include "plugin/Processor.h"
#include "tests/MakeProcessor.h"
#include "tools/testkit/InstrumentWriter.h"

#ifdef _WIN32
 #include <algorithm>
 #include <cstdio>
 #include <vector>
#else
 #include <benchmark/benchmark.h>
#endif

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

// A fresh folder in the temporary folder, removed with its content.
struct TemporaryFolder
{
    explicit TemporaryFolder (const char* prefix)
        : folder (juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile (prefix, {}, false))
    {
        if (! folder.createDirectory())
            folder = juce::File();
    }
    ~TemporaryFolder() { folder.deleteRecursively(); }
    TemporaryFolder (const TemporaryFolder&) = delete;
    TemporaryFolder& operator= (const TemporaryFolder&) = delete;

    bool isValid() const { return folder != juce::File(); }
    std::string path() const { return folder.getFullPathName().toStdString(); }

    juce::File folder;
};

TemporaryFolder& libraries()
{
    static TemporaryFolder f ("zsp-library-bench");
    if (! f.isValid())
        std::abort();
    return f;
}

// A folder of `count` instrument files, written once per count.
const std::string& library (int count)
{
    static std::map<int, std::string> made;
    if (auto known = made.find (count); known != made.end())
        return known->second;

    const std::string root = libraries().path() + "/" + std::to_string (count);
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

// Seconds to create one processor over the library.
double constructionSeconds (int count, bool& foundAll)
{
    const auto start = std::chrono::steady_clock::now();
    auto processor = makeProcessor();
    const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    foundAll = processor->getNumPrograms() == count;
    return seconds;
}
} // namespace

#ifndef _WIN32
namespace
{
void BM_ConstructWithLibrary (benchmark::State& state)
{
    const int count = static_cast<int> (state.range (0));
    rememberFolder (library (count));

    for (auto _ : state)
    {
        bool foundAll = false;
        state.SetIterationTime (constructionSeconds (count, foundAll));
        if (! foundAll)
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
    TemporaryFolder home ("zsp-library-bench-home");
    if (! home.isValid())
        return 1;
    ::setenv ("HOME", home.path().c_str(), 1);

    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
#else
int main (int argc, char** argv)
{
    // Settings go to a folder of the benchmark's own, never the user's.
    TemporaryFolder home ("zsp-library-bench-home");
    if (! home.isValid())
        return 1;
    ::_putenv_s ("APPDATA", home.path().c_str());

    std::vector<int> counts;
    for (int i = 1; i < argc; ++i)
        counts.push_back (std::atoi (argv[i]));
    if (counts.empty())
        counts = { 1, 10000 };

    juce::ScopedJuceInitialiser_GUI juce;
    for (const int count : counts)
    {
        if (count < 1)
            continue;
        rememberFolder (library (count));
        std::vector<double> times;
        for (int run = 0; run < 5; ++run)
        {
            bool foundAll = false;
            times.push_back (constructionSeconds (count, foundAll));
            if (! foundAll)
            {
                std::fprintf (stderr, "the scan did not find every instrument\n");
                return 1;
            }
        }
        std::sort (times.begin(), times.end());
        std::printf ("%6d files: median %.3f s (fastest %.3f s, slowest %.3f s, 5 creations)\n", count, times[2], times[0], times[4]);
        rememberFolder ({});
    }
    return 0;
}
#endif
