// Panel controls against a real processor: what each control id writes into
// the engine, how the panel follows the engine, the notes it queues and the
// incoming MIDI it shows.
#include "tests/editor/EditorTestHelpers.h"

#include "editor/LevelMeter.h"
#include "editor/WebAddress.h"
#include "editor/ZSPGUI.h"
#include "engine/instrument/Group.h"
#include "engine/instrument/Instrument.h"
#include "engine/instrument/SettingsFields.h"
#include "plugin/Processor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

// Drives a real processor and its editor through the panel controls and checks the link in both
// directions. A Panel fixture adds groups, sets a player layout and builds the editor, then
// records every event the controls hand to its sink and counts the delegate's callbacks. Writes go
// in through applyControlValue, comboBoxChanged, clicks and keyboard state, and are read back from
// the engine's settings and groups. Reads go through refreshControls and deliverMessages and are
// checked on the player's knobs, faders, combos, buttons, labels and meters. Group requests only
// take effect once renderBlock runs the engine, so those tests render after the click.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

using namespace editortest;

namespace
{
// One event as the sink reports it: status type, channel, and the two data bytes. Channels here
// count from 0, so a key on MIDI channel 2 records channel 1. Equality compares all four fields,
// so tests compare whole event sequences.
struct Event
{
    int type, channel, data1, data2;
    bool operator== (const Event& o) const
    {
        return type == o.type && channel == o.channel && data1 == o.data1 && data2 == o.data2;
    }
};

std::ostream& operator<< (std::ostream& os, const Event& e)
{
    // Prints the type in hex so gtest failures show status bytes such as b0; std::hex sticks to
    // the stream, so std::dec restores decimal for the other fields.
    return os << "{" << std::hex << e.type << std::dec << " ch" << e.channel << " " << e.data1 << " " << e.data2 << "}";
}

// Counts parametersApplied and groupStateChanged calls so tests can tell whether a write made the
// engine apply its settings again or change group state. The other callbacks are inert: loading
// progress always answers true, and no folder is ever supplied.
struct CountingDelegate : ZSEDelegate
{
    int applied = 0, groupChanges = 0;
    bool loadingProgress (float, const std::string&, const std::string&) override { return true; }
    void groupStateChanged() override { ++groupChanges; }
    void requestFolderLocation (const std::string&, char*) override {}
    void parametersApplied() override { ++applied; }
};

// A processor without instruments whose engine holds the given groups, and an
// editor showing the layout given; every event the panel queues is recorded.
struct Panel
{
    // Owns the processor made by the plugin factory. It is declared before engine because engine
    // is a reference taken from it during member initialisation.
    std::unique_ptr<CZSP> processor { static_cast<CZSP*> (createPluginFilter()) };
    MInstrument& engine = processor->getEngine();
    // Built in the constructor body, after the groups and layout exist, so the player it builds
    // sees them.
    std::unique_ptr<CZSPGUI> editor;
    std::vector<Event> events;
    CountingDelegate delegate;

    // The order matters. Groups are added and group 0 selected before the layout is set and the
    // editor built, so the player is built against the final group list. The sink is installed
    // after rebuildPlayer because it lives on the editor's controls. The counting delegate goes in
    // last, so its counters only see what a test does afterwards.
    explicit Panel (const std::string& controls, const std::vector<std::string>& extraGroups = {})
    {
        for (const auto& name : extraGroups)
            engine.addGroup (name);
        engine.selectGroup (0);
        // The caller passes only the inner control elements; they are wrapped in a 400 by 200
        // player element here.
        engine.setLayout ("<player width=\"400\" height=\"200\">" + controls + "</player>");
        editor = std::make_unique<CZSPGUI> (*processor);
        editor->rebuildPlayer();
        // The sink captures this, so a Panel must stay where it was built; it is never copied or
        // moved in these tests.
        panelControls().setEventSink ([this] (int t, int c, int d1, int d2) { events.push_back ({ t, c, d1, d2 }); });
        engine.setDelegate (&delegate);
    }
    // Members are destroyed in reverse order, so delegate and events die before editor and
    // processor. The editor is therefore destroyed first, while the sink's vector still exists;
    // any note-offs it sends on the way out land there. The processor is then put back as the
    // engine's delegate, so the engine never holds a pointer to the dead counting delegate.
    ~Panel()
    {
        editor.reset();
        engine.setDelegate (processor.get());
    }

    // A click as the mouse makes it: JUCE delivers it from the message queue.
    static void click (juce::Button* button)
    {
        // triggerClick posts the click to the message queue rather than running it now, so the
        // queue is pumped before the test looks at the result.
        button->triggerClick();
        pumpMessages (5);
    }

    // Valid only while editor exists; the test that closes the editor does not call it afterwards.
    CPanelControls& panelControls() { return *editor->getControls(); }
    CPlayerGUI& player() { return *editor->getPlayer(); }
    // Dereferences without a check, so i must name an existing group.
    MGroup& group (int i) { return *engine.getGroup (i); }
    // The render applies group requests and fast releases at a block's start.
    void renderBlock()
    {
        // Two channels of 32 samples; the output is not inspected, since the block is run only for
        // what the render applies at its start.
        juce::AudioBuffer<float> buffer (2, 32);
        engine.render (buffer.getArrayOfWritePointers(), 2, 32);
    }
};
} // namespace

