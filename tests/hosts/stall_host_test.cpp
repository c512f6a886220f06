// A disk that stops answering for one file while a host makes and closes
// instances. The built libraries are loaded as hosts load them (VST2: dlopen
// and VSTPluginMain; VST3: the module's factory and its component), and the
// file's reads are made to wait for good (the program's own fread, which the
// libraries bind to). Each scenario runs in a child process of this program:
// a scenario that hangs, in a host call or at exit, is killed by the parent's
// watchdog and fails; one that ends must end with exit status 0.
#include "pluginterfaces/vst2.x/aeffectx.h"
#include "tests/TestEnvironment.h"
#include "tools/testkit/InstrumentWriter.h"
#include "tools/testkit/TempFolder.h"
#include "tools/testkit/stall/StalledReads.h"

#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstevents.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace stall = testkit::stalledreads;
using namespace Steinberg;

namespace
{
constexpr double hostRate = 48000.0;
constexpr int blockSize = 512;
constexpr int sampleRate = 44100;
constexpr int sampleSeconds = 6;
constexpr const char* scenarioVariable = "ZSP_STALL_SCENARIO";

//==============================================================================
// Instruments: one 6 s sine zone over every key, streamed or held in memory.
std::string writeInstrument (const std::string& folder, const std::string& fileName, const std::string& sampleName,
                             bool streaming, float amplitude = 0.5f)
{
    std::vector<float> frames (static_cast<std::size_t> (sampleRate * sampleSeconds));
    for (std::size_t i = 0; i < frames.size(); ++i)
        frames[i] = amplitude * std::sin (6.283185f * 220.0f * static_cast<float> (i) / sampleRate);

    testkit::InstrumentWriter w;
    w.name = fileName;
    w.settings.streaming = w.settings.fileStreaming = streaming ? 1 : 0;
    w.addGroup ("Sine").addZone (sampleName, testkit::monoSample (frames),
                                 testkit::zoneSettings (60, 0, 127, frames.size()));
    const std::string path = folder + "/" + fileName + ".zse";
    return w.write (path) ? path : std::string();
}

// A home whose settings name the instruments folder: an instance made there
// loads the folder's first instrument.
std::string makeHome (const std::string& instrumentsFolder)
{
    const auto home = testenv::makeTemporaryFolder ("zsp-stall-home");
    if (home.empty())
        return home;
    const auto folder = std::filesystem::path (home) / ".config" / "Zarvel Sampler Player";
    std::filesystem::create_directories (folder);
    std::ofstream settings (folder / "pluginsettings.xml");
    settings << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
             << "  <VALUE name=\"Sonnerac:QK71 Beatloom.instruments\" val=\"" << instrumentsFolder << "\"/>\n"
             << "</PROPERTIES>\n";
    return home;
}

//==============================================================================
// One instance as a host drives it: notes in, blocks of audio out.
class Instance
{
public:
    virtual ~Instance() = default;
    // Renders one block, after a note-on (velocity > 0) or note-off of note 60
    // when asked; the peak of the main left channel.
    virtual float render (int velocity = -1) = 0;
    // Rendering offline (an export) or in real time.
    virtual void setOffline (bool offline) = 0;
    // Asks for another instrument, as a host restoring a state does.
    virtual void restoreInstrument (const std::string& path) = 0;
};

//==============================================================================
VstIntPtr hostCallback (AEffect*, VstInt32 opcode, VstInt32, VstIntPtr, void*, float);
std::atomic<VstIntPtr> processLevel { kVstProcessLevelRealtime };

VstIntPtr hostCallback (AEffect*, VstInt32 opcode, VstInt32, VstIntPtr, void*, float)
{
    switch (opcode)
    {
        case audioMasterVersion: return 2400;
        case audioMasterGetSampleRate: return static_cast<VstIntPtr> (hostRate);
        case audioMasterGetBlockSize: return blockSize;
        case audioMasterGetCurrentProcessLevel: return processLevel.load();
        default: return 0;
    }
}

class Vst2Instance : public Instance
{
public:
    explicit Vst2Instance (AEffect* e) : effect (e)
    {
        dispatch (effOpen);
        dispatch (effSetSampleRate, 0, nullptr, static_cast<float> (hostRate));
        dispatch (effSetBlockSize, blockSize);
        dispatch (effMainsChanged, 1);
        for (auto& channel : storage)
            outputs.push_back (channel.data());
    }

