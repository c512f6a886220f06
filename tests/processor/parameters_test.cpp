// The host parameters against a real processor and its engine.
#include "engine/instrument/Group.h"
#include "plugin/Parameters.h"
#include "plugin/Processor.h"
#include "tests/MakeProcessor.h"

#include <gtest/gtest.h>

#include <limits>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>


namespace
{
// Builds a processor and attaches the parameter tree only when it has no parameters yet, so a
// processor that arrives with parameters never gets a second set. The tests address parameters by
// position, which depends on there being exactly one tree.
std::unique_ptr<CZSP> makeProcessorWithParameters()
{
    auto processor = makeProcessor();
    if (processor->getParameters().isEmpty())
        processor->setParameterTree (createParameterTree (*processor));
    return processor;
}

// Replaces every group with `count` groups named G0, G1 and so on. The clear and the adds happen
// inside one ScopedStructureChange, so they count as a single structural change to the engine. A
// count of 0 leaves the instrument with no groups.
void setGroupCount (MInstrument& engine, int count)
{
    MInstrument::ScopedStructureChange change (engine);
    engine.clear();
    for (int i = 0; i < count; ++i)
        engine.addGroup ("G" + std::to_string (i));
}

// Copies the whole object byte for byte, so that two settings blocks can be compared bit for bit
// with EXPECT_EQ on the vectors.
template <typename Block>
std::vector<unsigned char> bytesOf (const Block& block)
{
    std::vector<unsigned char> bytes (sizeof (Block));
    std::memcpy (bytes.data(), &block, sizeof (Block));
    return bytes;
}

// Reads a T at a byte offset through memcpy, so that offsets from the tables below need no
// alignment and no cast of the block's type. The caller must keep offset + sizeof (T) within the
// block.
template <typename T>
T fieldAt (const void* block, std::size_t offset)
{
    T value;
    std::memcpy (&value, static_cast<const unsigned char*> (block) + offset, sizeof (T));
    return value;
}

// Holds the engine's structure on another thread: shared as the render
// does, for a load as the loader does, or exclusively without a load.
class StructureHolder
{
public:
    // render takes a structure try-lock, load takes the processor's ScopedInstrumentChange, and
    // otherChange calls lockStructure. Only the render hold can fail, and isHeld reports whether
    // it did.
    enum class Mode { render, load, otherChange };

    // The worker thread takes its hold, publishes held and ready under the mutex, and then parks
    // until release() sets released. The constructor returns only once ready is set, so the hold
    // is in place before the caller goes on.
    StructureHolder (CZSP& processor, Mode mode)
        : thread ([this, &processor, mode] {
              auto& engine = processor.getEngine();
              std::unique_ptr<CZSP::ScopedInstrumentChange> load;
              std::unique_ptr<MInstrument::ScopedStructureTry> render;
              if (mode == Mode::load)
                  load = std::make_unique<CZSP::ScopedInstrumentChange> (processor);
              else if (mode == Mode::render)
                  render = std::make_unique<MInstrument::ScopedStructureTry> (engine);
              else
                  engine.lockStructure();
              {
                  std::unique_lock<std::mutex> lock (mutex);
                  // Short-circuit evaluation means *render is read only in render mode, where the
                  // pointer was just made. In the other two modes the hold always counts as taken.
                  held = mode != Mode::render || static_cast<bool> (*render);
                  ready = true;
                  changed.notify_all();
                  // The wait gives up the mutex while parked, so release() can take it to set
                  // released.
                  changed.wait (lock, [this] { return released; });
              }
              // Only the plain lock needs an explicit unlock. The scoped holds in the other two
              // modes are undone when their unique_ptrs go out of scope as the lambda ends.
              if (mode == Mode::otherChange)
                  engine.unlockStructure();
          })
    {
        std::unique_lock<std::mutex> lock (mutex);
        // Blocks until the worker has reported, so isHeld() is final by the time the object can be
        // used.
        changed.wait (lock, [this] { return ready; });
    }

    // Releasing in the destructor joins the worker even when an ASSERT leaves the test early.
    // Destroying a joinable std::thread would terminate the program.
    ~StructureHolder() { release(); }

    bool isHeld() const { return held; }

