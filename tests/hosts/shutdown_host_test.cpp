// Hosts create and destroy instances while they scan plug-ins and when a
// project closes, often while an instance still loads its instrument. Here
// the built VST2 library is loaded as a VST2 host loads it (dlopen and
// VSTPluginMain), on a starved processor, and each instance is destroyed in
// the middle of a large sample read.
#include "pluginterfaces/vst2.x/aeffectx.h"
#include "tools/testkit/InstrumentWriter.h"
#include "tools/testkit/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sched.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
using PluginMain = AEffect* (*) (audioMasterCallback);

VstIntPtr hostCallback (AEffect*, VstInt32 opcode, VstInt32, VstIntPtr, void*, float)
{
    switch (opcode)
    {
        case audioMasterVersion: return 2400;
        case audioMasterGetSampleRate: return 48000;
        case audioMasterGetBlockSize: return 512;
        default: return 0;
    }
}

// 16-bit stereo WAVE data of this size: seconds of reading on a starved
// processor. The file is sparse, so writing it costs nothing, and a load that
// is cancelled early never touches most of the memory it was given.
constexpr std::uint32_t sampleDataBytes = 1536u << 20;
constexpr std::uint64_t sampleFrames = sampleDataBytes / 4;

std::string writeLargeSampleInstrument (const testkit::TempFolder& folder)
{
    testkit::WaveWriter wave;
    wave.format (2, 16, 44100).chunk ("data", {}, sampleDataBytes).riffSize (4 + 24 + 8 + sampleDataBytes);
    const std::string wavePath = folder.write ("large.wav", wave.bytes());
    if (wavePath.empty() || ::truncate (wavePath.c_str(), static_cast<off_t> (wave.bytes().size() + sampleDataBytes)) != 0)
        return {};

    // Held in memory as read, so the load reads the whole sample.
    testkit::InstrumentWriter w;
    w.name = "Large Sample";
    w.settings.streaming = w.settings.fileStreaming = 0;
    w.settings.sixteenBit = w.settings.fileSixteenBit = 1;
    w.addGroup ("Large").addZone ("large.wav", nullptr, testkit::zoneSettings (60, 0, 127, sampleFrames));
    const std::string path = folder.path() + "/Large Sample.zse";
    return w.write (path) ? path : std::string();
}

std::vector<pid_t> threadsOfThisProcess()
{
    std::vector<pid_t> threads;
    if (DIR* tasks = ::opendir ("/proc/self/task"))
    {
        while (auto* entry = ::readdir (tasks))
            if (entry->d_name[0] != '.')
                threads.push_back (static_cast<pid_t> (std::stol (entry->d_name)));
        ::closedir (tasks);
    }
    return threads;
}

// Every thread of the process, and every thread it starts, on one core, which
// a busy thread keeps occupied; the previous affinity comes back at the end.
class StarvedProcessor
{
public:
    StarvedProcessor()
    {
        CPU_ZERO (&original);
        if (::sched_getaffinity (0, sizeof (original), &original) != 0)
            return;
        CPU_ZERO (&single);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET (cpu, &original))
            {
                CPU_SET (cpu, &single);
                break;
            }
        for (pid_t thread : threadsOfThisProcess())
            ::sched_setaffinity (thread, sizeof (single), &single);
        pinned = true;

        busy = std::thread ([this] {
            ::sched_setaffinity (0, sizeof (single), &single);
            while (! stop.load (std::memory_order_relaxed)) {}
        });
    }

    ~StarvedProcessor()
    {
        stop = true;
        if (busy.joinable())
            busy.join();
        if (pinned)
            for (pid_t thread : threadsOfThisProcess())
                ::sched_setaffinity (thread, sizeof (original), &original);
    }

    bool isPinned() const { return pinned; }

private:
    cpu_set_t original {}, single {};
    bool pinned = false;
    std::atomic<bool> stop { false };
    std::thread busy;
};

// What the process writes to its standard error meanwhile (JUCE's log goes
// there), kept in a file and echoed when the capture ends.
class StderrCapture
{
public:
    explicit StderrCapture (std::string file) : path (std::move (file))
    {
        std::fflush (stderr);
        saved = ::dup (2);
        const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (saved >= 0 && fd >= 0)
            ::dup2 (fd, 2);
        if (fd >= 0)
            ::close (fd);
    }

