// Loads the built VST2 library the way a VST2 host does (dlopen and
// VSTPluginMain) and drives it through the dispatcher and processReplacing.
#include "pluginterfaces/vst2.x/aeffectx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "DynamicLibrary.h"
#include "../BusyCores.h"
#include "../TestEnvironment.h"
#include "tools/testkit/InstrumentWriter.h"
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{
//==============================================================================
// The numbers a VST2 host sends and reads, as open hosts document them. The
// plug-in is compiled against our header; a wrong number there means a host
// call that never reaches its handler or a flag the host never sees.
struct AbiNumber
{
    int ours, host;
};

constexpr AbiNumber abiNumbers[] = {
    { effSetProgram, 2 },           { effGetProgram, 3 },          { effEditOpen, 14 },
    { effEditClose, 15 },           { effEditIdle, 19 },           { effGetChunk, 23 },
    { effSetChunk, 24 },            { effProcessEvents, 25 },      { effGetOutputProperties, 34 },
    { effSetBypass, 44 },           { effCanDo, 51 },              { effGetTailSize, 52 },
    { effKeysRequired, 57 },        { effBeginSetProgram, 67 },    { effEndSetProgram, 68 },
    { effGetSpeakerArrangement, 69 }, { effGetNumMidiInputChannels, 78 },
    { audioMasterIOChanged, 13 },   { audioMasterGetTime, 7 },     { audioMasterUpdateDisplay, 42 },
    { audioMasterBeginEdit, 43 },   { audioMasterEndEdit, 44 },    { audioMasterCanDo, 37 },
    { kVstPinIsActive, 1 },         { kVstPinIsStereo, 2 },        { kVstPinUseSpeaker, 4 },
    { kSpeakerArrStereo, 1 },       { kSpeakerArr51, 15 },         { kSpeakerL, 1 },
    { kSpeakerLfe, 4 },             { kSpeakerLfe2, 19 },          { kVstSmpte25fps, 1 },
    { kVstSmpte60fps, 13 },         { kVstAutomationReading, 1 << 7 }, { kVstMaxProductStrLen, 64 },
};

constexpr bool abiNumbersMatch()
{
    for (const auto& n : abiNumbers)
        if (n.ours != n.host)
            return false;
    return true;
}
static_assert (abiNumbersMatch(), "an opcode or flag differs from the number hosts use");

// Records hosts allocate and plug-ins fill in, or the reverse.
static_assert (offsetof (AEffect, flags) == 56 && offsetof (AEffect, initialDelay) == 80);
static_assert (offsetof (AEffect, object) == 96 && offsetof (AEffect, uniqueID) == 112);
static_assert (offsetof (AEffect, processReplacing) == 120 && offsetof (AEffect, processDoubleReplacing) == 128);
static_assert (offsetof (VstTimeInfo, timeSigNumerator) == 64 && offsetof (VstTimeInfo, smpteOffset) == 72);
static_assert (offsetof (VstTimeInfo, smpteFrameRate) == 76 && offsetof (VstTimeInfo, flags) == 84);
static_assert (sizeof (VstTimeInfo) == 88);
static_assert (offsetof (VstPinProperties, flags) == 64 && offsetof (VstPinProperties, shortLabel) == 72);
static_assert (sizeof (VstPinProperties) == 128);
static_assert (offsetof (VstMidiEvent, midiData) == 24 && sizeof (VstMidiEvent) == 32);
static_assert (offsetof (VstMidiSysexEvent, dumpBytes) == 16 && offsetof (VstMidiSysexEvent, sysexDump) == 32);
static_assert (offsetof (VstEvents, events) == 16);
static_assert (offsetof (VstSpeakerArrangement, speakers) == 8 && sizeof (VstSpeakerProperties) == 112);

//==============================================================================
// What the host saw: the plug-in calls back from the host's thread, from
// JUCE's own message thread, and from the audio thread.
std::array<std::atomic<int>, 64> callbacksReceived {};
std::mutex callbackLock;
std::condition_variable callbackArrived;

VstTimeInfo timeInfo {};

// What the host answers when asked its process level; set for a test by
// ProcessLevelAnswer.
std::atomic<VstIntPtr> processLevel { kVstProcessLevelRealtime };

struct ProcessLevelAnswer
{
    explicit ProcessLevelAnswer (VstIntPtr level) { processLevel = level; }
    ~ProcessLevelAnswer() { processLevel = kVstProcessLevelRealtime; }
    void operator= (VstIntPtr level) { processLevel = level; }
};

VstIntPtr hostCallback (AEffect*, VstInt32 opcode, VstInt32, VstIntPtr, void*, float)
{
    if (opcode >= 0 && opcode < static_cast<VstInt32> (callbacksReceived.size()))
    {
        {
            const std::lock_guard<std::mutex> lock (callbackLock);
            ++callbacksReceived[static_cast<std::size_t> (opcode)];
        }
        callbackArrived.notify_all();
    }

    switch (opcode)
    {
        case audioMasterVersion: return 2400;
        case audioMasterGetTime:
            timeInfo.sampleRate = 48000.0;
            timeInfo.tempo = 96.0;
            timeInfo.timeSigNumerator = 3;
            timeInfo.timeSigDenominator = 4;
            timeInfo.flags = kVstTempoValid | kVstTimeSigValid | kVstTransportPlaying;
            return reinterpret_cast<VstIntPtr> (&timeInfo);
        case audioMasterGetSampleRate: return 48000;
        case audioMasterGetBlockSize: return 512;
        case audioMasterGetCurrentProcessLevel: return processLevel.load();
        default: return 0;
    }
}

int received (int opcode)
{
    return callbacksReceived[static_cast<std::size_t> (opcode)].load();
}

#ifdef _WIN32
// Delivers what the plug-in posted to the host's thread, waiting up to 5 ms for it.
void pumpMessages()
{
    MSG message;
    while (::PeekMessageW (&message, nullptr, 0, 0, PM_REMOVE))
    {
        ::TranslateMessage (&message);
        ::DispatchMessageW (&message);
    }
    ::MsgWaitForMultipleObjects (0, nullptr, FALSE, 5, QS_ALLINPUT);
}
#endif

// Waits up to 30 s for the callbacks the plug-in's message thread makes. On
// Windows that thread is the host's own, as in every Windows host: this one
// pumps its messages meanwhile. Linux: JUCE's wrapper runs a thread of its own.
template <typename Predicate>
bool waitForCallbacks (Predicate arrived)
{
#ifdef _WIN32
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while (! arrived())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        pumpMessages();
    }
    return true;
#else
    std::unique_lock<std::mutex> lock (callbackLock);
    return callbackArrived.wait_for (lock, std::chrono::seconds (30), arrived);
#endif
}