    void release()
    {
        {
            std::lock_guard<std::mutex> lock (mutex);
            released = true;
        }
        changed.notify_all();
        // The joinable check lets release() run twice, once explicitly and once from the
        // destructor, without a second join.
        if (thread.joinable())
            thread.join();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    // All three flags are written under the mutex. ready and held are set once by the worker, and
    // released is set once by release().
    bool ready = false, held = false, released = false;
    // The thread is declared last, so the mutex, the condition variable and the flags are
    // constructed before the worker starts using them.
    std::thread thread;
};

// A normalised value from the host and the value it leaves in the field.
struct Written
{
    // normalised is sent through setValueNotifyingHost, and value is what the field must then
    // hold, in the field's own unit.
    float normalised, value;
};

// What hosts have always been told, and for the instrument and effect
// parameters the field each writes and two values it leaves there.
struct Expected
{
    const char* id;
    const char* name;
    const char* label;
    // The range maps as value = minimum + (maximum − minimum)·n^(1/skew). For Gain, n = 0.5 gives
    // −60 + 66·0.5 = −27 dB. For LFO Rate, n = 0.5 gives 0.001 + 19.999·0.5 = 10.0005.
    float minimum, maximum, skew, defaultValue;
    bool isSwitch;
    std::size_t offset = 0; // in MInstrumentSettings; 0 for group parameters (checked apart)
    // This defaults to zeros. Rows built with no offset, as the group rows are, never reach the
    // checks that read it. With skew 0.2, Glide Time at n = 0.5 gives 0.5^5 = 0.03125 s, kept as
    // 31.25 ms, and n = 0.8 gives 0.32768 s, kept as 327.68 ms.
    Written written[2] = {};
};

// Switches are on at or above one half. Glide time and cutoff follow n^5;
// glide is shown in seconds and kept in milliseconds.
const Expected fixedParameters[] = {
    { "2", "Gain", "dB", -60.0f, 6.0f, 1.0f, 0.0f, false, 48, { { 0.5f, -27.0f }, { 0.25f, -43.5f } } },
    { "3", "Pan", "", -1.0f, 1.0f, 1.0f, 0.0f, false, 52, { { 0.75f, 0.5f }, { 0.1f, -0.8f } } },
    { "1", "Glide Time", "s", 0.0f, 1.0f, 0.2f, 0.0f, false, 44, { { 0.5f, 31.25f }, { 0.8f, 327.68f } } },
    { "10", "Filter Cutoff Frequency", "", 0.0f, 1.0f, 0.2f, 1.0f, false, 96, { { 0.5f, 0.03125f }, { 0.9f, 0.59049f } } },
    { "4", "LFO Rate", "hz", 0.001f, 20.0f, 1.0f, 1.0f, false, 68, { { 1.0f, 20.0f }, { 0.5f, 10.0005f } } },
    { "5", "LFO Depth", "", 0.0f, 1.0f, 1.0f, 1.0f, false, 72, { { 0.25f, 0.25f }, { 1.0f, 1.0f } } },
    { "200", "Distortion Enable", "", 0, 1, 1, 0, true, 108, { { 1.0f, 1 }, { 0.0f, 0 } } },
    { "400", "Distortion Drive", "", 0.0f, 1.0f, 1.0f, 0.0f, false, 112, { { 0.3f, 0.3f }, { 0.85f, 0.85f } } },
    { "401", "Distortion Gain", "", 0.0f, 1.0f, 1.0f, 0.0f, false, 116, { { 0.4f, 0.4f }, { 0.05f, 0.05f } } },
    { "402", "Distortion Mix", "", 0.0f, 1.0f, 1.0f, 0.0f, false, 120, { { 0.6f, 0.6f }, { 1.0f, 1.0f } } },
    { "201", "Delay Enable", "", 0, 1, 1, 0, true, 136, { { 0.6f, 1 }, { 0.4f, 0 } } },
    { "405", "Delay Time", "s", 0.0f, 8.0f, 1.0f, 0.0f, false, 140, { { 0.5f, 4.0f }, { 0.125f, 1.0f } } },
    { "406", "Delay Feedback", "", 0.0f, 1.0f, 1.0f, 0.0f, false, 148, { { 0.4f, 0.4f }, { 0.95f, 0.95f } } },
    { "407", "Delay Mix", "", 0.0f, 1.0f, 1.0f, 0.0f, false, 152, { { 0.3f, 0.3f }, { 0.65f, 0.65f } } },
    { "202", "Chorus Enable", "", 0, 1, 1, 0, true, 156, { { 1.0f, 1 }, { 0.2f, 0 } } },
    { "409", "Chorus Mod", "", 0.0f, 1.0f, 1.0f, 0.0f, false, 164, { { 0.2f, 0.2f }, { 0.7f, 0.7f } } }, // the depth
    { "408", "Chorus Frequency", "", 0.0f, 1.0f, 1.0f, 0.0f, false, 160, { { 0.6f, 0.6f }, { 0.15f, 0.15f } } }, // the rate
    { "410", "Chorus Mix", "", 0.0f, 1.0f, 1.0f, 0.0f, false, 168, { { 0.7f, 0.7f }, { 0.35f, 0.35f } } },
    { "203", "Reverb Enable", "", 0, 1, 1, 0, true, 172, { { 0.5f, 1 }, { 0.0f, 0 } } },
    { "411", "Reverb Size", "", 0.0f, 1.0f, 1.0f, 0.0f, false, 176, { { 0.1f, 0.1f }, { 0.55f, 0.55f } } },
    { "412", "Reverb Damping", "", 0.0f, 1.0f, 1.0f, 0.0f, false, 180, { { 0.2f, 0.2f }, { 0.8f, 0.8f } } },
    { "413", "Reverb Width", "", 0.0f, 1.0f, 1.0f, 0.0f, false, 184, { { 0.3f, 0.3f }, { 0.45f, 0.45f } } },
    { "414", "Reverb Mix", "", 0.0f, 1.0f, 1.0f, 0.0f, false, 188, { { 0.9f, 0.9f }, { 0.0f, 0.0f } } },
};

// One row for each of the seven parameters every group has, listed in the order the parameters
// appear within a group. That order is not the order of their codes.
struct GroupRow
{
    // The parameter ID is the zero-based group index, a blank, then this code. For example, the
    // third group's Tune is "2 107".
    int code;
    const char* word;
    const char* label;
    float minimum, maximum, defaultValue;
    std::size_t offset; // in MGroupSettings
    // Group Gain at n = 0.75 gives −60 + 66·0.75 = −10.5 dB. Tune at 0.75 gives −12 + 24·0.75 = 6
    // semitones.
    Written written[2];
};

const GroupRow groupRows[] = {
    { 100, "Gain", "dB", -60.0f, 6.0f, 0.0f, 72, { { 0.75f, -10.5f }, { 0.2f, -46.8f } } },
    { 106, "Pan", "", -1.0f, 1.0f, 0.0f, 84, { { 0.75f, 0.5f }, { 0.2f, -0.6f } } },
    { 107, "Tune", "semitone", -12.0f, 12.0f, 0.0f, 92, { { 0.75f, 6.0f }, { 0.2f, -7.2f } } },
    { 101, "Attack", "", 0.0f, 2.0f, 1.0f, 32, { { 0.75f, 1.5f }, { 0.2f, 0.4f } } },
    { 102, "Decay", "", 0.0f, 2.0f, 1.0f, 36, { { 0.9f, 1.8f }, { 0.0f, 0.0f } } },
    { 103, "Sustain", "", 0.0f, 2.0f, 1.0f, 40, { { 0.3f, 0.6f }, { 1.0f, 2.0f } } },
    { 104, "Release", "", 0.0f, 2.0f, 1.0f, 44, { { 0.6f, 1.2f }, { 0.05f, 0.1f } } },
};

// Equals the number of rows in fixedParameters (23), since the fixed parameters come before all
// group parameters. EveryParameterFollowsItsDescriptor asserts this.
constexpr int firstGroupParameter = 23;
// Each group owns 7 consecutive slots. For example, group 2, row 2 (Tune) is 23 + 14 + 2 = 39, and
// the last one, group 9, row 6, is 92, giving 93 parameters in all.
int groupParameterIndex (int groupIndex, int row) { return firstGroupParameter + 7 * groupIndex + row; }
} // namespace

TEST (Parameters, TreeGroupsAndOrder)
{
    auto processor = makeProcessorWithParameters();
    // false lists only the direct subgroups, so nested groups are checked level by level below.
    const auto top = processor->getParameterTree().getSubgroups (false);
    ASSERT_EQ (top.size(), 3);

    struct Group { const char* id; const char* name; std::vector<const char*> childIds; };
    const Group expectedTop[] = {
        { "instrument", "Instrument Parameters", { "2", "3", "1", "10", "4", "5" } },
        { "fxs", "Effect Parameters", {} },
        { "groups", "Group Parameters", {} },
    };
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ (top[i]->getID(), expectedTop[i].id);
        EXPECT_EQ (top[i]->getName(), expectedTop[i].name);
        EXPECT_EQ (top[i]->getSeparator(), "-");
    }

