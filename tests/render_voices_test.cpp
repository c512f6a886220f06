#include "VoiceFixture.h"
#include "tests/realtime/RealtimeCounters.h"

#include "tools/testkit/InstrumentWriter.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

using voicetest::CountingDelegate;
using voicetest::VoiceFixture;

//==============================================================================
// Allocations of the calling thread while an AllocationCount lives on it.
namespace
{
struct AllocationCount
{
    rtcheck::ScopedRealtimeCounting scope;
    long count() const { return scope.counts().allocations; }
};
} // namespace

namespace
{
void* volatile allocationSink = nullptr;
} // namespace

//==============================================================================
class RenderVoices : public VoiceFixture
{
protected:
    // The engine's groups 1 and 2 next to the default group 0, each with a
    // zone of its own level over the whole keyboard: 0.125, 0.25 and 0.5.
    void addThreeGroups()
    {
        defaultGroup()->settings.triggerMode = 5; // manual: only the editor switches it
        addZone (defaultGroup(), dcWave ("g0.wav", 4096), [] (MZoneSettings& s) { s.loopMode = 2; });
        for (int g = 1; g <= 2; ++g)
        {
            MGroup* group = instrument.addGroup ("group");
            group->settings.triggerMode = 5; // manual: only the editor switches it
            addZone (group, dcWave ("g" + std::to_string (g) + ".wav", 4096 << g), [] (MZoneSettings& s) { s.loopMode = 2; });
        }
        instrument.selectGroup (0);
    }

    std::vector<int> activeIndexes() const
    {
        std::vector<int> indexes;
        for (auto* group : instrument.getActiveGroups())
            for (int g = 0; g < instrument.getNumGroups(); ++g)
                if (instrument.getGroup (g) == group)
                    indexes.push_back (g);
        return indexes;
    }
};

namespace
{
} // namespace

TEST_F (RenderVoices, GroupOutputPairFeedsItsChannels)
{
    struct Case { int pair; std::set<int> channels; };
    const Case cases[] = {
        { 0, { 0, 1 } },
        { 3, { 0, 1, 6, 7 } },
        { 15, { 0, 1, 30, 31 } },
        { 16, { 0, 1 } },  // no such pair among 32 channels
        { 40, { 0, 1 } },
        { -3, { 0, 1 } },
        { 1 << 30, { 0, 1 } }, // 2 x pair + 1 would overflow
        { INT_MAX, { 0, 1 } },
        { INT_MIN, { 0, 1 } },
    };

    addZone (defaultGroup(), dcWave ("dc.wav", 8192), [] (MZoneSettings& s) { s.loopMode = 2; }); // 0.25
    send (0x90, 60, 127);
    render (64, 32);

    for (const auto& c : cases)
    {
        defaultGroup()->settings.outputPair = c.pair;
        const auto out = render (64, 32);
        for (int ch = 0; ch < 32; ++ch)
        {
            const float expected = c.channels.count (ch) != 0 ? 0.25f : 0.0f;
            EXPECT_FLOAT_EQ (out[static_cast<std::size_t> (ch)][10], expected) << "pair " << c.pair << " channel " << ch;
        }
    }
}

TEST_F (RenderVoices, ANoteThatTakesOverAStolenVoiceFeedsItsOwnGroupPair)
{
    // One voice: the second note steals it, waits for the fast release and
    // starts within the same block, without an event to split it.
    usePool (1);
    defaultGroup()->settings.outputPair = 1;
    addZone (defaultGroup(), dcWave ("low.wav", 8192), [] (MZoneSettings& s) { // 0.25
        s.loopMode = 2;
        s.keyHigh = 63;
    });
    MGroup* high = instrument.addGroup ("high");
    instrument.activateGroup (high);
    high->settings.outputPair = 2;
    addZone (high, dcWave ("high.wav", 16384), [] (MZoneSettings& s) { // 0.5
        s.loopMode = 2;
        s.keyLow = 64;
    });

    send (0x90, 40, 127);
    auto out = render (64, 32);
    ASSERT_NEAR (out[2][63], 0.25f, 1e-3f); // on the first group's pair

    send (0x90, 80, 127);
    out = render (128, 32);
    // The first note fades in 44 frames; from then on the second one sounds,
    // on the main pair and on its own group's pair only.
    for (int frame : { 100, 127 })
    {
        EXPECT_NEAR (out[0][static_cast<std::size_t> (frame)], 0.5f, 1e-3f) << frame;
        EXPECT_EQ (out[2][static_cast<std::size_t> (frame)], 0.0f) << frame;
        EXPECT_EQ (out[3][static_cast<std::size_t> (frame)], 0.0f) << frame;
        EXPECT_NEAR (out[4][static_cast<std::size_t> (frame)], 0.5f, 1e-3f) << frame;
        EXPECT_NEAR (out[5][static_cast<std::size_t> (frame)], 0.5f, 1e-3f) << frame;
    }
}

