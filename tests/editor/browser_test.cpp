// The instrument and group menus, the label clicks, the file choosers and
// the folder chooser of the no-instruments panel, with fake presenters; one
// real JUCE chooser opened and dismissed.
#include "tests/editor/BrowserFixtures.h"

#include "engine/instrument/Group.h"
#include "engine/instrument/Instrument.h"
#include "engine/instrument/InstrumentFile.h"
#include "plugin/State.h"
#include "tests/processor/LoadJobHold.h"
#include "tests/processor/StructureHold.h"
#include "tools/testkit/InstrumentWriter.h"

using namespace browsertest;
using editortest::pumpMessages;

namespace
{
// One menu item flattened with the name of its section, so a whole menu compares as a single list.
struct Expected
{
    juce::String section;
    int id;
    juce::String text;
    bool ticked;
    juce::String path;
};

// Items are compared in section order, then item order. Section names only count when the menu is
// not flat. The size assertion stops the test before mismatched indices are read, and each failure
// is tagged with the item's position.
void expectMenu (const CBrowserMenu& menu, bool flat, const std::vector<Expected>& items)
{
    EXPECT_EQ (menu.flat, flat);
    std::vector<Expected> got;
    for (const auto& section : menu.sections)
        for (const auto& item : section.items)
            got.push_back ({ section.name, item.id, item.text, item.ticked, item.path });
    ASSERT_EQ (got.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i)
    {
        if (! flat)
        {
            EXPECT_EQ (got[i].section, items[i].section) << i;
        }
        EXPECT_EQ (got[i].id, items[i].id) << i;
        EXPECT_EQ (got[i].text, items[i].text) << i;
        EXPECT_EQ (got[i].ticked, items[i].ticked) << i;
        EXPECT_EQ (got[i].path, items[i].path) << i;
    }
}
} // namespace

TEST (InstrumentMenu, FlatForOneFolderOneSubmenuPerFolderOtherwise)
{
    struct Case
    {
        const char* what;
        juce::StringArray paths;
        juce::String current;
        bool flat;
        std::vector<Expected> items;
    };
    // The expected ids are 1-based positions in the path list. In the interleaved case, folder x
    // collects items 1 and 3 before y's item 2. The dotted folder case expects the section to be
    // named only up to the folder's first dot. An empty list gives a menu that is not flat and has
    // no items.
    const std::vector<Case> cases {
        { "one folder", { "/lib/Kits/A.zse", "/lib/Kits/B.zse" }, "/lib/Kits/B.zse", true,
          { { "", 1, "name0", false, "/lib/Kits/A.zse" }, { "", 2, "name1", true, "/lib/Kits/B.zse" } } },
        { "two folders", { "/lib/Kits/A.zse", "/lib/Kits/B.zse", "/lib/More/C.zse" }, "/lib/More/C.zse", false,
          { { "Kits", 1, "name0", false, "/lib/Kits/A.zse" }, { "Kits", 2, "name1", false, "/lib/Kits/B.zse" },
            { "More", 3, "name2", true, "/lib/More/C.zse" } } },
        // Folders keep the order they first appear in, ids stay list positions.
        { "interleaved", { "/x/A.zse", "/y/B.zse", "/x/C.zse" }, "", false,
          { { "x", 1, "name0", false, "/x/A.zse" }, { "x", 3, "name2", false, "/x/C.zse" }, { "y", 2, "name1", false, "/y/B.zse" } } },
        { "dotted folder", { "/lib/Drum.Kits/A.zse", "/lib/Other/B.zse" }, "", false,
          { { "Drum", 1, "name0", false, "/lib/Drum.Kits/A.zse" }, { "Other", 2, "name1", false, "/lib/Other/B.zse" } } },
        // Two files differing in case only are two items; the tick needs the exact path.
        { "case", { "/lib/Kits/a.zse", "/lib/Kits/A.zse" }, "/lib/Kits/A.zse", true,
          { { "", 1, "name0", false, "/lib/Kits/a.zse" }, { "", 2, "name1", true, "/lib/Kits/A.zse" } } },
        { "tick needs case", { "/lib/Kits/A.zse" }, "/lib/kits/a.zse", true, { { "", 1, "name0", false, "/lib/Kits/A.zse" } } },
        { "empty", {}, "", false, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Names are "name" plus the position, so an item's text shows which list entry it came
        // from.
        juce::StringArray names;
        for (int i = 0; i < c.paths.size(); ++i)
            names.add ("name" + juce::String (i));
        const auto menu = CBrowserMenu::forInstruments (c.paths, names, c.current);
        expectMenu (menu, c.flat, c.items);

        // What JUCE shows: the same items, in submenus unless flat.
        const auto popup = menu.toPopupMenu();
        int shown = 0;
        // The iterator also descends into submenus, so counting only entries without a submenu
        // counts every leaf item once, whether the menu is flat or nested.
        for (juce::PopupMenu::MenuItemIterator it (popup, true); it.next();)
            shown += it.getItem().subMenu == nullptr ? 1 : 0;
        EXPECT_EQ (shown, menu.getNumItems());
        if (! c.flat)
        {
            // When the menu is nested, each section is one top-level entry with its own submenu.
            EXPECT_EQ (popup.getNumItems(), static_cast<int> (menu.sections.size()));
        }
    }
}

TEST (InstrumentMenu, PicksLoadThePathShownEvenAfterARescan)
{
    DemoProcessor demo;
    OpenEditor open (*demo.processor);
    auto& processor = *demo.processor;
    const auto first = demo.path (0), second = demo.path (1);

    open.editor().showInstrumentMenu();
    ASSERT_EQ (open.menus->shown.size(), 1u);
    expectMenu (open.menus->shown.back(), true,
                { { "", 1, processor.getProgramName (0), true, first }, { "", 2, processor.getProgramName (1), false, second } });

    // Dismissed, or an id the menu does not have: nothing is asked for.
    open.menus->pick (0);
    open.menus->pick (7);
    EXPECT_FALSE (processor.isLoading());

    // The second item is picked after a rescan put another file first: the
    // file shown is loaded, not whatever now has that position.
    open.editor().showInstrumentMenu();
    // The stranger path is only inserted into the list, never written to disk. It shifts the
    // second file to position 3 while the open menu still shows it as item 2.
    const auto stranger = demo.folder.getChildFile ("Aaa.zse").getFullPathName();
    auto& library = processor.getLibrary();
    const auto shown = library.getSnapshot();
    auto rescannedPaths = shown.paths, rescannedNames = shown.names;
    rescannedPaths.insert (0, stranger);
    rescannedNames.insert (0, "Aaa");
    library.setInstruments (rescannedPaths, rescannedNames, library.getInstrumentFolders());
    // Picking item 2 must load the path the menu showed, not whatever now sits at that list
    // position.
    open.menus->pick (2);
    EXPECT_EQ (processor.getLibrary().getRequestedInstrumentPath(), second);
    ASSERT_TRUE (waitForLoads (processor));
    EXPECT_EQ (processor.getLibrary().getCurrentInstrumentPath(), second);
    EXPECT_TRUE (demo.messages.empty());

    // The loaded instrument plays.
    library.setInstruments (shown.paths, shown.names, library.getInstrumentFolders());
    processor.prepareToPlay (44100.0, 512);
    juce::AudioBuffer<float> buffer (32, 512);
    juce::MidiBuffer midi;
    // The same note-on buffer is passed to every block. Up to 8 blocks are rendered until any
    // output appears.
    for (int note : { 36, 38, 60 })
        midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), 0);
    float peak = 0.0f;
    for (int block = 0; block < 8 && peak == 0.0f; ++block)
    {
        buffer.clear();
        processor.processBlock (buffer, midi);
        peak = buffer.getMagnitude (0, 0, 512);
    }
    EXPECT_GT (peak, 0.0f);

    // The menu now ticks the second instrument.
    open.editor().showInstrumentMenu();
    EXPECT_FALSE (open.menus->shown.back().sections.front().items[0].ticked);
    EXPECT_TRUE (open.menus->shown.back().sections.front().items[1].ticked);
}