    auto idsOf = [] (const juce::AudioProcessorParameterGroup& group) {
        std::vector<juce::String> ids;
        for (auto* p : group.getParameters (false))
            ids.push_back (dynamic_cast<juce::AudioProcessorParameterWithID*> (p)->getParameterID());
        return ids;
    };
    // The instrument group holds parameters directly, in this order rather than the order of their
    // IDs.
    EXPECT_EQ (idsOf (*top[0]), (std::vector<juce::String> { "2", "3", "1", "10", "4", "5" }));

    const Group effects[] = {
        { "dist", "Distortion Parameters", { "200", "400", "401", "402" } },
        { "delay", "Delay Parameters", { "201", "405", "406", "407" } },
        { "chorus", "Chorus Parameters", { "202", "409", "408", "410" } },
        { "reverb", "Reverb Parameters", { "203", "411", "412", "413", "414" } },
    };
    const auto effectGroups = top[1]->getSubgroups (false);
    ASSERT_EQ (effectGroups.size(), 4);
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ (effectGroups[i]->getID(), effects[i].id);
        EXPECT_EQ (effectGroups[i]->getName(), effects[i].name);
        EXPECT_EQ (effectGroups[i]->getSeparator(), "-");
        // Chorus lists 409 (depth) before 408 (rate), matching the fixed table.
        EXPECT_EQ (idsOf (*effectGroups[i]), std::vector<juce::String> (effects[i].childIds.begin(), effects[i].childIds.end()));
    }

    const auto groupGroups = top[2]->getSubgroups (false);
    ASSERT_EQ (groupGroups.size(), 10);
    for (int k = 1; k <= 10; ++k)
    {
        const auto* group = groupGroups[k - 1];
        // Group IDs count from 1, while the parameter IDs inside them count from 0. For example,
        // "Group 1 " holds "0 100" through "0 104".
        EXPECT_EQ (group->getID(), "Group " + juce::String (k) + " "); // ends with a blank
        // The name has two blanks between the number and "Parameters", and the test expects
        // exactly that.
        EXPECT_EQ (group->getName(), "Group " + juce::String (k) + "  Parameters");
        EXPECT_EQ (group->getSeparator(), "-");
        const auto prefix = juce::String (k - 1) + " ";
        EXPECT_EQ (idsOf (*group), (std::vector<juce::String> { prefix + "100", prefix + "106", prefix + "107", prefix + "101",
                                                                prefix + "102", prefix + "103", prefix + "104" }));
    }
}