// Waits up to 30 s for a condition on the plug-in itself, which must not be
// asked while callbackLock is held.
template <typename Predicate>
bool eventually (Predicate holds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while (! holds())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
#ifdef _WIN32
        pumpMessages();
#else
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
#endif
    }
    return true;
}

using PluginMain = AEffect* (*) (audioMasterCallback);

constexpr std::int32_t fourCC (const char* c)
{
    return (std::int32_t (c[0]) << 24) | (std::int32_t (c[1]) << 16) | (std::int32_t (c[2]) << 8) | std::int32_t (c[3]);
}

struct MidiBlock
{
    VstMidiEvent events[2] {};
    struct
    {
        int numEvents;
        VstIntPtr reserved;
        VstEvent* events[2];
    } list {};

    MidiBlock (unsigned char status, unsigned char note, unsigned char velocity, int offset, bool withBend = true)
    {
        for (auto& e : events)
        {
            e.type = kVstMidiType;
            e.byteSize = sizeof (VstMidiEvent);
            e.deltaFrames = offset;
        }
        events[0].midiData[0] = static_cast<char> (status);
        events[0].midiData[1] = static_cast<char> (note);
        events[0].midiData[2] = static_cast<char> (velocity);
        // Pitch bend as the second event.
        events[1].midiData[0] = static_cast<char> (0xe0);
        events[1].midiData[1] = 0x00;
        events[1].midiData[2] = 0x50;
        list.numEvents = withBend ? 2 : 1;
        list.events[0] = reinterpret_cast<VstEvent*> (&events[0]);
        list.events[1] = reinterpret_cast<VstEvent*> (&events[1]);
    }
};

// One plug-in instance, opened and prepared as hosts do before processing.
class Plugin
{
public:
    Plugin()
    {
        for (auto& count : callbacksReceived)
            count = 0;

        library = dlopen (ZSP_VST2_PATH, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return;
        if (auto main = reinterpret_cast<PluginMain> (dlsym (library, "VSTPluginMain")))
            effect = main (&hostCallback);
        if (effect == nullptr)
            return;

        dispatch (effOpen);
        dispatch (effSetSampleRate, 0, 0, nullptr, 48000.0f);
        dispatch (effSetBlockSize, 0, blockSize);
        dispatch (effMainsChanged, 0, 1);
    }

    ~Plugin()
    {
        if (effect != nullptr)
        {
            dispatch (effMainsChanged, 0, 0);
            dispatch (effClose);
        }
        if (library != nullptr)
            dlclose (library);
    }

    Plugin (const Plugin&) = delete;
    Plugin& operator= (const Plugin&) = delete;

    VstIntPtr dispatch (int opcode, int index = 0, VstIntPtr value = 0, void* ptr = nullptr, float opt = 0.0f)
    {
        return effect->dispatcher (effect, opcode, index, value, ptr, opt);
    }

    // Renders one block after the given events; the peak over all outputs.
    float render (MidiBlock* midi = nullptr)
    {
        if (midi != nullptr)
            dispatch (effProcessEvents, 0, 0, &midi->list);
        effect->processReplacing (effect, nullptr, outputs.data(), blockSize);

        float peak = 0.0f;
        for (const auto& channel : storage)
            for (float x : channel)
                peak = std::isfinite (x) ? std::max (peak, std::abs (x)) : INFINITY;
        return peak;
    }

    // The plug-in's own diagnostic queries (vendor-specific, index "Qk71"):
    // "mode" gives bit 0 set while streaming voices wait for their halves,
    // bit 1 while the processor renders offline; "wait" the offline waits so far.
    VstIntPtr query (const char* what) { return dispatch (effVendorSpecific, fourCC ("Qk71"), fourCC (what)); }

    const std::vector<float>& channel (int c) const { return storage[static_cast<std::size_t> (c)]; }
    // The left channel of the main pair, as the last block left it.
    const std::vector<float>& mainLeft() const { return storage[0]; }

    static constexpr int blockSize = 512;
    void* library = nullptr;
    AEffect* effect = nullptr;

private:
    std::vector<std::vector<float>> storage = std::vector<std::vector<float>> (32, std::vector<float> (blockSize));
    std::vector<float*> outputs = [this] {
        std::vector<float*> pointers;
        for (auto& channel : storage)
            pointers.push_back (channel.data());
        return pointers;
    }();
};

// HOME and XDG_CONFIG_HOME pointed at a fresh folder while it lives; the
// plug-in reads them when an instance is made.
struct TemporaryHome
{
    TemporaryHome()
    {
        for (const char* name : { "HOME", "USERPROFILE", testenv::settingsFolderVariable })
            if (const char* value = std::getenv (name))
                previous.emplace_back (name, value);
        path = testenv::makeTemporaryFolder ("zsp-vst2-home");
        made = ! path.empty();
        testenv::useHome (path);
        testenv::set (testenv::settingsFolderVariable, (std::filesystem::path (path) / ".config").string().c_str());
    }

