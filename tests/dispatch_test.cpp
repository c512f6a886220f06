#include "VoiceFixture.h"

#include "engine/voices/VoiceMath.h"
#include "tests/VoicePool.h"

#include <cmath>
#include <limits>
#include <map>

using voicetest::FakeClock;
using voicetest::CountingDelegate;
using voicetest::VoiceFixture;

namespace
{

// An engine whose dispatch takes events straight, whatever their bytes.
class DirectInstrument : public MInstrument
{
public:
    using MInstrument::dispatchMidiEvent;
};
} // namespace

class DispatchTest : public VoiceFixture
{
protected:
    // One block of 64 frames with the events sent so far.
    void block() { render (64); }

    float level() { return renderLeft (64)[32]; }

    MGroup* addGroup (int triggerMode)
    {
        MGroup* group = instrument.addGroup ("group");
        group->settings.triggerMode = triggerMode;
        return group;
    }
};

//==============================================================================
TEST_F (DispatchTest, PitchBendRatiosFollowTheRange)
{
    struct Case { int range; int lsb; int msb; float ratio; };
    const Case cases[] = {
        { 2, 0, 64, 1.0f },           // 8192: no bend at all
        { 2, 0, 0, 0.890899f },       // -2 semitones
        { 2, 127, 127, 1.121814f },   // +1.99976 semitones, truncated to 1.99
        { 12, 0, 0, 0.5f },
        { 12, 127, 127, std::pow (2.0f, 1199.0f / 1200.0f) }, // 11.9985 truncated to 11.99
        { 0, 0, 0, 0.5f },            // controller 6 at 0 keeps the range (12)
        { 48, 0, 0, 0.0625f },        // beyond the table: computed
    };
    for (const auto& c : cases)
    {
        send (0xb0, 6, c.range);
        send (0xe3, c.lsb, c.msb);
        block();
        EXPECT_NEAR (instrument.getRenderEngine().getPitchRatioTarget(), c.ratio, c.ratio * 1e-5f) << c.range << " " << c.msb << " " << c.lsb;
    }
    send (0xe0, 0, 64);
    block();
    EXPECT_EQ (instrument.getRenderEngine().getPitchRatioTarget(), 1.0f);
    EXPECT_EQ (instrument.getPitchBend(), 0.0f); // MIDI leaves the stored value

    send (0xb0, 6, 2);
    block();
    struct SetCase { float bend; float ratio; };
    const SetCase sets[] = { { 1.0f, 1.122462f }, { 5.0f, 1.122462f }, { -1.0f, 0.890899f }, { std::numeric_limits<float>::quiet_NaN(), 1.0f } };
    for (const auto& c : sets)
    {
        instrument.setPitchBend (c.bend);
        EXPECT_NEAR (instrument.getRenderEngine().getPitchRatioTarget(), c.ratio, 1e-5f) << c.bend;
        EXPECT_LE (std::fabs (instrument.getPitchBend()), 1.0f);
    }
}

