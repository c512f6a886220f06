/*
 * Checks MInstrument through its public accessors. It covers the default settings block and how
 * applySettings turns gain, pan, cutoff and reverb fields into render-engine and filter values. It
 * also covers how the file fields are copied in before the voice pool is rebuilt. Further tests
 * cover the group list (selection, activation and the delegate's callback counts), the streaming
 * versus memory voice pool, and host tempo and sample-rate handling. The last tests cover the
 * shared streaming service, whose user count and thread follow the number of live instruments.
 */
#include "engine/instrument/Group.h"
#include "engine/instrument/Instrument.h"
#include "engine/voices/StreamingService.h"
#include "engine/voices/StreamingVoice.h"
#include "tests/VoicePool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace
{
// Delegate that counts the two callbacks the tests check. loadingProgress returns true, and
// requestFolderLocation leaves the buffer untouched.
struct CountingDelegate : ZSEDelegate
{
    int groupChanges = 0;
    int applied = 0;
    bool loadingProgress (float, const std::string&, const std::string&) override { return true; }
    void groupStateChanged() override { ++groupChanges; }
    void requestFolderLocation (const std::string&, char*) override {}
    void parametersApplied() override { ++applied; }
};
} // namespace

TEST (InstrumentSettings, FreshEngineHoldsTheDefaults)
{
    MInstrument instrument;
    // The block's values are checked against the field descriptors.
    const auto defaults = makeDefaultSettings();
    // memcmp compares the whole block byte for byte, padding included, so a field the constructor
    // leaves unset shows up here.
    EXPECT_EQ (std::memcmp (&instrument.getSettings(), &defaults, sizeof (defaults)), 0);

    EXPECT_EQ (instrument.getName(), "Untitled");
    EXPECT_EQ (instrument.getVendor(), "Velkorn");
    EXPECT_EQ (instrument.getImageSize(), 0);
    EXPECT_EQ (instrument.getLayout().size(), 1036u);
    // A fresh engine's gain target is unity before any applySettings call.
    EXPECT_FLOAT_EQ (instrument.getRenderEngine().getGainTarget(), 1.0f);
}

// The engine's reset writes what the descriptors' defaults write and leaves
// every other byte (the file's own fields) as it was.
TEST (InstrumentSettings, DefaultsLeaveFileFieldsAlone)
{
    MInstrument instrument;
    // Every byte is first filled with one value, so the bytes that neither reset writes stay
    // recognisable. The comparison then shows that setDefaultSettings touches exactly what
    // applyDefaultSettings touches.
    std::memset (&instrument.editSettings(), 0x41, sizeof (instrument.editSettings()));
    auto expected = instrument.getSettings();
    applyDefaultSettings (expected);
    instrument.setDefaultSettings();
    EXPECT_EQ (std::memcmp (&instrument.getSettings(), &expected, sizeof (expected)), 0);
}

TEST (InstrumentSettings, ApplyDerivesGainPanAndCallsBack)
{
    // gainDb is in decibels and the expected linear gain is 10^(dB/20): 6 dB gives 1.9953, -6 dB
    // gives 0.50119, and -120.5 dB comes out at zero within the tolerance. Pan lowers only the
    // side away from it: pan -0.25 leaves left at 1 and right at 0.75, pan 0.5 gives left 0.5, and
    // pan -1 silences the right.
    struct Case { float gainDb; float expectedGain; float pan; float left; float right; };
    const Case cases[] = {
        { -120.5f, 0.0f, 0.0f, 1.0f, 1.0f },
        { 0.0f, 1.0f, -0.25f, 1.0f, 0.75f },
        { 6.0f, 1.9953f, 0.5f, 0.5f, 1.0f },
        { -6.0f, 0.50119f, -1.0f, 1.0f, 0.0f },
    };

    MInstrument instrument;
    CountingDelegate delegate;
    instrument.setDelegate (&delegate);

    // One instrument is reused, so each case overwrites gain and pan and applies again. Each apply
    // fires parametersApplied once, which gives the count of 4 below.
    for (const auto& c : cases)
    {
        instrument.editSettings().gain = c.gainDb;
        instrument.editSettings().pan = c.pan;
        instrument.applySettings();
        EXPECT_NEAR (instrument.getRenderEngine().getGainTarget(), c.expectedGain, 1e-4f) << c.gainDb;
        EXPECT_FLOAT_EQ (instrument.getRenderEngine().getPanLeft(), c.left) << c.pan;
        EXPECT_FLOAT_EQ (instrument.getRenderEngine().getPanRight(), c.right) << c.pan;
    }
    EXPECT_EQ (delegate.applied, 4);
}