    ~Vst2Instance() override
    {
        dispatch (effMainsChanged, 0);
        dispatch (effClose);
    }

    float render (int velocity) override
    {
        processLevel = offline ? kVstProcessLevelOffline : kVstProcessLevelRealtime;
        if (velocity >= 0)
        {
            VstMidiEvent event {};
            event.type = kVstMidiType;
            event.byteSize = sizeof (VstMidiEvent);
            event.midiData[0] = static_cast<char> (velocity > 0 ? 0x90 : 0x80);
            event.midiData[1] = 60;
            event.midiData[2] = static_cast<char> (velocity);
            struct
            {
                VstInt32 numEvents;
                VstIntPtr reserved;
                VstEvent* events[1];
            } list { 1, 0, { reinterpret_cast<VstEvent*> (&event) } };
            dispatch (effProcessEvents, 0, &list);
        }
        effect->processReplacing (effect, nullptr, outputs.data(), blockSize);
        float peak = 0.0f;
        for (float x : storage[0])
            peak = std::max (peak, std::abs (x));
        return peak;
    }

    void setOffline (bool value) override { offline = value; }

    void restoreInstrument (const std::string& path) override
    {
        std::string state = path;
        state.push_back ('\0'); // the path alone: the file's own settings apply
        dispatch (effSetChunk, static_cast<VstIntPtr> (state.size()), state.data());
    }

private:
    VstIntPtr dispatch (int opcode, VstIntPtr value = 0, void* ptr = nullptr, float opt = 0.0f)
    {
        return effect->dispatcher (effect, opcode, 0, value, ptr, opt);
    }

    AEffect* effect;
    bool offline = false;
    std::vector<std::vector<float>> storage = std::vector<std::vector<float>> (32, std::vector<float> (blockSize));
    std::vector<float*> outputs;
};

//==============================================================================
// Interface identifiers as the SDK lays them out outside Windows (no COM):
// each of the four words most significant byte first.
struct InterfaceId
{
    char bytes[16];
    InterfaceId (std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d)
    {
        const std::uint32_t words[4] = { a, b, c, d };
        for (int i = 0; i < 16; ++i)
            bytes[i] = static_cast<char> (words[i / 4] >> (24 - 8 * (i % 4)));
    }
};
const InterfaceId componentId { 0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802 };
const InterfaceId audioProcessorId { 0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D };

// A host's own objects: held by the host, never counted.
#define ZSP_HOST_OWNED_UNKNOWN                                                                                          \
    tresult PLUGIN_API queryInterface (const TUID, void** object) override                                             \
    {                                                                                                                   \
        *object = nullptr;                                                                                              \
        return kNoInterface;                                                                                            \
    }                                                                                                                   \
    uint32 PLUGIN_API addRef() override { return 1; }                                                                   \
    uint32 PLUGIN_API release() override { return 1; }

class EventList : public Vst::IEventList
{
public:
    ZSP_HOST_OWNED_UNKNOWN
    int32 PLUGIN_API getEventCount() override { return static_cast<int32> (events.size()); }
    tresult PLUGIN_API getEvent (int32 index, Vst::Event& e) override
    {
        if (index < 0 || index >= getEventCount())
            return kInvalidArgument;
        e = events[static_cast<std::size_t> (index)];
        return kResultOk;
    }
    tresult PLUGIN_API addEvent (Vst::Event& e) override
    {
        events.push_back (e);
        return kResultOk;
    }
    std::vector<Vst::Event> events;
};

class MemoryStream : public IBStream
{
public:
    explicit MemoryStream (std::string content) : data (std::move (content)) {}
    ZSP_HOST_OWNED_UNKNOWN
    tresult PLUGIN_API read (void* buffer, int32 numBytes, int32* numBytesRead) override
    {
        const auto n = std::min<std::size_t> (static_cast<std::size_t> (std::max (numBytes, 0)), data.size() - position);
        std::memcpy (buffer, data.data() + position, n);
        position += n;
        if (numBytesRead != nullptr)
            *numBytesRead = static_cast<int32> (n);
        return kResultTrue;
    }
    tresult PLUGIN_API write (void*, int32, int32*) override { return kResultFalse; }
    tresult PLUGIN_API seek (int64 pos, int32 mode, int64* result) override
    {
        const auto base = mode == kIBSeekSet ? 0 : mode == kIBSeekCur ? static_cast<int64> (position) : static_cast<int64> (data.size());
        position = static_cast<std::size_t> (std::clamp<int64> (base + pos, 0, static_cast<int64> (data.size())));
        if (result != nullptr)
            *result = static_cast<int64> (position);
        return kResultTrue;
    }
    tresult PLUGIN_API tell (int64* pos) override
    {
        if (pos != nullptr)
            *pos = static_cast<int64> (position);
        return kResultTrue;
    }

private:
    std::string data;
    std::size_t position = 0;
};

class Vst3Instance : public Instance
{
public:
    Vst3Instance (IPluginBase* c, Vst::IAudioProcessor* p) : component (c), processor (p)
    {
        component->initialize (nullptr);
        // Hosts switch on the buses they use: the notes in, every output.
        auto* buses = static_cast<Vst::IComponent*> (component);
        buses->activateBus (Vst::kEvent, Vst::kInput, 0, true);
        for (int bus = 0; bus < 16; ++bus)
            buses->activateBus (Vst::kAudio, Vst::kOutput, bus, true);
        for (auto& channel : storage)
            pointers.push_back (channel.data());
        for (int bus = 0; bus < 16; ++bus)
        {
            Vst::AudioBusBuffers buffers {};
            buffers.numChannels = 2;
            buffers.channelBuffers32 = pointers.data() + 2 * bus;
            outputs.push_back (buffers);
        }
        setOffline (false);
    }