//==============================================================================
// Every knob of the panel's table against the field and values written out
// here: a position lands in that field of its own block with that value,
// and nowhere else (not in the group that is not selected either); the
// engine re-derives its settings where the field feeds them; and the
// position comes back (within the field's resolution) when read.
TEST (PanelControls, EveryKnobReadsBackWhatItWroteIntoItsOwnField)
{
    using namespace settingsfields;
    // A second group that stays unselected: every write must land in group 0 or the instrument
    // settings and leave this group byte for byte as it was.
    Panel p ("", { "Second" });
    // With the reverb off, a send would replace the reverb's own values.
    p.engine.editSettings().reverbOn = 1;

    // x is the knob position from 0 to 1. value is what the field must hold after the write,
    // compared exactly unless tolerance is set.
    struct Written
    {
        double x;
        float value;
        float tolerance; // 0: exact
    };
    // offset must match the offset the control table gives the knob. reapplies says whether the
    // write must call parametersApplied exactly once (true) or not at all (false).
    struct Row
    {
        int id;
        PanelBlock block;
        std::size_t offset;
        bool reapplies; // the engine's settings are applied again (instrument fields)
        std::vector<Written> written;
    };
    constexpr auto inInstrument = PanelBlock::instrument;
    constexpr auto inGroup = PanelBlock::group;
    using S = MInstrumentSettings;
    using G = MGroupSettings;
    // Worked values: gain runs linearly over 36 dB from -30 to +6, so 5/6 gives -30 + 30 = 0, and
    // needs a tolerance because 5/6 is inexact. Velocity range over 60 steps: 0.5 gives -30, and
    // 0.51 gives -60 + 30.6, written as -29. Fixed velocity: 0.999 of 127 is 126.87, written as
    // 126, so the fraction is dropped. The LFO rate at position 0 is 0.001 times 20, not zero.
    // Tune: 1.0 gives 12.
    const Row rows[] = {
        { 1, inInstrument, offsetof (S, glideTime), false, { { 0.25, 250.0f, 0 } } },
        { 2, inInstrument, offsetof (S, gain), true, { { 0.0, -30.0f, 0 }, { 1.0, 6.0f, 0 }, { 5.0 / 6.0, 0.0f, 1e-5f } } },
        { 3, inInstrument, offsetof (S, pan), true, { { 0.25, -0.5f, 0 } } },
        { 4, inInstrument, offsetof (S, lfoRate), true, { { 0.0, (float) (0.001 * 20.0), 0 } } },
        { 5, inInstrument, offsetof (S, lfoDepth), false, { { 0.7, 0.7f, 0 } } },
        { 6, inInstrument, offsetof (S, reverbSend), true, { { 0.3, 0.3f, 0 } } },
        { 7, inInstrument, offsetof (S, velocityRange), true, { { 0.5, -30, 0 }, { 0.51, -29, 0 } } },
        { 8, inInstrument, offsetof (S, velocitySensitivity), true, { { 0.5, -15, 0 } } },
        { 10, inInstrument, offsetof (S, cutoff), true, { { 0.4, 0.4f, 0 } } },
        { 11, inInstrument, offsetof (S, fixedVelocity), false, { { 1.0, 127, 0 }, { 0.999, 126, 0 } } },
        { 100, inGroup, offsetof (G, groupGain), false, { { 0.0, -30.0f, 0 } } },
        { 101, inGroup, offsetof (G, attackScale), false, { { 0.75, 1.5f, 0 } } },
        { 102, inGroup, offsetof (G, decayScale), false, { { 0.25, 0.5f, 0 } } },
        { 103, inGroup, offsetof (G, sustainScale), false, { { 1.0, 2.0f, 0 } } },
        { 104, inGroup, offsetof (G, releaseScale), false, { { 0.1, 0.2f, 0 } } },
        { 105, inGroup, offsetof (G, releaseDecay), false, { { 0.5, 500.0f, 0 } } },
        { 106, inGroup, offsetof (G, groupPan), false, { { 0.0, -1.0f, 0 } } },
        { 107, inGroup, offsetof (G, tune), false, { { 1.0, 12.0f, 0 } } },
        { 400, inInstrument, offsetof (S, distortionDrive), true, { { 0.2, 0.2f, 0 } } },
        { 401, inInstrument, offsetof (S, distortionGain), true, { { 0.8, 0.8f, 0 } } },
        { 402, inInstrument, offsetof (S, distortionMix), true, { { 0.6, 0.6f, 0 } } },
        { 405, inInstrument, offsetof (S, delayTime), true, { { 0.125, 0.125f, 0 } } },
        { 406, inInstrument, offsetof (S, delayFeedback), true, { { 0.3, 0.3f, 0 } } },
        { 407, inInstrument, offsetof (S, delayMix), true, { { 0.45, 0.45f, 0 } } },
        { 408, inInstrument, offsetof (S, chorusRate), true, { { 0.15, 0.15f, 0 } } },
        { 409, inInstrument, offsetof (S, chorusDepth), true, { { 0.9, 0.9f, 0 } } },
        { 410, inInstrument, offsetof (S, chorusMix), true, { { 0.65, 0.65f, 0 } } },
        { 411, inInstrument, offsetof (S, reverbSize), true, { { 0.55, 0.55f, 0 } } },
        { 412, inInstrument, offsetof (S, reverbDamping), true, { { 0.85, 0.85f, 0 } } },
        { 413, inInstrument, offsetof (S, reverbWidth), true, { { 0.45, 0.45f, 0 } } },
        { 414, inInstrument, offsetof (S, reverbMix), true, { { 0.35, 0.35f, 0 } } },
    };

    // A raw copy of group 1's settings, compared with memcmp after every write to prove the
    // unselected group never changes.
    std::vector<unsigned char> otherGroup (sizeof (MGroupSettings));
    std::memcpy (otherGroup.data(), &p.group (1).settings, otherGroup.size());

    int knobs = 0;
    // Walks the panel's whole control table; only entries of kind knob are checked here, and each
    // must find a row.
    for (const auto& c : panelControls())
    {
        if (c.kind != PanelKind::knob)
            continue;
        ++knobs;
        const Row* row = nullptr;
        // A linear search over rows; if none matches, the ASSERT ends the test instead of
        // dereferencing null below.
        for (const auto& r : rows)
            if (r.id == c.id)
                row = &r;
        ASSERT_NE (row, nullptr) << "knob " << c.id << " has no row";
        EXPECT_EQ (c.block, row->block) << "knob " << c.id;
        EXPECT_EQ (c.offset, row->offset) << "knob " << c.id;

        const bool inGroups = c.block == PanelBlock::group;
        // findAt looks up the field description at this byte offset in the table for the knob's
        // block. Its type decides whether the field is read as int32 or float.
        const auto* field = (inGroups ? groupFields() : instrumentFields()).findAt (c.offset);
        ASSERT_NE (field, nullptr) << "knob " << c.id;
        const bool isInt = field->type == FieldType::int32;
        // The raw storage under test: the selected group 0's settings for group knobs, the
        // engine's editable settings otherwise.
        void* block = inGroups ? static_cast<void*> (&p.group (0).settings) : static_cast<void*> (&p.engine.editSettings());
        const std::size_t size = inGroups ? sizeof (MGroupSettings) : sizeof (MInstrumentSettings);
        // Reads the field through loadSetting and turns integer fields into float, so one
        // comparison serves both kinds.
        auto fieldValue = [&] {
            return isInt ? static_cast<float> (loadSetting (fieldOf<std::int32_t> (*static_cast<unsigned char*> (block), c.offset)))
                         : loadSetting (fieldOf<float> (*static_cast<unsigned char*> (block), c.offset));
        };
        // Performs one write and checks its side effects. It snapshots the block, applies the
        // position, and requires the applied counter to grow by exactly the row's expectation.
        // Every byte outside the field must be unchanged, and group 1 must still match its first
        // snapshot.
        auto write = [&] (double x) {
            std::vector<unsigned char> before (size);
            std::memcpy (before.data(), block, size);
            const int appliedBefore = p.delegate.applied;
            p.panelControls().applyControlValue ({}, c.id, x);
            EXPECT_EQ (p.delegate.applied - appliedBefore, row->reapplies ? 1 : 0);
            const auto* after = static_cast<const unsigned char*> (block);
            for (std::size_t i = 0; i < size; ++i)
            {
                // Four bytes, because every field here is either an int32 or a float.
                if (i < c.offset || i >= c.offset + 4)
                {
                    ASSERT_EQ (after[i], before[i]) << "byte " << i;
                }
            }
            EXPECT_EQ (std::memcmp (&p.group (1).settings, otherGroup.data(), otherGroup.size()), 0);
        };

        for (const auto& w : row->written)
        {
            SCOPED_TRACE (testing::Message() << "knob " << c.id << " (" << field->name << ") at " << w.x);
            write (w.x);
            // A tolerance of 0 means exact float equality, for values such as 250 or -30 that the
            // mapping hits exactly.
            if (w.tolerance == 0)
            {
                EXPECT_EQ (fieldValue(), w.value);
            }
            else
                EXPECT_NEAR (fieldValue(), w.value, w.tolerance);
        }
        // The round trip: after writing x, getControlValue reads the same id back from the engine
        // and group 0 and must return close to x.
        for (const double x : { 0.1, 0.5, 0.9 })
        {
            SCOPED_TRACE (testing::Message() << "knob " << c.id << " (" << field->name << ") at " << x);
            write (x);
            const double shown = CPanelControls::getControlValue (p.engine, &p.group (0), c.id);
            // Whole decibels and velocity steps are coarser than a position;
            // the rate knob keeps a small offset from zero.
            EXPECT_NEAR (shown, x, isInt ? 0.05 : 2.0e-3);
        }
    }
    // 31 knobs, one for each row. With every knob finding a row, the equal counts leave no row
    // without a knob. Pitch bend, id 9, is not among them and is tested separately.
    EXPECT_EQ (knobs, 31);
    EXPECT_EQ (knobs, static_cast<int> (std::size (rows)));
}

