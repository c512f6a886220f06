// Finding instrument files, programs, load requests and the loader thread.
#include "plugin/Processor.h"
#include "tests/MakeProcessor.h"
#include "plugin/NaturalOrder.h"
#include "tests/processor/LoadJobHold.h"
#include "tests/processor/StructureHold.h"
#include "plugin/State.h"
#include "platform/Platform.h"
#include "tools/testkit/WaveWriter.h"
#include "plugin/SettingsFile.h"
#include "tests/FileSwap.h"

#include <gtest/gtest.h>

#ifndef _WIN32
 #include <sys/stat.h>
#endif
#include "tests/TestEnvironment.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <numeric>
#include <optional>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>


// The plug-in build has no modal loops, so the tests pump JUCE's message
// queue through the same call its dispatch loop uses.
namespace juce
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
juce::File freshFolder (const juce::String& name)
{
    auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("zsp-library-" + name);
    folder.deleteRecursively();
    folder.createDirectory();
    return folder;
}

void append (juce::MemoryOutputStream& out, const char* text)
{
    out.write (text, std::strlen (text) + 1);
}

// A header-only instrument: magic, version, flag, name, vendor, settings,
// then (optionally) one group with one zone naming an external sample.
void writeInstrument (const juce::File& file, const char* name, juce::uint32 colour, int version = 200,
                      const char* missingSample = nullptr)
{
    juce::MemoryOutputStream out;
    out.write ("ZSE ", 4);
    out.writeInt (version);
    out.writeByte (0);
    append (out, name);
    append (out, "Test Vendor");
    char settings[592] = {};
    settings[0] = 0x44; settings[1] = 0xac;              // stream length 44100
    settings[4] = 0x44; settings[5] = 0xac;
    settings[24] = 8; settings[28] = 8;                  // 8 voices
    std::memcpy (settings + 100, &colour, 4);
    out.write (settings, sizeof (settings));
    append (out, "");          // text
    out.writeInt (0);          // image size
    append (out, "<player/>"); // layout
    out.writeInt (0);          // strings
    if (missingSample == nullptr)
    {
        out.writeInt (0);      // groups
    }
    else
    {
        out.writeInt (1);
        append (out, "Group A");
        char group[580] = {};
        out.write (group, sizeof (group));
        out.writeInt (1);
        append (out, missingSample);
        char zone[608] = {};
        out.write (zone, sizeof (zone));
    }
    file.getParentDirectory().createDirectory();
    ASSERT_TRUE (file.replaceWithData (out.getData(), out.getDataSize()));
}

void pumpMessages (int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;
    do
    {
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (1);
    } while (juce::Time::getMillisecondCounter() < end);
}

// A scan that finds instruments remembers its folders in the settings file,
// which later processors of this process would then load: forget them.
struct ForgetRememberedFolders
{
    CZSP& processor;
    ~ForgetRememberedFolders()
    {
        processor.getSettingsFile().removeValue ("Sonnerac:QK71 Beatloom.instruments");
        processor.getSettingsFile().saveIfNeeded();
    }
};

// Runs the message loop until the processor's loads have ended.
bool waitForLoads (CZSP& processor, int timeoutMs = 5000)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (juce::Time::getMillisecondCounter() < end)
    {
        pumpMessages (10);
        if (! processor.isLoading())
        {
            pumpMessages (20);
            return true;
        }
    }
    return false;
}
} // namespace

TEST (Library, FolderListsSplitOnSemicolonsOutsideQuotes)
{
    struct Case { const char* list; juce::StringArray expected; };
    const Case cases[] = {
        { " \"D:\\My;Kits\" ; E:\\More", { "D:\\My;Kits", "E:\\More" } },
        { "a;;b; ", { "a", "b" } },
        { "'/x/y'", { "/x/y" } },
        { "", {} },
    };
    for (const auto& c : cases)
        EXPECT_EQ (CZSPLibrary::splitFolderList (c.list), c.expected) << c.list;
}

TEST (Library, ScanListsInstrumentsInNaturalOrderWithTheirNames)
{
    auto first = freshFolder ("scan-a");
    auto second = freshFolder ("scan-b");
    writeInstrument (first.getChildFile ("Kit 10.zse"), "Ten", 0xff102030);
    writeInstrument (first.getChildFile ("kit 2.ZSE"), "Two", 0xff405060);
    first.getChildFile ("notes.txt").replaceWithText ("not an instrument");
    second.getChildFile ("sub").createDirectory();
    second.getChildFile ("sub/broken.zse").replaceWithText ("XXXX");

    auto processor = makeProcessor();
    ForgetRememberedFolders forget { *processor };
    const auto list = "\"" + first.getFullPathName() + "\" ; " + second.getFullPathName() + "; " + first.getChildFile ("gone").getFullPathName();
    processor->scanInstrumentFolders (list);
    ASSERT_TRUE (waitForLoads (*processor));

    const auto paths = processor->getLibrary().getInstrumentPaths();
    ASSERT_EQ (paths.size(), 3);
    EXPECT_TRUE (paths[0].endsWith ("kit 2.ZSE")) << paths[0];
    EXPECT_TRUE (paths[1].endsWith ("Kit 10.zse")) << paths[1];
    EXPECT_TRUE (paths[2].endsWith ("broken.zse")) << paths[2];
    EXPECT_EQ (processor->getNumPrograms(), 3);
    EXPECT_EQ (processor->getProgramName (0), "Two");
    EXPECT_EQ (processor->getProgramName (1), "Ten");
    EXPECT_EQ (processor->getProgramName (2), "");
    EXPECT_EQ (processor->getProgramName (-1), "");
    EXPECT_EQ (processor->getProgramName (3), "");

    // The scan loads the first instrument and remembers the folders.
    EXPECT_TRUE (processor->didLastLoadSucceed());
    EXPECT_EQ (processor->getLibrary().getCurrentInstrumentPath(), paths[0]);
    EXPECT_EQ (processor->getEngine().getName(), "Two");
    EXPECT_EQ (processor->getSettingsFile().getValue ("Sonnerac:QK71 Beatloom.instruments"), list);

    // A scan that finds nothing keeps the instrument and remembers nothing.
    processor->scanInstrumentFolders (first.getChildFile ("gone").getFullPathName());
    EXPECT_EQ (processor->getNumPrograms(), 0);
    EXPECT_EQ (processor->getEngine().getName(), "Two");
    EXPECT_EQ (processor->getSettingsFile().getValue ("Sonnerac:QK71 Beatloom.instruments"), list);
}