TEST_F (DispatchTest, ControllersWriteSettingsAndGroups)
{
    MGroup* second = instrument.addGroup ("second");
    MZone* zone = addZone (defaultGroup(), dcWave ("dc.wav", 16384));
    auto& s = instrument.getSettings();

    struct Case { int controller; int value; std::function<void()> check; };
    const Case cases[] = {
        { 7, 64, [&] {
              EXPECT_NEAR (s.gain, -29.764f, 1e-3f);
              EXPECT_NEAR (instrument.getRenderEngine().getGainTarget(), std::pow (10.0f, -29.764f / 20.0f), 1e-5f);
          } },
        { 7, 127, [&] { EXPECT_EQ (s.gain, 0.0f); } },
        { 7, 0, [&] { EXPECT_EQ (s.gain, -60.0f); } },
        { 10, 0, [&] { EXPECT_EQ (s.pan, -1.0f); EXPECT_EQ (instrument.getRenderEngine().getPanRight(), 0.0f); } },
        { 8, 127, [&] { EXPECT_EQ (s.pan, 0.984375f); EXPECT_NEAR (instrument.getRenderEngine().getPanLeft(), 0.015625f, 1e-6f); } },
        { 74, 0, [&] { EXPECT_EQ (s.cutoff, 0.0f); } },
        { 74, 64, [&] { EXPECT_NEAR (s.cutoff, std::pow (64.0f / 127.0f, 5.0f), 1e-5f); } },
        { 74, 127, [&] { EXPECT_NEAR (s.cutoff, 1.0f, 1e-6f); } },
        { 91, 127, [&] { EXPECT_EQ (s.reverbSend, 1.0f); } },
        { 72, 127, [&] {
              EXPECT_EQ (defaultGroup()->settings.releaseScale, 2.0f);
              EXPECT_EQ (second->settings.releaseScale, 2.0f);
              // The zones follow at once: 100 ms release now lasts 200 ms.
              EXPECT_NEAR (zone->getReleaseCoefficient(), 1.0f - std::exp (-1.0f / (200.0f * 44.1f)), 1e-7f);
          } },
        { 73, 0, [&] { EXPECT_EQ (second->settings.attackScale, 0.0f); } },
        { 75, 127, [&] { EXPECT_EQ (second->settings.decayScale, 2.0f); } },
        { 76, 127, [&] { EXPECT_EQ (second->settings.sustainScale, 2.0f); } },
        { 76, 0, [&] { EXPECT_EQ (defaultGroup()->settings.sustainScale, 0.0f); } },
        { 1, 127, [&] { EXPECT_EQ (s.lfoDepth, 1.0f); } },              // mod wheel is the default source
        { 6, 24, [&] { EXPECT_EQ (instrument.getMidiDispatcher().getPitchBendRange(), 24); } },
        { 5, 33, [&] { EXPECT_EQ (instrument.getControllerValue (5), 33); } }, // only stored
    };
    for (const auto& c : cases)
    {
        send (0xb0, c.controller, c.value);
        block();
        EXPECT_EQ (instrument.getControllerValue (c.controller), c.value);
        SCOPED_TRACE (testing::Message() << "controller " << c.controller << " value " << c.value);
        c.check();
    }
}

// A controller that writes an instrument or group setting applies the
// settings once; the others (expression, pedal, bend range, modulation, any
// unknown number) leave them to the next application.
TEST_F (DispatchTest, ControllersApplyTheSettingsOnlyWhenTheyWriteThem)
{
    CountingDelegate delegate;
    instrument.setDelegate (&delegate);

    struct Case { int controller; bool applies; };
    const Case cases[] = {
        { 7, true }, { 8, true }, { 10, true }, { 74, true }, { 91, true },
        { 72, true }, { 73, true }, { 75, true }, { 76, true },
        { 1, false }, { 6, false }, { 11, false }, { 64, false }, { 5, false }, { 127, false },
    };
    for (const auto& c : cases)
    {
        const int before = delegate.applied;
        send (0xb0, c.controller, 100);
        block();
        EXPECT_EQ (delegate.applied - before, c.applies ? 1 : 0) << "controller " << c.controller;
    }
    instrument.setDelegate (nullptr);
}

TEST_F (DispatchTest, ModulationSourcesAndExpression)
{
    auto& s = instrument.editSettings();
    addZone (defaultGroup(), dcWave ("dc.wav", 16384));

    s.modSource = 0;
    send (0xb0, 1, 127);
    block();
    EXPECT_EQ (s.lfoDepth, 0.0f);

    s.modSource = 2;
    send (0xa0, 60, 127);
    send (0xd0, 10, 0); // channel pressure: nothing
    block();
    EXPECT_EQ (s.lfoDepth, 1.0f);

    s.modSource = 3;
    s.velocityCurve = 2;
    send (0x90, 60, 64);
    block();
    EXPECT_FLOAT_EQ (s.lfoDepth, 64.0f / 127.0f);
    send (0x90, 30, 127); // also when no zone answers
    defaultGroup()->settings.keyHigh = 29;
    block();
    EXPECT_EQ (s.lfoDepth, 1.0f);

    // Expression sets the gain target until the next settings application.
    send (0xb0, 11, 0);
    block();
    EXPECT_NEAR (instrument.getRenderEngine().getGainTarget(), std::pow (10.0f, -30.0f / 20.0f), 1e-6f);
    send (0xb0, 7, 127);
    block();
    EXPECT_EQ (instrument.getRenderEngine().getGainTarget(), 1.0f);
}