TEST (Parameters, GroupParametersAddressTheGroupAtTheirIndexOnly)
{
    auto processor = makeProcessorWithParameters();
    auto& engine = processor->getEngine();
    const auto& parameters = processor->getParameters();
    // Tune of the third group (index 2), which does not exist until setGroupCount (engine, 3).
    auto* thirdTune = parameters[groupParameterIndex (2, 2)];
    // The normalised position of +7 semitones on the −12…12 range: 19/24.
    const float seven = (7.0f + 12.0f) / 24.0f;

    setGroupCount (engine, 2);
    const auto first = bytesOf (engine.getGroup (0)->settings);
    const auto second = bytesOf (engine.getGroup (1)->settings);
    // With only two groups this write must reach neither of them. Both are compared whole against
    // snapshots taken just before.
    thirdTune->setValueNotifyingHost (seven);
    EXPECT_EQ (bytesOf (engine.getGroup (0)->settings), first);
    EXPECT_EQ (bytesOf (engine.getGroup (1)->settings), second);

    setGroupCount (engine, 3);
    // Once the group exists, the same write lands. No structure is held here, so the write takes
    // effect at once.
    thirdTune->setValueNotifyingHost (seven);
    EXPECT_FLOAT_EQ (engine.getGroup (2)->settings.tune, 7.0f);

    // All 70: each writes its field of its own group, and nothing else.
    setGroupCount (engine, 10);
    auto allGroups = [&] {
        std::vector<std::vector<unsigned char>> blocks;
        for (int g = 0; g < 10; ++g)
            blocks.push_back (bytesOf (engine.getGroup (g)->settings));
        return blocks;
    };
    // This runs 10 groups × 7 rows × 2 values, 140 writes. After each one, every byte of all ten
    // blocks is checked.
    for (int g = 0; g < 10; ++g)
    {
        for (int row = 0; row < 7; ++row)
        {
            const auto& r = groupRows[row];
            for (const auto& w : r.written)
            {
                SCOPED_TRACE (testing::Message() << "group " << g << ", code " << r.code << ", normalised " << w.normalised);
                const auto before = allGroups();
                parameters[groupParameterIndex (g, row)]->setValueNotifyingHost (w.normalised);
                const auto after = allGroups();

                EXPECT_NEAR (fieldAt<float> (after[(std::size_t) g].data(), r.offset), w.value, 1.0e-5f);
                for (int other = 0; other < 10; ++other)
                {
                    const auto& a = after[(std::size_t) other];
                    const auto& b = before[(std::size_t) other];
                    for (std::size_t i = 0; i < a.size(); ++i)
                    {
                        // The only bytes allowed to change are the 4 of the written float in the
                        // addressed group.
                        if (other != g || i < r.offset || i >= r.offset + 4)
                        {
                            ASSERT_EQ (a[i], b[i]) << "group " << other << " byte " << i;
                        }
                    }
                }
            }
        }
    }
}