TEST (PanelControls, PitchBendKnobCentresOnNoBend)
{
    // An empty layout: applyControlValue works on ids directly, with no widget on the player.
    Panel p ("");
    // Centre is no bend and a ratio of 1.
    p.panelControls().applyControlValue ({}, 9, 0.5);
    // 0.5 gives no bend, and at 1.0 the bend is 1; the render engine's pitch ratio target follows
    // at once.
    EXPECT_EQ (p.engine.getPitchBend(), 0.0f);
    EXPECT_EQ (p.engine.getRenderEngine().getPitchRatioTarget(), 1.0f);
    p.panelControls().applyControlValue ({}, 9, 1.0);
    EXPECT_EQ (p.engine.getPitchBend(), 1.0f);
}

TEST (PanelControls, ControllerKnobsQueueControllersUpTo127Only)
{
    Panel p ("");
    // Ids 200 to 327 queue controllers 0 to 127 on channel 0. Id 201 at 0.5 is controller 1 with
    // 0.5 times 127 = 63.5, queued as 64. Id 327 at 1.0 is controller 127 with 127, and id 200 at
    // 0.0 is controller 0 with 0.
    p.panelControls().applyControlValue ({}, 201, 0.5);
    p.panelControls().applyControlValue ({}, 327, 1.0);
    p.panelControls().applyControlValue ({}, 200, 0.0);
    // 328 is past controller 127, and the other ids are not controllers; none of them may queue an
    // event.
    for (const int id : { 328, 399, 403, 404, 12 })
        p.panelControls().applyControlValue ({}, id, 1.0);
    EXPECT_EQ (p.events, (std::vector<Event> { { 0xb0, 0, 1, 64 }, { 0xb0, 0, 127, 127 }, { 0xb0, 0, 0, 0 } }));
    // Controller knobs only queue events; they never make the engine apply its settings again.
    EXPECT_EQ (p.delegate.applied, 0);
}

TEST (PanelControls, GroupSetsOfMasks)
{
    // mask is the text of layout attribute 9; groups is how many groups exist; selected is the
    // group picked before the move; written lists the groups whose tune must become 12.
    struct Case
    {
        const char* mask;
        int groups;
        int selected;
        std::vector<int> written;
    };
    // The mask reads as bits naming groups. "5" is bits 0 and 2, so groups 0 and 2 of three. "-3"
    // reads as 3, so groups 0 and 1. An empty text leaves the attribute out, and the selected
    // group is used.
    const Case cases[] = {
        { "3", 1, 0, { 0 } },          // bit 1 names no group
        { "4", 2, 1, { 1 } },          // no existing group: the selected one
        { "5", 3, 1, { 0, 2 } },
        { "-3", 3, 2, { 0, 1 } },      // the sign is not a digit
        { "", 3, 1, { 1 } },
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> extra;
        for (int i = 1; i < c.groups; ++i)
            extra.push_back ("G" + std::to_string (i));
        // Builds a tune knob (id 107), adding the mask attribute only when the case has one.
        Panel p (std::string ("<knob 2=\"107\"") + (*c.mask != 0 ? std::string (" 9=\"") + c.mask + "\"" : "") + "/>", extra);
        p.engine.selectGroup (c.selected);
        auto* knob = p.player().knobs[0];
        // A synchronous notification runs the knob's listener now, as a drag would, so the tunes
        // can be checked right away.
        knob->setValue (1.0, juce::sendNotificationSync);
        for (int g = 0; g < c.groups; ++g)
        {
            const bool expected = std::find (c.written.begin(), c.written.end(), g) != c.written.end();
            // Groups outside the set must keep tune 0, so a mask never spills into groups it does
            // not name.
            EXPECT_EQ (p.group (g).settings.tune, expected ? 12.0f : 0.0f) << "mask " << c.mask << " group " << g;
        }
    }
}

TEST (PanelControls, ComboBoxesStoreTheItemIndex)
{
    // The layout combo (id 102, mask 3) is used only at the end; the cases build their own boxes.
    Panel p ("<Combo 2=\"102\" 9=\"3\"/>", { "Second", "Third" });
    struct Case
    {
        int id, index;
        std::function<int (Panel&)> field;
        int expected;
        bool reapplies;
    };
    // Makes a reader for one int32 member of the engine's settings, so every case can compare a
    // plain int.
    auto instrument = [] (std::int32_t MInstrumentSettings::*f) { return [f] (Panel& q) { return (int) (q.engine.getSettings().*f); }; };
    // Each combo stores the item index itself: index 13 of combo 201 becomes delay division 13.
    // The LFO shape, filter type and both delay divisions make the engine apply its settings
    // again. Ids 100 and 101 write group 0, the selected group.
    const Case cases[] = {
        { 1, 2, instrument (&MInstrumentSettings::interpolation), 2, false },
        { 2, 1, instrument (&MInstrumentSettings::velocityCurve), 1, false },
        { 3, 2, instrument (&MInstrumentSettings::voiceMode), 2, false },
        { 4, 3, instrument (&MInstrumentSettings::lfoShape), 3, true },
        { 5, 1, instrument (&MInstrumentSettings::lfoTarget), 1, false },
        { 6, 3, instrument (&MInstrumentSettings::modSource), 3, false },
        { 7, 1, instrument (&MInstrumentSettings::filterType), 1, true },
        { 200, 0, instrument (&MInstrumentSettings::delayLeftDivision), 0, true },
        { 201, 13, instrument (&MInstrumentSettings::delayRightDivision), 13, true },
        { 100, 5, [] (Panel& q) { return (int) q.group (0).settings.triggerMode; }, 5, false },
        { 101, 3, [] (Panel& q) { return (int) q.group (0).settings.zoneChoice; }, 3, false },
    };
    for (const auto& c : cases)
    {
        // A free-standing box: comboBoxChanged finds the control through the id property, so the
        // box need not be on the player.
        juce::ComboBox box;
        box.getProperties().set ("2", c.id);
        // Filled with the items of that id first; the selected index would otherwise fall outside
        // an empty list.
        CPlayerGUI::fillComboBox (box, c.id);
        box.setSelectedItemIndex (c.index, juce::dontSendNotification);
        const int before = p.delegate.applied;
        p.panelControls().comboBoxChanged (box);
        EXPECT_EQ (c.field (p), c.expected) << "combo " << c.id;
        EXPECT_EQ (p.delegate.applied - before, c.reapplies ? 1 : 0) << "combo " << c.id;
    }

    // Output pair "16" goes to every group of the set (mask 3: groups 0 and 1).
    auto* box = p.player().comboBoxes[0];
    box->setSelectedItemIndex (15, juce::sendNotificationSync);
    EXPECT_EQ (p.group (0).settings.outputPair, 15);
    EXPECT_EQ (p.group (1).settings.outputPair, 15);
    EXPECT_EQ (p.group (2).settings.outputPair, 0);
    // Selecting id 0 clears the selection without notifying; the explicit comboBoxChanged then
    // writes the empty selection's index, -1.
    box->setSelectedId (0, juce::dontSendNotification);
    p.panelControls().comboBoxChanged (*box);
    EXPECT_EQ (p.group (0).settings.outputPair, -1);
}