    ~TemporaryHome()
    {
        testenv::unset ("HOME");
        testenv::unset ("USERPROFILE");
        testenv::unset (testenv::settingsFolderVariable);
        for (const auto& [name, value] : previous)
            testenv::set (name.c_str(), value.c_str());
        std::error_code ignored;
        if (made)
            std::filesystem::remove_all (path, ignored);
    }

    TemporaryHome (const TemporaryHome&) = delete;
    TemporaryHome& operator= (const TemporaryHome&) = delete;

    std::string path;
    bool made = false;
    std::vector<std::pair<std::string, std::string>> previous;
};
} // namespace

TEST (Vst2Host, LoadsAsInstrumentAndProcesses)
{
    void* library = dlopen (ZSP_VST2_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (library, nullptr) << dlerror();

    auto main = reinterpret_cast<PluginMain> (dlsym (library, "VSTPluginMain"));
    ASSERT_NE (main, nullptr);

    // Each plug-in library keeps its own process-wide engine state: nothing
    // of the engine is exported for another library to bind to.
    EXPECT_EQ (dlsym (library, "_Z20registerStreamClientP15ZSEThreadClient"), nullptr);
    EXPECT_EQ (dlsym (library, "pitchTable"), nullptr);

    AEffect* effect = main (&hostCallback);
    ASSERT_NE (effect, nullptr);

    EXPECT_EQ (effect->magic, fourCC ("VstP"));
    EXPECT_EQ (effect->numInputs, 0);
    EXPECT_EQ (effect->numOutputs, 32);
    EXPECT_GE (effect->numPrograms, 1);
    const auto flags = effect->flags;
    EXPECT_TRUE (flags & effFlagsIsSynth);
    EXPECT_TRUE (flags & effFlagsHasEditor);
    EXPECT_TRUE (flags & effFlagsProgramChunks);
    EXPECT_TRUE (flags & effFlagsCanReplacing);
    EXPECT_EQ (effect->uniqueID, fourCC ("Qk71"));
    EXPECT_EQ (effect->version, 0x020A01);
    ASSERT_NE (effect->processReplacing, nullptr);

    auto dispatch = [effect] (int opcode, int index = 0, VstIntPtr value = 0, void* ptr = nullptr, float opt = 0.0f)
    { return effect->dispatcher (effect, opcode, index, value, ptr, opt); };

    dispatch (effOpen);

    char text[256] = {};
    dispatch (effGetEffectName, 0, 0, text);
    EXPECT_STREQ (text, "QK71 Beatloom");
    std::memset (text, 0, sizeof (text));
    dispatch (effGetVendorString, 0, 0, text);
    EXPECT_STREQ (text, "Sonnerac");
    EXPECT_GT (dispatch (effGetVendorVersion), 0);
    EXPECT_EQ (dispatch (effGetPlugCategory), kPlugCategSynth);

    dispatch (effSetSampleRate, 0, 0, nullptr, 48000.0f);
    dispatch (effSetBlockSize, 0, 512);
    dispatch (effMainsChanged, 0, 1);

    std::vector<std::vector<float>> storage (32, std::vector<float> (512, 123.0f));
    std::vector<float*> outputs;
    for (auto& channel : storage)
        outputs.push_back (channel.data());

    const int blockSizes[] = { 512, 64, 37, 1, 256 };
    int block = 0;
    for (int size : blockSizes)
    {
        MidiBlock midi (block % 2 == 0 ? 0x90 : 0x80, static_cast<unsigned char> (60 + block), 100, size - 1);
        dispatch (effProcessEvents, 0, 0, &midi.list);
        effect->processReplacing (effect, nullptr, outputs.data(), size);

        for (const auto& channel : storage)
            for (int i = 0; i < size; ++i)
                ASSERT_TRUE (std::isfinite (channel[static_cast<std::size_t> (i)])) << "block " << block;
        ++block;
    }

    dispatch (effMainsChanged, 0, 0);
    dispatch (effClose);
    EXPECT_EQ (dlclose (library), 0);
}

// Hosts build their mixer channels from the pin properties: 16 stereo pairs,
// each pair flagged on its first pin and labelled after its bus.
TEST (Vst2Host, OutputPinsAreSixteenNamedStereoPairs)
{
    Plugin plugin;
    ASSERT_NE (plugin.effect, nullptr) << dlerror();

    for (int pin = 0; pin < 32; ++pin)
    {
        SCOPED_TRACE (pin);
        VstPinProperties properties {};
        ASSERT_EQ (plugin.dispatch (effGetOutputProperties, pin, 0, &properties), 1);

        const int bus = pin / 2;
        const std::string busName = bus == 0 ? "Main" : "Aux " + std::to_string (bus);
        const std::string label = busName + (pin % 2 == 0 ? " L" : " R");
        EXPECT_STREQ (properties.label, label.c_str());
        // Active and described by its speaker; stereo on the left pin only.
        EXPECT_EQ (properties.flags, pin % 2 == 0 ? 1 | 2 | 4 : 1 | 4);
        EXPECT_EQ (properties.arrangementType, 1);
    }

    VstPinProperties beyond {};
    EXPECT_EQ (plugin.dispatch (effGetOutputProperties, 32, 0, &beyond), 0);
    EXPECT_EQ (plugin.dispatch (effGetInputProperties, 0, 0, &beyond), 0);

}

// Calls a host makes around programs and playback, answered by JUCE's
// handlers: no tail (the voices' releases end the sound), no keyboard focus
// for the editor, and the program brackets accepted without effect.
TEST (Vst2Host, AnswersTailKeysAndProgramBrackets)
{
    Plugin plugin;
    ASSERT_NE (plugin.effect, nullptr) << dlerror();

    EXPECT_EQ (plugin.dispatch (effGetTailSize), 0);
    EXPECT_EQ (plugin.dispatch (effKeysRequired), 0);
    char bypass[] = "bypass";
    EXPECT_EQ (plugin.dispatch (effCanDo, 0, 0, bypass), 1);

    const auto program = plugin.dispatch (effGetProgram);
    EXPECT_EQ (plugin.dispatch (effBeginSetProgram), 0);
    plugin.dispatch (effSetProgram, 0, program);
    EXPECT_EQ (plugin.dispatch (effEndSetProgram), 0);
    EXPECT_EQ (plugin.dispatch (effGetProgram), program);
    EXPECT_TRUE (std::isfinite (plugin.render()));
}

// A restored project: once the instrument is in, the host is told to refresh
// its display and its inputs and outputs (no editor is open, as in a project
// that loads in the background); the host's bypass silences the plug-in and
// lifting it lets the held note sound again.
TEST (Vst2Host, RestoreNotifiesTheHostAndBypassSilences)
{
    Plugin plugin;
    ASSERT_NE (plugin.effect, nullptr) << dlerror();

    // The state a project stores: the instrument's path, then its settings
    // (none here, so the file's own apply).
    std::string state = ZSP_DEMO_DIR "/Beatloom Demo.zse";
    state.push_back ('\0');
    plugin.dispatch (effSetChunk, 0, static_cast<VstIntPtr> (state.size()), state.data());

    // JUCE's message thread delivers the notifications.
    waitForCallbacks ([] { return received (audioMasterUpdateDisplay) > 0 && received (audioMasterIOChanged) > 0; });
    EXPECT_GT (received (audioMasterUpdateDisplay), 0);
    EXPECT_GT (received (audioMasterIOChanged), 0);

    MidiBlock chord (0x90, 60, 110, 0, false);
    float held = plugin.render (&chord);
    for (int block = 0; block < 8 && held == 0.0f; ++block)
        held = plugin.render();
    EXPECT_GT (held, 0.0f);
    EXPECT_TRUE (std::isfinite (held));

    EXPECT_EQ (plugin.dispatch (effSetBypass, 0, 1), 1);
    EXPECT_EQ (plugin.render(), 0.0f);
    EXPECT_EQ (plugin.render(), 0.0f);
    EXPECT_EQ (plugin.dispatch (effSetBypass, 0, 0), 1);
    EXPECT_GT (plugin.render(), 0.0f);
}

// As plug-in validators check a restore: the chunk is saved, every parameter
// is set to a random value, the chunk is restored, and every parameter is
// read at once (the restore's job runs on the plug-in's own threads, so this
// host's next call may come before it); then again once the plug-in has told
// the host that the restore ended.
TEST (Vst2Host, EveryParameterReadsTheRestoredValueAtOnce)
{
    // A home of its own: no instruments folder remembered by another test,
    // so the only load is the one asked for here.
    const TemporaryHome home;
    ASSERT_TRUE (home.made);

    Plugin plugin;
    ASSERT_NE (plugin.effect, nullptr) << dlerror();
    auto* effect = plugin.effect;
    ASSERT_EQ (effect->numParams, 93);

    auto displayUpdates = [] { return received (audioMasterUpdateDisplay); };
    auto waitForDisplayUpdateAfter = [] (int count) {
        return waitForCallbacks ([count] { return received (audioMasterUpdateDisplay) > count; });
    };
    auto saveChunk = [&] {
        void* data = nullptr;
        const auto size = plugin.dispatch (effGetChunk, 0, 0, &data);
        const auto* bytes = static_cast<const unsigned char*> (data);
        return size > 0 && bytes != nullptr ? std::vector<unsigned char> (bytes, bytes + size) : std::vector<unsigned char>();
    };

    // The demo instrument, loaded from a project that names only its path.
    std::string pathOnly = ZSP_DEMO_DIR "/Beatloom Demo.zse";
    pathOnly.push_back ('\0');
    const int beforeLoad = displayUpdates();
    plugin.dispatch (effSetChunk, 0, static_cast<VstIntPtr> (pathOnly.size()), pathOnly.data());
    ASSERT_TRUE (waitForDisplayUpdateAfter (beforeLoad)) << "the demo did not load";

    const auto saved = saveChunk();
    ASSERT_GT (saved.size(), pathOnly.size() + 600);
    std::vector<float> savedValues;
    for (int i = 0; i < effect->numParams; ++i)
        savedValues.push_back (effect->getParameter (effect, i));

    auto differences = [&] {
        std::string text;
        for (int i = 0; i < effect->numParams; ++i)
        {
            const float value = effect->getParameter (effect, i);
            if (std::abs (value - savedValues[static_cast<std::size_t> (i)]) > 1.0e-6f)
            {
                char name[256] = {};
                plugin.dispatch (effGetParamName, i, 0, name);
                text += "\n  " + std::string (name) + ": " + std::to_string (value) + " instead of "
                      + std::to_string (savedValues[static_cast<std::size_t> (i)]);
            }
        }
        return text;
    };

    for (const unsigned seed : { 1u, 7u, 23u, 1001u })
    {
        SCOPED_TRACE ("seed " + std::to_string (seed));
        std::mt19937 random (seed);
        std::uniform_real_distribution<float> unit (0.0f, 1.0f);
        for (int i = 0; i < effect->numParams; ++i)
            effect->setParameter (effect, i, unit (random));
        plugin.render();
        ASSERT_NE (differences(), "") << "the random values did not arrive";

        auto chunk = saved; // hosts hand over a copy they own
        const int beforeRestore = displayUpdates();
        plugin.dispatch (effSetChunk, 0, static_cast<VstIntPtr> (chunk.size()), chunk.data());
        EXPECT_EQ (differences(), "") << "right after the restore";

        ASSERT_TRUE (waitForDisplayUpdateAfter (beforeRestore)) << "the restore did not end";
        EXPECT_EQ (differences(), "") << "after the restore's job";
        EXPECT_EQ (saveChunk(), saved);
    }
}

//==============================================================================
// Exports from hosts that do not say they render offline. Many VST2 hosts
// answer "not supported" to the process-level question, also while they
// export as fast as they can; a streamed instrument must then still get every
// half it plays, while a host that plays in real time is never made to wait.
namespace
{
constexpr double hostRate = 48000.0;

int blocksFor (double seconds)
{
    return static_cast<int> (std::ceil (seconds * hostRate / Plugin::blockSize));
}

// The MIDI events of one block.
struct EventBlock
{
    static constexpr int capacity = 16;
    VstMidiEvent events[capacity] {};
    struct
    {
        VstInt32 numEvents;
        VstIntPtr reserved;
        VstEvent* events[capacity];
    } list {};

    void add (unsigned char status, int key, unsigned char velocity, int offset)
    {
        ASSERT_LT (list.numEvents, capacity);
        auto& e = events[list.numEvents];
        e.type = kVstMidiType;
        e.byteSize = sizeof (VstMidiEvent);
        e.deltaFrames = offset;
        e.midiData[0] = static_cast<char> (status);
        e.midiData[1] = static_cast<char> (key);
        e.midiData[2] = static_cast<char> (velocity);
        list.events[list.numEvents++] = reinterpret_cast<VstEvent*> (&e);
    }
};

struct Note
{
    int key;
    double on, off; // seconds from the first block rendered with the notes
};

// The block's notes, handed to the plug-in before the block is rendered.
void sendNotes (Plugin& plugin, const std::vector<Note>& notes, int block)
{
    const auto first = static_cast<long long> (block) * Plugin::blockSize;
    EventBlock midi;
    for (const auto& note : notes)
        for (const auto& [status, seconds] : { std::pair<unsigned char, double> { 0x90, note.on }, { 0x80, note.off } })
            if (const auto at = std::llround (seconds * hostRate); at >= first && at < first + Plugin::blockSize)
                midi.add (status, note.key, 100, static_cast<int> (at - first));
    if (midi.list.numEvents > 0)
        plugin.dispatch (effProcessEvents, 0, 0, &midi.list);
}

// A sine held in the instrument file, played from memory or streamed through
// halves of 512 frames, so that the streaming thread is asked for a half
// every few milliseconds of audio.
std::string writeTone (const std::string& folder, bool streaming)
{
    constexpr int fileRate = 44100;
    std::vector<float> frames (static_cast<std::size_t> (4 * fileRate));
    for (std::size_t i = 0; i < frames.size(); ++i)
        frames[i] = static_cast<float> (0.4 * std::sin (6.283185307179586 * 300.0 * static_cast<double> (i) / fileRate));
    const auto sample = testkit::monoSample (std::move (frames), fileRate);

    testkit::InstrumentWriter w;
    w.embedded = true;
    w.settings.streaming = w.settings.fileStreaming = streaming ? 1 : 0;
    w.settings.sixteenBit = w.settings.fileSixteenBit = 0;
    w.settings.streamLength = w.settings.fileStreamLength = 512;
    auto& group = w.addGroup ("Tones");
    group.settings.active = 1;
    auto zone = testkit::zoneSettings (60, 0, 127, sample->numFrames());
    zone.release = 20.0f;
    group.addZone ("tone.wav", sample, zone);

    const auto path = (std::filesystem::path (folder) / (streaming ? "streamed.zse" : "memory.zse")).string();
    return w.write (path) ? path : std::string();
}

// Loads the instrument as a project that names only its path does; true once
// the plug-in has told the host that it is in.
bool loadInstrument (Plugin& plugin, const std::string& path)
{
    std::string chunk = path;
    chunk.push_back ('\0');
    const int before = received (audioMasterUpdateDisplay);
    plugin.dispatch (effSetChunk, 0, static_cast<VstIntPtr> (chunk.size()), chunk.data());
    return waitForCallbacks ([before] { return received (audioMasterUpdateDisplay) > before; });
}

constexpr VstIntPtr streamingWaits = 1, nonRealtime = 2; // bits of the "mode" query
} // namespace

TEST (Vst2Host, AnExportThatIsNotSaidGetsEveryStreamedFrame)
{
    // As an export by a host that answers "not supported": as fast as the
    // host can, with every core busy so that the streaming thread falls
    // behind. The first seconds (silence here) tell the plug-in that the host
    // runs ahead of the clock; from then on the streamed instrument must come
    // out exactly as the one held in memory, on every output channel.
    const TemporaryHome home;
    ASSERT_TRUE (home.made);
    const ProcessLevelAnswer answer (kVstProcessLevelUnknown);

    std::vector<Note> notes { { 60, 0.0, 0.6 }, { 67, 0.6, 1.2 }, { 72, 1.2, 1.8 } };
    for (int i = 0; i < 8; ++i)
        notes.push_back ({ 48 + 3 * i, 1.9 + 0.01 * i, 2.4 });
    const int blocks = blocksFor (2.7);

    const BusyCores busy;
    std::vector<float> audio[2];
    for (const bool streaming : { false, true })
    {
        SCOPED_TRACE (streaming ? "streamed" : "from memory");
        const auto path = writeTone (home.path, streaming);
        ASSERT_FALSE (path.empty());
        Plugin plugin;
        ASSERT_NE (plugin.effect, nullptr) << dlerror();
        ASSERT_TRUE (loadInstrument (plugin, path));

        for (int block = 0; block < blocksFor (4.0); ++block)
            plugin.render();
        // The guess changes the streaming waits only.
        EXPECT_EQ (plugin.query ("mode"), streamingWaits);

        auto& out = audio[streaming ? 1 : 0];
        for (int block = 0; block < blocks; ++block)
        {
            sendNotes (plugin, notes, block);
            plugin.render();
            for (int c = 0; c < 32; ++c)
                out.insert (out.end(), plugin.channel (c).begin(), plugin.channel (c).end());
        }
        EXPECT_EQ (plugin.query ("mode"), streamingWaits);
    }

    const auto& memory = audio[0];
    const auto& streamed = audio[1];
    ASSERT_EQ (streamed.size(), memory.size());
    EXPECT_GT (*std::max_element (memory.begin(), memory.end()), 0.1f) << "nothing sounded";
    const auto differs = std::mismatch (memory.begin(), memory.end(), streamed.begin());
    if (differs.first != memory.end())
    {
        const auto index = static_cast<std::size_t> (differs.first - memory.begin());
        const auto block = index / (32 * Plugin::blockSize);
        const auto within = index % (32 * Plugin::blockSize);
        FAIL() << "channel " << within / Plugin::blockSize << " differs at "
               << static_cast<double> (block * Plugin::blockSize + within % Plugin::blockSize) / hostRate << " s: "
               << *differs.second << " instead of " << *differs.first;
    }
}

TEST (Vst2Host, AHostThatPlaysInRealTimeWithoutSayingSoNeverWaits)
{
    // The same host paced by the clock, as a sound card paces it (a late
    // block is not made up for): the streaming voices never wait, whatever
    // the streaming thread does.
    const TemporaryHome home;
    ASSERT_TRUE (home.made);
    const ProcessLevelAnswer answer (kVstProcessLevelUnknown);
    const auto path = writeTone (home.path, true);
    ASSERT_FALSE (path.empty());

    Plugin plugin;
    ASSERT_NE (plugin.effect, nullptr) << dlerror();
    ASSERT_TRUE (loadInstrument (plugin, path));

    const std::vector<Note> notes { { 60, 0.0, 3.5 }, { 64, 0.0, 3.5 }, { 67, 0.5, 3.5 }, { 72, 1.0, 3.5 } };
    const auto blockLength = std::chrono::duration_cast<std::chrono::steady_clock::duration> (
        std::chrono::duration<double> (Plugin::blockSize / hostRate));
    auto due = std::chrono::steady_clock::now();
    float loudest = 0.0f;
    for (int block = 0; block < blocksFor (3.0); ++block)
    {
        std::this_thread::sleep_until (due);
        due = std::max (due + blockLength, std::chrono::steady_clock::now());
        sendNotes (plugin, notes, block);
        loudest = std::max (loudest, plugin.render());
        ASSERT_EQ (plugin.query ("mode"), 0) << "block " << block;
    }
    EXPECT_GT (loudest, 0.1f) << "nothing sounded";
    EXPECT_EQ (plugin.query ("wait"), 0);
}

TEST (Vst2Host, TheHostsProcessLevelIsTakenAsItSaysAndGuessedOnlyWhenItDoesNot)
{
    // Four seconds of audio as fast as the host can, after each answer to
    // the process-level question. A level the interface does not define says
    // nothing, as "not supported" does.
    const TemporaryHome home;
    ASSERT_TRUE (home.made);
    struct Case
    {
        const char* name;
        VstIntPtr level;
        VstIntPtr mode;
    };
    const Case cases[] = {
        { "real time", kVstProcessLevelRealtime, 0 },
        { "user", kVstProcessLevelUser, 0 },
        { "prefetch", kVstProcessLevelPrefetch, 0 },
        { "offline", kVstProcessLevelOffline, streamingWaits | nonRealtime },
        { "not supported", kVstProcessLevelUnknown, streamingWaits },
        { "undefined: 99", 99, streamingWaits },
        { "undefined: -1", -1, streamingWaits },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const ProcessLevelAnswer answer (c.level);
        Plugin plugin;
        ASSERT_NE (plugin.effect, nullptr) << dlerror();
        for (int block = 0; block < blocksFor (4.0); ++block)
            plugin.render();
        EXPECT_EQ (plugin.query ("mode"), c.mode);
    }
}

TEST (Vst2Host, AHostThatStartsAnExportMidSessionIsHonouredAtTheNextBlock)
{
    const TemporaryHome home;
    ASSERT_TRUE (home.made);
    ProcessLevelAnswer answer (kVstProcessLevelRealtime);
    Plugin plugin;
    ASSERT_NE (plugin.effect, nullptr) << dlerror();

    const std::pair<VstIntPtr, VstIntPtr> steps[] = {
        { kVstProcessLevelRealtime, 0 },
        { kVstProcessLevelOffline, streamingWaits | nonRealtime },
        { kVstProcessLevelRealtime, 0 },
        { kVstProcessLevelOffline, streamingWaits | nonRealtime },
    };
    for (const auto& [level, mode] : steps)
    {
        answer = level;
        plugin.render();
        EXPECT_EQ (plugin.query ("mode"), mode) << "level " << level;
    }
}

// Chunks from a damaged or crafted project, each cut to every length from 0
// up and handed over in a buffer of exactly that length (ASan sees any read
// past it), as a bank chunk and as a program chunk. Those that name no
// instrument change nothing; the saved chunk restores after them all.
TEST (Vst2Host, HostileChunksOfEveryLengthAreReadWithinThemselves)
{
    const TemporaryHome home;
    ASSERT_TRUE (home.made);

    Plugin plugin;
    ASSERT_NE (plugin.effect, nullptr) << dlerror();
    auto* effect = plugin.effect;

    auto saveChunk = [&] {
        void* data = nullptr;
        const auto size = plugin.dispatch (effGetChunk, 0, 0, &data);
        const auto* bytes = static_cast<const unsigned char*> (data);
        return size > 0 && bytes != nullptr ? std::vector<unsigned char> (bytes, bytes + size) : std::vector<unsigned char>();
    };
    auto setChunk = [&] (const std::vector<unsigned char>& content, std::size_t length, int index) {
        const std::unique_ptr<unsigned char[]> exact (new unsigned char[length == 0 ? 1 : length]);
        std::copy (content.begin(), content.begin() + static_cast<std::ptrdiff_t> (length), exact.get());
        plugin.dispatch (effSetChunk, index, static_cast<VstIntPtr> (length), exact.get());
    };

    std::string pathOnly = ZSP_DEMO_DIR "/Beatloom Demo.zse";
    pathOnly.push_back ('\0');
    const int beforeLoad = received (audioMasterUpdateDisplay);
    plugin.dispatch (effSetChunk, 0, static_cast<VstIntPtr> (pathOnly.size()), pathOnly.data());
    ASSERT_TRUE (waitForCallbacks ([beforeLoad] { return received (audioMasterUpdateDisplay) > beforeLoad; }))
        << "the demo did not load";

    const auto saved = saveChunk();
    ASSERT_GT (saved.size(), pathOnly.size() + 600);
    const std::vector<unsigned char> body (saved.begin() + static_cast<std::ptrdiff_t> (pathOnly.size()), saved.end());
    std::vector<float> savedValues;
    for (int i = 0; i < effect->numParams; ++i)
        savedValues.push_back (effect->getParameter (effect, i));
    auto unchanged = [&] {
        for (int i = 0; i < effect->numParams; ++i)
            if (std::abs (effect->getParameter (effect, i) - savedValues[static_cast<std::size_t> (i)]) > 1.0e-6f)
                return false;
        return saveChunk() == saved;
    };

    auto join = [] (std::vector<unsigned char> head, const std::vector<unsigned char>& tail) {
        head.insert (head.end(), tail.begin(), tail.end());
        return head;
    };
    struct Case { const char* what; std::vector<unsigned char> content; };
    const Case refused[] = {
        // Longer than any path the plug-in looks for.
        { "text without an end", std::vector<unsigned char> (5000, 'a') },
        { "an empty path", join ({ 0 }, body) },
        { "a path that is not UTF-8", join ({ 0xff, 0xfe, 0xc0, 0x80, 'x', 0 }, body) },
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE (c.what);
        for (std::size_t length = 0; length <= c.content.size(); ++length)
            for (const int index : { 0, 1 })
                setChunk (c.content, length, index);
        EXPECT_TRUE (unchanged());
    }

    // A path, then settings and groups that claim far more groups than they
    // hold; its file is not an instrument, so no length of it loads.
    const auto notAnInstrument = std::filesystem::path (home.path) / "not an instrument.zse";
    std::FILE* file = std::fopen (notAnInstrument.string().c_str(), "wb");
    ASSERT_NE (file, nullptr);
    std::fputs ("not an instrument", file);
    std::fclose (file);
    auto hostile = notAnInstrument.string();
    std::vector<unsigned char> claimsMore (hostile.begin(), hostile.end());
    claimsMore.push_back (0);
    claimsMore = join (claimsMore, body);
    constexpr std::size_t settingsBytes = 592; // then the group count
    const auto countAt = claimsMore.size() - body.size() + settingsBytes;
    for (std::size_t i = 0; i < 4; ++i)
        claimsMore[countAt + i] = i < 3 ? 0xff : 0x7f;
    for (std::size_t length = 0; length <= claimsMore.size(); ++length)
        for (const int index : { 0, 1 })
            setChunk (claimsMore, length, index);

    auto copy = saved;
    plugin.dispatch (effSetChunk, 0, static_cast<VstIntPtr> (copy.size()), copy.data());
    EXPECT_TRUE (eventually (unchanged)) << "the saved chunk did not restore";
}

// A project saved with LFO Depth 1.0 and reopened: the load's controller
// resets (the mod wheel's to 0 among them) reach the render after the
// restore has written the saved settings. The saved depth outranks them
// whatever the Mod Source: the note plays with vibrato and saves 1.0 again.
TEST (Vst2Host, ARestoredLfoDepthOutranksTheLoadsControllerResets)
{
    const TemporaryHome home;
    ASSERT_TRUE (home.made);

    std::string pathOnly = ZSP_DEMO_DIR "/Beatloom Demo.zse";
    pathOnly.push_back ('\0');
    auto saveChunk = [] (Plugin& plugin) {
        void* data = nullptr;
        const auto size = plugin.dispatch (effGetChunk, 0, 0, &data);
        const auto* bytes = static_cast<const unsigned char*> (data);
        return size > 0 && bytes != nullptr ? std::vector<unsigned char> (bytes, bytes + size) : std::vector<unsigned char>();
    };
    auto loaded = [] (Plugin& plugin, std::vector<unsigned char> chunk) {
        const int before = received (audioMasterUpdateDisplay);
        plugin.dispatch (effSetChunk, 0, static_cast<VstIntPtr> (chunk.size()), chunk.data());
        return waitForCallbacks ([before] { return received (audioMasterUpdateDisplay) > before; });
    };

    std::vector<unsigned char> fileChunk;
    {
        Plugin plugin;
        ASSERT_NE (plugin.effect, nullptr) << dlerror();
        ASSERT_TRUE (loaded (plugin, { pathOnly.begin(), pathOnly.end() }));
        fileChunk = saveChunk (plugin);
    }
    ASSERT_GT (fileChunk.size(), pathOnly.size() + 600);

    // Settings offsets 60 (LFO target), 64 (Mod Source), 68 (rate), 72 (depth).
    const std::size_t settings = pathOnly.size();
    auto withLfo = [&] (std::int32_t modSource, float depth) {
        auto chunk = fileChunk;
        const std::int32_t pitch = 1;
        const float rate = 5.0f;
        std::memcpy (chunk.data() + settings + 60, &pitch, 4);
        std::memcpy (chunk.data() + settings + 64, &modSource, 4);
        std::memcpy (chunk.data() + settings + 68, &rate, 4);
        std::memcpy (chunk.data() + settings + 72, &depth, 4);
        return chunk;
    };
    // A fresh instance restores the chunk (a load of the file) and holds a
    // note at full velocity for a second.
    auto restoredAndPlayed = [&] (const std::vector<unsigned char>& chunk, float& savedDepth) {
        std::vector<float> audio;
        Plugin plugin;
        if (plugin.effect == nullptr || ! loaded (plugin, chunk))
            return audio;
        MidiBlock note (0x90, 60, 127, 0, false);
        plugin.render (&note);
        audio = plugin.mainLeft();
        for (int block = 0; block < 94; ++block)
        {
            plugin.render();
            audio.insert (audio.end(), plugin.mainLeft().begin(), plugin.mainLeft().end());
        }
        const auto saved = saveChunk (plugin);
        savedDepth = saved.size() >= settings + 76 ? [&] { float d; std::memcpy (&d, saved.data() + settings + 72, 4); return d; }() : -1.0f;
        return audio;
    };

    // Without vibrato: no source, depth 0 (velocity as the source would set it).
    float stillDepth = -1.0f;
    const auto still = restoredAndPlayed (withLfo (0, 0.0f), stillDepth);
    for (std::int32_t modSource = 0; modSource <= 3; ++modSource)
    {
        SCOPED_TRACE ("Mod Source " + std::to_string (modSource));
        float vibratoDepth = -1.0f;
        const auto vibrato = restoredAndPlayed (withLfo (modSource, 1.0f), vibratoDepth);
        ASSERT_EQ (still.size(), vibrato.size());
        ASSERT_FALSE (vibrato.empty());
        EXPECT_EQ (vibratoDepth, 1.0f) << "the saved depth was lost";
        float largest = 0.0f;
        for (std::size_t i = 0; i < still.size(); ++i)
            largest = std::max (largest, std::abs (still[i] - vibrato[i]));
        EXPECT_GT (largest, 0.01f) << "no vibrato";
    }
}