TEST (InstrumentMenu, AFailedLoadNeverStrandsThePlayer)
{
    DemoProcessor demo;
    OpenEditor open (*demo.processor);
    auto& processor = *demo.processor;
    auto& library = processor.getLibrary();
    const auto first = demo.path (0);
    ASSERT_EQ (library.getCurrentInstrumentPath(), first);

    processor.prepareToPlay (44100.0, 512);
    // Note-ons go only into the first block and note-offs into the rest. The peak is the largest
    // first-channel magnitude over 8 blocks, so it is above 0 whenever the instrument sounds.
    auto peakOfNotes = [&] {
        juce::AudioBuffer<float> buffer (32, 512);
        juce::MidiBuffer on, off;
        for (int note : { 36, 38, 60 })
        {
            on.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), 0);
            off.addEvent (juce::MidiMessage::noteOff (1, note), 0);
        }
        float peak = 0.0f;
        for (int block = 0; block < 8; ++block)
        {
            buffer.clear();
            processor.processBlock (buffer, block == 0 ? on : off);
            peak = juce::jmax (peak, buffer.getMagnitude (0, 0, 512));
        }
        return peak;
    };
    // The processor's saved state, compared byte for byte to show that a failed load changed
    // nothing that is saved.
    auto saved = [&] {
        juce::MemoryBlock block;
        processor.getStateInformation (block);
        return block;
    };
    ASSERT_GT (peakOfNotes(), 0.0f);
    const auto savedFirst = saved();
    const auto name = processor.getEngine().getName();

    // 64K frames: 128 KiB in memory, twice the budget of its load.
    constexpr std::uint64_t budget = 64 << 10;
    const auto big = testkit::monoSample (std::vector<float> (65536, 0.25f));
    auto tooBig = [&] (bool embedded) {
        testkit::InstrumentWriter w;
        w.name = "Too big";
        w.embedded = embedded;
        w.settings.streaming = w.settings.fileStreaming = 0;
        w.settings.colour = 0x00abcdef;
        w.addGroup ("Big").addZone ("big.wav", big, testkit::zoneSettings (60, 0, 127, 65536));
        return w;
    };
    // The two files are written by the same writer and differ only in where their sample is
    // stored.
    const auto folder = scratchFolder ("refused");
    // The file's own size says it will not fit: refused before the engine is touched.
    const auto refused = folder.getChildFile ("refused.zse");
    ASSERT_TRUE (tooBig (true).write (refused.getFullPathName().toStdString()));
    // Its sample is not where it names it; the search for it finds it part-way
    // through the load, too big: the engine was cleared by then.
    const auto partWay = folder.getChildFile ("partway/partway.zse");
    partWay.getParentDirectory().createDirectory();
    ASSERT_TRUE (tooBig (false).write (partWay.getFullPathName().toStdString()));
    // Moving the sample into deeper/ leaves the path the file names unresolved, so the load has to
    // search for the sample and only meets its size after the engine was cleared.
    const auto moved = partWay.getParentDirectory().getChildFile ("deeper/big.wav");
    moved.getParentDirectory().createDirectory();
    ASSERT_TRUE (partWay.getParentDirectory().getChildFile ("big.wav").moveFileTo (moved));

    struct Case
    {
        const char* what;
        juce::File file;
        bool engineKept;
    };
    const Case cases[] = {
        { "over the budget by its headers", refused, true },
        { "over the budget part-way", partWay, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        demo.messages.clear();
        {
            // The budget applies only around this load and is reset to 0 afterwards, so the later
            // reload of the first instrument runs without it.
            setLoadMemoryBudget (budget);
            processor.loadInstrumentFile (c.file.getFullPathName());
            EXPECT_TRUE (waitForLoads (processor));
            setLoadMemoryBudget (0);
        }
        EXPECT_FALSE (processor.didLastLoadSucceed());
        // Exactly one message per failed load, naming the file that was asked for.
        ASSERT_EQ (demo.messages.size(), 1u);
        EXPECT_EQ (demo.messages.back(), "Unable to load this instrument: " + c.file.getFullPathName());

        if (c.engineKept)
        {
            // The first instrument plays on and a save describes it as before.
            EXPECT_EQ (processor.getEngine().getName(), name);
            EXPECT_GT (peakOfNotes(), 0.0f);
            EXPECT_EQ (saved(), savedFirst);
            EXPECT_EQ (library.getCurrentInstrumentPath(), first);
        }
        else
        {
            // What the engine holds is no instrument anyone chose: a save
            // names none, so a project never reopens it as the first one.
            EXPECT_TRUE (library.getCurrentInstrumentPath().isEmpty());
            const auto state = saved();
            EXPECT_TRUE (pluginstate::splitState (state.getData(), (int) state.getSize()).path.isEmpty());
        }

        // Asked for again, the first instrument plays: loaded again when the
        // engine lost it, a repeat of what plays when it did not.
        {
            // Held at its start: a load that small could end before the check.
            const LoadJobHold hold (processor);
            processor.setCurrentProgram (0);
            // A reload is started only when the failed load cleared the engine. When the engine
            // kept the first instrument, asking for it again loads nothing.
            EXPECT_EQ (processor.isLoading(), ! c.engineKept);
        }
        ASSERT_TRUE (waitForLoads (processor));
        // The reload adds no message to the one from the failure.
        EXPECT_EQ (demo.messages.size(), 1u);
        EXPECT_EQ (library.getCurrentInstrumentPath(), first);
        EXPECT_EQ (processor.getEngine().getName(), name);
        EXPECT_GT (peakOfNotes(), 0.0f);
        const auto state = saved();
        const auto decoded = pluginstate::decodeState (state.getData(), (int) state.getSize());
        const auto before = pluginstate::decodeState (savedFirst.getData(), (int) savedFirst.getSize());
        EXPECT_EQ (decoded.path, before.path);
        EXPECT_EQ (decoded.body.groupCount, before.body.groupCount);
        // The settings are compared byte for byte, so even padding and unnamed fields must match
        // the earlier save.
        EXPECT_EQ (std::memcmp (&decoded.body.settings, &before.body.settings, sizeof (MInstrumentSettings)), 0);
    }
    folder.getParentDirectory().deleteRecursively();
}