TEST (PanelControls, ButtonsSwitchEffectsGroupsAndActiveGroups)
{
    // Attribute 3 marks a toggling button. Id 200 is a distortion switch; 201 is a delay switch
    // that does not toggle. 100 and 101 are group switches, and 102 with mask 2 is group 1's
    // activation.
    Panel p ("<Button 2=\"200\" 3=\"1\"/><Button 2=\"201\"/><Button 2=\"100\" 3=\"1\"/><Button 2=\"101\" 3=\"1\"/>"
             "<Button 2=\"102\" 3=\"1\" 9=\"2\"/>",
             { "Second" });
    auto& b = p.player().buttons;

    Panel::click (b[0]);
    EXPECT_EQ (p.engine.getSettings().distortionOn, 1);
    // The effect switch changed an instrument setting, so the engine applied its settings once.
    EXPECT_EQ (p.delegate.applied, 1);
    // An effect switch that does not toggle does nothing.
    Panel::click (b[1]);
    EXPECT_EQ (p.engine.getSettings().delayOn, 0);
    EXPECT_EQ (p.delegate.applied, 1);

    // Group switches write the selected group 0 only, and do not call parametersApplied.
    Panel::click (b[2]);
    Panel::click (b[3]);
    EXPECT_EQ (p.group (0).settings.releaseTrigger, 1);
    EXPECT_EQ (p.group (0).settings.leaveOnEvent, 1);
    EXPECT_EQ (p.group (1).settings.releaseTrigger, 0);

    // Activation is the render's to apply.
    Panel::click (b[4]);
    EXPECT_EQ (p.group (1).settings.active, 0);
    p.renderBlock();
    EXPECT_EQ (p.group (1).settings.active, 1);
    EXPECT_EQ (p.delegate.groupChanges, 1);
    // Already active: nothing changes, nobody is told.
    p.engine.requestGroupActivation (1);
    p.renderBlock();
    EXPECT_EQ (p.delegate.groupChanges, 1);
    // A second click on the toggle requests deactivation, which again takes effect at the next
    // render.
    Panel::click (b[4]);
    p.renderBlock();
    EXPECT_EQ (p.group (1).settings.active, 0);
}

TEST (PanelControls, PreviousAndNextGroupAndPanic)
{
    // Ids 6 and 7 step to the previous and next group; id 9 is panic.
    Panel p ("<Button 2=\"6\"/><Button 2=\"7\"/><Button 2=\"9\"/>", { "Second", "Third" });
    auto& b = p.player().buttons;
    Panel::click (b[1]);
    EXPECT_EQ (p.engine.getSelectedGroupIndex(), 1);
    Panel::click (b[1]);
    // Group 2 is the last of three, so a third "next" leaves the selection at 2.
    Panel::click (b[1]); // past the last group: ignored
    EXPECT_EQ (p.engine.getSelectedGroupIndex(), 2);
    p.renderBlock();
    // After a render, the group picked by "next" is the only active group.
    EXPECT_EQ (p.engine.getActiveGroups(), (std::vector<MGroup*> { &p.group (2) }));
    Panel::click (b[0]);
    EXPECT_EQ (p.engine.getSelectedGroupIndex(), 1);

    // With no group selected, "next" selects the first.
    p.engine.selectGroup (-1);
    Panel::click (b[1]);
    EXPECT_EQ (p.engine.getSelectedGroupIndex(), 0);

    // Panic queues nothing: the render releases at its next block.
    Panel::click (b[2]);
    EXPECT_TRUE (p.events.empty());
}

// A host may stop calling the render while idle: a pick shows on the panel
// and in the engine's selection all the same.
TEST (PanelControls, PickedGroupShowsAtOnceWithoutARender)
{
    // Labels 2 and 3 show the selected group's name and the active names. The tune knob and the
    // activation button (102) follow the selected group. buttons[1] is "previous" and is not used;
    // buttons[2] is "next".
    Panel p ("<Label 2=\"2\"/><Label 2=\"3\"/><knob 2=\"107\"/><Button 2=\"102\"/><Button 2=\"6\"/><Button 2=\"7\"/>",
             { "Second", "Third" });
    // Tune runs from -12 to +12 over the knob, so it is shown as (tune + 12) / 24. 6 shows 0.75,
    // -6 shows 0.25, and group 0's tune of 0 shows 0.5.
    p.group (1).settings.tune = 6.0f;
    p.group (2).settings.tune = -6.0f;
    auto& labels = p.player().labels;
    auto& tune = *p.player().knobs[0];
    auto& active = *p.player().buttons[0];
    auto& next = *p.player().buttons[2];

    struct Case
    {
        const char* how;
        std::function<void()> pick;
        int selected;
        const char* name;
        double tuneShown;
    };
    // Each pick makes the picked group the active one at once, with the active label listing its
    // name followed by a space. The activation button is on with no render run, which is why the
    // delegate sees no group change.
    const Case cases[] = {
        { "next-group button", [&] { Panel::click (&next); }, 1, "Second", 0.75 },
        { "group menu", [&] { p.editor->selectGroup (2); }, 2, "Third", 0.25 },
        { "group menu, the first", [&] { p.editor->selectGroup (0); }, 0, "Default Group", 0.5 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.how);
        c.pick();
        EXPECT_EQ (p.engine.getSelectedGroupIndex(), c.selected);
        EXPECT_EQ (labels[0]->getText(), c.name);
        EXPECT_EQ (labels[1]->getText(), juce::String (c.name) + " ");
        EXPECT_DOUBLE_EQ (tune.getValue(), c.tuneShown);
        EXPECT_TRUE (active.getToggleState());
    }
    EXPECT_EQ (p.delegate.groupChanges, 0) << "no render ran";
}

TEST (PanelControls, PreviousAndNextInstrumentFromTheLibrarySnapshot)
{
    // Ids 4 and 5 step to the previous and next instrument of the library.
    Panel p ("<Button 2=\"4\"/><Button 2=\"5\"/>");
    {
        // An instrument outside the list: index -1, so "next" asks for the first.
        const auto library = p.processor->getLibrary().getSnapshot();
        EXPECT_EQ (library.currentIndex, -1);
    }
    // With no list both buttons ask for nothing.
    Panel::click (p.player().buttons[0]);
    // Neither click may start a load or leave a requested path behind.
    Panel::click (p.player().buttons[1]);
    EXPECT_FALSE (p.processor->isLoading());
    EXPECT_TRUE (p.processor->getLibrary().getRequestedInstrumentPath().isEmpty());
}