TEST_F (DispatchTest, ResetQueuesTheControllerResetsForTheNextBlock)
{
    FakeClock clock;
    addZone (defaultGroup(), dcWave ("dc.wav", 16384), [] (MZoneSettings& s) { s.loopMode = 2; });

    instrument.resetControllers();
    EXPECT_EQ (instrument.getNumPendingEvents(), 113);
    block();

    send (0x90, 60, 127);
    send (0xb0, 1, 100);
    send (0xb0, 7, 50);
    send (0xb0, 64, 127);
    send (0xb0, 40, 9);
    block();
    ASSERT_EQ (playingVoices(), 1);

    send (0xb0, 121, 0);
    block();
    EXPECT_EQ (instrument.getNumPendingEvents(), 113);
    EXPECT_EQ (playingVoices(), 1); // nothing changes before the next block
    EXPECT_TRUE (instrument.getMidiDispatcher().isSustainPedalDown());

    block();
    EXPECT_EQ (instrument.getControllerValue (1), 0);
    EXPECT_EQ (instrument.getControllerValue (7), 50);   // kept
    EXPECT_EQ (instrument.getControllerValue (40), 9);   // kept
    EXPECT_EQ (instrument.getControllerValue (121), 0);
    EXPECT_FALSE (instrument.getMidiDispatcher().isSustainPedalDown());
    EXPECT_EQ (playingVoices(), 0); // 120 and 123 fast-release: gone within 44 frames

    // Many resets in one block neither grow the queue on the audio thread nor
    // lose the first set.
    for (int i = 0; i < 20; ++i)
        send (0xb0, 121, 0);
    block();
    const int pending = instrument.getNumPendingEvents();
    EXPECT_GE (pending, 113);
    EXPECT_LE (pending, 1024);
    EXPECT_EQ (pending % 113, 0);
    block();
}

//==============================================================================
TEST_F (DispatchTest, SustainHoldsNotesUntilThePedalLifts)
{
    MZone* zone = addZone (defaultGroup(), dcWave ("dc.wav", 16384), [] (MZoneSettings& s) { s.loopMode = 2; });

    send (0xb0, 64, 64); // pressed
    send (0x90, 60, 127);
    send (0x80, 60, 0);
    block();
    render (10000);
    MVoice* voice = voiceOf (zone);
    ASSERT_NE (voice, nullptr);
    EXPECT_FALSE (voice->isReleasing());
    EXPECT_TRUE (voice->isHeldBySustain());
    EXPECT_FLOAT_EQ (level(), 0.5f);

    send (0xb0, 64, 63); // lifted
    block();
    EXPECT_TRUE (voice->isReleasing());
    render (4410); // the 100 ms release
    EXPECT_EQ (voiceOf (zone), nullptr);
    EXPECT_EQ (level(), 0.0f);

    // A note released before the pedal went down is not held.
    send (0x90, 62, 127);
    block();
    send (0x80, 62, 0);
    send (0xb0, 64, 127);
    block();
    ASSERT_NE (voiceOf (zone), nullptr);
    EXPECT_TRUE (voiceOf (zone)->isReleasing());
    send (0xb0, 64, 0);
    render (4500);
}