TEST (InstrumentMenu, APathThatDiffersInCaseOnlyIsNotTakenForAnother)
{
    auto processor = makeProcessor();
    // The two paths differ only in the case of the file name, and no names or folders are given.
    processor->getLibrary().setInstruments ({ "/nowhere/Kits/A.zse", "/nowhere/Kits/a.zse" }, {}, {});
    // The load waits at its start, so the request stays as it was made.
    const LoadJobHold hold (*processor);
    processor->loadInstrumentFile ("/nowhere/Kits/a.zse");
    EXPECT_EQ (processor->getLibrary().getRequestedInstrumentPath(), "/nowhere/Kits/a.zse");
    // Program 1 is the lower-case path's position. Program 0 would mean the request was matched
    // without regard to case.
    EXPECT_EQ (processor->getCurrentProgram(), 1);
}

TEST (GroupMenu, ItemsTicksAndNamesThatAreNotText)
{
    struct Case
    {
        std::vector<std::string> names;
        int selected;
        std::vector<Expected> items;
    };
    // Each byte of an invalid name is expected as one character with that byte's value.
    const auto kickE2 = "Kick" + juce::String::charToString (0xe2);
    const auto overlong = juce::String::charToString (0xc0) + juce::String::charToString (0xaf);
    const std::vector<Case> cases {
        { { "Kick", "Snare" }, 1, { { "", 1, "Kick", false, "Kick" }, { "", 2, "Snare", true, "Snare" } } },
        { { "Kick" }, -1, { { "", 1, "Kick", false, "Kick" } } },
        // Not UTF-8 (a lone lead byte at the end, an overlong form): a character per byte.
        { { "Kick\xE2", "\xC0\xAF", "Pad" }, 2,
          { { "", 1, kickE2, false, kickE2 }, { "", 2, overlong, false, overlong }, { "", 3, "Pad", true, "Pad" } } },
        { {}, -1, {} },
    };
    for (const auto& c : cases)
        expectMenu (CBrowserMenu::forGroups (c.names, c.selected), true, c.items);
}