// One copy of the list for the editor: names stay at their paths, and the
// loaded instrument's index is its place in the list as it is now, even when
// the list was replaced while its load ran.
TEST (Library, SnapshotFindsTheLoadedInstrumentInTheListAsItIsNow)
{
    const auto folder = freshFolder ("snapshot");
    const auto a = folder.getChildFile ("a.zse"), b = folder.getChildFile ("b.zse"), c = folder.getChildFile ("c.zse");
    writeInstrument (b, "Bee", 0);
    writeInstrument (c, "Cee", 0);

    auto processor = makeProcessor();
    ForgetRememberedFolders forget { *processor };
    auto& library = processor->getLibrary();
    processor->scanInstrumentFolders (folder.getFullPathName());
    ASSERT_TRUE (waitForLoads (*processor));
    {
        const auto snapshot = library.getSnapshot();
        EXPECT_EQ (snapshot.paths, juce::StringArray (b.getFullPathName(), c.getFullPathName()));
        EXPECT_EQ (snapshot.names, juce::StringArray ("Bee", "Cee"));
        EXPECT_EQ (snapshot.currentPath, b.getFullPathName());
        EXPECT_EQ (snapshot.currentIndex, 0);
    }

    // The second program's load waits while a rescan puts a file first.
    {
        const StructureHold hold (processor->getEngine());
        processor->setCurrentProgram (1);
        library.setInstruments ({ a.getFullPathName(), b.getFullPathName(), c.getFullPathName() }, { "Ay", "Bee", "Cee" },
                                library.getInstrumentFolders());
    }
    ASSERT_TRUE (waitForLoads (*processor));
    const auto snapshot = library.getSnapshot();
    EXPECT_EQ (snapshot.names, juce::StringArray ("Ay", "Bee", "Cee"));
    EXPECT_EQ (snapshot.currentPath, c.getFullPathName());
    EXPECT_EQ (snapshot.currentIndex, 2);

    // An instrument outside the list has no index.
    library.setInstruments ({ a.getFullPathName() }, { "Ay" }, library.getInstrumentFolders());
    EXPECT_EQ (library.getSnapshot().currentIndex, -1);
}

// The list's order is JUCE's natural comparison of the lower-cased paths; the
// sort computes each key once and skips shared beginnings, which must never
// change an answer: spaces and digit runs are judged from their start.
TEST (Library, NaturalOrderAnswersAsJuceDoesForEveryPair)
{
    juce::StringArray paths = {
        "", "a", "A", "a ", "a  b", "a b", "a\tb", " a", "a1", "a01", "a001", "a10", "a1a", "a2", "a02", "a 2", "a  2",
        "kit 2.zse", "Kit 10.zse", "kit 10.ZSE", "Kit 010.zse", "kit 1 0.zse", "kit_2.zse", "kit-2.zse", "kit2.zse",
        "/lib/Bank 9/Pad 3.zse", "/lib/Bank 10/Pad 3.zse", "/lib/Bank 1/pad 30.zse", "/lib/bank 1/Pad 3.zse",
        "/lib/Bank 1 /Pad.zse", "/lib/Bank 1/ Pad.zse", "/lib/Bank 12/x", "/lib/Bank 123/x", "/lib/Bank 12a/x",
        juce::CharPointer_UTF8 ("/lib/\xc3\x89t\xc3\xa9 2.zse"), juce::CharPointer_UTF8 ("/lib/\xc3\xa9t\xc3\xa9 10.zse"),
        juce::CharPointer_UTF8 ("/lib/Stra\xc3\x9f" "e 1.zse"), juce::CharPointer_UTF8 ("/lib/\xce\x91 1.zse"),
        juce::CharPointer_UTF8 ("/lib/a\xc2\xa0" "1.zse"), juce::CharPointer_UTF8 ("/lib/a\xe3\x80\x80" "1.zse"),
        juce::CharPointer_UTF8 ("/lib/\xd9\xa3.zse"), "/lib/3.zse",
    };

    // Generated paths that share long beginnings and differ inside digit
    // runs, space runs and letters of either case.
    const char* const pieces[] = { "a", "B", "b", "1", "0", "01", "10", "9", " ", "  ", "/", "_", ".", "-" };
    juce::Random random (24);
    for (int i = 0; i < 400; ++i)
    {
        juce::String path ("/Library/Bank ");
        for (int n = random.nextInt (6) + 1; --n >= 0;)
            path += pieces[random.nextInt ((int) std::size (pieces))];
        paths.add (path);
    }

    for (const auto& a : paths)
        for (const auto& b : paths)
        {
            const int expected = a.toLowerCase().compareNatural (b.toLowerCase());
            const int got = naturalorder::compareLowerCased (a.toLowerCase(), b.toLowerCase());
            ASSERT_EQ ((got > 0) - (got < 0), (expected > 0) - (expected < 0)) << "\"" << a << "\" vs \"" << b << "\"";
        }

    // The whole list in the order a stable sort with JUCE's answers gives,
    // paths equal but for case in the order they came.
    struct Reference
    {
        static int compareElements (const juce::String& a, const juce::String& b)
        {
            return a.toLowerCase().compareNatural (b.toLowerCase());
        }
    } reference;
    auto expected = paths;
    expected.strings.sort (reference, true);
    EXPECT_EQ (naturalorder::sorted (paths), expected);
}