//==============================================================================
TEST (PanelRefresh, EveryIdRoundTripsAndDefaultsAreInstalled)
{
    // Every settings id, pitch bend (9) included, gets one knob and one fader, in this order. The
    // knob index into this array is used again below for skews and defaults.
    const int ids[] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 100, 101, 102, 103, 104, 105, 106, 107,
                        400, 401, 402, 405, 406, 407, 408, 409, 410, 411, 412, 413, 414 };
    std::string layout;
    for (const int id : ids)
        layout += "<knob 2=\"" + std::to_string (id) + "\"/><fader 2=\"" + std::to_string (id) + "\"/>";
    Panel p (layout);
    auto& knobs = p.player().knobs;
    auto& faders = p.player().faders;
    ASSERT_EQ (knobs.size(), (int) std::size (ids));
    // The reverb is on, so the send knob writes its own field, as in the first test.
    p.engine.editSettings().reverbOn = 1;

    for (const double x : { 0.0, 0.2, 0.51, 0.75, 1.0 })
    {
        // Writes each id at x and refreshes. A refresh reports false only when it cannot reach the
        // engine; here it must succeed.
        for (int i = 0; i < knobs.size(); ++i)
            p.panelControls().applyControlValue ({}, ids[i], x);
        ASSERT_TRUE (p.panelControls().refreshControls());
        for (int i = 0; i < knobs.size(); ++i)
        {
            // Integer fields step by 1/60, 1/30 and 1/127.
            const double step = ids[i] == 7 ? 1.0 / 60 : ids[i] == 8 ? 1.0 / 30 : ids[i] == 11 ? 1.0 / 127 : 1e-6;
            double expected = x;
            // The LFO rate shows the position plus 0.001, capped at 1: position 0 was written as
            // 0.02, the lowest rate, and reads back as 0.001.
            if (ids[i] == 4)
                expected = std::min (x + 0.001, 1.0);
            EXPECT_NEAR (knobs[i]->getValue(), expected, step) << "knob " << ids[i] << " x " << x;
            EXPECT_NEAR (faders[i]->getValue(), expected, step) << "fader " << ids[i] << " x " << x;
        }
    }

    // Part's examples.
    p.engine.editSettings().velocityRange = -48;
    p.engine.editSettings().fixedVelocity = 63;
    p.panelControls().refreshControls();
    EXPECT_NEAR (knobs[6]->getValue(), 0.2, 1e-6);
    EXPECT_NEAR (knobs[10]->getValue(), 0.496, 1e-3);

    // Skews and double-click defaults.
    EXPECT_NEAR (knobs[0]->getSkewFactor(), 0.2, 1e-12);
    EXPECT_NEAR (knobs[9]->getSkewFactor(), 0.2, 1e-12);
    EXPECT_EQ (knobs[1]->getSkewFactor(), 1.0);
    struct Default
    {
        int index;
        double value; // negative: none
    };
    // Indexes into ids: gain (1) and group gain (11) return to 1 - 6/36 = 30/36, which is 0 dB on
    // their -30 to +6 range. Pitch bend (8) and group pan (17) return to centre. Fixed velocity
    // (10) has no double-click value; indexes not listed are not checked.
    const Default defaults[] = { { 0, 0.5 }, { 1, 1.0f - 6.0f / 36.0f }, { 3, 0 }, { 6, 0 }, { 7, 1 }, { 8, 0.5 },
                                 { 9, 1 }, { 10, -1 }, { 11, 1.0f - 6.0f / 36.0f }, { 16, 0 }, { 17, 0.5 },
                                 { 19, 0.5 }, { 21, 0.5 }, { 22, 0.25 }, { 23, 0.3 }, { 31, 0.5 } };
    for (const auto& d : defaults)
    {
        EXPECT_EQ (knobs[d.index]->isDoubleClickReturnEnabled(), d.value >= 0) << ids[d.index];
        if (d.value >= 0)
        {
            EXPECT_EQ (knobs[d.index]->getDoubleClickReturnValue(), d.value) << ids[d.index];
        }
    }
    // -1 means no default: for a non-settings id, for controller id 250, and for a text id.
    EXPECT_EQ (CPanelControls::getDefaultControlValue (403), -1.0);
    EXPECT_EQ (CPanelControls::getDefaultControlValue (250), -1.0);
    EXPECT_EQ (CPanelControls::getDefaultControlValue ("x"), -1.0);
}

// An id written with blanks around its digits is that number for every
// control: a knob shows and writes its setting, a meter its channel's peak.
TEST (PanelControls, IdsWithBlanksAroundTheDigitsAreNumbers)
{
    struct Case
    {
        // Only texts of digits, with blanks at either end, count as numbers; a sign, trailing
        // letters or a blank between digits make a text id.
        const char* knobId;  // LFO depth, 5, or a text
        const char* meterId; // the overall left peak, 33, or a text
        bool isNumber;
    };
    const Case cases[] = {
        { "5", "33", true },
        { " 5", " 33", true },
        { "5 ", "33  ", true },
        { "\t5\n", "\r\n33\t", true },
        { "+5", "+33", false },
        { "5x", "33x", false },
        { "5 5", "3 3", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.knobId).quoted().toStdString() + " " + juce::String (c.meterId).quoted().toStdString());
        // A fresh panel for each case, with one knob and one meter carrying the case's ids.
        Panel p (std::string ("<knob 2=\"") + c.knobId + "\"/><meter 2=\"" + c.meterId + "\"/>");
        p.engine.editSettings().lfoDepth = 0.75f;
        ASSERT_TRUE (p.panelControls().refreshControls());
        auto& knob = *p.player().knobs[0];
        // A text id reads no setting, so its knob shows 0 rather than the LFO depth.
        EXPECT_EQ (knob.getValue(), c.isNumber ? 0.75 : 0.0);

        // A move writes the setting only through a numeric id.
        knob.setValue (0.25, juce::sendNotificationSync);
        EXPECT_EQ (p.engine.getSettings().lfoDepth, c.isNumber ? 0.25f : 0.75f);

        auto& meter = *p.player().meters[0];
        // Two hundred ticks let the meter fall from the level a new meter starts at, so before is
        // a settled level to compare with.
        for (int i = 0; i < 200; ++i) // down from the level a new meter shows
            RLevelMeterDriver::getInstance().tick();
        const float before = meter.getLevel();
        juce::AudioBuffer<float> buffer (32, 16);
        buffer.clear();
        // One sample of 0.5 on channel 0 is a peak of 20 times log10(0.5) = -6.0206 dB. A meter
        // with a text id keeps its earlier level.
        buffer.setSample (0, 3, 0.5f);
        p.processor->updatePeakLevels (buffer);
        p.editor->updateMeters();
        EXPECT_NEAR (meter.getLevel(), c.isNumber ? -6.0206f : before, 1e-3);
    }
}

TEST (PanelRefresh, DoubleClickOnGainWritesZeroDecibels)
{
    Panel p ("<knob 2=\"2\"/>");
    // The refresh below gives the knob its range and double-click value before the simulated
    // double-click.
    p.engine.editSettings().gain = -12.0f;
    p.panelControls().refreshControls();
    auto* knob = p.player().knobs[0];
    knob->setBounds (0, 0, 40, 40);
    // What a double-click does: the knob's return value, with notification.
    knob->setValue (knob->getDoubleClickReturnValue(), juce::sendNotificationSync);
    EXPECT_NEAR (p.engine.getSettings().gain, 0.0f, 1e-5f);
}