TEST_F (DispatchTest, NoteOnWithVelocityZeroIsANoteOff)
{
    MZone* zone = addZone (defaultGroup(), dcWave ("dc.wav", 16384), [] (MZoneSettings& s) { s.loopMode = 2; });
    MGroup* trigger = addGroup (0);
    MZone* released = addZone (trigger, dcWave ("dc2.wav", 8192));
    trigger->settings.releaseTrigger = 1;
    instrument.activateGroup (trigger);

    send (0x90, 60, 100);
    block();
    ASSERT_NE (voiceOf (zone), nullptr);
    EXPECT_EQ (voiceOf (released), nullptr);

    send (0x90, 60, 0);
    block();
    EXPECT_TRUE (voiceOf (zone)->isReleasing());
    ASSERT_NE (voiceOf (released), nullptr);
    EXPECT_FALSE (voiceOf (released)->isReleasing()); // note-offs leave release-trigger voices alone
}

TEST_F (DispatchTest, ReleaseTriggerVelocityFadesOverTheDecayTime)
{
    defaultGroup()->settings.releaseTrigger = 1;
    defaultGroup()->settings.releaseDecay = 500.0f;
    const std::string path = dcWave ("dc.wav", 16384, 100);
    // One zone per velocity band: the zone that plays tells the velocity.
    std::map<int, MZone*> bands;
    for (auto [low, high] : { std::pair (0, 0), std::pair (1, 49), std::pair (50, 50), std::pair (51, 99), std::pair (100, 127) })
        bands[low] = addZone (defaultGroup(), path, [low = low, high = high] (MZoneSettings& s) { s.velocityLow = low; s.velocityHigh = high; });

    // The time held is the audio rendered meanwhile, one frame short of
    // the milliseconds named, so that a truncated velocity lands in its band.
    struct Case { int heldMs; float decay; int band; };
    const Case cases[] = {
        { 250, 500.0f, 50 },   // half-way: velocity 100 becomes 50
        { 500, 500.0f, 0 },    // at the decay time: velocity 0
        { 100, 500.0f, 51 },   // 80
        { 900, 0.0f, 100 },    // no decay: the note-on velocity
    };
    for (const auto& c : cases)
    {
        defaultGroup()->settings.releaseDecay = c.decay;
        send (0x90, 60, 100);
        block();
        EXPECT_EQ (playingVoices(), 0); // nothing on the note-on
        render (c.heldMs * 441 / 10 - 64 - 1);
        send (0x80, 60, 0);
        block();
        EXPECT_NE (voiceOf (bands[c.band]), nullptr) << c.heldMs << " ms";
        EXPECT_EQ (playingVoices(), 1);
        render (200); // the short sample ends
        ASSERT_EQ (playingVoices(), 0);
    }

    // With the pedal down a note-off triggers nothing.
    send (0xb0, 64, 127);
    send (0x90, 60, 100);
    send (0x80, 60, 0);
    block();
    EXPECT_EQ (playingVoices(), 0);
}

//==============================================================================
TEST_F (DispatchTest, PolyStealsTheOldestVoice)
{
    FakeClock clock;
    usePool (2);
    const std::string path = dcWave ("dc.wav", 16384);
    auto loop = [] (MZoneSettings& s) { s.loopMode = 2; };
    MZone* a = addZone (defaultGroup(), path, [&] (MZoneSettings& s) { loop (s); s.keyLow = s.keyHigh = 60; });
    MZone* b = addZone (defaultGroup(), path, [&] (MZoneSettings& s) { loop (s); s.keyLow = s.keyHigh = 62; });
    MZone* c = addZone (defaultGroup(), path, [&] (MZoneSettings& s) { loop (s); s.keyLow = s.keyHigh = 64; });

    send (0x90, 62, 127);
    block();
    clock.advance (5);
    send (0x90, 60, 127);
    block();
    MVoice* oldest = voiceOf (b);
    ASSERT_NE (oldest, nullptr);
    ASSERT_EQ (instrument.getVoice (0), oldest);

    // Every voice plays: the one started first fades and then takes the note.
    clock.advance (5);
    send (0x90, 64, 127);
    block();
    EXPECT_EQ (oldest->getZone(), c);
    EXPECT_EQ (oldest->getNote(), 64);
    EXPECT_NE (voiceOf (a), nullptr);
    EXPECT_EQ (voiceOf (b), nullptr);

    // A note-off for a note still waiting cancels it; the fade goes on.
    clock.advance (5);
    send (0x90, 62, 127); // steals the voice of 60, started before 64
    send (0x80, 62, 0);
    block();
    EXPECT_EQ (voiceOf (b), nullptr);
    ASSERT_NE (voiceOf (a), nullptr);
    EXPECT_TRUE (voiceOf (a)->isReleasing());
    render (4500); // its own 100 ms release, and nothing after it
    EXPECT_EQ (voiceOf (a), nullptr);
    EXPECT_EQ (voiceOf (b), nullptr);
    EXPECT_EQ (playingVoices(), 1);
}