// A name read from an instrument file reads the same wherever it shows: the
// panel's name labels, the instrument and group menus and the host's program
// list. Valid UTF-8 is that text; anything else a character per byte.
TEST (StoredNames, ReadTheSameInLabelsMenusAndProgramNames)
{
    // Widening through unsigned char maps each byte to the code point of the same value, 0 to 255,
    // which is the expected text for names that are not valid UTF-8.
    auto bytesAsCharacters = [] (const std::string& bytes) {
        juce::String text;
        for (const char c : bytes)
            text += juce::String::charToString (static_cast<juce::juce_wchar> (static_cast<unsigned char> (c)));
        return text;
    };
    struct Case
    {
        const char* what;
        std::string name;
        juce::String shown;
    };
    const std::vector<Case> cases {
        { "ASCII", "Drums", "Drums" },
        { "UTF-8", "Fl\xc3\xbcgel \xe6\x9d\xb1\xf0\x9f\x8e\xb9", juce::String::fromUTF8 ("Fl\xc3\xbcgel \xe6\x9d\xb1\xf0\x9f\x8e\xb9") },
        { "Latin-1", "Caf\xe9 \xc4", bytesAsCharacters ("Caf\xe9 \xc4") },
        { "cut short", "Kick\xe2\x82", bytesAsCharacters ("Kick\xe2\x82") },
        { "overlong form", "\xc0\xaf", bytesAsCharacters ("\xc0\xaf") },
        { "surrogate", "\xed\xa0\x80x", bytesAsCharacters ("\xed\xa0\x80x") },
        { "past U+10FFFF", "\xf4\x90\x80\x80", bytesAsCharacters ("\xf4\x90\x80\x80") },
    };

    const auto folder = scratchFolder ("names");
    for (size_t i = 0; i < cases.size(); ++i)
    {
        testkit::InstrumentWriter writer;
        writer.name = cases[i].name;
        // Three labels carry property "2" with values 1, 2 and 3. The checks below expect the
        // first two to show the name and the third the name plus a space.
        writer.layout = "<player><label 2=\"1\"/><label 2=\"2\"/><label 2=\"3\"/></player>";
        // The group has the same name as the instrument, so the group menu and both kinds of label
        // can be checked against one expected text.
        writer.addGroup (cases[i].name);
        // Files are named 0.zse to 6.zse, so the scan's program index i is expected to be file i.
        ASSERT_TRUE (writer.write (folder.getChildFile (juce::String (i) + ".zse").getFullPathName().toStdString()));
    }

    auto processor = makeProcessor();
    processor->setMessageBoxSink ([] (const juce::String&, const juce::String&) {});
    processor->scanInstrumentFolders (folder.getFullPathName());
    ASSERT_TRUE (waitForLoads (*processor));
    ASSERT_EQ (processor->getNumPrograms(), static_cast<int> (cases.size()));
    processor->prepareToPlay (44100.0, 64);

    for (size_t i = 0; i < cases.size(); ++i)
    {
        const auto& c = cases[i];
        SCOPED_TRACE (c.what);
        const int index = static_cast<int> (i);
        processor->setCurrentProgram (index);
        ASSERT_TRUE (waitForLoads (*processor));
        EXPECT_EQ (processor->getProgramName (index), c.shown);

        // The load's controller resets switch the group on at the first block.
        juce::AudioBuffer<float> buffer (32, 64);
        juce::MidiBuffer midi;
        // One block is rendered so the load's queued controller resets run before the editor reads
        // the group's state.
        processor->processBlock (buffer, midi);

        OpenEditor open (*processor);
        ASSERT_TRUE (open.editor().getControls()->refreshControls());
        const auto& labels = open.editor().getPlayer()->labels;
        ASSERT_EQ (labels.size(), 3);
        EXPECT_EQ (labels[0]->getText(), c.shown);
        EXPECT_EQ (labels[1]->getText(), c.shown);
        EXPECT_EQ (labels[2]->getText(), c.shown + " ");

        open.editor().showInstrumentMenu();
        ASSERT_EQ (open.menus->shown.size(), 1u);
        // Menu ids are positions plus one, so program i is item i + 1, and it must be ticked as
        // the current one.
        const auto* item = open.menus->shown.back().find (index + 1);
        ASSERT_NE (item, nullptr);
        EXPECT_EQ (item->text, c.shown);
        EXPECT_TRUE (item->ticked);

        open.editor().showGroupMenu();
        ASSERT_EQ (open.menus->shown.size(), 2u);
        expectMenu (open.menus->shown.back(), true, { { "", 1, c.shown, true, c.shown } });
    }

    // The scanned folder is removed from the settings and saved before the folder is deleted, so
    // it is not remembered after the test.
    processor->getSettingsFile().removeValue ("Sonnerac:QK71 Beatloom.instruments");
    processor->getSettingsFile().saveIfNeeded();
    processor.reset();
    folder.getParentDirectory().deleteRecursively();
}