TEST_F (RenderVoices, ClipLimitsEveryPair)
{
    // 0.5 at +9.54 dB: frames of 1.5 (and -1.5 on a negated sample).
    struct Case { int sample; int clip; float heard; };
    const Case cases[] = {
        { 16384, 1, 1.0f }, { 16384, 0, 1.5f }, { -16384, 1, -1.0f }, { -16384, 0, -1.5f },
    };
    int file = 0;
    for (const auto& c : cases)
    {
        MZone* zone = addZone (defaultGroup(), dcWave ("dc" + std::to_string (file++) + ".wav", c.sample), [] (MZoneSettings& s) {
            s.loopMode = 2;
            s.gain = 20.0f * std::log10 (3.0f);
        });
        defaultGroup()->settings.outputPair = 3;
        instrument.editSettings().clip = c.clip;

        send (0x90, 60, 127);
        const auto out = render (64, 32);
        for (int ch : { 0, 1, 6, 7 })
            EXPECT_NEAR (out[static_cast<std::size_t> (ch)][10], c.heard, 1e-5f) << "clip " << c.clip << " channel " << ch;

        send (0xb0, 123, 0);
        render (64, 32);
        zone->settings.keyHigh = -1; // out of the way of the next case
        defaultGroup()->buildZoneMap();
    }
}

TEST_F (RenderVoices, NothingButFiniteNumbersReachesTheHost)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    // Values only a hostile file or state could hold, written straight into
    // the engine past the limits applied where those are read.
    struct Case { const char* what; std::function<void (MInstrumentSettings&)> set; };
    const Case cases[] = {
        { "pan not a number", [] (MInstrumentSettings& s) { s.pan = nan; } },
        { "infinite pan", [] (MInstrumentSettings& s) { s.pan = inf; } },
        { "infinite gain", [] (MInstrumentSettings& s) { s.gain = inf; } },
        { "huge distortion mix into every effect", [] (MInstrumentSettings& s) {
              s.distortionOn = s.cabinetOn = s.delayOn = s.chorusOn = s.reverbOn = 1;
              s.distortionMix = 1e30f;
              s.distortionGain = 1e30f;
              s.delayMix = s.chorusMix = s.chorusDepth = 1e30f;
          } },
        { "huge reverb wet level", [] (MInstrumentSettings& s) { s.reverbOn = 1; s.reverbMix = 1e30f; s.reverbWidth = 1e30f; } },
    };

    MZone* zone = addZone (defaultGroup(), dcWave ("dc.wav", 8192), [] (MZoneSettings& s) { s.loopMode = 2; });
    zone->settings.gain = 0.0f;
    defaultGroup()->settings.outputPair = 3;
    const MInstrumentSettings saved = instrument.getSettings();
    for (const auto& c : cases)
    {
        for (int clip : { 1, 0 })
        {
            SCOPED_TRACE (std::string (c.what) + (clip != 0 ? ", clip on" : ", clip off"));
            instrument.editSettings() = saved;
            c.set (instrument.editSettings());
            instrument.editSettings().clip = clip;
            instrument.applySettings();

            send (0x90, 60, 127);
            for (int block = 0; block < 8; ++block)
            {
                const auto out = render (256, 32);
                for (std::size_t ch = 0; ch < out.size(); ++ch)
                    for (float x : out[ch])
                        ASSERT_TRUE (std::isfinite (x)) << "channel " << ch;
            }
            send (0xb0, 123, 0);
            render (256, 32);
        }
    }
}