    ~Vst3Instance() override
    {
        activate (false);
        processor->release();
        component->terminate();
        component->release();
    }

    float render (int velocity) override
    {
        EventList events;
        if (velocity >= 0)
        {
            Vst::Event e {};
            e.type = velocity > 0 ? Vst::Event::kNoteOnEvent : Vst::Event::kNoteOffEvent;
            if (velocity > 0)
                e.noteOn = { 0, 60, 0.0f, static_cast<float> (velocity) / 127.0f, 0, -1 };
            else
                e.noteOff = { 0, 60, 0.0f, -1, 0.0f };
            events.addEvent (e);
        }
        Vst::ProcessData data {};
        data.processMode = offline ? Vst::kOffline : Vst::kRealtime;
        data.symbolicSampleSize = Vst::kSample32;
        data.numSamples = blockSize;
        data.numOutputs = static_cast<int32> (outputs.size());
        data.outputs = outputs.data();
        data.inputEvents = &events;
        processor->process (data);
        float peak = 0.0f;
        for (float x : storage[0])
            peak = std::max (peak, std::abs (x));
        return peak;
    }

    void setOffline (bool value) override
    {
        activate (false);
        offline = value;
        Vst::ProcessSetup setup { offline ? Vst::kOffline : Vst::kRealtime, Vst::kSample32, blockSize, hostRate };
        processor->setupProcessing (setup);
        activate (true);
    }

    void restoreInstrument (const std::string& path) override
    {
        MemoryStream state (path + std::string (1, '\0'));
        static_cast<Vst::IComponent*> (component)->setState (&state);
    }

private:
    void activate (bool on)
    {
        if (on == active)
            return;
        auto* c = static_cast<Vst::IComponent*> (component);
        if (on)
        {
            c->setActive (true);
            processor->setProcessing (true);
        }
        else
        {
            processor->setProcessing (false);
            c->setActive (false);
        }
        active = on;
    }