TEST (GroupMenu, PickMakesThatGroupTheOnlyActiveAndSelectedOne)
{
    DemoProcessor demo;
    auto& processor = *demo.processor;
    auto& engine = processor.getEngine();
    ASSERT_EQ (engine.getNumGroups(), 3);
    processor.prepareToPlay (44100.0, 256);
    juce::AudioBuffer<float> buffer (32, 256);
    juce::MidiBuffer midi;
    auto renderBlock = [&] { buffer.clear(); processor.processBlock (buffer, midi); };
    // The events a load queues (controller resets) are dispatched first: each
    // one activates the groups that are always on.
    renderBlock();
    OpenEditor open (processor);

    // The order 2, 0, 1 moves the selection both up and down the list.
    for (int target : { 2, 0, 1 })
    {
        SCOPED_TRACE (target);
        open.editor().showGroupMenu();
        const int selected = engine.getSelectedGroupIndex();
        expectMenu (open.menus->shown.back(), true,
                    { { "", 1, "Drums", selected == 0, "Drums" }, { "", 2, "Keys", selected == 1, "Keys" },
                      { "", 3, "Pad", selected == 2, "Pad" } });
        open.menus->pick (target + 1);
        // The checks follow a rendered block, which is when the pick is expected to have reached
        // the engine.
        renderBlock();
        EXPECT_EQ (engine.getSelectedGroupIndex(), target);
        ASSERT_EQ (engine.getActiveGroups().size(), 1u);
        EXPECT_EQ (engine.getActiveGroups().front(), engine.getGroup (target));
        for (int g = 0; g < 3; ++g)
            EXPECT_EQ (engine.isGroupActive (engine.getGroup (g)), g == target) << g;
    }

    // Outside the list (the step buttons at the ends), and a dismissed menu.
    for (int index : { -1, 3, 1000 })
    {
        open.editor().selectGroup (index);
        renderBlock();
        // Indices -1, 3 and 1000 are ignored, so group 1, the last one picked, stays the only
        // active and selected group.
        EXPECT_EQ (engine.getSelectedGroupIndex(), 1);
        EXPECT_EQ (engine.getActiveGroups().size(), 1u);
    }
    open.editor().showGroupMenu();
    open.menus->pick (0);
    renderBlock();
    EXPECT_EQ (engine.getSelectedGroupIndex(), 1);
}

TEST (GroupMenu, APickAfterAnotherInstrumentLoadedDoesNothing)
{
    DemoProcessor demo;
    auto& processor = *demo.processor;
    OpenEditor open (processor);
    const int selected = processor.getEngine().getSelectedGroupIndex();
    // Any group other than the one selected before the load.
    const int other = selected == 0 ? 2 : 0;

    open.editor().showGroupMenu();
    // The instrument changes while the group menu is still open. The pick that follows refers to
    // the old instrument's groups and must change nothing.
    processor.loadInstrumentAt (1);
    ASSERT_TRUE (waitForLoads (processor));
    const int selectedNow = processor.getEngine().getSelectedGroupIndex();
    open.menus->pick (other + 1);
    EXPECT_EQ (processor.getEngine().getSelectedGroupIndex(), selectedNow);

    // No menu while a load holds the groups.
    const auto shown = open.menus->shown.size();
    {
        // While the hold is alive, showGroupMenu is expected to show no menu. The hold ends with
        // the block before the count is checked.
        StructureHold hold (processor.getEngine());
        open.editor().showGroupMenu();
    }
    EXPECT_EQ (open.menus->shown.size(), shown);
}

namespace
{
// JUCE's double-click interval, shortened while a test runs.
struct ShortDoubleClickInterval
{
    static constexpr int ms = 120;
    // The member initializer saves the current timeout before the constructor body shortens it,
    // and the destructor puts the saved value back.
    int previous = juce::MouseEvent::getDoubleClickTimeout();
    ShortDoubleClickInterval() { juce::MouseEvent::setDoubleClickTimeout (ms); }
    ~ShortDoubleClickInterval() { juce::MouseEvent::setDoubleClickTimeout (previous); }
};

// What JUCE sends a mouse listener for a gesture on the component: presses
// carry their click count; a double click is sent on the second release.
enum class Mouse
{
    press,
    secondPress,
    doubleClick
};

// The label is passed as both the event and the originating component, so the editor reads the
// control id from the label's properties. The click count is 1 for the first press and 2 for the
// rest.
void send (CZSPGUI& editor, juce::Component& on, Mouse what)
{
    const juce::MouseEvent event (juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 0.0f, 0.0f, 0.0f, 0.0f,
                                  0.0f, &on, &on, juce::Time(), {}, juce::Time(), what == Mouse::press ? 1 : 2, false);
    if (what == Mouse::doubleClick)
        editor.mouseDoubleClick (event);
    else
        editor.mouseDown (event);
}
} // namespace