TEST_F (RenderVoices, OutputFilterAndEffectsForgetWhatTheyHeard)
{
    // A zone of 0.25 for 64 frames: a short burst that the delay repeats.
    instrument.setSampleRate (44100.0f); // readies the effects
    addZone (defaultGroup(), dcWave ("burst.wav", 8192, 64));
    auto& s = instrument.editSettings();
    s.delayOn = 1;
    s.delayTime = 0.01f;   // 441 frames
    s.delayFeedback = 0.9f;
    s.delayMix = 0.5f;
    instrument.applySettings();

    auto tailEnergy = [&] {
        double energy = 0.0;
        for (int block = 0; block < 8; ++block)
        {
            const auto out = render (256);
            for (float x : out[0])
                energy += static_cast<double> (x) * x;
        }
        return energy;
    };

    struct Case { const char* what; std::function<void()> forget; bool silent; };
    const Case cases[] = {
        { "nothing", [] {}, false },
        { "reset requested", [&] { instrument.requestOutputReset(); }, true },
        // The same effect settings, so only a reset can silence the echoes.
        { "instrument loaded", [&] {
              testkit::InstrumentWriter w;
              w.settings = instrument.getSettings();
              w.settings.fileStreaming = 0;
              w.settings.fileVoiceCount = 8;
              w.addGroup ("after");
              ASSERT_TRUE (w.write (dir + "/next.zse"));
              MInstrument::ScopedStructureChange change (instrument);
              ASSERT_TRUE (instrument.loadFile (platform::toEnginePath (dir + "/next.zse")));
          }, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        send (0x90, 60, 127);
        render (256);
        render (256); // the burst is over; its echoes go on
        c.forget();
        const double energy = tailEnergy();
        if (c.silent)
            EXPECT_EQ (energy, 0.0);
        else
            EXPECT_GT (energy, 1e-3);
        instrument.requestOutputReset();
        render (1);
    }

    // A filter history holding a value that is not a number is cleared at
    // once; the note goes on sounding through the filter.
    s.delayOn = 0;
    s.filterType = 1;
    s.cutoff = 1.0f;
    instrument.applySettings();
    MZone* held = addZone (defaultGroup(), dcWave ("held.wav", 8192), [] (MZoneSettings& z) { z.loopMode = 2; z.keyLow = z.keyHigh = 72; });
    ASSERT_NE (held, nullptr);
    send (0x90, 72, 127);
    render (256);
    instrument.getRenderEngine().getFilterLeft().y1 = std::numeric_limits<float>::quiet_NaN();
    instrument.getRenderEngine().getFilterRight().x1 = std::numeric_limits<float>::infinity();
    const auto out = render (512);
    for (std::size_t ch = 0; ch < 2; ++ch)
        for (float x : out[ch])
            ASSERT_TRUE (std::isfinite (x));
    EXPECT_NEAR (out[0][511], 0.25f, 0.01f);
    EXPECT_NEAR (out[1][511], 0.25f, 0.01f);
}

//==============================================================================
TEST_F (RenderVoices, GroupRequestsTakeEffectAtTheNextBlock)
{
    enum Kind { activate, deactivate, select };
    struct Request { Kind kind; int index; bool accepted; };
    struct Case
    {
        std::vector<Request> requests;
        std::vector<int> active;   // after the next block
        int selected;
        int notifications;
        float heard;               // note 60 after the change
        std::vector<int> flagged;  // groups whose active flag is set before the render
    };
    const Case cases[] = {
        { { { activate, 1, true } }, { 0, 1 }, 0, 1, 0.375f, { 0 } },
        { { { deactivate, 0, true } }, {}, 0, 1, 0.0f, { 0 } },
        { { { select, 2, true } }, { 2 }, 2, 1, 0.5f, { 2 } },
        { { { activate, 2, true }, { activate, 1, true }, { deactivate, 2, true } }, { 0, 1 }, 0, 3, 0.375f, { 0 } },
        { { { select, 1, true }, { activate, 0, true } }, { 1, 0 }, 1, 2, 0.375f, { 1 } },
        // A selection supersedes what came before it, not what comes after.
        { { { activate, 1, true }, { select, 2, true }, { activate, 0, true } }, { 2, 0 }, 2, 2, 0.625f, { 2 } },
        { { { select, 1, true }, { select, 2, true } }, { 2 }, 2, 1, 0.5f, { 2 } },
        { { { activate, 0, true } }, { 0 }, 0, 0, 0.125f, { 0 } },  // already active: no change, no call
        { { { activate, 3, false }, { deactivate, -1, false }, { select, 99, false } }, { 0 }, 0, 0, 0.125f, { 0 } },
    };

    addThreeGroups();
    CountingDelegate delegate;
    instrument.setDelegate (&delegate);

    int number = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("case " + std::to_string (number++));
        instrument.clearActiveGroups();
        instrument.activateGroup (instrument.getGroup (0));
        instrument.selectGroup (0);
        delegate.groupChanges = 0;

        for (const auto& r : c.requests)
        {
            const bool accepted = r.kind == activate     ? instrument.requestGroupActivation (r.index)
                                  : r.kind == deactivate ? instrument.requestGroupDeactivation (r.index)
                                                         : instrument.requestGroupSelection (r.index);
            EXPECT_EQ (accepted, r.accepted) << r.index;
        }

        // Nothing reaches the active list before the render; the selection
        // and the active flags it leaves do.
        EXPECT_EQ (activeIndexes(), std::vector<int> { 0 });
        EXPECT_EQ (instrument.getSelectedGroupIndex(), c.selected);
        EXPECT_EQ (delegate.groupChanges, 0);
        for (int g = 0; g < 3; ++g)
        {
            const bool flagged = std::find (c.flagged.begin(), c.flagged.end(), g) != c.flagged.end();
            EXPECT_EQ (instrument.getGroup (g)->settings.active, flagged ? 1 : 0) << "group " << g << " before the render";
        }

        send (0x90, 60, 127);
        const auto out = renderLeft (64);
        EXPECT_EQ (activeIndexes(), c.active);
        EXPECT_EQ (instrument.getSelectedGroupIndex(), c.selected);
        EXPECT_EQ (delegate.groupChanges, c.notifications);
        for (int g = 0; g < 3; ++g)
        {
            const bool active = std::find (c.active.begin(), c.active.end(), g) != c.active.end();
            EXPECT_EQ (instrument.getGroup (g)->settings.active, active ? 1 : 0) << "group " << g;
        }
        // The requests came before the note: it plays the new groups' zones.
        EXPECT_NEAR (out[40], c.heard, 1e-6f);

        send (0xb0, 123, 0);
        render (64);
    }
    instrument.setDelegate (nullptr);
}