    IPluginBase* component;
    Vst::IAudioProcessor* processor;
    bool offline = false, active = false;
    std::vector<std::vector<float>> storage = std::vector<std::vector<float>> (32, std::vector<float> (blockSize));
    std::vector<float*> pointers;
    std::vector<Vst::AudioBusBuffers> outputs;
};

//==============================================================================
// One plug-in library, loaded and unloaded as a host does.
class Format
{
public:
    virtual ~Format() = default;
    virtual std::unique_ptr<Instance> create() = 0;
};

class Vst2Format : public Format
{
public:
    Vst2Format() : library (dlopen (ZSP_VST2_PATH, RTLD_NOW | RTLD_LOCAL)) {}
    ~Vst2Format() override
    {
        if (library != nullptr)
            dlclose (library);
    }
    std::unique_ptr<Instance> create() override
    {
        using PluginMain = AEffect* (*) (audioMasterCallback);
        auto main = library != nullptr ? reinterpret_cast<PluginMain> (dlsym (library, "VSTPluginMain")) : nullptr;
        AEffect* effect = main != nullptr ? main (&hostCallback) : nullptr;
        return effect != nullptr ? std::make_unique<Vst2Instance> (effect) : nullptr;
    }

private:
    void* library;
};

class Vst3Format : public Format
{
public:
    Vst3Format() : library (dlopen (ZSP_VST3_MODULE, RTLD_NOW | RTLD_LOCAL))
    {
        auto entry = library != nullptr ? reinterpret_cast<bool (*) (void*)> (dlsym (library, "ModuleEntry")) : nullptr;
        auto getFactory = library != nullptr ? reinterpret_cast<IPluginFactory* (*)()> (dlsym (library, "GetPluginFactory")) : nullptr;
        if (entry == nullptr || getFactory == nullptr || ! entry (library) || (factory = getFactory()) == nullptr)
            return;
        for (int i = 0; i < factory->countClasses(); ++i)
        {
            PClassInfo info;
            if (factory->getClassInfo (i, &info) == kResultOk && std::string (info.category) == "Audio Module Class")
                std::memcpy (componentClass, info.cid, sizeof (componentClass));
        }
    }

    ~Vst3Format() override
    {
        if (factory != nullptr)
            factory->release();
        if (library == nullptr)
            return;
        if (auto exit = reinterpret_cast<bool (*)()> (dlsym (library, "ModuleExit")))
            exit();
        dlclose (library);
    }