// Starts are timed by the frames rendered, not by the wall clock: within one
// millisecond (and with the clock standing still) the oldest note is still
// the one stolen, and notes started on the same frame go in pool order.
TEST_F (DispatchTest, StealingFollowsTheRenderedFramesWithinAMillisecond)
{
    FakeClock clock;
    usePool (2);
    MZone* shortZone = addZone (defaultGroup(), dcWave ("short.wav", 16384, 20), [] (MZoneSettings& s) { s.keyLow = s.keyHigh = 60; });
    addZone (defaultGroup(), dcWave ("long.wav", 16384), [] (MZoneSettings& s) { s.loopMode = 2; s.keyLow = 61; });
    ASSERT_NE (shortZone, nullptr);

    // Voice 0 plays 60 (over by frame 20), voice 1 plays 62 from frame 5,
    // voice 0 plays 65 from frame 30: voice 1 now holds the oldest note.
    send (0x90, 60, 127, 0);
    send (0x90, 62, 127, 5);
    send (0x90, 65, 127, 30);
    send (0x90, 67, 127, 40);
    render (41);
    EXPECT_EQ (instrument.getVoice (0)->getNote(), 65);
    EXPECT_TRUE (instrument.getVoice (1)->isPendingFor (67, 1));
    EXPECT_FALSE (instrument.getVoice (0)->isReleasing());

    // Both started on one frame: the first in the pool is stolen.
    usePool (2);
    send (0x90, 62, 127, 0);
    send (0x90, 64, 127, 0);
    send (0x90, 65, 127, 1);
    render (2);
    EXPECT_TRUE (instrument.getVoice (0)->isPendingFor (65, 1));
    EXPECT_FALSE (instrument.getVoice (1)->isReleasing());
}

TEST_F (DispatchTest, ANoteStealingAWaitingVoicePlaysItsOwnZone)
{
    // One voice; each key range its own zone and level.
    FakeClock clock;
    usePool (1);
    auto zoneFor = [&] (const char* name, int value, int low, int high) {
        return addZone (defaultGroup(), dcWave (name, value), [=] (MZoneSettings& s) {
            s.loopMode = 2;
            s.keyLow = low;
            s.keyHigh = high;
        });
    };
    zoneFor ("low.wav", 4096, 0, 59);        // 0.125
    zoneFor ("middle.wav", 8192, 60, 69);    // 0.25
    MZone* high = zoneFor ("high.wav", -8192, 70, 127);
    instrument.editSettings().velocityCurve = 2;
    instrument.editSettings().velocityRange = 0;   // every velocity at full gain

    send (0x90, 50, 127);
    block();
    ASSERT_NEAR (level(), 0.125f, 1e-6f);

    // Both notes arrive within the fast fade of the first: the voice waits
    // for the fade, and then the last note plays with its own zone.
    clock.advance (5);
    send (0x90, 65, 127, 0);
    send (0x90, 80, 127, 10);
    const auto out = renderLeft (64);
    EXPECT_EQ (instrument.getVoice (0)->getZone(), high);
    EXPECT_EQ (instrument.getVoice (0)->getNote(), 80);
    for (std::size_t i = 45; i < out.size(); ++i)
        ASSERT_LE (out[i], 0.0f) << "frame " << i; // never the middle zone's positive level
    EXPECT_NEAR (level(), -0.25f, 1e-6f);

    // The note-off of the replaced note finds nothing; the playing one's does.
    send (0x80, 65, 0);
    block();
    EXPECT_FALSE (instrument.getVoice (0)->isReleasing());
    send (0x80, 80, 0);
    block();
    EXPECT_TRUE (instrument.getVoice (0)->isReleasing());
}