TEST (PanelRefresh, ControllerKnobsShowControllersAndHigherIdsShowZero)
{
    Panel p ("<knob 2=\"207\"/><knob 2=\"327\"/><knob 2=\"328\"/><knob 2=\"399\"/><knob 2=\"403\"/>");
    // Controllers 7 and 127 on channel 0 reach the engine only when the render takes its queued
    // events.
    p.engine.queueMidiEvent (0xb0, 0, 7, 100, 0);
    p.engine.queueMidiEvent (0xb0, 0, 127, 127, 0);
    p.renderBlock();
    auto& k = p.player().knobs;
    // Every knob is moved to 0.5 without notification, so any value seen afterwards came from the
    // refresh.
    for (auto* knob : k)
        knob->setValue (0.5, juce::dontSendNotification);
    p.panelControls().refreshControls();
    // Id 207 shows controller 7 as 100/127; id 327 shows controller 127 at its top value. 328, 399
    // and 403 are past the controllers and show 0; 403 also has no double-click value.
    EXPECT_NEAR (k[0]->getValue(), 100.0 / 127.0, 1e-12);
    EXPECT_EQ (k[1]->getValue(), 1.0);
    EXPECT_EQ (k[2]->getValue(), 0.0);
    EXPECT_EQ (k[3]->getValue(), 0.0);
    EXPECT_EQ (k[4]->getValue(), 0.0);
    EXPECT_FALSE (k[4]->isDoubleClickReturnEnabled());
}

TEST (PanelRefresh, CombosAndButtonsFollowTheEngine)
{
    Panel p ("<Combo 2=\"200\"/><Combo 2=\"102\" 9=\"2\"/><Combo 2=\"5\"/>"
             "<Button 2=\"203\"/><Button 2=\"102\" 9=\"2\" 3=\"1\"/><Button 2=\"100\"/><Button 2=\"10\" 10=\"60\"/>",
             { "Second" });
    auto& combos = p.player().comboBoxes;
    auto& buttons = p.player().buttons;
    struct Case
    {
        int division;
        juce::String shown;
    };
    // Division 13 is the last item with text; 14 and -1 are outside the list and show no text; 0
    // shows "Use time".
    for (const auto& c : { Case { 13, "1/64 Triplet (1/96)" }, Case { 14, "" }, Case { -1, "" }, Case { 0, "Use time" } })
    {
        p.engine.editSettings().delayLeftDivision = c.division;
        p.panelControls().refreshControls();
        EXPECT_EQ (combos[0]->getText(), c.shown) << c.division;
    }
    // The output-pair combo for group 1 (mask 2) shows pair 0 as "1", and after the pair is set to
    // 3 below it shows "4".
    EXPECT_EQ (combos[1]->getText(), "1");
    p.group (1).settings.outputPair = 3;
    p.engine.editSettings().reverbOn = 1;
    // Reverb on, release trigger set on group 0, and group 1 active; the refresh must carry all
    // three to the buttons, while the note button shows no held note 60.
    p.group (0).settings.releaseTrigger = 1;
    p.engine.activateGroup (&p.group (1));
    p.panelControls().refreshControls();
    EXPECT_EQ (combos[1]->getText(), "4");
    EXPECT_TRUE (buttons[0]->getToggleState());
    EXPECT_TRUE (buttons[1]->getToggleState());
    EXPECT_TRUE (buttons[2]->getToggleState()); // non-toggling buttons show the state too
    EXPECT_FALSE (buttons[3]->getToggleState());
}

TEST (PanelRefresh, WritesNothingToTheEngine)
{
    // Every kind of control is present, so a refresh that wrote back through any of them would
    // show up in the snapshots below.
    Panel p ("<knob 2=\"2\"/><knob 2=\"107\"/><knob 2=\"9\"/><knob 2=\"207\"/><fader 2=\"100\"/><Combo 2=\"4\"/>"
             "<Combo 2=\"100\"/><Button 2=\"200\" 3=\"1\"/><Button 2=\"102\" 3=\"1\"/><Button 2=\"10\" 10=\"60\" 3=\"1\"/>"
             "<Label 2=\"1\"/><Label 2=\"2\"/><Label 2=\"3\"/><keyboard 2=\"1\"/>",
             { "Second" });
    // The user moves everything away from the engine's values.
    for (auto* knob : p.player().knobs)
        knob->setValue (0.123, juce::dontSendNotification);
    for (auto* box : p.player().comboBoxes)
        box->setSelectedItemIndex (2, juce::dontSendNotification);
    for (auto* button : p.player().buttons)
        button->setToggleState (true, juce::dontSendNotification);
    // Set on the engine, not through the knob, so the refresh must move the pitch knob to it.
    p.engine.setPitchBend (0.25f);

    MInstrumentSettings settingsBefore;
    std::memcpy (&settingsBefore, &p.engine.editSettings(), sizeof settingsBefore);
    std::vector<MGroupSettings> groupsBefore;
    for (int g = 0; g < p.engine.getNumGroups(); ++g)
        groupsBefore.push_back (p.group (g).settings);
    // Events already waiting in the engine are counted first; the refresh, delivery and render
    // must leave the count as it was.
    const int pending = p.engine.getNumPendingEvents();

    ASSERT_TRUE (p.panelControls().refreshControls());
    p.panelControls().deliverMessages();
    p.renderBlock();

    EXPECT_EQ (std::memcmp (&settingsBefore, &p.engine.getSettings(), sizeof settingsBefore), 0);
    for (int g = 0; g < p.engine.getNumGroups(); ++g)
        EXPECT_EQ (std::memcmp (&groupsBefore[(size_t) g], &p.group (g).settings, sizeof (MGroupSettings)), 0) << g;
    EXPECT_EQ (p.engine.getNumPendingEvents(), pending);
    EXPECT_TRUE (p.events.empty());
    EXPECT_EQ (p.delegate.applied, 0);
    EXPECT_EQ (p.delegate.groupChanges, 0);
    EXPECT_EQ (p.engine.getPitchBend(), 0.25f);
    EXPECT_EQ (p.engine.getSelectedGroupIndex(), 0);
    EXPECT_EQ (p.engine.getActiveGroups(), (std::vector<MGroup*> { &p.group (0) }));
    // ...while the controls moved.
    EXPECT_NEAR (p.player().knobs[2]->getValue(), 0.625, 1e-6);
}

TEST (PanelRefresh, RetriedWhileALoadHoldsTheEngine)
{
    Panel p ("<knob 2=\"5\"/>");
    p.engine.editSettings().lfoDepth = 0.75f;
    // While the structure is locked, refreshControls fails and marks itself pending instead of
    // reading the engine.
    p.engine.lockStructure();
    EXPECT_FALSE (p.panelControls().refreshControls());
    EXPECT_TRUE (p.panelControls().isRefreshPending());
    // A group write is dropped meanwhile.
    p.panelControls().applyControlValue ({}, 107, 1.0);
    p.engine.unlockStructure();
    EXPECT_EQ (p.group (0).settings.tune, 0.0f);

    // The pending refresh is retried from the message loop, so the queue is pumped until the flag
    // clears or five seconds pass.
    const auto end = juce::Time::getMillisecondCounter() + 5000;
    while (p.panelControls().isRefreshPending() && juce::Time::getMillisecondCounter() < end)
        pumpMessages (10);
    EXPECT_FALSE (p.panelControls().isRefreshPending());
    EXPECT_EQ (p.player().knobs[0]->getValue(), 0.75);
}

