// Loads the built VST2 library the way a VST2 host does (dlopen and
// VSTPluginMain) and drives it through the dispatcher and processReplacing.
#include <pluginterfaces/fst/aeffectx.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <vector>

namespace
{
VstTimeInfo timeInfo {};

t_fstPtrInt hostCallback (AEffect*, int opcode, int, t_fstPtrInt, void* const, float)
{
    switch (opcode)
    {
        case audioMasterVersion: return 2400;
        case audioMasterGetTime:
            timeInfo.sampleRate = 48000.0;
            timeInfo.tempo = 96.0;
            timeInfo.timeSigNumerator = 3;
            timeInfo.timeSigDenominator = 4;
            timeInfo.flags = kVstTempoValid | kVstTimeSigValid | kVstTransportPlaying;
            return reinterpret_cast<t_fstPtrInt> (&timeInfo);
        case audioMasterGetSampleRate: return 48000;
        case audioMasterGetBlockSize: return 512;
        case audioMasterGetCurrentProcessLevel: return kVstProcessLevelRealtime;
        default: return 0;
    }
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
        t_fstPtrInt reserved;
        VstEvent* events[2];
    } list {};

    MidiBlock (unsigned char status, unsigned char note, unsigned char velocity, int offset)
    {
        for (auto& e : events)
        {
            e.type = kVstMidiType;
            e.byteSize = sizeof (VstMidiEvent);
            e.deltaFrames = offset;
        }
        events[0].midiData[0] = status;
        events[0].midiData[1] = note;
        events[0].midiData[2] = velocity;
        // Pitch bend as the second event.
        events[1].midiData[0] = 0xe0;
        events[1].midiData[1] = 0x00;
        events[1].midiData[2] = 0x50;
        list.numEvents = 2;
        list.events[0] = reinterpret_cast<VstEvent*> (&events[0]);
        list.events[1] = reinterpret_cast<VstEvent*> (&events[1]);
    }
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

    auto dispatch = [effect] (int opcode, int index = 0, t_fstPtrInt value = 0, void* ptr = nullptr, float opt = 0.0f)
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