TEST_F (DispatchTest, MonoAndLegato)
{
    const std::string path = dcWave ("dc.wav", 16384);
    MZone* zone = addZone (defaultGroup(), path, [] (MZoneSettings& s) { s.loopMode = 2; });

    // Mono: a new note fades every other one out.
    instrument.editSettings().voiceMode = 1;
    send (0x90, 60, 127);
    block();
    MVoice* first = voiceOf (zone);
    send (0x90, 62, 127);
    block();
    EXPECT_EQ (playingVoices(), 1);
    EXPECT_NE (voiceOf (zone), first);
    EXPECT_EQ (voiceOf (zone)->getNote(), 62);
    send (0xb0, 123, 0);
    block();
    EXPECT_EQ (playingVoices(), 0);

    // Legato: the sounding voice takes the new note and keeps playing.
    instrument.editSettings().voiceMode = 2;
    send (0x90, 60, 127);
    block();
    MVoice* voice = voiceOf (zone);
    ASSERT_NE (voice, nullptr);
    send (0x90, 64, 127);
    block();
    EXPECT_EQ (playingVoices(), 1);
    EXPECT_EQ (voiceOf (zone), voice);
    EXPECT_EQ (voice->getNote(), 64);
    EXPECT_FALSE (voice->isReleasing());
    send (0x80, 60, 0); // the first key: nothing sounds it any more
    block();
    EXPECT_FALSE (voice->isReleasing());
    send (0x80, 64, 0);
    block();
    EXPECT_TRUE (voice->isReleasing());

    // The same note again during the release starts afresh after a fade.
    send (0x90, 64, 127);
    block();
    EXPECT_EQ (voiceOf (zone), voice);
    EXPECT_FALSE (voice->isReleasing());
    EXPECT_NEAR (level(), 0.5f, 1e-5f); // a third up: interpolated, not exact
}

TEST_F (DispatchTest, RoundRobinGroupOfThreeSoundsZones1_2_0)
{
    defaultGroup()->settings.zoneChoice = 1;
    // Each zone its own level: 0.1, 0.2 and 0.3.
    for (int z = 0; z < 3; ++z)
        addZone (defaultGroup(), dcWave ("rr" + std::to_string (z) + ".wav", 3277 * (z + 1)));

    std::vector<int> sounded;
    for (int n = 0; n < 4; ++n)
    {
        send (0x90, 60, 127);
        const float heard = level();
        sounded.push_back (static_cast<int> (std::lround (heard * 10.0f)) - 1);
        send (0x80, 60, 0);
        render (8192);
    }
    EXPECT_EQ (sounded, (std::vector<int> { 1, 2, 0, 1 }));
}

TEST_F (DispatchTest, StackStartsEveryZoneOfTheCellAndFixedVelocityKeepsTheChoice)
{
    const std::string path = dcWave ("dc.wav", 8192); // 0.25
    MZone* soft = addZone (defaultGroup(), path, [] (MZoneSettings& s) { s.velocityHigh = 63; });
    MZone* loud = addZone (defaultGroup(), path, [] (MZoneSettings& s) { s.velocityLow = 64; });
    MZone* both = addZone (defaultGroup(), path);

    send (0x90, 60, 127);
    EXPECT_FLOAT_EQ (level(), 0.5f); // two zones of 0.25 at full velocity gain
    EXPECT_NE (voiceOf (loud), nullptr);
    EXPECT_NE (voiceOf (both), nullptr);
    EXPECT_EQ (voiceOf (soft), nullptr);
    send (0x80, 60, 0);
    render (8192);

    // A fixed velocity sets the gain; the played velocity still picks the zones.
    instrument.editSettings().fixedVelocity = 127;
    send (0x90, 60, 1);
    EXPECT_FLOAT_EQ (level(), 0.5f);
    EXPECT_NE (voiceOf (soft), nullptr);
    EXPECT_EQ (voiceOf (loud), nullptr);
}