TEST (InstrumentSettings, FilterFollowsCutoffAndSampleRate)
{
    struct Case { float cutoff; double hz; };
    // Cutoff maps linearly onto 20 Hz to 20000 Hz, so a cutoff of 0.5 gives 20 + 0.5 × 19980 =
    // 10010 Hz.
    const Case cases[] = { { 0.0f, 20.0 }, { 0.5f, 10010.0 }, { 1.0f, 20000.0 } };

    for (const auto& c : cases)
    {
        // A fresh instrument per case starts at the 44100 Hz rate that the first expected design
        // uses.
        MInstrument instrument;
        instrument.editSettings().filterType = 1;
        instrument.editSettings().cutoff = c.cutoff;
        instrument.applySettings();

        MBiquad expected;
        // The coefficients are compared with a separate design made from the same arguments, not
        // with fixed numbers, so only the mapping from settings to design is under test.
        ASSERT_TRUE (designBiquad (expected, 0, c.hz, 44100.0, 1.0, 0.0));
        EXPECT_FLOAT_EQ (instrument.getFilterCoefficients().b0, expected.b0) << c.cutoff;
        EXPECT_FLOAT_EQ (instrument.getFilterCoefficients().a1, expected.a1) << c.cutoff;

        // A new rate re-derives the design at once.
        instrument.setSampleRate (96000.0f);
        // Only the rate argument differs from the first design, so equal coefficients show the
        // stored cutoff was reused for the new rate.
        ASSERT_TRUE (designBiquad (expected, 0, c.hz, 96000.0, 1.0, 0.0));
        EXPECT_FLOAT_EQ (instrument.getFilterCoefficients().b0, expected.b0) << c.cutoff;
        EXPECT_FLOAT_EQ (instrument.getFilterCoefficients().a2, expected.a2) << c.cutoff;
    }
}

TEST (InstrumentSettings, ReverbSendWithReverbOffWritesTheSendValues)
{
    MInstrument instrument;
    // With reverb switched off, applySettings sets mix from the send and writes fixed damping,
    // size and width, so the 0.1 size written here reads back as 0.6. reverbOn itself stays 0, yet
    // the rack's reverb is running.
    instrument.editSettings().reverbOn = 0;
    instrument.editSettings().reverbSend = 0.3f;
    instrument.editSettings().reverbSize = 0.1f;
    instrument.applySettings();

    EXPECT_FLOAT_EQ (instrument.getSettings().reverbMix, 0.3f);
    EXPECT_FLOAT_EQ (instrument.getSettings().reverbDamping, 1.0f);
    EXPECT_FLOAT_EQ (instrument.getSettings().reverbSize, 0.6f);
    EXPECT_FLOAT_EQ (instrument.getSettings().reverbWidth, 0.7f);
    EXPECT_EQ (instrument.getSettings().reverbOn, 0);
    EXPECT_TRUE (instrument.getRenderEngine().getEffectsRack().isReverbRunning());
}

TEST (InstrumentSettings, FileSettingsCopyEachPair)
{
    MInstrument instrument;
    // voiceCount 99 differs from fileVoiceCount 8, so the pool size after the rebuild shows which
    // of the two was used.
    instrument.editSettings().fileStreamLength = 1000;
    instrument.editSettings().fileSixteenBit = 0;
    instrument.editSettings().fileStreaming = 0;
    instrument.editSettings().fileVoiceCount = 8;
    instrument.editSettings().voiceCount = 99;
    instrument.applyFileSettings();
    // The voice count is read only after rebuildVoicePool, which sizes the pool from the copied
    // count.
    rebuildVoicePool (instrument);

    EXPECT_EQ (instrument.getSettings().streamLength, 1000);
    EXPECT_EQ (instrument.getSettings().sixteenBit, 0);
    EXPECT_EQ (instrument.getSettings().streaming, 0);
    EXPECT_EQ (instrument.getNumVoices(), 8);
}

//==============================================================================
TEST (InstrumentGroups, NewInstrumentHasOneActiveSelectedDefaultGroup)
{
    MInstrument instrument;
    // A new instrument has exactly one group, active both in the active list and in its own
    // settings flag, and selected at index 0.
    ASSERT_EQ (instrument.getNumGroups(), 1);
    EXPECT_EQ (instrument.getGroup (0)->name, "Default Group");
    EXPECT_TRUE (instrument.isGroupActive (instrument.getGroup (0)));
    EXPECT_EQ (instrument.getGroup (0)->settings.active, 1);
    EXPECT_EQ (instrument.getSelectedGroupIndex(), 0);
    // getGroup returns nullptr for any index outside 0 to count-1 instead of failing.
    EXPECT_EQ (instrument.getGroup (1), nullptr);
    EXPECT_EQ (instrument.getGroup (-1), nullptr);
}