// A large list is sorted in slices side by side and merged: the result must
// be the one stable sort of the whole, paths equal but for case included.
TEST (Library, LargeListsSortAsOneStableSort)
{
    juce::StringArray paths;
    juce::Random random (7);
    const char* const stems[] = { "Kit", "kit", "KIT", "Pad ", "pad", "Bass 0", "bass 00" };
    for (int i = 0; i < 60000; ++i)
        paths.add ("/Library/Bank " + juce::String (random.nextInt (40)) + "/" + stems[random.nextInt ((int) std::size (stems))]
                   + juce::String (random.nextInt (300)) + ".zse");

    std::vector<juce::String> keys;
    for (const auto& path : paths)
        keys.push_back (path.toLowerCase());
    std::vector<int> order (keys.size());
    std::iota (order.begin(), order.end(), 0);
    std::stable_sort (order.begin(), order.end(), [&keys] (int x, int y) {
        return naturalorder::compareLowerCased (keys[(std::size_t) x], keys[(std::size_t) y]) < 0;
    });
    juce::StringArray expected;
    for (const int i : order)
        expected.add (paths[i]);

    EXPECT_EQ (naturalorder::sorted (paths), expected);
}

TEST (Library, RememberedFolderOnlyWhenItIsOneExistingFolder)
{
    auto remembered = freshFolder ("remembered");
    writeInstrument (remembered.getChildFile ("r.zse"), "Remembered", 0);
    const juce::String key ("Sonnerac:QK71 Beatloom.instruments");

    struct Case { juce::String value; bool used; };
    const Case cases[] = {
        { remembered.getFullPathName(), true },
        { remembered.getFullPathName() + ";" + remembered.getFullPathName(), false },
        { remembered.getChildFile ("deleted").getFullPathName(), false },
    };

    for (const auto& c : cases)
    {
        {
            auto processor = makeProcessor();
            processor->getSettingsFile().setValue (key, c.value);
            processor->getSettingsFile().saveIfNeeded();
        }
        auto processor = makeProcessor();
        ASSERT_TRUE (waitForLoads (*processor));
        EXPECT_EQ (processor->getLibrary().getInstrumentFolders() == c.value, c.used) << c.value;
        EXPECT_EQ (processor->getLibrary().getInstrumentFolders() == CZSPLibrary::defaultInstrumentsFolder (CZSP::getPluginFilePath()), ! c.used) << c.value;
        processor->getSettingsFile().removeValue (key);
        processor->getSettingsFile().saveIfNeeded();
    }
}