TEST (Parameters, HostResetWritesEveryDefaultIntoTheEngine)
{
    auto processor = makeProcessorWithParameters();
    auto& engine = processor->getEngine();
    setGroupCount (engine, 10);
    // Tune is set away from its default first, so the reset visibly writes each group's tune back
    // to 0.
    for (int g = 0; g < 10; ++g)
        engine.getGroup (g)->settings.tune = 3.0f;

    // This includes all 70 group parameters, which is why the groups must exist beforehand.
    for (auto* p : processor->getParameters())
        p->setValueNotifyingHost (p->getDefaultValue());

    const auto& s = engine.editSettings();
    // Cutoff, LFO rate and LFO depth default to 1. Every other float defaults to 0.
    EXPECT_FLOAT_EQ (s.cutoff, 1.0f);
    EXPECT_FLOAT_EQ (s.lfoRate, 1.0f);
    EXPECT_FLOAT_EQ (s.lfoDepth, 1.0f);
    for (float f : { s.gain, s.pan, s.glideTime, s.distortionDrive, s.distortionGain, s.distortionMix, s.delayTime,
                     s.delayFeedback, s.delayMix, s.chorusRate, s.chorusDepth, s.chorusMix, s.reverbSize,
                     s.reverbDamping, s.reverbWidth, s.reverbMix })
        EXPECT_EQ (f, 0.0f);
    // Each switch defaults to off, which is stored as 0.
    for (auto flag : { s.distortionOn, s.delayOn, s.chorusOn, s.reverbOn })
    {
        EXPECT_EQ (flag, 0);
    }

    for (int g = 0; g < 10; ++g)
    {
        const auto& gs = engine.getGroup (g)->settings;
        EXPECT_EQ (gs.groupGain, 0.0f);
        EXPECT_EQ (gs.groupPan, 0.0f);
        EXPECT_EQ (gs.tune, 0.0f);
        for (float scale : { gs.attackScale, gs.decayScale, gs.sustainScale, gs.releaseScale })
        {
            EXPECT_FLOAT_EQ (scale, 1.0f);
        }
    }
}