TEST (InstrumentGroups, SelectionOutOfRangeLeavesNone)
{
    MInstrument instrument;
    for (int index : { -1, 1, 1000 })
    {
        // Group 0 is reselected before each bad index, which shows that an out-of-range select
        // clears a valid selection instead of keeping it.
        instrument.selectGroup (0);
        instrument.selectGroup (index);
        EXPECT_EQ (instrument.getSelectedGroup(), nullptr) << index;
        EXPECT_EQ (instrument.getSelectedGroupIndex(), -1) << index;
    }
}

TEST (InstrumentGroups, ActivationCallsBackOncePerChange)
{
    MInstrument instrument;
    CountingDelegate delegate;
    instrument.setDelegate (&delegate);

    // addGroup selects the new group but leaves it inactive and fires no groupStateChanged.
    auto* added = instrument.addGroup ("B");
    EXPECT_EQ (instrument.getSelectedGroup(), added);
    EXPECT_FALSE (instrument.isGroupActive (added));
    EXPECT_EQ (delegate.groupChanges, 0);

    // Only a real state change calls back: the second activation of the same group and the nullptr
    // call add nothing, so the count stays 1.
    instrument.activateGroup (added);
    instrument.activateGroup (added);
    instrument.activateGroup (nullptr);
    EXPECT_EQ (delegate.groupChanges, 1);
    EXPECT_EQ (instrument.getActiveGroups().size(), 2u);

    // Repeated deactivation also counts once. It clears the group's settings.active flag and
    // leaves only the added group in the active list.
    instrument.deactivateGroup (instrument.getGroup (0));
    instrument.deactivateGroup (instrument.getGroup (0));
    EXPECT_EQ (delegate.groupChanges, 2);
    EXPECT_EQ (instrument.getGroup (0)->settings.active, 0);
    ASSERT_EQ (instrument.getActiveGroups().size(), 1u);
    EXPECT_EQ (instrument.getActiveGroups()[0], added);

    instrument.activateGroup (instrument.getGroup (0));
    delegate.groupChanges = 0;
    // clearActiveGroups empties the list and clears each group's active flag without calling the
    // delegate, unlike single activations.
    instrument.clearActiveGroups();
    EXPECT_EQ (delegate.groupChanges, 0);
    EXPECT_TRUE (instrument.getActiveGroups().empty());
    EXPECT_EQ (added->settings.active, 0);
}

TEST (InstrumentGroups, ClearRemovesGroupsAndImageButKeepsNames)
{
    MInstrument instrument;
    instrument.setName ("Piano");
    instrument.setImage (std::unique_ptr<std::uint8_t[]> (new std::uint8_t[4]()), 4);
    // clear drops every group and the image and leaves no selection, but keeps the instrument's
    // name.
    instrument.clear();
    EXPECT_EQ (instrument.getNumGroups(), 0);
    EXPECT_EQ (instrument.getSelectedGroupIndex(), -1);
    EXPECT_EQ (instrument.getImageSize(), 0);
    EXPECT_EQ (instrument.getImage(), nullptr);
    EXPECT_EQ (instrument.getName(), "Piano");
}

//==============================================================================
TEST (InstrumentVoices, PoolKindFollowsStreamingAtTheLastRebuild)
{
    struct Case { int streaming; int sixteenBit; int count; int expected; };
    // A negative count yields an empty pool rather than a failure. streamLength 100 becomes each
    // streaming voice's allocated half length.
    const Case cases[] = { { 1, 1, 32, 32 }, { 0, 1, 16, 16 }, { 1, 0, 4, 4 }, { 1, 1, -5, 0 }, { 0, 0, 0, 0 } };

    MInstrument instrument;
    for (const auto& c : cases)
    {
        instrument.editSettings().streaming = c.streaming;
        instrument.editSettings().sixteenBit = c.sixteenBit;
        instrument.editSettings().streamLength = 100;
        instrument.editSettings().voiceCount = c.count;
        // One instrument is reused, so each rebuild must replace a pool of the kind used in the
        // previous case.
        rebuildVoicePool (instrument);

        ASSERT_EQ (instrument.getNumVoices(), c.expected);
        EXPECT_EQ (instrument.poolIsStreaming(), c.streaming != 0);
        for (int i = 0; i < instrument.getNumVoices(); ++i)
        {
            // Only streaming pools hold MDSVoice objects; in a memory pool the cast yields nullptr
            // for every voice.
            auto* streamingVoice = dynamic_cast<MDSVoice*> (instrument.getVoice (i));
            EXPECT_EQ (streamingVoice != nullptr, c.streaming != 0);
            if (streamingVoice != nullptr)
            {
                EXPECT_EQ (streamingVoice->isSixteenBitStorage(), c.sixteenBit != 0);
                EXPECT_EQ (streamingVoice->getAllocatedHalfLength(), 100);
            }
        }

        // Changing the live field does not change what the pool is.
        instrument.editSettings().streaming = ! c.streaming;
        EXPECT_EQ (instrument.poolIsStreaming(), c.streaming != 0);
    }
}