TEST_F (DispatchTest, ChokeGroupCutsTheOtherZone)
{
    auto at = [] (int key, int choke) {
        return [=] (MZoneSettings& s) { s.keyLow = s.keyHigh = key; s.chokeGroup = choke; s.loopMode = 2; };
    };
    MZone* open = addZone (defaultGroup(), dcWave ("a.wav", 3277), at (60, 1));   // 0.1
    MZone* closed = addZone (defaultGroup(), dcWave ("b.wav", 6554), at (62, 1)); // 0.2
    MZone* free = addZone (defaultGroup(), dcWave ("c.wav", 13107), at (64, 0));  // 0.4

    send (0x90, 60, 127);
    EXPECT_NEAR (level(), 0.1f, 1e-4f);
    send (0x90, 64, 127); // no choke group: both sound
    EXPECT_NEAR (level(), 0.5f, 1e-4f);
    send (0x90, 62, 127); // cuts the other zone of group 1 within 1 ms
    block();
    EXPECT_NEAR (level(), 0.6f, 1e-4f);
    EXPECT_EQ (voiceOf (open), nullptr);
    EXPECT_NE (voiceOf (closed), nullptr);
    EXPECT_NE (voiceOf (free), nullptr);

    // The same zone again chokes its own earlier note.
    send (0x90, 62, 127);
    block();
    EXPECT_NEAR (level(), 0.6f, 1e-4f);
    EXPECT_EQ (playingVoices(), 2);
}

//==============================================================================
TEST_F (DispatchTest, GroupTriggers)
{
    CountingDelegate delegate;
    instrument.setDelegate (&delegate);
    MGroup* main = defaultGroup();
    MGroup* switchA = addGroup (2);
    switchA->settings.triggerNote = 24;
    MGroup* switchB = addGroup (2);
    switchB->settings.triggerNote = 25;
    MGroup* always = addGroup (0);
    MGroup* channel3 = addGroup (1);
    channel3->settings.triggerChannel = 3;
    MGroup* program5 = addGroup (4);
    program5->settings.triggerProgram = 5;
    MGroup* controller20 = addGroup (3);
    controller20->settings.triggerController = 20;
    controller20->settings.controllerLow = 10;
    controller20->settings.controllerHigh = 50;
    MGroup* leaving = addGroup (0);
    leaving->settings.leaveOnEvent = 1;
    MGroup* manual = addGroup (5);
    MZone* switched = addZone (switchA, dcWave ("dc.wav", 16384));

    instrument.activateGroup (leaving);
    instrument.activateGroup (manual);
    auto active = [&] (MGroup* g) { return instrument.isGroupActive (g) && g->settings.active == 1; };

    send (0xb0, 21, 0);
    block();
    EXPECT_TRUE (active (main));
    EXPECT_TRUE (active (always));
    EXPECT_FALSE (active (channel3));   // an event on another channel
    EXPECT_FALSE (active (program5));
    EXPECT_FALSE (active (leaving));    // leaves at any event
    EXPECT_TRUE (active (manual));
    EXPECT_FALSE (active (switchA));

    // Nothing changes: nothing is told.
    const int changes = delegate.groupChanges;
    send (0xb0, 21, 0);
    block();
    EXPECT_EQ (delegate.groupChanges, changes);

    // A key switch replaces the list; groups after it in Always mode come
    // back at once, those before it with the next event. Its own note sounds.
    send (0x90, 24, 127);
    block();
    EXPECT_TRUE (active (switchA));
    EXPECT_FALSE (active (switchB));
    EXPECT_TRUE (active (always));
    EXPECT_FALSE (active (main));
    EXPECT_FALSE (active (manual));
    EXPECT_NE (voiceOf (switched), nullptr);
    send (0x80, 24, 0);
    block();
    EXPECT_TRUE (active (main));
    EXPECT_TRUE (active (switchA)); // key switches stay until another one

    send (0x90, 25, 127);
    block();
    EXPECT_FALSE (active (switchA));
    EXPECT_TRUE (active (switchB));

    send (0x93, 70, 0); // channel 3 (a note-off)
    block();
    EXPECT_TRUE (active (channel3));
    send (0x80, 70, 0);
    block();
    EXPECT_FALSE (active (channel3));

    // A program change counts from the next event.
    send (0xc0, 5, 0);
    block();
    EXPECT_FALSE (active (program5));
    send (0xb0, 21, 0);
    block();
    EXPECT_TRUE (active (program5));
    send (0xc0, 6, 0);
    send (0xb0, 21, 0);
    block();
    EXPECT_FALSE (active (program5));

    struct ControllerCase { int controller; int value; bool active; };
    const ControllerCase controllerCases[] = { { 20, 30, true }, { 20, 60, false }, { 20, 10, true }, { 21, 99, true }, { 20, 9, false } };
    for (const auto& c : controllerCases)
    {
        send (0xb0, c.controller, c.value);
        block();
        EXPECT_EQ (active (controller20), c.active) << c.controller << " " << c.value;
    }
    instrument.setDelegate (nullptr);
}