TEST (Parameters, GroupWritesDuringARenderALoadOrAnotherChange)
{
    using Mode = StructureHolder::Mode;
    struct Case
    {
        const char* what;
        Mode mode;
        // Normalised 1.0 on the −60…6 range is 6 dB, and 0 dB is the group gain's default.
        float whileHeld, afterTheNextBlock; // group gain in dB
    };
    const Case cases[] = {
        { "the render shares the groups: written at once", Mode::render, 6.0f, 6.0f },
        { "a load replaces them: the file's value wins", Mode::load, 0.0f, 0.0f },
        { "another change holds them: written at the next block", Mode::otherChange, 0.0f, 6.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto processor = makeProcessorWithParameters();
        auto& engine = processor->getEngine();
        setGroupCount (engine, 1);
        auto* gain = processor->getParameters()[groupParameterIndex (0, 0)];
        auto groupGain = [&] { return loadSetting (engine.getGroup (0)->settings.groupGain); };

        // The constructor returns only once the other thread holds the structure.
        StructureHolder holder (*processor, c.mode);
        // Nothing else holds the structure here, so even the render mode's try must succeed.
        ASSERT_TRUE (holder.isHeld());
        gain->setValueNotifyingHost (1.0f);
        // The expected values follow the three modes. Under a render the write goes straight into
        // the shared group. Under a load the group keeps its value. Under another change the write
        // waits.
        EXPECT_FLOAT_EQ (groupGain(), c.whileHeld);
        holder.release();
        // Applies any deferred writes, as the next block does. After a load, the deferred write
        // must not overwrite the loaded value.
        applyPendingParameterWrites (*processor);
        EXPECT_FLOAT_EQ (groupGain(), c.afterTheNextBlock);
    }
}

TEST (Parameters, GroupWritesNeverTouchGroupsBeingReplaced)
{
    auto processor = makeProcessorWithParameters();
    auto& engine = processor->getEngine();
    const auto& parameters = processor->getParameters();

    std::atomic<bool> writing { false }, done { false };
    // Each of the 400 loads replaces the groups with 1, 2 or 3 of them (1 + i % 3), so groups 1
    // and 2 keep vanishing while the main thread writes to them.
    std::thread loader ([&] {
        // Loads begin once writes do, so the two always overlap.
        while (! writing)
            std::this_thread::yield();
        for (int i = 0; i < 400; ++i)
        {
            const CZSP::ScopedInstrumentChange change (*processor);
            engine.clear();
            for (int g = 0; g < 1 + i % 3; ++g)
                engine.addGroup ("G" + std::to_string (g));
        }
        done = true;
    });

    // Freed groups written to show up under the address sanitizer.
    int n = 0;
    while (! done)
    {
        // Writes one row of groups 0–2 per pass, cycling through the rows with n % 7 and the
        // values 0.0–0.9 with n % 10.
        for (int g = 0; g < 3; ++g)
            parameters[groupParameterIndex (g, n % 7)]->setValueNotifyingHost ((n % 10) / 10.0f);
        applyPendingParameterWrites (*processor);
        ++n;
        // Set only after the first full pass, so the loader starts while writes are already
        // running.
        writing = true;
    }
    loader.join();
    // The loop body runs at least once before done can be seen, so n is always at least 1 here.
    EXPECT_GT (n, 0);
}

TEST (Parameters, TheHostIsShownTheEngineValuesWithoutWritingThemBack)
{
    auto processor = makeProcessorWithParameters();
    auto& engine = processor->getEngine();
    setGroupCount (engine, 2);
    const auto& parameters = processor->getParameters();

    struct Counter : juce::AudioProcessorParameter::Listener
    {
        // changes counts value notifications, and gestures counts gesture begins and ends.
        int changes = 0, gestures = 0;
        void parameterValueChanged (int, float) override { ++changes; }
        void parameterGestureChanged (int, bool) override { ++gestures; }
    } counter;
    // Shows the starting defaults before listening, so the counts below reflect only the values
    // edited next.
    showEngineValues (*processor); // the defaults the engine starts with
    for (auto* p : parameters)
        p->addListener (&counter);

    // Values a load or restore put into the engine; none written by the host.
    auto& s = engine.editSettings();
    s.gain = -12.3f;
    s.glideTime = 31.25f;     // ms; the host sees seconds
    s.lfoRate = 7.77f;
    s.delayOn = 1;
    s.reverbOn = 5;           // any non-zero flag is on
    s.pan = 3.0f;             // beyond the range: the host sees its end
    engine.getGroup (1)->settings.tune = 7.1f;
    engine.getGroup (1)->settings.groupGain = -9.9f;
    // These snapshots are the reference. Neither showing values nor the host echoing them back may
    // alter a byte.
    const auto before = bytesOf (engine.getSettings());
    const auto groupBefore = bytesOf (engine.getGroup (1)->settings);

    showEngineValues (*processor);

    struct Shown { int index; float value; };
    // The indices follow the fixed order: 0 Gain, 1 Pan (3.0 clamped to 1), 2 Glide Time (31.25 ms
    // shown as 0.03125 s), 4 LFO Rate, 10 Delay Enable and 18 Reverb Enable (5 shown as on).
    const Shown shown[] = {
        { 0, -12.3f }, { 1, 1.0f }, { 2, 0.03125f }, { 4, 7.77f }, { 10, 1.0f }, { 18, 1.0f },
        { groupParameterIndex (1, 0), -9.9f }, { groupParameterIndex (1, 2), 7.1f },
    };
    int inexact = 0;
    for (const auto& e : shown)
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameters[e.index]);
        ASSERT_NE (ranged, nullptr);
        EXPECT_NEAR (ranged->convertFrom0to1 (ranged->getValue()), e.value, 1.0e-5f) << e.index;
        if (ranged->convertFrom0to1 (ranged->getValue()) != e.value)
            ++inexact;
    }
    // At least one value must fail to round-trip exactly. Otherwise the write-back check below
    // would pass even if every value were written back.
    ASSERT_GT (inexact, 0); // so the round trip below can show a write-back
    // One change notification for each of the 8 shown values.
    EXPECT_EQ (counter.changes, 8);
    // Two gesture calls for each of the 8 changes, 16 in all.
    EXPECT_EQ (counter.gestures, 16);
    EXPECT_EQ (bytesOf (engine.getSettings()), before);
    EXPECT_EQ (bytesOf (engine.getGroup (1)->settings), groupBefore);

    // The host sends each value back as it got it: the engine keeps its own,
    // bit for bit, even where the normalised value does not map back exactly
    // or the engine's value lies beyond the range.
    for (const auto& e : shown)
        parameters[e.index]->setValue (parameters[e.index]->getValue());
    // Applies anything the echoes deferred. The bytes must still match, including pan at 3.0 and
    // the flag at 5.
    applyPendingParameterWrites (*processor);
    EXPECT_EQ (bytesOf (engine.getSettings()), before);
    EXPECT_EQ (bytesOf (engine.getGroup (1)->settings), groupBefore);

    // Nothing moved since: showing again tells the host nothing.
    counter.changes = 0;
    // The engine has not changed since the last show, so no parameter notifies.
    showEngineValues (*processor);
    EXPECT_EQ (counter.changes, 0);

    // A value the host sets itself is written as before.
    parameters[0]->setValueNotifyingHost (parameters[0]->getValue() + 0.1f);
    // 0.1 of the 66 dB Gain range is 6.6 dB, added to the engine's −12.3.
    EXPECT_NEAR (engine.getSettings().gain, -12.3f + 6.6f, 1.0e-4f);
    parameters[groupParameterIndex (1, 2)]->setValueNotifyingHost (1.0f);
    // Normalised 1.0 is the top of the Tune range, +12 semitones.
    EXPECT_EQ (engine.getGroup (1)->settings.tune, 12.0f);

    // An engine value changed elsewhere (a controller) since it was shown:
    // the host setting the shown value again writes it.
    parameters[4]->setValue (parameters[4]->getValue());
    // Echoing the value just shown leaves the engine's exact 7.77 in place.
    EXPECT_EQ (engine.getSettings().lfoRate, 7.77f);
    storeSetting (engine.editSettings().lfoRate, 2.0f);
    // After the field was changed behind the host's back, the same echo is a real write. It lands
    // near 7.77 rather than exactly on it, because it passes through the normalised value.
    parameters[4]->setValue (parameters[4]->getValue());
    EXPECT_NEAR (engine.getSettings().lfoRate, 7.77f, 1.0e-5f);

    // A group the instrument lacks keeps the host's value.
    const float tenth = parameters[groupParameterIndex (9, 0)]->getValue();
    showEngineValues (*processor);
    EXPECT_EQ (parameters[groupParameterIndex (9, 0)]->getValue(), tenth);

    // The counter is destroyed before the processor, so the listeners are removed first.
    for (auto* p : parameters)
        p->removeListener (&counter);
}