TEST_F (RenderVoices, GroupRequestsWaitWhileSuspendedAndALoadDropsThem)
{
    addThreeGroups();

    // Suspended: the render stays out, the request waits for the next block.
    ASSERT_TRUE (instrument.requestGroupActivation (2));
    instrument.setSuspended (true);
    render (64);
    EXPECT_EQ (activeIndexes(), std::vector<int> { 0 });
    instrument.setSuspended (false);
    render (64);
    EXPECT_EQ (activeIndexes(), (std::vector<int> { 0, 2 }));

    // A new instrument's group 0 is not the group the request named.
    ASSERT_TRUE (instrument.requestGroupDeactivation (0));
    instrument.createDefaultGroup();
    render (64);
    EXPECT_EQ (activeIndexes(), std::vector<int> { 0 });

    // While a load holds the groups, nothing is queued.
    instrument.lockStructure();
    EXPECT_FALSE (instrument.requestGroupDeactivation (0));
    instrument.unlockStructure();
}

TEST_F (RenderVoices, GroupRequestQueueIsBoundedAndDrainsEachBlock)
{
    addThreeGroups();

    int queued = 0;
    while (queued < 10000 && instrument.requestGroupActivation (queued % 2 == 0 ? 1 : 2))
        ++queued;
    EXPECT_GE (queued, 16);
    EXPECT_LT (queued, 10000);
    EXPECT_FALSE (instrument.requestGroupDeactivation (1));

    render (64);
    EXPECT_EQ (activeIndexes(), (std::vector<int> { 0, 1, 2 }));
    for (int n = 0; n < queued; ++n)
        ASSERT_TRUE (instrument.requestGroupDeactivation (1)) << n;
    render (64);
    EXPECT_EQ (activeIndexes(), (std::vector<int> { 0, 2 }));
}

TEST_F (RenderVoices, ASelectionIsNeverRefusedForWantOfRoom)
{
    // A host that does not call the render while idle: the queue fills.
    addThreeGroups();
    int queued = 0;
    while (queued < 10000 && instrument.requestGroupActivation (1 + queued % 2))
        ++queued;
    ASSERT_LT (queued, 10000);
    ASSERT_FALSE (instrument.requestGroupDeactivation (1));

    // Every pick still takes, the last one counts.
    for (int index : { 2, 0, 1 })
    {
        ASSERT_TRUE (instrument.requestGroupSelection (index)) << index;
        EXPECT_EQ (instrument.getSelectedGroupIndex(), index);
        for (int g = 0; g < 3; ++g)
            EXPECT_EQ (instrument.getGroup (g)->settings.active, g == index ? 1 : 0) << "group " << g;
    }

    render (64);
    EXPECT_EQ (activeIndexes(), std::vector<int> { 1 });

    // The superseded requests are gone with it: the queue has room again.
    ASSERT_TRUE (instrument.requestGroupActivation (2));
    render (64);
    EXPECT_EQ (activeIndexes(), (std::vector<int> { 1, 2 }));
}