TEST_F (DispatchTest, CopesWithValuesNoMidiOrFileShouldHold)
{
    // No voices at all.
    usePool (0);
    addZone (defaultGroup(), dcWave ("dc.wav", 16384));
    send (0x90, 60, 127);
    send (0x80, 60, 0);
    send (0xb0, 120, 0);
    block();
    EXPECT_EQ (instrument.getNumVoices(), 0);

    // Data bytes past seven bits reach the dispatch only from code; they are
    // read as seven bits.
    DirectInstrument direct;
    direct.editSettings().streaming = 0;
    direct.editSettings().voiceCount = 4;
    rebuildVoicePool (direct);
    auto* zone = new MZone (&direct, dir + "/dc.wav");
    zone->settings.rootKey = 60;
    zone->settings.keyLow = 0;
    zone->settings.keyHigh = 127;
    zone->settings.velocityHigh = 127;
    zone->validateLoop();
    ASSERT_TRUE (direct.getGroup (0)->addZone (zone));
    MMidiEvent event;
    event.status = 0x90;
    event.data1 = 200; // 72
    event.data2 = 255; // 127
    direct.dispatchMidiEvent (event);
    ASSERT_TRUE (direct.getVoice (0)->isPlaying());
    EXPECT_EQ (direct.getVoice (0)->getNote(), 72);
    event.status = 0xb0;
    event.data1 = 255;
    direct.dispatchMidiEvent (event);
    EXPECT_EQ (direct.getControllerValue (127), 127);
    event.status = 0xe0;
    event.data1 = 255;
    event.data2 = 255;
    direct.dispatchMidiEvent (event);
    EXPECT_NEAR (direct.getRenderEngine().getPitchRatioTarget(), 1.121814f, 1e-5f);

    // Group fields from a file that no MIDI value matches.
    MGroup* group = direct.addGroup ("odd");
    group->settings.triggerMode = 1;
    group->settings.triggerChannel = std::numeric_limits<std::int32_t>::max();
    group->settings.triggerController = 1000;
    direct.noteOnInGroup (group, event);
    direct.noteOnInGroup (nullptr, event);
    group->settings.triggerMode = 3;
    direct.handleControllerTrigger (group, event);
    EXPECT_FALSE (direct.isGroupActive (group));
    direct.chokeGroup (std::numeric_limits<std::int32_t>::min());

    // A stolen voice's waiting note does not outlive stopAllVoices.
    direct.editSettings().voiceCount = 1;
    rebuildVoicePool (direct);
    event.status = 0x90;
    event.data1 = 60;
    event.data2 = 100;
    direct.dispatchMidiEvent (event);
    event.data1 = 62;
    direct.dispatchMidiEvent (event); // steals the only voice
    direct.stopAllVoices();
    EXPECT_FALSE (direct.getVoice (0)->isPlaying());
}