//==============================================================================
TEST (InstrumentHostValues, TempoChangesOnlyBeyondATenthOfABeat)
{
    struct Case { float bpm; int beats; float storedBpm; int storedBeats; };
    // The cases run in order on one instrument. 120.05 is within 0.05 of the stored 120 and is
    // ignored, while 120.2 differs by 0.2 and is stored. 120.25 is then within 0.05 of 120.2 and
    // is ignored, and the last case returns to 120 with 3 beats per bar. The effects rack receives
    // the same stored value.
    const Case cases[] = {
        { 120.05f, 4, 120.0f, 4 },
        { 120.2f, 4, 120.2f, 4 },
        { 120.25f, 4, 120.2f, 4 },
        { 120.0f, 3, 120.0f, 3 },
    };

    MInstrument instrument;
    for (const auto& c : cases)
    {
        instrument.setTempo (c.bpm, c.beats);
        EXPECT_FLOAT_EQ (instrument.getBpm(), c.storedBpm) << c.bpm;
        EXPECT_EQ (instrument.getBeatsPerBar(), c.storedBeats) << c.bpm;
        EXPECT_FLOAT_EQ (instrument.getRenderEngine().getEffectsRack().getBpm(), c.storedBpm) << c.bpm;
    }
}

TEST (InstrumentHostValues, SampleRateRejectsNonsenseAndUpdatesTheLfo)
{
    MInstrument instrument;
    instrument.setSampleRate (48000.0f);
    // The expected increments are inversely proportional to the rate: 268435 × 48000 and 292174 ×
    // 44100 both come to about 1.2885e10.
    EXPECT_EQ (instrument.getRenderEngine().getLfo().getIncrement(), 268435u);
    EXPECT_FLOAT_EQ (instrument.getRenderEngine().getEffectsRack().getSampleRate(), 48000.0f);

    // Zero, negative, NaN and infinite rates are all ignored: the stored rate and the LFO
    // increment keep their 48000 Hz values.
    for (float bad : { 0.0f, -44100.0f, NAN, INFINITY })
    {
        instrument.setSampleRate (bad);
        EXPECT_FLOAT_EQ (instrument.getSampleRate(), 48000.0f);
        EXPECT_EQ (instrument.getRenderEngine().getLfo().getIncrement(), 268435u);
    }

    instrument.setSampleRate (44100.0f);
    EXPECT_EQ (instrument.getRenderEngine().getLfo().getIncrement(), 292174u);
}

//==============================================================================
TEST (StreamingService, LastInstrumentStopsTheThread)
{
    // The count must start at zero, so no instrument from an earlier test may still be alive.
    ASSERT_EQ (getStreamUserCount(), 0);
    auto first = std::make_unique<MInstrument>();
    auto second = std::make_unique<MInstrument>();
    // Each instrument adds one user, and the thread runs while any user remains.
    EXPECT_EQ (getStreamUserCount(), 2);
    EXPECT_TRUE (isStreamThreadRunning());

    first.reset();
    EXPECT_EQ (getStreamUserCount(), 1);
    EXPECT_TRUE (isStreamThreadRunning());

    // Dropping the last user stops the thread, after which releasing the semaphore reports
    // failure.
    second.reset();
    EXPECT_EQ (getStreamUserCount(), 0);
    EXPECT_FALSE (isStreamThreadRunning());
    EXPECT_FALSE (releaseStreamSemaphore());

    // A later instrument starts the service again.
    MInstrument third;
    EXPECT_TRUE (isStreamThreadRunning());
}

TEST (StreamingService, TablesHoldPitchAndGainSteps)
{
    MInstrument instrument;
    // pitchTable spans two octaves either side of unity, 2400 entries each way, so 1200 entries
    // per octave; index 2400 is 1.0.
    EXPECT_FLOAT_EQ (pitchTable[0], 0.25f);
    EXPECT_FLOAT_EQ (pitchTable[2400], 1.0f);
    EXPECT_FLOAT_EQ (pitchTable[4800], 4.0f);
    // gainTable is unity at index 6000 and 0.001, that is -60 dB, at index 0. Index 4800 is 1200
    // steps lower at 0.2512, or -12 dB, so each step is 0.01 dB.
    EXPECT_NEAR (gainTable[0], 0.001f, 1e-7f);
    EXPECT_NEAR (gainTable[4800], 0.2512f, 1e-4f);
    EXPECT_FLOAT_EQ (gainTable[6000], 1.0f);
}