TEST_F (RenderVoices, ApplyingGroupRequestsNeverAllocatesInTheRender)
{
    // The counter sees an allocation on this thread.
    {
        AllocationCount counting;
        allocationSink = ::operator new (64);
        ::operator delete (allocationSink);
        ASSERT_GE (counting.count(), 1);
    }

    // Many groups, all of them made active by requests in one block.
    addThreeGroups();
    for (int g = 3; g < 40; ++g)
        instrument.addGroup ("more")->settings.triggerMode = 5;
    send (0x90, 60, 127);
    send (0x90, 64, 100);

    std::vector<float> left (128), right (128);
    float* channels[] = { left.data(), right.data() };
    instrument.render (channels, 2, 128);

    const auto* activeStorage = instrument.getActiveGroups().data();
    for (int g = 1; g < instrument.getNumGroups(); ++g)
        ASSERT_TRUE (instrument.requestGroupActivation (g));
    ASSERT_TRUE (instrument.requestGroupSelection (2));
    ASSERT_TRUE (instrument.requestGroupActivation (1));

    long allocations = -1;
    {
        AllocationCount counting;
        instrument.render (channels, 2, 128);
        allocations = counting.count();
    }
    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (activeIndexes(), (std::vector<int> { 2, 1 }));
    EXPECT_EQ (instrument.getActiveGroups().data(), activeStorage);
    EXPECT_NE (left[64], 0.0f); // the voices played through it
}

TEST_F (RenderVoices, GroupRequestsFromTheMessageThreadWhileRendering)
{
    addThreeGroups();

    // The editor toggles groups 1 and 2 while the audio thread renders; it
    // retries when the queue is full. Its last requests leave 0 and 2 active.
    std::atomic<bool> done { false };
    std::thread editor ([&] {
        auto request = [&] (bool on, int index) {
            while (! (on ? instrument.requestGroupActivation (index) : instrument.requestGroupDeactivation (index)))
                std::this_thread::yield();
        };
        for (int n = 0; n < 2000; ++n)
        {
            request (true, 1 + n % 2);
            request (false, 1 + n % 2);
        }
        request (true, 2);
        done = true;
    });

    send (0x90, 60, 127);
    int blocks = 0;
    while (! done.load())
    {
        render (32);
        ++blocks;
    }
    editor.join();
    render (32);

    EXPECT_GT (blocks, 0);
    EXPECT_EQ (activeIndexes(), (std::vector<int> { 0, 2 }));
    EXPECT_EQ (instrument.getGroup (1)->settings.active, 0);
    EXPECT_EQ (instrument.getGroup (2)->settings.active, 1);
}

TEST_F (RenderVoices, SelectionsAmongRequestsFromTheMessageThreadWhileRendering)
{
    addThreeGroups();

    // The editor picks groups and toggles others while the audio thread
    // renders; its last pick is group 1 and its last request activates 2.
    std::atomic<bool> done { false };
    std::thread editor ([&] {
        // A full queue refuses a request: it is made again.
        auto request = [&] (bool on, int index) {
            while (! (on ? instrument.requestGroupActivation (index) : instrument.requestGroupDeactivation (index)))
                std::this_thread::yield();
        };
        for (int n = 0; n < 3000; ++n)
        {
            EXPECT_TRUE (instrument.requestGroupSelection (n % 3));
            request (true, (n + 1) % 3);
            if (n % 7 == 0)
                request (false, (n + 1) % 3);
        }
        EXPECT_TRUE (instrument.requestGroupSelection (1));
        request (true, 2);
        done = true;
    });

    send (0x90, 60, 127);
    int blocks = 0;
    while (! done.load())
    {
        render (32);
        ++blocks;
    }
    editor.join();
    render (32);

    EXPECT_GT (blocks, 0);
    EXPECT_EQ (instrument.getSelectedGroupIndex(), 1);
    EXPECT_EQ (activeIndexes(), (std::vector<int> { 1, 2 }));
    EXPECT_EQ (instrument.getGroup (0)->settings.active, 0);
    EXPECT_EQ (instrument.getGroup (1)->settings.active, 1);
    EXPECT_EQ (instrument.getGroup (2)->settings.active, 1);
}
