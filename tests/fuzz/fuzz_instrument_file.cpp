// libFuzzer target for the instrument-file reader and the header peek. Each
// input is written to a file and loaded into the same instrument, as the
// processor loads file after file into one engine; the zones it leaves are
// then read the way the render and the streaming refill read them.
#include "engine/instrument/Delegate.h"
#include "engine/instrument/Group.h"
#include "engine/instrument/Instrument.h"
#include "engine/instrument/Zone.h"
#include "platform/Platform.h"

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
// Cancels nothing and never knows where a missing sample went.
struct QuietDelegate final : ZSEDelegate
{
    bool loadingProgress (float, const std::string&, const std::string&) override { return true; }
    void groupStateChanged() override {}
    void requestFolderLocation (const std::string&, char*) override {}
    void parametersApplied() override {}
};

int openDescriptors()
{
    DIR* folder = opendir ("/proc/self/fd");
    if (folder == nullptr)
        return -1;
    int count = 0;
    while (readdir (folder) != nullptr)
        ++count;
    closedir (folder);
    return count;
}

struct Harness
{
    Harness()
    {
        char pattern[] = "/tmp/zsp-fuzz-XXXXXX";
        if (mkdtemp (pattern) == nullptr)
            std::abort();
        folder = pattern;
        nativePath = folder + "/input.zse";
        enginePath = platform::toEnginePath (nativePath);
        instrument.setDelegate (&delegate);
        idleDescriptors = openDescriptors();
    }

    ~Harness()
    {
        std::remove (nativePath.c_str());
        rmdir (folder.c_str());
    }

    std::string folder, nativePath, enginePath;
    QuietDelegate delegate;
    MInstrument instrument;
    int idleDescriptors = 0;
};

Harness& harness()
{
    static Harness h;
    return h;
}

void readZones (MInstrument& instrument)
{
    std::vector<std::int16_t> shorts (2 * 64);
    std::vector<float> floats (2 * 64);
    for (int g = 0; g < instrument.getNumGroups(); ++g)
    {
        MGroup* group = instrument.getGroup (g);
        for (int z = 0; z < group->getNumZones(); ++z)
        {
            MZone* zone = group->getZone (z);
            float left, right;
            zone->getFrame (0, left, right);
            zone->getFrame (static_cast<std::int64_t> (zone->getNumFrames()), left, right);
            if (zone->isStreaming())
            {
                zone->readFrames (static_cast<std::int64_t> (zone->settings.startFrame), shorts.data(), 64);
                zone->readFrames (static_cast<std::int64_t> (zone->settings.loopEnd), floats.data(), 64);
            }
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    Harness& h = harness();

    FILE* out = std::fopen (h.nativePath.c_str(), "wb");
    if (out == nullptr)
        std::abort();
    if (size > 0 && std::fwrite (data, 1, size, out) != size)
        std::abort();
    std::fclose (out);

    std::string text;
    MInstrument::readFileHeader (h.enginePath, text, false);
    MInstrument::readFileHeader (h.enginePath, text, true);

    {
        MInstrument::ScopedStructureChange change (h.instrument);
        h.instrument.loadFile (h.enginePath);
    }
    readZones (h.instrument);

    // The instrument holds at most its own file, whatever the input was.
    if (openDescriptors() > h.idleDescriptors + 1)
    {
        std::fprintf (stderr, "open descriptors grew from %d to %d\n", h.idleDescriptors, openDescriptors());
        std::abort();
    }
    return 0;
}