TEST (NameLabels, PressesAndDoubleClicksOpenByControlId)
{
    DemoProcessor demo;
    OpenEditor open (*demo.processor);
    auto& editor = open.editor();
    const ShortDoubleClickInterval interval;

    // Initializer lists converted to each case's vector. doubleClick is the full sequence: first
    // press, second press, then the double click on the second release.
    const auto press = { Mouse::press };
    const auto doubleClick = { Mouse::press, Mouse::secondPress, Mouse::doubleClick };
    struct Case
    {
        juce::var id;
        std::vector<Mouse> gesture;
        int menusAtOnce, menusAfterTheInterval, choosers;
        const char* title;
    };
    // The instrument name's menu waits out the interval, so that a double
    // click is not taken by a menu opened on its first press.
    const std::vector<Case> cases {
        { 1, press, 0, 1, 0, nullptr },
        { "1", press, 0, 1, 0, nullptr },
        { 2, press, 1, 1, 0, nullptr },
        { 3, press, 0, 0, 0, nullptr },
        { juce::var(), press, 0, 0, 0, nullptr },
        { 1, doubleClick, 0, 0, 1, "Open Instrument" },
        { "1", doubleClick, 0, 0, 1, "Open Instrument" },
        { 1, { Mouse::press, Mouse::secondPress }, 0, 0, 0, nullptr }, // released elsewhere: no double click
        { 2, { Mouse::doubleClick }, 0, 0, 0, nullptr },
        { 3, doubleClick, 0, 0, 0, nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.id.toString() + " gesture of " + juce::String ((int) c.gesture.size()));
        juce::Label label;
        if (! c.id.isVoid())
            label.getProperties().set ("2", c.id);
        const auto menusBefore = open.menus->shown.size();
        const auto choosersBefore = open.choosers->requests.size();
        for (auto what : c.gesture)
            send (editor, label, what);
        EXPECT_EQ (open.menus->shown.size() - menusBefore, (size_t) c.menusAtOnce);

        // When a delayed menu is expected, messages are pumped until it appears. Otherwise they
        // are pumped for three intervals, so a late menu would still be caught.
        if (c.menusAfterTheInterval > c.menusAtOnce)
        {
            EXPECT_TRUE (pumpUntil ([&] { return open.menus->shown.size() - menusBefore == (size_t) c.menusAfterTheInterval; }));
        }
        else
        {
            pumpMessages (3 * ShortDoubleClickInterval::ms);
        }
        EXPECT_EQ (open.menus->shown.size() - menusBefore, (size_t) c.menusAfterTheInterval);
        // Every gesture must leave no instrument press waiting once the interval is over.
        EXPECT_FALSE (editor.isInstrumentPressPending());
        EXPECT_EQ (open.choosers->requests.size() - choosersBefore, (size_t) c.choosers);
        if (c.menusAfterTheInterval > 0)
        {
            // The menu must be shown against the label that was pressed.
            EXPECT_EQ (open.menus->targets.back(), &label);
        }
        if (c.title != nullptr)
        {
            EXPECT_EQ (open.choosers->requests.back().title, c.title);
        }
    }
    // Id 2 opened the group menu.
    EXPECT_EQ (open.menus->shown.back().sections.front().items.front().text, "Drums");
}

TEST (NameLabels, AWaitingInstrumentPressGivesWayToWhatFollows)
{
    DemoProcessor demo;
    OpenEditor open (*demo.processor);
    auto& editor = open.editor();
    const ShortDoubleClickInterval interval;
    juce::Label groupName;
    groupName.getProperties().set ("2", 2);

    // A press on the group's name meanwhile: only the group menu opens.
    {
        juce::Label name;
        name.getProperties().set ("2", 1);
        // A press on the group name within the interval must cancel the waiting instrument press.
        send (editor, name, Mouse::press);
        send (editor, groupName, Mouse::press);
        pumpMessages (3 * ShortDoubleClickInterval::ms);
        ASSERT_EQ (open.menus->shown.size(), 1u);
        EXPECT_EQ (open.menus->targets.back(), &groupName);
    }
    // The name's label rebuilt away meanwhile (another instrument's panel):
    // no menu, and nothing is touched.
    {
        auto name = std::make_unique<juce::Label>();
        name->getProperties().set ("2", 1);
        send (editor, *name, Mouse::press);
        // The label is destroyed before the interval ends. The delayed press must then find it
        // gone rather than use it.
        name.reset();
        pumpMessages (3 * ShortDoubleClickInterval::ms);
        EXPECT_EQ (open.menus->shown.size(), 1u);
    }
    // The editor closed meanwhile: nothing opens.
    {
        // The menu log is copied out first so it outlives the editor's window, which is destroyed
        // next.
        auto menus = open.menus;
        juce::Label name;
        name.getProperties().set ("2", 1);
        send (editor, name, Mouse::press);
        open.window.reset();
        pumpMessages (3 * ShortDoubleClickInterval::ms);
        EXPECT_EQ (menus->shown.size(), 1u);
    }
}