// Every host parameter against its field descriptor, and every descriptor
// against what hosts have always been told (the rows above): the host sees
// the descriptor's ID, name, label, range and default, and a change from the
// host lands in the descriptor's field, in the field's own unit.
TEST (Parameters, EveryParameterFollowsItsDescriptor)
{
    using namespace settingsfields;
    auto processor = makeProcessorWithParameters();
    setGroupCount (processor->getEngine(), 10);
    const auto& parameters = processor->getParameters();
    // 23 fixed parameters plus 10 groups × 7.
    ASSERT_EQ (parameters.size(), 93);

    std::vector<const HostParameterDescriptor*> fixed, perGroup;
    for (const auto& d : hostParameters())
        (d.section == HostSection::group ? perGroup : fixed).push_back (&d);
    ASSERT_EQ (fixed.size(), std::size (fixedParameters));
    ASSERT_EQ (perGroup.size(), std::size (groupRows));
    ASSERT_EQ (static_cast<int> (fixed.size() + 10 * perGroup.size()), parameters.size());
    ASSERT_EQ (firstGroupParameter, static_cast<int> (fixed.size()));

    // block and blockSize are the settings block the descriptor's offset points into: the engine's
    // settings for fixed parameters, or one group's settings for group parameters.
    auto check = [&] (int index, const HostParameterDescriptor& d, const Expected& e, void* block, std::size_t blockSize) {
        SCOPED_TRACE (e.name);
        // The descriptor against the host contract.
        EXPECT_EQ (juce::String (d.label), juce::String (e.label));
        EXPECT_EQ (d.isSwitch, e.isSwitch);
        // Exact equality: these values are part of what hosts are told, not the results of
        // arithmetic.
        EXPECT_EQ (d.minimum, e.minimum);
        EXPECT_EQ (d.maximum, e.maximum);
        if (! e.isSwitch)
        {
            // Switches are not compared on skew.
            EXPECT_EQ (d.skew, e.skew);
        }
        EXPECT_EQ (d.defaultValue, e.defaultValue);

        // The parameter against its descriptor.
        auto* p = dynamic_cast<juce::RangedAudioParameter*> (parameters[index]);
        ASSERT_NE (p, nullptr);
        EXPECT_EQ (p->getParameterID(), juce::String (e.id));
        EXPECT_EQ (p->getVersionHint(), 0);
        EXPECT_EQ (p->getName (1024), juce::String (e.name));
        EXPECT_EQ (p->getLabel(), juce::String (d.label));
        // A parameter is a CZSPBoolParameter exactly when its descriptor is a switch.
        EXPECT_EQ (dynamic_cast<CZSPBoolParameter*> (p) != nullptr, d.isSwitch);
        if (! d.isSwitch)
        {
            const bool ofItsClass = d.section == HostSection::group ? dynamic_cast<CZSPGroupParameter*> (p) != nullptr
                                                                    : dynamic_cast<CZSPParameter*> (p) != nullptr;
            EXPECT_TRUE (ofItsClass);
        }
        const auto& range = p->getNormalisableRange();
        EXPECT_EQ (range.start, d.minimum);
        EXPECT_EQ (range.end, d.maximum);
        if (! d.isSwitch)
        {
            EXPECT_EQ (range.skew, d.skew);
            // Interval 0 makes the range continuous, with no snapping to steps.
            EXPECT_EQ (range.interval, 0.0f);
            EXPECT_FALSE (range.symmetricSkew);
        }
        EXPECT_FLOAT_EQ (p->convertFrom0to1 (p->getDefaultValue()), d.defaultValue);

        // The top of the range lands in the descriptor's field and nowhere else.
        std::vector<unsigned char> before (blockSize);
        std::memcpy (before.data(), block, blockSize);
        // Setting 0 first means the write of 1 always follows a different value.
        p->setValueNotifyingHost (0.0f);
        p->setValueNotifyingHost (1.0f);
        // Applies any writes that were deferred.
        applyPendingParameterWrites (*processor);
        if (d.isSwitch)
        {
            EXPECT_EQ (fieldAt<std::int32_t> (block, d.offset), 1);
        }
        else
            EXPECT_FLOAT_EQ (fieldAt<float> (block, d.offset), d.maximum * d.fieldPerHostUnit);
        // Compares against before, which is refreshed before each write below.
        auto expectOnlyItsFieldChanged = [&] {
            const auto* after = static_cast<const unsigned char*> (block);
            for (std::size_t i = 0; i < blockSize; ++i)
                if (i < d.offset || i >= d.offset + 4)
                {
                    ASSERT_EQ (after[i], before[i]) << "byte " << i;
                }
        };
        expectOnlyItsFieldChanged();
        // Group rows arrive with offset 0. Their fields and values are checked in
        // GroupParametersAddressTheGroupAtTheirIndexOnly.
        if (e.offset == 0)
            return;

        // The field and values written out above.
        EXPECT_EQ (d.offset, e.offset);
        for (const auto& w : e.written)
        {
            SCOPED_TRACE (testing::Message() << "normalised " << w.normalised);
            // Another value first, so that each write shows.
            if (d.isSwitch)
            {
                // The field is first set to the opposite flag, so that the write visibly changes
                // it.
                const std::int32_t other = w.value != 0 ? 0 : 1;
                std::memcpy (static_cast<unsigned char*> (block) + e.offset, &other, 4);
            }
            else
            {
                // Any value other than the expected one will do; one more than it is always
                // different.
                const float other = w.value + 1.0f;
                std::memcpy (static_cast<unsigned char*> (block) + e.offset, &other, 4);
            }
            std::memcpy (before.data(), block, blockSize);
            p->setValueNotifyingHost (w.normalised);
            if (d.isSwitch)
            {
                EXPECT_EQ (fieldAt<std::int32_t> (block, e.offset), static_cast<std::int32_t> (w.value));
            }
            else
                EXPECT_NEAR (fieldAt<float> (block, e.offset), w.value, 1.0e-5f * juce::jmax (1.0f, std::abs (w.value)));
            expectOnlyItsFieldChanged();
        }
        // A host's value that is not a number leaves the field as it was
        // (JUCE's range limits an infinite one, not a NaN).
        if (! d.isSwitch)
        {
            std::memcpy (before.data(), block, blockSize);
            // The whole block is compared, so a NaN may not change any field.
            p->setValueNotifyingHost (std::numeric_limits<float>::quiet_NaN());
            EXPECT_EQ (std::memcmp (before.data(), block, blockSize), 0) << "NaN";
        }
    };

    // index walks the parameters in host order, the fixed ones first, and each group's check
    // asserts it matches groupParameterIndex.
    int index = 0;
    for (std::size_t k = 0; k < fixed.size(); ++k)
    {
        const auto& d = *fixed[k];
        EXPECT_EQ (juce::String (d.id), juce::String (fixedParameters[k].id));
        EXPECT_EQ (juce::String (d.name), juce::String (fixedParameters[k].name));
        // Fixed parameters write into the engine's instrument settings.
        check (index++, d, fixedParameters[k], &processor->getEngine().editSettings(), sizeof (MInstrumentSettings));
    }
    for (int g = 0; g < 10; ++g)
        for (std::size_t row = 0; row < perGroup.size(); ++row)
        {
            const auto& d = *perGroup[row];
            const auto& r = groupRows[row];
            EXPECT_EQ (d.id, r.code);
            EXPECT_EQ (juce::String (d.name), juce::String (r.word));
            EXPECT_EQ (d.offset, r.offset);
            EXPECT_EQ (index, groupParameterIndex (g, static_cast<int> (row)));
            const auto id = juce::String (g) + " " + juce::String (r.code);
            // The display name counts groups from 1, while the ID uses the zero-based index.
            const auto name = "Group " + juce::String (g + 1) + " " + r.word;
            // Every group row expects skew 1 and no switch. The offset is left at 0, so check
            // skips the written-value section. The UTF-8 pointers stay valid while id and name are
            // alive, which covers this call.
            check (index++, d, { id.toRawUTF8(), name.toRawUTF8(), r.label, r.minimum, r.maximum, 1.0f, r.defaultValue, false },
                   &processor->getEngine().getGroup (g)->settings, sizeof (MGroupSettings));
        }
}