#ifndef _WIN32 // XDG_CONFIG_HOME and the earlier folder in HOME are Linux settings
TEST (Library, SettingsLiveInTheConfigFolderAndAnOldFileIsTakenOverOnce)
{
    const juce::String key ("Sonnerac:QK71 Beatloom.instruments");
    const auto home = freshFolder ("config-home");
    const auto savedHome = juce::SystemStats::getEnvironmentVariable ("HOME", {});
    ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

    const auto inConfig = [] (const juce::File& folder) {
        return folder.getChildFile ("Zarvel Sampler Player/pluginsettings.xml");
    };
    const auto valueIn = [&] (const juce::File& file) {
        auto xml = juce::parseXML (file);
        auto* value = xml != nullptr ? xml->getChildByAttribute ("name", "missing folder") : nullptr;
        return value != nullptr ? value->getStringAttribute ("val") : juce::String();
    };

    const auto elsewhere = home.getChildFile ("elsewhere");
    struct Case { const char* what; std::optional<juce::String> xdg; juce::File expected; };
    const Case cases[] = {
        { "XDG_CONFIG_HOME unset", std::nullopt, inConfig (home.getChildFile (".config")) },
        { "XDG_CONFIG_HOME empty", juce::String(), inConfig (home.getChildFile (".config")) },
        { "XDG_CONFIG_HOME relative", juce::String ("relative/config"), inConfig (home.getChildFile (".config")) },
        { "XDG_CONFIG_HOME absolute", elsewhere.getFullPathName(), inConfig (elsewhere) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        home.getChildFile (".config").deleteRecursively();
        elsewhere.deleteRecursively();
        if (c.xdg.has_value())
            ::setenv ("XDG_CONFIG_HOME", c.xdg->toRawUTF8(), 1);
        else
            ::unsetenv ("XDG_CONFIG_HOME");

        {
            auto processor = makeProcessor();
            EXPECT_EQ (processor->getSettingsFile().getFile(), c.expected);
            processor->getSettingsFile().setValue ("missing folder", "/chosen");
        }
        EXPECT_EQ (valueIn (c.expected), "/chosen");
        EXPECT_FALSE (home.getChildFile ("Zarvel Sampler Player").exists());
    }

    // A file in the old place is read when the new one does not exist yet,
    // and only then: from then on the new file holds the values.
    ::unsetenv ("XDG_CONFIG_HOME");
    home.getChildFile (".config").deleteRecursively();
    const auto old = inConfig (home);
    const auto current = inConfig (home.getChildFile (".config"));
    {
        juce::PropertiesFile::Options options;
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        juce::PropertiesFile settings (old, options);
        settings.setValue ("missing folder", "/from/old");
        settings.setValue (key, "/nowhere");
        ASSERT_TRUE (settings.save());
    }
    {
        auto processor = makeProcessor();
        EXPECT_EQ (processor->getSettingsFile().getValue ("missing folder"), "/from/old");
        processor->getSettingsFile().setValue ("missing folder", "/from/new");
    }
    EXPECT_EQ (valueIn (current), "/from/new");
    EXPECT_EQ (valueIn (old), "/from/old");
    {
        auto processor = makeProcessor();
        EXPECT_EQ (processor->getSettingsFile().getValue ("missing folder"), "/from/new");
    }

    ::setenv ("HOME", savedHome.toRawUTF8(), 1);
    ::unsetenv ("XDG_CONFIG_HOME");
}

#else
TEST (Library, SettingsLiveInTheApplicationDataFolder)
{
    // %APPDATA% when it names a folder with its drive (or a share), else the
    // user's roaming application-data folder; never a relative path.
    const auto home = freshFolder ("appdata-home");
    const auto savedAppData = juce::SystemStats::getEnvironmentVariable ("APPDATA", {});
    const auto elsewhere = home.getChildFile ("elsewhere");
    const auto inFolder = [] (const juce::File& folder) {
        return folder.getChildFile ("Zarvel Sampler Player\\pluginsettings.xml");
    };

    struct Case { const char* what; juce::String appData; bool inElsewhere; };
    const Case cases[] = {
        { "absolute", elsewhere.getFullPathName(), true },
        { "absolute, with forward slashes", elsewhere.getFullPathName().replaceCharacter ('\\', '/'), true },
        { "relative", "relative\\config", false },
        { "unset", {}, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        elsewhere.deleteRecursively();
        testenv::set ("APPDATA", c.appData.toRawUTF8());
        {
            auto processor = makeProcessor();
            const auto file = processor->getSettingsFile().getFile();
            if (c.inElsewhere)
            {
                EXPECT_EQ (file, inFolder (elsewhere));
                processor->getSettingsFile().setValue ("missing folder", "/chosen");
            }
            else
            {
                EXPECT_EQ (file.getFullPathName()[1], ':') << file.getFullPathName();
                EXPECT_FALSE (file.isAChildOf (juce::File::getCurrentWorkingDirectory())) << file.getFullPathName();
            }
        }
        if (c.inElsewhere)
            EXPECT_TRUE (inFolder (elsewhere).existsAsFile());
    }
    testenv::set ("APPDATA", savedAppData.toRawUTF8());
}
#endif

TEST (Library, ProgramsLoadByIndexAndRepeatRequestsAreIgnored)
{
    auto folder = freshFolder ("programs");
    writeInstrument (folder.getChildFile ("a.zse"), "Alpha", 0);
    writeInstrument (folder.getChildFile ("b.zse"), "Beta", 0);

    auto processor = makeProcessor();
    ForgetRememberedFolders forget { *processor };
    processor->scanInstrumentFolders (folder.getFullPathName());
    ASSERT_TRUE (waitForLoads (*processor));
    EXPECT_TRUE (processor->didLastLoadSucceed());
    EXPECT_EQ (processor->getEngine().getName(), "Alpha");
    EXPECT_EQ (processor->getEngine().getNumVoices(), 8);
    EXPECT_EQ (processor->getCurrentProgram(), 0);

    processor->setCurrentProgram (1);
    ASSERT_TRUE (waitForLoads (*processor));
    EXPECT_EQ (processor->getEngine().getName(), "Beta");
    EXPECT_EQ (processor->getCurrentProgram(), 1);

    // Out of range, or the instrument last asked for: nothing is queued.
    for (int index : { 2, 1, -1 })
    {
        processor->getEngine().setName ("unchanged");
        processor->setCurrentProgram (index);
        EXPECT_FALSE (processor->isLoading()) << index;
        ASSERT_TRUE (waitForLoads (*processor));
        EXPECT_EQ (processor->getEngine().getName(), "unchanged") << index;
    }

    // A file that is not in the list loads by name; the program stays 0.
    auto outside = freshFolder ("outside").getChildFile ("c.zse");
    writeInstrument (outside, "Gamma", 0);
    processor->loadInstrumentFile (outside.getFullPathName());
    ASSERT_TRUE (waitForLoads (*processor));
    EXPECT_EQ (processor->getEngine().getName(), "Gamma");
    EXPECT_EQ (processor->getCurrentProgram(), 0);
}

TEST (Library, FailedLoadKeepsTheLastGoodInstrumentAndCanBeAskedForAgain)
{
    auto folder = freshFolder ("failed");
    writeInstrument (folder.getChildFile ("good.zse"), "Good", 0);
    writeInstrument (folder.getChildFile ("old.zse"), "Old", 0, 199);

    auto processor = makeProcessor();
    processor->loadInstrumentFile (folder.getChildFile ("good.zse").getFullPathName());
    ASSERT_TRUE (waitForLoads (*processor));
    ASSERT_TRUE (processor->didLastLoadSucceed());

    for (int attempt = 0; attempt < 2; ++attempt)
    {
        // The request is queued each time: the failure handed the requested
        // path back to the instrument that plays.
        {
            // Held so that the failing load cannot end before it is seen running.
            const LoadJobHold hold (*processor);
            processor->loadInstrumentFile (folder.getChildFile ("old.zse").getFullPathName());
            EXPECT_TRUE (processor->isLoading()) << attempt;
        }
        ASSERT_TRUE (waitForLoads (*processor));
        EXPECT_FALSE (processor->didLastLoadSucceed());
        EXPECT_EQ (processor->getLibrary().getCurrentInstrumentPath(), folder.getChildFile ("good.zse").getFullPathName());
        EXPECT_EQ (processor->getLibrary().getRequestedInstrumentPath(), folder.getChildFile ("good.zse").getFullPathName());
    }
}

TEST (Library, TheProgramIsTheOneLastAskedForUntilItsLoadFails)
{
    auto folder = freshFolder ("program");
    writeInstrument (folder.getChildFile ("a.zse"), "Alpha", 0);
    writeInstrument (folder.getChildFile ("b.zse"), "Beta", 0);
    writeInstrument (folder.getChildFile ("c.zse"), "Broken", 0, 199);

    auto processor = makeProcessor();
    ForgetRememberedFolders forget { *processor };
    processor->scanInstrumentFolders (folder.getFullPathName());
    ASSERT_TRUE (waitForLoads (*processor));
    const auto path = [&] (const char* name) { return folder.getChildFile (name).getFullPathName(); };

    // A state block for each instrument: its path, then the engine's blocks.
    juce::MemoryBlock body;
    processor->getStateInformation (body);
    const auto stateFor = [&] (const juce::String& p) {
        const auto split = pluginstate::splitState (body.getData(), static_cast<int> (body.getSize()));
        juce::MemoryBlock block;
        block.append (p.toRawUTF8(), p.getNumBytesAsUTF8() + 1);
        block.append (split.rest.getData(), split.rest.getSize());
        return block;
    };

    struct Case
    {
        const char* what;
        std::function<void()> ask;
        int rightAfter, afterTheLoad;
    };
    const Case cases[] = {
        { "a program change", [&] { processor->setCurrentProgram (1); }, 1, 1 },
        { "a state", [&] { const auto b = stateFor (path ("a.zse")); processor->setStateInformation (b.getData(), (int) b.getSize()); }, 0, 0 },
        { "a program that fails to load", [&] { processor->setCurrentProgram (2); }, 2, 0 },
        { "a state whose instrument fails", [&] { const auto b = stateFor (path ("c.zse")); processor->setStateInformation (b.getData(), (int) b.getSize()); }, 2, 0 },
        { "a state naming a file outside the list", [&] { const auto b = stateFor ("/nowhere/x.zse"); processor->setStateInformation (b.getData(), (int) b.getSize()); }, 0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        {
            // Held so that a failing load cannot end before the program is
            // read: a load job at its start, a restore job at the structure.
            const StructureHold hold (processor->getEngine());
            const LoadJobHold jobs (*processor);
            c.ask();
            EXPECT_EQ (processor->getCurrentProgram(), c.rightAfter);
        }
        ASSERT_TRUE (waitForLoads (*processor));
        EXPECT_EQ (processor->getCurrentProgram(), c.afterTheLoad);
    }
}

TEST (Library, MissingSamplesAreFoundBelowTheExpectedOrRememberedFolder)
{
    auto root = freshFolder ("missing");
    root.getChildFile ("expected/deep/Kick.wav").create();
    root.getChildFile ("remembered/x/snare.wav").create();

    auto processor = makeProcessor();
    EXPECT_EQ (processor->locateMissingFolder (root.getChildFile ("expected/kick.wav").getFullPathName()),
               root.getChildFile ("expected/deep/Kick.wav").getFullPathName());

    processor->getSettingsFile().setValue ("missing folder", root.getChildFile ("remembered").getFullPathName());
    EXPECT_EQ (processor->locateMissingFolder (root.getChildFile ("elsewhere/snare.wav").getFullPathName()),
               root.getChildFile ("remembered/x/snare.wav").getFullPathName());
    processor->getSettingsFile().removeValue ("missing folder");

    EXPECT_EQ (CZSPLibrary::findFileInFolders (root.getFullPathName(), "nothing.wav"), "");
}

TEST (Library, DeletingTheProcessorDuringAFolderRequestReturnsPromptly)
{
    auto folder = freshFolder ("shutdown");
    auto file = folder.getChildFile ("needs-sample.zse");
    writeInstrument (file, "Needs", 0, 200, "nowhere\\gone.wav");

    auto processor = makeProcessor();
    processor->loadInstrumentFile (file.getFullPathName());

    // The job now waits for the message thread, which is busy here: delete.
    // (The bound only turns a hang into a failure.)
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
    while (! processor->isWaitingForFolder())
    {
        ASSERT_LT (std::chrono::steady_clock::now(), deadline) << "the load never asked for the folder";
        std::this_thread::yield();
    }
    EXPECT_TRUE (processor->isLoading());
    const auto start = std::chrono::steady_clock::now();
    processor.reset();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // A hang check, not a speed figure: the pool would otherwise wait 5 s and kill the thread.
    EXPECT_LT (std::chrono::duration_cast<std::chrono::milliseconds> (elapsed).count(), 1000);
    pumpMessages (50);
}

TEST (Library, ProgramChangesWhileRenderingAndAutomating)
{
    // Host-like threads at once: program changes, the audio callback (under
    // the processor's callback lock, as a client calls it) and parameter
    // automation. Run under ThreadSanitizer this shows any unguarded sharing.
    auto folder = freshFolder ("stress");
    for (auto name : { "a", "b", "c" })
        writeInstrument (folder.getChildFile (juce::String (name) + ".zse"), name, 0);

    auto processor = makeProcessor();
    ForgetRememberedFolders forget { *processor };
    processor->scanInstrumentFolders (folder.getFullPathName());
    processor->setRateAndBufferSizeDetails (48000.0, 128);
    processor->prepareToPlay (48000.0, 128);

    std::atomic<bool> done { false };
    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (32, 128);
        juce::MidiBuffer midi;
        int block = 0;
        while (! done)
        {
            midi.clear();
            midi.addEvent (juce::MidiMessage::noteOn (1, 60 + block % 12, (juce::uint8) 100), 0);
            midi.addEvent (juce::MidiMessage::noteOff (1, 60 + (block + 11) % 12), 64);
            const juce::ScopedLock lock (processor->getCallbackLock());
            if (! processor->isSuspended())
                processor->processBlock (buffer, midi);
            ++block;
        }
    });
    std::thread automation ([&] {
        const auto& parameters = processor->getParameters();
        int step = 0;
        while (! done)
        {
            for (int index : { 0, 1, 23, 24, 30 })
                if (index < parameters.size())
                    parameters[index]->setValueNotifyingHost (static_cast<float> (step % 10) / 10.0f);
            ++step;
        }
    });

    for (int i = 0; i < 200; ++i)
        processor->setCurrentProgram (i % 3);

    ASSERT_TRUE (waitForLoads (*processor, 20000));
    done = true;
    audio.join();
    automation.join();

    EXPECT_TRUE (processor->didLastLoadSucceed());
    const auto name = juce::String (processor->getEngine().getName());
    EXPECT_TRUE (name == "a" || name == "b" || name == "c") << name;
}

// A link to a folder. Wine 8 makes no symbolic links: there the case runs
// without the link (Windows itself makes them, and the walk's own tests
// check junctions).
void folderLink (const std::filesystem::path& target, const std::filesystem::path& link)
{
#ifdef _WIN32
    std::error_code unsupportedUnderWine;
    std::filesystem::create_directory_symlink (target, link, unsupportedUnderWine);
#else
    std::filesystem::create_directory_symlink (target, link);
#endif
}

TEST (Library, ScanSkipsNamesItCannotRepresentAndWalksEachFolderOnce)
{
    namespace fs = std::filesystem;
    // JUCE's own folder walk (as in deleteRecursively) cannot take the name
    // that is not UTF-8 either: the fixture is removed without it.
    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("zsp-library-hostile-scan");
    fs::remove_all (temp.getFullPathName().toStdString());
    auto folder = freshFolder ("hostile-scan");
    struct RemoveFixture
    {
        fs::path dir;
        ~RemoveFixture() { fs::remove_all (dir); }
    } removeFixture { temp.getFullPathName().toStdString() };
    writeInstrument (folder.getChildFile ("Named.zse"), "Name\x80" "Broken", 0);
    writeInstrument (folder.getChildFile ("sub/Plain.zse"), "Plain", 0);
    const fs::path dir (folder.getFullPathName().toStdString());
    // A file name that is not UTF-8, and links that lead back up the tree.
#ifdef _WIN32
    // Windows names are UTF-16: an unpaired surrogate has no UTF-8 form.
    std::ofstream (dir / fs::path (std::wstring (L"bad\xD800name.zse")), std::ios::binary) << "ZSE ";
#else
    std::ofstream (dir / "bad\x80name.zse", std::ios::binary) << "ZSE ";
#endif
    folderLink (".", dir / "a");
    folderLink (".", dir / "b");
    folderLink ("..", dir / "sub" / "up");

    auto processor = makeProcessor();
    ForgetRememberedFolders forget { *processor };
    processor->scanInstrumentFolders (folder.getFullPathName());
    ASSERT_TRUE (waitForLoads (*processor));

    const auto paths = processor->getLibrary().getInstrumentPaths();
    ASSERT_EQ (paths.size(), 2) << paths.joinIntoString ("\n");
    EXPECT_EQ (paths[0], folder.getChildFile ("Named.zse").getFullPathName());
    EXPECT_EQ (paths[1], folder.getChildFile ("sub/Plain.zse").getFullPathName());
    // A name that is not UTF-8 shows a character per byte.
    EXPECT_EQ (processor->getProgramName (0), "Name" + juce::String::charToString (0x80) + "Broken");
    EXPECT_EQ (processor->getProgramName (1), "Plain");
}

TEST (Library, MissingSampleSearchesStayWithinSafeFolders)
{
    const juce::File home (juce::SystemStats::getEnvironmentVariable ("HOME", {}));
    ASSERT_TRUE (home.isDirectory());
    const auto name = "zsp-probe-" + juce::String (juce::Time::getMillisecondCounter()) + ".wav";
    const auto inHome = home.getChildFile ("probe-samples/deep/" + name);
    ASSERT_TRUE (inHome.create());
    auto elsewhere = freshFolder ("safe-search");
    const auto inTemp = elsewhere.getChildFile ("deep/" + name);
    ASSERT_TRUE (inTemp.create());
    folderLink (".", elsewhere.getChildFile ("loop").getFullPathName().toStdString());

    // The root and the home folder as a whole are never searched; a folder
    // below them is, link cycles and all.
    struct Case { juce::String folders; juce::String found; };
    const Case cases[] = {
        { "/", {} },
        { home.getFullPathName(), {} },
        { home.getParentDirectory().getFullPathName(), {} },
        { home.getChildFile ("probe-samples").getFullPathName(), inHome.getFullPathName() },
        { "/;" + elsewhere.getFullPathName(), inTemp.getFullPathName() },
    };
    for (const auto& c : cases)
        EXPECT_EQ (CZSPLibrary::findFileInFolders (c.folders, name), c.found) << c.folders;

    // Through the engine's request: a name at the root (as "\x.wav" is), a
    // name in the home folder and a name that is not UTF-8 get no answer.
    auto processor = makeProcessor();
    const std::string unusable[] = {
        "\\" + name.toStdString(),
        platform::toEnginePath (home.getChildFile (name).getFullPathName().toStdString()),
        platform::toEnginePath (elsewhere.getFullPathName().toStdString()) + "\\\x80" "bad.wav",
        platform::toEnginePath (elsewhere.getFullPathName().toStdString()) + "\\\xff\xfe.wav",
    };
    for (const auto& path : unusable)
    {
        char answer[folderRequestBufferSize];
        std::memset (answer, 'x', sizeof (answer));
        processor->requestFolderLocation (path, answer);
        EXPECT_EQ (answer[0], 0) << path;
    }
    home.getChildFile ("probe-samples").deleteRecursively();
}

TEST (Library, MissingSamplesAreSearchedOnTheLoaderThread)
{
    // The message thread (this one) is not served while the load runs: the
    // search below the expected folder must not need it.
    auto folder = freshFolder ("search-on-loader");
    auto file = folder.getChildFile ("needs-sample.zse");
    writeInstrument (file, "Needs", 0, 200, "samples\\kick.wav");
    ASSERT_TRUE (folder.getChildFile ("samples/deep").createDirectory());
    ASSERT_TRUE (testkit::WaveWriter().format (1, 16, 44100).pcm ({ 0, 1000, 2000, 1000 })
                     .write (folder.getChildFile ("samples/deep/kick.wav").getFullPathName().toStdString()));

    auto processor = makeProcessor();
    processor->loadInstrumentFile (file.getFullPathName());
    for (int i = 0; i < 10000 && processor->isLoading(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    ASSERT_FALSE (processor->isLoading());
    EXPECT_TRUE (processor->didLastLoadSucceed());
    ASSERT_EQ (processor->getEngine().getNumGroups(), 1);
    EXPECT_EQ (processor->getEngine().getGroup (0)->getNumZones(), 1);
    pumpMessages (20);
}

TEST (Library, SettingsFilesThatCannotBeReadSafelyCountAsAbsent)
{
    namespace fs = std::filesystem;
    const juce::File home (juce::SystemStats::getEnvironmentVariable ("HOME", {}));
    const auto settingsFile = home.getChildFile (".config/Zarvel Sampler Player/pluginsettings.xml");
    const fs::path settingsPath (settingsFile.getFullPathName().toStdString());
    const auto keep = settingsFile.getSiblingFile ("pluginsettings.kept");
    if (settingsFile.existsAsFile())
    {
        ASSERT_TRUE (settingsFile.moveFileTo (keep));
    }
    settingsFile.getParentDirectory().createDirectory();

    auto repeat = [] (const char* text, int times) {
        std::string out;
        for (int i = 0; i < times; ++i)
            out += text;
        return out;
    };
    const std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n";
    const std::string value = "<VALUE name=\"missing folder\" val=\"/from/file\"/>\n";

    struct Case { const char* what; std::string content; bool fifo; bool read; };
    const Case cases[] = {
        { "a file JUCE wrote", header + value + "</PROPERTIES>\n", false, true },
        { "nested deeper than a stack holds", header + value + repeat ("<a>", 200000), false, false },
        { "larger than any settings file",
          header + value + "<VALUE name=\"x\" val=\"" + std::string (1100000, 'x') + "\"/>\n</PROPERTIES>\n", false, false },
        { "binary, with a count of two billion values",
          std::string ("PROP\xff\xff\xff\x7f", 8) + "missing folder" + std::string (1, '\0') + "/from/file", false, false },
#ifndef _WIN32 // Windows file systems hold no FIFOs
        { "a pipe, which a read would wait on for good", {}, true, false },
#endif
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        fs::remove (settingsPath);
        if (c.fifo)
        {
#ifndef _WIN32
            ASSERT_EQ (::mkfifo (settingsPath.c_str(), 0600), 0);
#endif
        }
        else
            std::ofstream (settingsPath, std::ios::binary) << c.content;

        {
            auto processor = makeProcessor();
            EXPECT_EQ (processor->getSettingsFile().getValue ("missing folder"), c.read ? "/from/file" : "");
        }
        if (c.read)
            continue;

        // Left as it was: nothing changed.
        if (c.fifo)
        {
            EXPECT_TRUE (fs::is_fifo (settingsPath));
        }
        else
        {
            std::ifstream in (settingsPath, std::ios::binary);
            EXPECT_TRUE (std::string (std::istreambuf_iterator<char> (in), {}) == c.content);
        }

        // A change writes a file that the next instance reads.
        {
            auto processor = makeProcessor();
            processor->getSettingsFile().setValue ("missing folder", "/chosen");
        }
        auto processor = makeProcessor();
        EXPECT_EQ (processor->getSettingsFile().getValue ("missing folder"), "/chosen");
    }

    fs::remove (settingsPath);
    if (keep.existsAsFile())
        keep.moveFileTo (settingsFile);
}

#ifndef _WIN32
TEST (Library, SettingsFileAndItsCopyReadOnlyTheRegularFileTheyChecked)
{
    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.millisecondsBeforeSaving = 3000;
    options.ignoreCaseOfKeyNames = true;

    const auto folder = freshFolder ("settings-swapped");
    const auto settingsIn = [&] (const char* place) {
        const auto file = folder.getChildFile (place).getChildFile ("pluginsettings.xml");
        file.getParentDirectory().createDirectory();
        return file;
    };
    const auto document = [] (const char* value) {
        return std::string ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n<VALUE name=\"missing folder\" val=\"")
             + value + "\"/>\n</PROPERTIES>\n";
    };
    const auto current = settingsIn ("current"), earlier = settingsIn ("earlier"), copied = settingsIn ("copied");
    ASSERT_TRUE (earlier.replaceWithText (document ("/from/earlier")));
    fileswap::SwappedPath swappedCurrent (current.getFullPathName().toStdString(), document ("/from/current"));
    fileswap::SwappedPath swappedEarlier (earlier.getFullPathName().toStdString(), document ("/from/earlier"));
    ASSERT_TRUE (swappedCurrent.isValid() && swappedEarlier.isValid());

    struct Reader
    {
        const char* name;
        fileswap::SwappedPath& swapped;
        juce::File file, previous;
        juce::String expected;
    };
    const Reader readers[] = {
        // A settings file that cannot be read is not one that is missing:
        // the earlier place is not taken over then.
        { "settings file", swappedCurrent, current, earlier, "/from/current" },
        { "settings file taken over from the earlier place", swappedEarlier, copied, earlier, "/from/earlier" },
    };

    for (const auto& reader : readers)
        for (const auto& c : fileswap::cases())
        {
            SCOPED_TRACE (std::string (reader.name) + ": " + fileswap::describe (c));
            copied.deleteFile();
            juce::String value;
            bool needsSaving = true;
            {
                const fileswap::ScopedCase armed (reader.swapped, c);
                fileswap::finishesWithoutBlocking (
                    [&] {
                        CSettingsFile settings (reader.file, options, reader.previous);
                        value = settings.getValue ("missing folder");
                        needsSaving = settings.needsToBeSaved();
                    },
                    [&] { reader.swapped.releaseFifoReaders(); });
            }
            EXPECT_EQ (value, c.read ? reader.expected : juce::String());
            EXPECT_FALSE (needsSaving);
            if (reader.file == copied)
            {
                // Copied from the bytes that were read, or not at all.
                EXPECT_EQ (copied.existsAsFile(), c.read);
                if (c.read)
                {
                    EXPECT_EQ (copied.loadFileAsString().toStdString(), document ("/from/earlier"));
                }
            }
        }
}

TEST (Library, ASettingsFileSwappedWithAFifoNeverHoldsAnInstanceBeingMade)
{
    // Another process swaps the settings file with a FIFO and back as fast
    // as it can while instances are made: a check by name followed by reads
    // by name would sooner or later wait for a writer of the FIFO for good.
    const auto file = CZSP::settingsFile ([] {
        juce::PropertiesFile::Options options;
        options.applicationName = "pluginsettings";
        options.folderName = "Zarvel Sampler Player";
        options.filenameSuffix = "xml";
        return options;
    }());
    file.getParentDirectory().createDirectory();
    const auto keep = file.getSiblingFile ("pluginsettings.kept");
    if (file.existsAsFile())
    {
        ASSERT_TRUE (file.moveFileTo (keep));
    }
    {
        fileswap::SwappedPath swapped (file.getFullPathName().toStdString(),
                                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                                       "<VALUE name=\"missing folder\" val=\"/from/file\"/>\n</PROPERTIES>\n");
        ASSERT_TRUE (swapped.isValid());
        ASSERT_TRUE (swapped.put (fileswap::Kind::regular));

        fileswap::Flipping flipping (swapped);
        juce::StringArray values;
        fileswap::finishesWithoutBlocking (
            [&] {
                for (int i = 0; i < 40 && ! flipping.stopRequested(); ++i)
                    values.add (makeProcessor()->getSettingsFile().getValue ("missing folder"));
            },
            [&] {
                flipping.requestStop();
                swapped.releaseFifoReaders();
            });
        flipping.stop();
        values.removeString ("/from/file");
        values.removeString ("");
        EXPECT_TRUE (values.isEmpty()) << values.joinIntoString (", ");
    }
    pumpMessages (20);
    if (keep.existsAsFile())
        keep.moveFileTo (file);
}
#endif

#ifdef _WIN32
// Wine's null graphics driver reports a monitor, but no window can be made
// there (a chooser would crash in JUCE's repaint timing): a missing sample
// is skipped as on a system without a display, and the load goes on.
TEST (Library, MissingSampleIsSkippedWhereNoWindowCanBeMade)
{
    if (juce::WindowsRegistry::getValue ("HKEY_CURRENT_USER\\Software\\Wine\\Drivers\\Graphics") != "null")
        GTEST_SKIP() << "for Wine's null graphics driver only";
    EXPECT_FALSE (platform::windowsCanBeShown());

    auto folder = freshFolder ("no-window");
    auto file = folder.getChildFile ("gone.zse");
    writeInstrument (file, "Gone", 0, 200, "samples\\gone.wav");

    auto processor = makeProcessor();
    processor->getSettingsFile().removeValue ("missing folder");
    processor->loadInstrumentFile (file.getFullPathName());
    ASSERT_TRUE (waitForLoads (*processor, 60000));
    EXPECT_TRUE (processor->didLastLoadSucceed());
    ASSERT_EQ (processor->getEngine().getNumGroups(), 1);
    EXPECT_EQ (processor->getEngine().getGroup (0)->getNumZones(), 0);
    EXPECT_TRUE (processor->getSettingsFile().getValue ("missing folder").isEmpty());
}
#endif

// The engine opens a path of at most 255 UTF-16 units (256 with the
// terminator): up to that length an instrument loads, beyond it the load
// fails as for a missing file.
TEST (Library, InstrumentPathsLoadUpTo255Utf16Units)
{
    auto root = freshFolder ("long-paths");
    // Folders of 40 two-byte letters, one UTF-16 unit each, keep every
    // name within the file system's limit.
    juce::String base = root.getFullPathName();
    const juce::String folder = juce::String::repeatedString (juce::String::fromUTF8 ("\xC3\xA9"), 40);
    while (platform::utf16Length ((base + "/" + folder).toStdString()) < 200)
        base = juce::File (base).getChildFile (folder).getFullPathName();
    ASSERT_TRUE (juce::File (base).createDirectory());

    auto processor = makeProcessor();
    for (const int units : { 254, 255, 256 })
    {
        SCOPED_TRACE (units);
        juce::String name = "k";
        while (platform::utf16Length (juce::File (base).getChildFile (name + ".zse").getFullPathName().toStdString()) < units)
            name += "k";
        const auto file = juce::File (base).getChildFile (name + ".zse");
        ASSERT_EQ (platform::utf16Length (file.getFullPathName().toStdString()), units);
        writeInstrument (file, "Long", 0);
        ASSERT_TRUE (file.existsAsFile());

        processor->loadInstrumentFile (file.getFullPathName());
        ASSERT_TRUE (waitForLoads (*processor));
        EXPECT_EQ (processor->didLastLoadSucceed(), units <= 255);
    }
    root.deleteRecursively();
}