TEST (FileChoosers, StartFoldersAndTheRememberedFolder)
{
    DemoProcessor demo;
    auto& processor = *demo.processor;
    // The remembered folder is cleared, so the first Open Instrument chooser starts in the
    // plug-in's folder.
    processor.getSettingsFile().removeValue (CZSPGUI::loadInstrumentKey);
    OpenEditor open (processor);
    auto& editor = open.editor();
    auto& log = *open.choosers;
    const auto pluginFolder = juce::File (CZSP::getPluginFilePath()).getParentDirectory();
    const int files = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles;
    const auto missing = demo.folder.getChildFile ("Sub").getChildFile ("Gone.zse");
    auto lastMessage = [&] { return demo.messages.empty() ? juce::String() : demo.messages.back(); };

    // "Load Instrument": always the plug-in's folder; never remembers.
    editor.showLoadInstrumentChooser();
    EXPECT_EQ (log.requests.back().title, "Load Instrument");
    EXPECT_EQ (log.requests.back().start, pluginFolder);
    EXPECT_EQ (log.requests.back().patterns, "*.zse");
    EXPECT_EQ (log.requests.back().flags, files);
    // Answering with a missing file still tries the load. Its failure message arrives through the
    // message queue, hence the pump.
    log.answer (missing);
    ASSERT_TRUE (pumpUntil ([&] { return ! demo.messages.empty(); }));
    EXPECT_EQ (lastMessage(), "Unable to load this instrument: " + missing.getFullPathName());
    EXPECT_FALSE (processor.getSettingsFile().containsKey (CZSPGUI::loadInstrumentKey));

    // "Open Instrument": the plug-in's folder until a file was opened; a
    // cancel stores nothing.
    struct Step
    {
        juce::File answer;
        juce::File expectedStart;
        juce::String remembered;
    };
    // An empty File is a cancel and keeps the remembered value. An opened file remembers its own
    // folder, even the missing one whose load fails. Each start folder is the one remembered by
    // the step before.
    const std::vector<Step> steps {
        { juce::File(), pluginFolder, {} },
        { demo.path (1), pluginFolder, demo.folder.getFullPathName() },
        { juce::File(), demo.folder, demo.folder.getFullPathName() },
        { missing, demo.folder, missing.getParentDirectory().getFullPathName() },
        { juce::File(), missing.getParentDirectory(), missing.getParentDirectory().getFullPathName() },
    };
    for (size_t i = 0; i < steps.size(); ++i)
    {
        SCOPED_TRACE (i);
        editor.showOpenInstrumentChooser();
        EXPECT_EQ (log.requests.back().title, "Open Instrument");
        EXPECT_EQ (log.requests.back().start, steps[i].expectedStart);
        EXPECT_EQ (log.requests.back().patterns, "*.zse");
        EXPECT_EQ (log.requests.back().flags, files);
        const auto messages = demo.messages.size();
        log.answer (steps[i].answer);
        EXPECT_EQ (processor.getSettingsFile().getValue (CZSPGUI::loadInstrumentKey), steps[i].remembered);
        ASSERT_TRUE (waitForLoads (processor));
        if (steps[i].answer == missing)
        {
            EXPECT_EQ (lastMessage(), "Unable to load this instrument: " + missing.getFullPathName());
        }
        else
        {
            EXPECT_EQ (demo.messages.size(), messages);
        }
    }
    // After the failed last load, the instrument loaded from demo.path (1) stays current.
    EXPECT_EQ (processor.getLibrary().getCurrentInstrumentPath(), demo.path (1));
}

TEST (FileChoosers, AnAnswerAfterTheEditorClosedDoesNothing)
{
    DemoProcessor demo;
    auto& processor = *demo.processor;
    processor.getSettingsFile().removeValue (CZSPGUI::loadInstrumentKey);
    std::unique_ptr<OpenEditor> open;
    std::shared_ptr<ChooserLog> choosers;
    std::shared_ptr<MenuLog> menus;
    using Action = void (CZSPGUI::*) ();
    // Both choosers are tried through member function pointers, each with a fresh editor.
    for (Action action : { &CZSPGUI::showLoadInstrumentChooser, &CZSPGUI::showOpenInstrumentChooser })
    {
        open = std::make_unique<OpenEditor> (processor);
        choosers = open->choosers;
        (open->editor().*action)();
        // The editor is destroyed before the answer arrives. The copied shared log keeps the fake
        // presenter's callback reachable.
        open.reset();
        choosers->answer (juce::File (demo.path (1)));
        EXPECT_FALSE (processor.isLoading());
        EXPECT_FALSE (processor.getSettingsFile().containsKey (CZSPGUI::loadInstrumentKey));
    }
    open = std::make_unique<OpenEditor> (processor);
    menus = open->menus;
    open->editor().showInstrumentMenu();
    open->editor().showGroupMenu();
    open.reset();
    // Picking item 2 after the editor closed must not load the second instrument. The first stays
    // current.
    menus->pick (2);
    EXPECT_FALSE (processor.isLoading());
    EXPECT_EQ (processor.getLibrary().getCurrentInstrumentPath(), demo.path (0));
}

