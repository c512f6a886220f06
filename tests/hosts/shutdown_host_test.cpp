// Hosts create and destroy instances while they scan plug-ins and when a
// project closes, often while an instance still loads its instrument. Here
// the built libraries are loaded as hosts load them (VST2: dlopen and
// VSTPluginMain; VST3: the module's factory), on a starved processor, and
// instances are destroyed idle and in the middle of a large sample read.
#include "pluginterfaces/vst2.x/aeffectx.h"
#include "tests/BusyCores.h"
#include "tests/TestEnvironment.h"

#include <pluginterfaces/base/ipluginbase.h>
#include "tools/testkit/InstrumentWriter.h"
#include "tools/testkit/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sched.h>
#include <set>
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

// Waits until the memory held has grown by `bytes` above its lowest point
// since the call, or the limit passed; returns that growth. Measured from
// the lowest point: an earlier instance's loader, let go inside its read,
// frees that instance's memory whenever its read returns.
std::int64_t waitForResidentGrowth (std::int64_t bytes, std::chrono::seconds limit)
{
    auto lowest = residentBytes();
    const auto end = Clock::now() + limit;
    for (;;)
    {
        const auto now = residentBytes();
        lowest = std::min (lowest, now);
        if (now - lowest >= bytes || Clock::now() >= end)
            return now - lowest;
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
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
            dispatch (effSetChunk, static_cast<VstIntPtr> (state.size()), state.data());

            // Destroyed at a different point of the read each round.
            const std::int64_t readMark = (std::int64_t (16) << 20) * (round + 1);
            const auto read = waitForResidentGrowth (readMark, std::chrono::seconds (60));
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

//==============================================================================
namespace
{
std::string threadName (pid_t thread)
{
    std::ifstream comm ("/proc/self/task/" + std::to_string (thread) + "/comm");
    std::string name;
    std::getline (comm, name);
    return name;
}

// A thread names itself as it starts (JUCE's do): one that has never waited
// yet may still carry the process's name.
bool hasWaited (pid_t thread)
{
    std::ifstream status ("/proc/self/task/" + std::to_string (thread) + "/status");
    for (std::string line; std::getline (status, line);)
        if (line.rfind ("voluntary_ctxt_switches:", 0) == 0)
            return std::stoll (line.substr (24)) > 0;
    return false;
}

// The threads an instance starts (its loader, the streaming thread) put in
// the scheduler's idle class beside a busy thread on every core: they get
// the processor only now and then, as on a machine loaded many times over.
// JUCE's threads keep their class: the host's calls wait for its message
// thread, and JUCE stops its timer thread with a time limit of its own, so
// only threads that have named themselves (waited once) are looked at.
class IdleClassThreads
{
public:
    IdleClassThreads()
    {
        for (pid_t thread : threadsOfThisProcess())
            before.insert (thread);
    }

    int demoteNewThreads()
    {
        int demoted = 0;
        for (pid_t thread : threadsOfThisProcess())
        {
            if (before.count (thread) != 0 || ! hasWaited (thread) || threadName (thread).rfind ("JUCE", 0) == 0)
                continue;
            sched_param parameters {};
            if (::sched_setscheduler (thread, SCHED_IDLE, &parameters) == 0)
                ++demoted;
        }
        return demoted;
    }

private:
    std::set<pid_t> before;
};

// A home whose settings name the instruments folder, or none.
std::string makeHome (const std::string& instrumentsFolder)
{
    const auto home = testenv::makeTemporaryFolder ("zsp-shutdown-home");
    if (home.empty() || instrumentsFolder.empty())
        return home;
    const auto folder = std::filesystem::path (home) / ".config" / "Zarvel Sampler Player";
    std::filesystem::create_directories (folder);
    std::ofstream settings (folder / "pluginsettings.xml");
    settings << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
             << "  <VALUE name=\"Sonnerac:QK71 Beatloom.instruments\" val=\"" << instrumentsFolder << "\"/>\n"
             << "</PROPERTIES>\n";
    return home;
}

// One format's instances: made by the host, destroyed by the host.
struct Format
{
    const char* name;
    std::function<bool()> open;
    std::function<std::function<void()>()> create; // returns the instance's destruction
    std::function<void()> close;
};

Format vst2Format()
{
    auto library = std::make_shared<void*> (nullptr);
    return { "VST2",
             [library] {
                 *library = dlopen (ZSP_VST2_PATH, RTLD_NOW | RTLD_LOCAL);
                 return *library != nullptr;
             },
             [library] () -> std::function<void()> {
                 auto main = reinterpret_cast<PluginMain> (dlsym (*library, "VSTPluginMain"));
                 AEffect* effect = main != nullptr ? main (&hostCallback) : nullptr;
                 if (effect == nullptr)
                     return {};
                 auto dispatch = [effect] (int opcode, VstIntPtr value = 0, float opt = 0.0f) {
                     return effect->dispatcher (effect, opcode, 0, value, nullptr, opt);
                 };
                 dispatch (effOpen);
                 dispatch (effSetSampleRate, 0, 48000.0f);
                 dispatch (effSetBlockSize, 512);
                 dispatch (effMainsChanged, 1);
                 return [dispatch] {
                     dispatch (effMainsChanged, 0);
                     dispatch (effClose);
                 };
             },
             [library] { dlclose (*library); } };
}

Format vst3Format()
{
    struct Module
    {
        void* library = nullptr;
        Steinberg::IPluginFactory* factory = nullptr;
        Steinberg::TUID component {};
    };
    auto module = std::make_shared<Module>();
    return { "VST3",
             [module] {
                 module->library = dlopen (ZSP_VST3_MODULE, RTLD_NOW | RTLD_LOCAL);
                 if (module->library == nullptr)
                     return false;
                 auto entry = reinterpret_cast<bool (*) (void*)> (dlsym (module->library, "ModuleEntry"));
                 auto getFactory = reinterpret_cast<Steinberg::IPluginFactory* (*)()> (dlsym (module->library, "GetPluginFactory"));
                 if (entry == nullptr || getFactory == nullptr || ! entry (module->library)
                     || (module->factory = getFactory()) == nullptr)
                     return false;
                 for (int i = 0; i < module->factory->countClasses(); ++i)
                 {
                     Steinberg::PClassInfo info;
                     if (module->factory->getClassInfo (i, &info) == Steinberg::kResultOk
                         && std::string (info.category) == "Audio Module Class")
                     {
                         std::memcpy (module->component, info.cid, sizeof (module->component));
                         return true;
                     }
                 }
                 return false;
             },
             [module] () -> std::function<void()> {
                 // IComponent's interface identifier (the SDK's non-COM byte order).
                 static const unsigned char componentInterface[16] = { 0xE8, 0x31, 0xFF, 0x31, 0xF2, 0xD5, 0x43, 0x01,
                                                                       0x92, 0x8E, 0xBB, 0xEE, 0x25, 0x69, 0x78, 0x02 };
                 void* object = nullptr;
                 if (module->factory->createInstance (module->component, reinterpret_cast<const char*> (componentInterface), &object)
                         != Steinberg::kResultOk
                     || object == nullptr)
                     return {};
                 // IComponent derives from IPluginBase alone.
                 auto* component = static_cast<Steinberg::IPluginBase*> (object);
                 component->initialize (nullptr);
                 return [component] {
                     component->terminate();
                     component->release();
                 };
             },
             [module] {
                 module->factory->release();
                 if (auto exit = reinterpret_cast<bool (*)()> (dlsym (module->library, "ModuleExit")))
                     exit();
                 dlclose (module->library);
             } };
}
} // namespace

// A thread stopped by force after a time limit (JUCE's pool stops its idle
// worker with a 500 ms limit) leaves locks held and memory in use: every
// thread an instance starts is ended by a request and a join, however long
// the join takes on a loaded machine.
TEST (Shutdown, InstancesOfBothFormatsGoWithEveryThreadJoinedWhileEveryCoreIsBusy)
{
#if defined (__SANITIZE_ADDRESS__) || defined (__SANITIZE_THREAD__)
    // Starved threads run several times slower under a sanitizer.
    constexpr int roundsPerCase = 2;
#else
    constexpr int roundsPerCase = 8;
#endif
    testkit::TempFolder folder ("shutdown-busy");
    ASSERT_TRUE (folder.isValid());
    ASSERT_FALSE (writeLargeSampleInstrument (folder).empty());
    const std::string loadingHome = makeHome (folder.path());
    const std::string idleHome = makeHome ({});
    ASSERT_FALSE (loadingHome.empty() || idleHome.empty());

    std::vector<std::string> times;
    int made = 0, gone = 0, demoted = 0;
    std::string log;
    {
        StderrCapture capture (folder.path() + "/stderr-busy.txt");
        const BusyCores busy;
        for (auto format : { vst2Format(), vst3Format() })
        {
            SCOPED_TRACE (format.name);
            ASSERT_TRUE (format.open()) << dlerror();
            for (const bool loading : { false, true })
            {
                SCOPED_TRACE (loading ? "mid-load" : "idle");
                testenv::useHome (loading ? loadingHome : idleHome);
                std::string line = std::string (format.name) + (loading ? " mid-load:" : " idle:");
                for (int round = 0; round < roundsPerCase; ++round)
                {
                    IdleClassThreads threads;
                    auto destroy = format.create();
                    ASSERT_TRUE (destroy != nullptr);
                    ++made;
                    if (loading)
                    {
                        // The default instrument's read is under way.
                        EXPECT_GE (waitForResidentGrowth (std::int64_t (8) << 20, std::chrono::seconds (30)), std::int64_t (8) << 20)
                            << "the read never started";
                    }
                    demoted += threads.demoteNewThreads();

                    const auto started = Clock::now();
                    destroy();
                    ++gone;
                    line += " " + std::to_string (std::chrono::duration<double> (Clock::now() - started).count());
                }
                times.push_back (line);
            }
            format.close();
        }
        log = capture.finish();
    }

    EXPECT_EQ (gone, made);
    EXPECT_GT (demoted, 0) << "no thread of the plug-in was put in the idle class";
    EXPECT_EQ (log.find ("killing thread by force"), std::string::npos) << log;
    std::cout << "seconds from destruction request to instance gone:\n";
    for (const auto& line : times)
        std::cout << "  " << line << "\n";
    std::error_code ignored;
    std::filesystem::remove_all (loadingHome, ignored);
    std::filesystem::remove_all (idleHome, ignored);
}