    std::unique_ptr<Instance> create() override
    {
        void* object = nullptr;
        if (factory == nullptr || factory->createInstance (componentClass, componentId.bytes, &object) != kResultOk || object == nullptr)
            return nullptr;
        auto* component = static_cast<Vst::IComponent*> (object);
        void* processor = nullptr;
        if (component->queryInterface (audioProcessorId.bytes, &processor) != kResultOk || processor == nullptr)
        {
            component->release();
            return nullptr;
        }
        return std::make_unique<Vst3Instance> (component, static_cast<Vst::IAudioProcessor*> (processor));
    }

private:
    void* library;
    IPluginFactory* factory = nullptr;
    TUID componentClass {};
};

std::unique_ptr<Format> openFormat (const std::string& name)
{
    if (name == "VST3")
        return std::make_unique<Vst3Format>();
    return std::make_unique<Vst2Format>();
}

//==============================================================================
// Renders blocks until the instance sounds (its instrument has loaded and a
// held note plays), at most `blocks` of them; true when it sounded.
bool soundsWithin (Instance& instance, int blocks)
{
    instance.render (0);
    for (int i = 0; i < blocks; ++i)
    {
        if (instance.render (i % 64 == 0 ? 100 : -1) > 0.01f)
            return true;
        if (i % 64 == 63)
        {
            instance.render (0);
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
    }
    return false;
}

// Offline, a held note rendered for three seconds: the quietest block's peak
// from 1.5 s on, where the voice plays the halves its stream brought, past the
// second of the sample that a load keeps in memory.
float streamedPeak (Instance& instance)
{
    instance.setOffline (true);
    instance.render (0);
    instance.render (100);
    const int first = static_cast<int> (1.5 * hostRate) / blockSize;
    const int last = static_cast<int> (3.0 * hostRate) / blockSize;
    float quietest = 1.0f;
    for (int block = 1; block < last; ++block)
    {
        const float peak = instance.render();
        if (block >= first)
            quietest = std::min (quietest, peak);
    }
    instance.render (0);
    instance.setOffline (false);
    return quietest;
}

struct Folders
{
    testkit::TempFolder root { "stall" };
    std::string streamedHome, memoryHome, otherHome;
    std::string stalledSample, otherInstrument, quietInstrument;

    Folders()
    {
        const auto streamed = root.path() + "/streamed";
        const auto memory = root.path() + "/memory";
        const auto other = root.path() + "/other";
        const auto quiet = root.path() + "/quiet";
        for (const auto& folder : { streamed, memory, other, quiet })
            std::filesystem::create_directories (folder);
        // The streamed instrument's sample is what a stalled refill reads.
        if (writeInstrument (streamed, "Streamed", "streamed.wav", true).empty()
            || writeInstrument (memory, "Memory", "memory.wav", false).empty())
            return;
        stalledSample = streamed + "/streamed.wav";
        otherInstrument = writeInstrument (other, "Other", "other.wav", true);
        // Told from "Memory" by its level.
        quietInstrument = writeInstrument (quiet, "Quiet", "quiet.wav", false, 0.2f);
        streamedHome = makeHome (streamed);
        memoryHome = makeHome (memory);
        otherHome = makeHome (other);
    }

    bool isValid() const
    {
        return ! otherInstrument.empty() && ! quietInstrument.empty() && ! streamedHome.empty() && ! memoryHome.empty()
            && ! otherHome.empty();
    }
};

// While one read waits for good: instances of the format are made (each
// loading an instrument) and destroyed, and another instance's streamed
// audio arrives.
void makeAndDestroyOthers (Format& format, const Folders& folders)
{
    for (const auto& home : { folders.memoryHome, folders.otherHome })
    {
        SCOPED_TRACE (home);
        testenv::useHome (home);
        for (int round = 0; round < 2; ++round)
        {
            // Measured for the record, not judged: a hang is the watchdog's.
            const auto start = std::chrono::steady_clock::now();
            auto instance = format.create();
            ASSERT_NE (instance, nullptr);
            const auto made = std::chrono::steady_clock::now();
            instance.reset();
            const auto gone = std::chrono::steady_clock::now();
            std::printf ("while a read waits: made in %.3f s, destroyed in %.3f s\n",
                         std::chrono::duration<double> (made - start).count(),
                         std::chrono::duration<double> (gone - made).count());
        }
    }

    testenv::useHome (folders.otherHome);
    auto other = format.create();
    ASSERT_NE (other, nullptr);
    ASSERT_TRUE (soundsWithin (*other, 4000)) << "another streamed instrument never played";
    EXPECT_GT (streamedPeak (*other), 0.1f) << "another instance's streamed audio did not arrive";
}

// The level of a held note once it has sounded; 0 when it never did.
float heldLevel (Instance& instance, int blocks)
{
    if (! soundsWithin (instance, blocks))
        return 0.0f;
    float peak = 0.0f;
    for (int block = 0; block < 16; ++block)
        peak = std::max (peak, instance.render());
    instance.render (0);
    return peak;
}

// The level a held note settles at: the first notes after a load may still
// meet its end (the settings in force arrive with the load's completion).
float settledLevel (Instance& instance, int blocks)
{
    float level = heldLevel (instance, blocks);
    for (int attempt = 0; attempt < 20; ++attempt)
    {
        const float again = heldLevel (instance, 256);
        const bool steady = std::abs (again - level) <= 0.01f * level;
        level = again;
        if (steady)
            break;
    }
    return level;
}

std::string scenarioFormat()
{
    const char* value = std::getenv (scenarioVariable);
    return value != nullptr ? value : "";
}

// Runs the scenario test in a child process of this program and waits for it,
// at most `seconds`: a child still running then is killed, and fails.
void runInChild (const std::string& test, const std::string& format)
{
    const std::string filter = "--gtest_filter=StallScenario." + test;
    const std::string variable = std::string (scenarioVariable) + "=" + format;
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp (*e, scenarioVariable, std::strlen (scenarioVariable)) != 0)
            environment.emplace_back (*e);
    environment.push_back (variable);
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back (e.data());
    envp.push_back (nullptr);
    std::string self = "/proc/self/exe";
    std::vector<char*> argv { self.data(), const_cast<char*> (filter.c_str()), nullptr };

    pid_t child = 0;
    ASSERT_EQ (::posix_spawn (&child, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);

#if defined (__SANITIZE_ADDRESS__) || defined (__SANITIZE_THREAD__)
    constexpr int seconds = 600;
#else
    constexpr int seconds = 180;
#endif
    int status = 0;
    pid_t ended = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (seconds);
    while ((ended = ::waitpid (child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    if (ended == 0)
    {
        ::kill (child, SIGKILL);
        ::waitpid (child, &status, 0);
        FAIL() << format << " " << test << ": still running after " << seconds << " s (a host call or the exit hung)";
    }
    ASSERT_TRUE (WIFEXITED (status)) << format << " " << test << ": ended by signal " << WTERMSIG (status);
    EXPECT_EQ (WEXITSTATUS (status), 0) << format << " " << test << ": the scenario failed (its output is above)";
}
} // namespace

//==============================================================================
// The scenarios, run by the tests below in a child process each.

// A refill of one instance's streamed sample never returns.
TEST (StallScenario, StreamedSampleOfOneInstance)
{
    const auto formatName = scenarioFormat();
    if (formatName.empty())
        GTEST_SKIP() << "run by StalledDisk in a child process";
    ASSERT_TRUE (stall::available());
    Folders folders;
    ASSERT_TRUE (folders.isValid());
    auto format = openFormat (formatName);

    testenv::useHome (folders.streamedHome);
    auto stuck = format->create();
    ASSERT_NE (stuck, nullptr);
    ASSERT_TRUE (soundsWithin (*stuck, 4000)) << "the streamed instrument never played";

    // The next note's refill reads the sample: it waits for good.
    ASSERT_TRUE (stall::block (folders.stalledSample));
    stuck->render (0);
    stuck->render (100);
    ASSERT_TRUE (stall::waitForStalledReads (1, 30000)) << "no refill read the stalled sample";

    makeAndDestroyOthers (*format, folders);
    EXPECT_EQ (stall::waitingReads(), 1) << "the stalled read returned";

    // Destroyed while its refill still waits, and the service goes on.
    const auto start = std::chrono::steady_clock::now();
    stuck.reset();
    std::printf ("the instance whose refill waits destroyed in %.3f s\n",
                 std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ (stall::waitingReads(), 1) << "the stalled read returned";
    makeAndDestroyOthers (*format, folders);
    EXPECT_EQ (stall::waitingReads(), 1);
    // The process then ends with the read still waiting.
}

// A load of an instrument file whose reads never return.
TEST (StallScenario, LoadOfOneInstance)
{
    const auto formatName = scenarioFormat();
    if (formatName.empty())
        GTEST_SKIP() << "run by StalledDisk in a child process";
    ASSERT_TRUE (stall::available());
    Folders folders;
    ASSERT_TRUE (folders.isValid());
    auto format = openFormat (formatName);

    testenv::useHome (folders.memoryHome);
    auto loading = format->create();
    ASSERT_NE (loading, nullptr);
    const float loud = settledLevel (*loading, 4000);
    ASSERT_GT (loud, 0.05f) << "the first instrument never played";

    ASSERT_TRUE (stall::block (folders.otherInstrument));
    loading->restoreInstrument (folders.otherInstrument);
    ASSERT_TRUE (stall::waitForStalledReads (1, 30000)) << "the load never read the stalled file";

    // The instrument loaded before plays on while the load waits.
    EXPECT_NEAR (heldLevel (*loading, 256), loud, 0.05f * loud) << "the previous instrument went silent";

    // Another load replaces the stuck one, as a user picking again does.
    loading->restoreInstrument (folders.quietInstrument);
    float level = loud;
    for (int attempt = 0; attempt < 200 && level > 0.7f * loud; ++attempt)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
        level = heldLevel (*loading, 256);
    }
    level = settledLevel (*loading, 256);
    EXPECT_NEAR (level, 0.4f * loud, 0.1f * loud) << "a later load did not get through";

    // The stalled file again, and the instance closed while its load waits.
    loading->restoreInstrument (folders.otherInstrument);
    ASSERT_TRUE (stall::waitForStalledReads (2, 30000));
    const auto start = std::chrono::steady_clock::now();
    loading.reset();
    std::printf ("the instance whose load waits destroyed in %.3f s\n",
                 std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ (stall::waitingReads(), 2) << "a stalled read returned";

    // Other instances come and go meanwhile; the stalled file is not theirs.
    testenv::useHome (folders.memoryHome);
    for (int round = 0; round < 2; ++round)
    {
        auto instance = format->create();
        ASSERT_NE (instance, nullptr);
        EXPECT_GT (heldLevel (*instance, 4000), 0.05f);
    }
    EXPECT_EQ (stall::waitingReads(), 2);
}

//==============================================================================
// Each scenario in both formats, each in its own process.
class StalledDisk : public ::testing::TestWithParam<const char*>
{
};

TEST_P (StalledDisk, AStreamedSampleThatNeverReadsCostsOnlyItsOwnInstance)
{
    runInChild ("StreamedSampleOfOneInstance", GetParam());
}

TEST_P (StalledDisk, ALoadThatNeverReadsHoldsNoHostCallAndNoOtherLoad)
{
    runInChild ("LoadOfOneInstance", GetParam());
}

INSTANTIATE_TEST_SUITE_P (Formats, StalledDisk, ::testing::Values ("VST2", "VST3"));