TEST (PanelRefresh, LabelsShowNamesOfTheInstrumentAndGroups)
{
    struct Case
    {
        std::vector<std::string> groups; // after "Default Group"
        std::vector<int> activatedInOrder;
        int selected;
        std::string instrumentName;
        juce::String name, selectedName, activeNames;
    };
    // Active names come in group order, not in the order of activation: 2 then 1 shows "Kick Snare
    // ", each name followed by a space. Names that decode as UTF-8 are shown decoded; any other
    // bytes are shown one character per byte.
    const Case cases[] = {
        { { "Kick", "Snare" }, { 2, 1 }, 1, "Drums", "Drums", "Kick", "Kick Snare " },
        { {}, {}, -1, "Pad", "Pad", "Default Group", "" },                 // none selected: the first is
        { { std::string ("Caf\xe9") }, { 1 }, 1, "\xc4", juce::String::charToString (0xc4), juce::String ("Caf") + juce::String::charToString (0xe9),
          juce::String ("Caf") + juce::String::charToString (0xe9) + " " }, // Latin-1, not UTF-8
        { { std::string ("Br\xc3\xbc") }, { 1 }, 1, "Br\xc3\xbc", juce::String ("Br") + juce::String::charToString (0xfc),
          juce::String ("Br") + juce::String::charToString (0xfc), juce::String ("Br") + juce::String::charToString (0xfc) + " " }, // UTF-8
        { { std::string ("\xe2\x82", 2) }, { 1 }, 1, "x", "x", juce::String::charToString (0xe2) + juce::String::charToString (0x82),
          juce::String::charToString (0xe2) + juce::String::charToString (0x82) + " " }, // cut short
    };
    for (const auto& c : cases)
    {
        // Label 4 carries its own text in attribute 8; the refresh must leave it alone.
        Panel p ("<Label 2=\"1\"/><Label 2=\"2\"/><Label 2=\"3\"/><Label 2=\"4\" 8=\"kept\"/>", c.groups);
        p.engine.setName (c.instrumentName);
        // Group 0 is active after construction and is cleared first, so only the case's groups are
        // active.
        p.engine.clearActiveGroups();
        for (const int g : c.activatedInOrder)
            p.engine.activateGroup (&p.group (g));
        p.engine.selectGroup (c.selected);
        ASSERT_TRUE (p.panelControls().refreshControls());
        auto& labels = p.player().labels;
        EXPECT_EQ (labels[0]->getText(), c.name);
        EXPECT_EQ (labels[1]->getText(), c.selectedName);
        EXPECT_EQ (labels[2]->getText(), c.activeNames);
        EXPECT_EQ (labels[3]->getText(), "kept");
        // With no group selected, the label shows the first group's name, and afterwards the
        // engine reports group 0 selected.
        if (c.selected < 0)
        {
            EXPECT_EQ (p.engine.getSelectedGroupIndex(), 0);
        }
    }
}

//==============================================================================
TEST (PanelNotes, IncomingMidiThroughTheProcessorIsShownNotQueuedAgain)
{
    // Two buttons on note 64, a controller 7 knob (207), a velocity-range knob (7) and a pitch
    // knob (9), so the test can tell controllers apart from setting ids.
    Panel p ("<Button 2=\"10\" 10=\"64\"/><Button 2=\"10\" 10=\"64\"/><knob 2=\"207\"/><knob 2=\"7\"/><knob 2=\"9\"/>"
             "<keyboard 2=\"1\"/>");
    auto& buttons = p.player().buttons;
    auto& knobs = p.player().knobs;
    // Runs one block through the processor with each message one sample after the last. It then
    // delivers the controls' messages, since the panel shows incoming MIDI only on delivery.
    auto process = [&] (const std::vector<juce::MidiMessage>& messages, bool offline = false) {
        juce::MidiBuffer midi;
        int position = 0;
        for (const auto& m : messages)
            midi.addEvent (m, position++);
        juce::AudioBuffer<float> buffer (32, 64);
        p.processor->setNonRealtime (offline);
        p.processor->processBlock (buffer, midi);
        p.panelControls().deliverMessages();
    };

    // Id 7 is a setting, not controller 7, so an incoming controller 7 must leave this knob as it
    // was.
    const double knob7 = knobs[1]->getValue();
    process ({ juce::MidiMessage::noteOn (3, 64, (juce::uint8) 90), juce::MidiMessage::controllerEvent (1, 7, 127),
               juce::MidiMessage::pitchWheel (1, 8192) });
    EXPECT_EQ (buttons[0]->getState(), juce::Button::buttonDown);
    EXPECT_EQ (buttons[1]->getState(), juce::Button::buttonDown);
    EXPECT_EQ (knobs[0]->getValue(), 1.0);
    EXPECT_EQ (knobs[1]->getValue(), knob7);
    // The wheel's 14-bit value shows as its fraction of 16383; 8192 is just over half.
    EXPECT_EQ (knobs[2]->getValue(), (double) (8192.0f / 16383.0f));
    EXPECT_TRUE (p.player().keyboardState.isNoteOn (3, 64));

    // Note-on with velocity 0 is a note-off.
    process ({ juce::MidiMessage (0x91, 64, 0), juce::MidiMessage::pitchWheel (1, 16383) });
    EXPECT_EQ (buttons[0]->getState(), juce::Button::buttonNormal);
    EXPECT_EQ (knobs[2]->getValue(), 1.0);

    // Offline renders and closed editors show nothing.
    process ({ juce::MidiMessage::noteOn (1, 64, (juce::uint8) 90) }, true);
    EXPECT_EQ (buttons[0]->getState(), juce::Button::buttonNormal);
    p.processor->setEditorListening (false);
    process ({ juce::MidiMessage::noteOn (1, 64, (juce::uint8) 90) });
    EXPECT_EQ (buttons[0]->getState(), juce::Button::buttonNormal);

    // The host's notes reach the engine through the processor only.
    EXPECT_TRUE (p.events.empty());
}