TEST (FolderChooser, NoInstrumentsPanelBecomesTheInstrumentsPanel)
{
    auto processor = makeProcessor();
    std::vector<juce::String> messages;
    processor->setMessageBoxSink ([&messages] (const juce::String&, const juce::String& text) { messages.push_back (text); });
    const juce::String rememberKey = "Sonnerac:QK71 Beatloom.instruments";
    processor->getSettingsFile().removeValue (rememberKey);
    ASSERT_TRUE (processor->getLibrary().getInstrumentPaths().isEmpty());
    OpenEditor open (*processor);
    auto& editor = open.editor();
    auto& log = *open.choosers;
    auto* panel = editor.getNoInstrumentsPanel();
    ASSERT_NE (panel, nullptr);
    // The folder button is expected as child 1 of the panel.
    auto* button = dynamic_cast<juce::TextButton*> (panel->getChildComponent (1));
    ASSERT_NE (button, nullptr);

    const auto empty = scratchFolder ("empty");
    const auto gone = scratchFolder ("gone");
    // The folder is created and then deleted, so the answer names a folder that does not exist.
    gone.deleteRecursively();
    // A ";" would split a folder list: the folder is scanned whole.
    const auto withInstruments = scratchFolder ("a;b");
    // writeDemo is expected to put two instruments in the folder, as the check after the answer
    // requires.
    ASSERT_TRUE (demo::writeDemo (withInstruments.getFullPathName().toStdString()));

    // A cancel, a missing folder and an empty folder must each leave no instruments, the panel
    // shown and nothing remembered.
    for (const auto& answer : { juce::File(), gone, empty })
    {
        SCOPED_TRACE (answer.getFullPathName());
        button->onClick();
        ASSERT_FALSE (log.requests.empty());
        EXPECT_EQ (log.requests.back().title, "Locate instrument folder");
        EXPECT_EQ (log.requests.back().start, juce::File::getSpecialLocation (juce::File::userHomeDirectory));
        EXPECT_EQ (log.requests.back().patterns, "");
        EXPECT_EQ (log.requests.back().flags,
                   juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories);
        log.answer (answer);
        EXPECT_FALSE (processor->isLoading());
        EXPECT_TRUE (processor->getLibrary().getInstrumentPaths().isEmpty());
        EXPECT_TRUE (panel->isVisible());
        EXPECT_FALSE (editor.getPlayer()->isVisible());
        EXPECT_FALSE (processor->getSettingsFile().containsKey (rememberKey));
    }

    button->onClick();
    log.answer (withInstruments);
    EXPECT_EQ (processor->getLibrary().getInstrumentPaths().size(), 2);
    ASSERT_TRUE (waitForLoads (*processor));
    EXPECT_EQ (processor->getLibrary().getCurrentInstrumentPath(), processor->getLibrary().getInstrumentPaths()[0]);
    EXPECT_FALSE (panel->isVisible());
    EXPECT_TRUE (editor.getPlayer()->isVisible());
    // The editor is expected to take the instruments panel's width of 720 once instruments are
    // found.
    EXPECT_EQ (editor.getWidth(), 720);
    // The remembered value is a folder list. Its first entry must be the chosen folder whole, ";"
    // included.
    EXPECT_EQ (juce::File (CZSPLibrary::splitFolderList (processor->getSettingsFile().getValue (rememberKey))[0]), withInstruments);
    EXPECT_TRUE (messages.empty());

    processor->getSettingsFile().removeValue (rememberKey);
    processor->getSettingsFile().saveIfNeeded();
    empty.getParentDirectory().deleteRecursively();
    withInstruments.getParentDirectory().deleteRecursively();
}

TEST (FolderChooser, RealChooserOpensAndIsDismissed)
{
    // The real chooser puts windows on the desktop, which needs X errors ignored under Xvfb.
    editortest::ignoreXErrors();
    // Saved so the end of the test can check that neither chooser changed the working directory.
    const auto workingDirectory = juce::File::getCurrentWorkingDirectory();
    const CChooserRequest request { "Locate instrument folder", juce::File::getSpecialLocation (juce::File::userHomeDirectory), {},
                                    juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories };

    // Dismissed by the user: called back with no file.
    {
        CJuceFileChooserPresenter presenter;
        int answers = 0;
        juce::File answered ("/not/answered");
        presenter.choose (request, [&] (const juce::File& f) { ++answers; answered = f; });
        EXPECT_TRUE (presenter.isOpen());
        ASSERT_TRUE (pumpUntil ([] { return juce::Component::getCurrentlyModalComponent() != nullptr; }));
        auto* dialog = dynamic_cast<juce::FileChooserDialogBox*> (juce::Component::getCurrentlyModalComponent());
        ASSERT_NE (dialog, nullptr);
        EXPECT_EQ (dialog->getName(), request.title);
        // Dismissing the modal dialog stands in for the user cancelling it.
        dialog->exitModalState (0);
        ASSERT_TRUE (pumpUntil ([&] { return answers > 0; }));
        EXPECT_EQ (answered, juce::File());
        EXPECT_FALSE (presenter.isOpen());
        // Pumping a little longer checks that the dismissal answers only once.
        pumpMessages (20);
        EXPECT_EQ (answers, 1);
    }

    // Closed with its owner: no answer, no dialog left.
    {
        int answers = 0;
        {
            // The presenter is destroyed at the end of this scope with its dialog still open. The
            // dialog must then go away without any answer.
            CJuceFileChooserPresenter presenter;
            presenter.choose (request, [&] (const juce::File&) { ++answers; });
            ASSERT_TRUE (pumpUntil ([] { return juce::Component::getCurrentlyModalComponent() != nullptr; }));
        }
        ASSERT_TRUE (pumpUntil ([] { return juce::Component::getCurrentlyModalComponent() == nullptr; }));
        pumpMessages (20);
        EXPECT_EQ (answers, 0);
    }
    EXPECT_EQ (juce::File::getCurrentWorkingDirectory(), workingDirectory);
}