    ~StderrCapture() { finish(); }

    std::string finish()
    {
        if (saved >= 0)
        {
            std::cerr.flush();
            std::fflush (stderr);
            ::dup2 (saved, 2);
            ::close (saved);
            saved = -1;
            std::ifstream in (path);
            std::stringstream text;
            text << in.rdbuf();
            captured = text.str();
            std::cerr << captured;
        }
        return captured;
    }

private:
    std::string path, captured;
    int saved = -1;
};

// Memory the process holds: the sample's memory fills as it is read.
std::int64_t residentBytes()
{
    std::ifstream status ("/proc/self/status");
    for (std::string line; std::getline (status, line);)
        if (line.rfind ("VmRSS:", 0) == 0)
            return std::stoll (line.substr (6)) * 1024;
    return -1;
}
} // namespace

// Promptly: a read step costs microseconds in Release (the instances go in
// well under 0.1 s). Sanitized code on the one core it shares with a spinning
// thread runs many times slower, and a loaded machine once took 2.5 s there;
// a thread the pool had to kill is caught by its log either way.
#if defined (__SANITIZE_ADDRESS__) || defined (__SANITIZE_THREAD__)
constexpr double promptSeconds = 8.0;
#else
constexpr double promptSeconds = 2.0;
#endif

TEST (Vst2Shutdown, InstancesDestroyedWhileReadingALargeSampleOnAStarvedProcessorGoPromptly)
{
    testkit::TempFolder folder ("shutdown");
    ASSERT_TRUE (folder.isValid());
    const std::string instrument = writeLargeSampleInstrument (folder);
    ASSERT_FALSE (instrument.empty());
    std::string state = instrument;
    state.push_back ('\0'); // the path alone: the file's own settings apply

    void* library = dlopen (ZSP_VST2_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (library, nullptr) << dlerror();
    auto main = reinterpret_cast<PluginMain> (dlsym (library, "VSTPluginMain"));
    ASSERT_NE (main, nullptr);

    std::vector<double> secondsToGo;
    std::string log;
    {
        StderrCapture capture (folder.path() + "/stderr.txt");
        const StarvedProcessor starved;
        ASSERT_TRUE (starved.isPinned());

        for (int round = 0; round < 10; ++round)
        {
            SCOPED_TRACE (round);

            AEffect* effect = main (&hostCallback);
            ASSERT_NE (effect, nullptr);
            auto dispatch = [effect] (int opcode, VstIntPtr value = 0, void* ptr = nullptr, float opt = 0.0f) {
                return effect->dispatcher (effect, opcode, 0, value, ptr, opt);
            };
            dispatch (effOpen);
            dispatch (effSetSampleRate, 0, nullptr, 48000.0f);
            dispatch (effSetBlockSize, 512);
            dispatch (effMainsChanged, 1);
            const auto residentBefore = residentBytes();
            dispatch (effSetChunk, static_cast<VstIntPtr> (state.size()), state.data());

            // Destroyed at a different point of the read each round.
            const std::int64_t readMark = (std::int64_t (16) << 20) * (round + 1);
            const auto waitEnd = Clock::now() + std::chrono::seconds (60);
            while (residentBytes() - residentBefore < readMark && Clock::now() < waitEnd)
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
            const auto read = residentBytes() - residentBefore;
            EXPECT_GE (read, readMark) << "the read never started";
            EXPECT_LT (read, static_cast<std::int64_t> (sampleDataBytes)) << "the read had ended before the instance was destroyed";

            const auto destroyed = Clock::now();
            dispatch (effMainsChanged, 0);
            dispatch (effClose);
            secondsToGo.push_back (std::chrono::duration<double> (Clock::now() - destroyed).count());
            EXPECT_LT (secondsToGo.back(), promptSeconds);
        }
        log = capture.finish();
    }

    EXPECT_EQ (log.find ("killing thread by force"), std::string::npos) << log;
    EXPECT_EQ (dlclose (library), 0);

    std::cout << "seconds from destruction request to instance gone:";
    for (double s : secondsToGo)
        std::cout << ' ' << s;
    std::cout << std::endl;
}