TEST (PanelNotes, EachNoteIsQueuedOnceAndEnded)
{
    // Two momentary buttons on note 60, one on note 0, a toggling one on 62, and a keyboard on
    // channel 2.
    Panel p ("<Button 2=\"10\" 10=\"60\"/><Button 2=\"10\" 10=\"60\"/><Button 2=\"10\" 10=\"0\"/>"
             "<Button 2=\"10\" 10=\"62\" 3=\"1\"/><keyboard 2=\"2\"/>");
    auto& buttons = p.player().buttons;
    auto& keyboard = p.player().keyboardState;
    using E = std::vector<Event>;

    // Momentary button, with a keyboard on the panel: one on, one off, shown on both buttons.
    buttons[0]->setState (juce::Button::buttonOver);
    buttons[0]->setState (juce::Button::buttonDown);
    EXPECT_EQ (p.events, (E { { 0x90, 0, 60, 100 } }));
    EXPECT_TRUE (keyboard.isNoteOn (1, 60));
    // The second note-60 button shows the note only once messages are delivered.
    p.panelControls().deliverMessages();
    EXPECT_EQ (buttons[1]->getState(), juce::Button::buttonDown);
    buttons[0]->setState (juce::Button::buttonOver);
    buttons[0]->setState (juce::Button::buttonNormal);
    p.panelControls().deliverMessages();
    EXPECT_EQ (p.events, (E { { 0x90, 0, 60, 100 }, { 0x80, 0, 60, 0 } }));
    EXPECT_EQ (buttons[1]->getState(), juce::Button::buttonNormal);
    EXPECT_FALSE (keyboard.isNoteOn (1, 60));

    // Note 0 plays nothing; a toggling button plays on its clicks.
    p.events.clear();
    // The note property is set again to 0 on the button itself, and pressing it must queue
    // nothing.
    buttons[2]->getProperties().set ("10", 0);
    buttons[2]->setState (juce::Button::buttonDown);
    buttons[2]->setState (juce::Button::buttonNormal);
    Panel::click (buttons[3]);
    Panel::click (buttons[3]);
    EXPECT_EQ (p.events, (E { { 0x90, 0, 62, 100 }, { 0x80, 0, 62, 0 } }));

    // On-screen keys on channel 2: velocity from the click, never 0.
    p.events.clear();
    // Key velocity is the click's fraction of 127: 0.5 gives 63.5, queued as 63; 0.001 gives 0.127
    // but is queued as 1, since 0 would mean note-off.
    keyboard.noteOn (2, 70, 0.5f);
    keyboard.noteOff (2, 70, 0.3f);
    keyboard.noteOn (2, 71, 0.001f);
    EXPECT_EQ (p.events, (E { { 0x90, 1, 70, 63 }, { 0x80, 1, 70, 0 }, { 0x90, 1, 71, 1 } }));

    // The host's note-off for a key the user holds leaves the key down, so
    // its release still ends the note.
    juce::MidiBuffer midi;
    // The host sends its own on and off for key 71, which the user is already holding.
    midi.addEvent (juce::MidiMessage::noteOn (2, 71, (juce::uint8) 80), 0);
    midi.addEvent (juce::MidiMessage::noteOff (2, 71), 1);
    juce::AudioBuffer<float> buffer (32, 64);
    p.processor->processBlock (buffer, midi);
    p.panelControls().deliverMessages();
    EXPECT_TRUE (keyboard.isNoteOn (2, 71));
    keyboard.noteOff (2, 71, 0.0f);
    // The user's release adds the fourth event, the off for 71, and no held notes remain.
    EXPECT_EQ (p.events.size(), 4u);
    EXPECT_EQ (p.events.back(), (Event { 0x80, 1, 71, 0 }));
    EXPECT_EQ (p.panelControls().getNumHeldNotes(), 0);
}

TEST (PanelNotes, HeldNotesEndWhenThePanelGoesAway)
{
    struct Case
    {
        const char* what;
        bool closeEditor; // else rebuild the panel
    };
    for (const auto& c : { Case { "rebuild", false }, Case { "close", true } })
    {
        // A held momentary button, a toggle clicked on and a held key: three notes the panel
        // started and must end.
        Panel p ("<Button 2=\"10\" 10=\"60\"/><Button 2=\"10\" 10=\"62\" 3=\"1\"/><keyboard 2=\"1\"/>");
        std::vector<Event> events;
        p.panelControls().setEventSink ([&events] (int t, int ch, int d1, int d2) { events.push_back ({ t, ch, d1, d2 }); });
        p.player().buttons[0]->setState (juce::Button::buttonDown);
        Panel::click (p.player().buttons[1]);
        p.player().keyboardState.noteOn (1, 64, 0.5f);
        // Shown only: not the panel's to end.
        juce::MidiBuffer midi;
        // The host's note 65 is only shown on the panel; the panel did not queue it, so it must
        // not end it.
        midi.addEvent (juce::MidiMessage::noteOn (1, 65, (juce::uint8) 80), 0);
        juce::AudioBuffer<float> buffer (32, 64);
        p.processor->processBlock (buffer, midi);
        p.panelControls().deliverMessages();
        ASSERT_EQ (events.size(), 3u) << c.what;

        // Both closing the editor and rebuilding the player must send the offs.
        if (c.closeEditor)
            p.editor.reset();
        else
            p.editor->rebuildPlayer();

        // Only the events after the three note-ons are the offs; they are sorted by note because
        // their order is not fixed.
        std::vector<Event> offs (events.begin() + 3, events.end());
        std::sort (offs.begin(), offs.end(), [] (const Event& a, const Event& b) { return a.data1 < b.data1; });
        EXPECT_EQ (offs, (std::vector<Event> { { 0x80, 0, 60, 0 }, { 0x80, 0, 62, 0 }, { 0x80, 0, 64, 0 } })) << c.what;
        if (! c.closeEditor)
        {
            EXPECT_EQ (p.panelControls().getNumHeldNotes(), 0);
            EXPECT_FALSE (p.player().keyboardState.isNoteOn (1, 64));
        }
    }
}

//==============================================================================
TEST (WebAddresses, OnlyPlainHttpAddressesReachTheLauncher)
{
    std::vector<juce::String> launched;
    // The recorder stands in for the launcher and reports success, so open returns true exactly
    // when an address gets through.
    webaddress::setLauncher ([&launched] (const juce::String& a) { launched.push_back (a); return true; });
    struct Case
    {
        const char* address;
        bool opened;
    };
    // Only http or https, in any letter case, with a host, passes; queries, fragments and percent
    // escapes are kept. Dollar signs, backticks, blanks, quotes, bars, backslashes, newlines and
    // angle brackets are refused, as are other schemes, a leading dash, a missing host and an
    // empty text.
    const Case cases[] = {
        { "https://example.com/kit?a=1&b=2#top", true },
        { "HTTP://Example.com/%20x", true },
        { "http://example.com/$(touch /tmp/x)", false },
        { "http://example.com/`id`", false },
        { "http://example.com/a b", false },
        { "http://example.com/\"x", false },
        { "http://example.com/'x'", false },
        { "http://example.com/a|b", false },
        { "http://example.com/a\\b", false },
        { "http://example.com/a\nb", false },
        { "http://example.com/<x>", false },
        { "file:///etc/passwd", false },
        { "javascript:alert(1)", false },
        { "--help", false },
        { "http://", false },
        { "https:///path", false },
        { "", false },
    };
    for (const auto& c : cases)
    {
        launched.clear();
        EXPECT_EQ (webaddress::open (c.address), c.opened) << c.address;
        EXPECT_EQ (launched.size(), c.opened ? 1u : 0u) << c.address;
    }
    // An address longer than maxLength is refused, whatever its characters.
    EXPECT_FALSE (webaddress::isSafeToOpen ("http://a.com/" + juce::String::repeatedString ("a", webaddress::maxLength)));

    // Buttons: a text id, and id 11 with the panel's website.
    {
        // A button whose id is an address opens it on click. Id 11 opens the player's website. An
        // id failing the check opens nothing, so two launches are expected.
        Panel p ("<Button 2=\"https://example.com/a\"/><Button 2=\"11\"/><Button 2=\"http://x/$(reboot)\"/>");
        p.player().website = "https://example.com/site";
        launched.clear();
        for (auto* b : p.player().buttons)
            Panel::click (b);
        EXPECT_EQ (launched, (std::vector<juce::String> { "https://example.com/a", "https://example.com/site" }));
    }
    // The recorder captures a local vector, so the launcher is cleared before that vector goes
    // away.
    webaddress::setLauncher (nullptr);
}
