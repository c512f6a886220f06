// The plug-in state seen through the processor: what a save returns with no
// instrument, and while a restore the host asked for is still queued.
#include "plugin/Processor.h"
#include "tests/MakeProcessor.h"
#include "tests/processor/LoadJobHold.h"
#include "tests/processor/StructureHold.h"
#include "plugin/State.h"
#include "tools/testkit/InstrumentWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <unistd.h>


// The plug-in build has no modal loops; the tests pump JUCE's queue directly.
namespace juce
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
using Bytes = std::vector<unsigned char>;

// Other tests in this process may have left an instruments folder in the
// (test-only) settings file; a processor made afterwards would load from it.
void forgetRememberedFolders()
{
    auto processor = makeProcessor();
    processor->getSettingsFile().removeValue ("Sonnerac:QK71 Beatloom.instruments");
    processor->getSettingsFile().saveIfNeeded();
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

// Runs the message loop until the condition holds; false when it never did.
bool waitUntil (const std::function<bool()>& condition, int timeoutMs = 10000)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() >= end)
            return false;
        pumpMessages (5);
    }
    return true;
}

bool waitForLoads (CZSP& processor)
{
    return waitUntil ([&] { return ! processor.isLoading(); });
}

Bytes toBytes (const juce::MemoryBlock& block)
{
    const auto* data = static_cast<const unsigned char*> (block.getData());
    return { data, data + block.getSize() };
}

Bytes saved (CZSP& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation (block);
    return toBytes (block);
}

pluginstate::DecodedState decode (const Bytes& bytes)
{
    return pluginstate::decodeState (bytes.data(), static_cast<int> (bytes.size()));
}

// Settings bytes 88..91 and 192..591.
Bytes reservedBytes (const MInstrumentSettings& settings)
{
    Bytes reserved (sizeof (settings.reserved88) + sizeof (settings.reserved192));
    std::memcpy (reserved.data(), &settings.reserved88, sizeof (settings.reserved88));
    std::memcpy (reserved.data() + sizeof (settings.reserved88), settings.reserved192, sizeof (settings.reserved192));
    return reserved;
}

// A one-group instrument whose reserved settings bytes carry the seed.
MInstrumentSettings writeInstrument (const juce::File& file, unsigned char seed)
{
    testkit::InstrumentWriter w;
    w.embedded = true;
    w.name = "Fixture " + std::to_string (seed);
    w.settings.streaming = w.settings.fileStreaming = 0;
    w.settings.voiceCount = w.settings.fileVoiceCount = 8;
    w.settings.reserved88 = 0x5a5a0000 | seed;
    for (std::size_t i = 0; i < sizeof (w.settings.reserved192); ++i)
        w.settings.reserved192[i] = static_cast<std::uint8_t> (seed + 13 * i);

    std::vector<float> ramp (64);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<float> (i) / 64.0f - 0.5f;
    auto& group = w.addGroup ("Ramp");
    group.settings.active = 1;
    group.addZone ("ramp.wav", testkit::monoSample (ramp), testkit::zoneSettings (60, 0, 127, ramp.size()));

    EXPECT_TRUE (w.write (file.getFullPathName().toStdString()));
    return w.settings;
}

// A saved state turned into another one: its instrument path and gain
// replaced and, when asked, its reserved bytes overwritten (a restore
// ignores them, so the engine's state then shows the job has run).
juce::MemoryBlock stateFor (const Bytes& savedState, const juce::String& path, float gain, bool overwriteReserved)
{
    const auto decoded = decode (savedState);
    EXPECT_TRUE (decoded.body.hasAllGroups());
    auto settings = decoded.body.settings;
    settings.gain = gain;
    if (overwriteReserved)
    {
        settings.reserved88 = -1;
        std::memset (settings.reserved192, 0xee, sizeof (settings.reserved192));
    }
    juce::MemoryBlock block;
    pluginstate::appendState (block, path, settings, decoded.body.groups, decoded.body.selectedGroup);
    return block;
}

void restore (CZSP& processor, const juce::MemoryBlock& block)
{
    processor.setStateInformation (block.getData(), static_cast<int> (block.getSize()));
}

class ProcessorState : public ::testing::Test
{
protected:
    void SetUp() override
    {
        forgetRememberedFolders();
        folder = juce::File::createTempFile ("zsp-state");
        ASSERT_TRUE (folder.createDirectory());
        first = folder.getChildFile ("first.zse");
        second = folder.getChildFile ("second.zse");
        firstSettings = writeInstrument (first, 0x11);
        secondSettings = writeInstrument (second, 0x22);
    }

    void TearDown() override { folder.deleteRecursively(); }

    std::unique_ptr<CZSP> processorWithFirst()
    {
        auto processor = makeProcessor();
        processor->loadInstrumentFile (first.getFullPathName());
        EXPECT_TRUE (waitForLoads (*processor));
        EXPECT_EQ (processor->getLibrary().getCurrentInstrumentPath(), first.getFullPathName());
        return processor;
    }

    juce::File folder, first, second;
    MInstrumentSettings firstSettings {}, secondSettings {};
};
} // namespace

TEST_F (ProcessorState, WithoutAnInstrumentTheBlockHasAnEmptyPathAndRestoringItDoesNothing)
{
    auto empty = makeProcessor();
    pumpMessages (20);
    ASSERT_FALSE (empty->isLoading());
    ASSERT_EQ (empty->getLibrary().getCurrentInstrumentPath(), "");

    // One NUL, the settings, the default group.
    const auto block = saved (*empty);
    ASSERT_EQ (block.size(), 1181u);
    EXPECT_EQ (block[0], 0);
    EXPECT_EQ (std::memcmp (block.data() + 1, &empty->getEngine().getSettings(), 592), 0);
    EXPECT_EQ (Bytes (block.begin() + 593, block.begin() + 597), (Bytes { 1, 0, 0, 0 }));

    auto loaded = processorWithFirst();
    struct Case { const char* what; CZSP* processor; };
    const Case cases[] = { { "no instrument", empty.get() }, { "an instrument loaded", loaded.get() } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto& processor = *c.processor;
        // A value the block does not hold, so a restore would show.
        processor.getEngine().editSettings().gain = -7.0f;
        const auto before = saved (processor);
        const auto requested = processor.getLibrary().getRequestedInstrumentPath();

        processor.setStateInformation (block.data(), static_cast<int> (block.size()));
        EXPECT_FALSE (processor.isLoading());
        EXPECT_EQ (saved (processor), before);

        pumpMessages (100);
        EXPECT_EQ (saved (processor), before);
        EXPECT_EQ (processor.getEngine().getSettings().gain, -7.0f);
        EXPECT_EQ (processor.getLibrary().getRequestedInstrumentPath(), requested);
    }
}

TEST_F (ProcessorState, APendingRestoreIsSavedAsGivenUntilItsJobHasEnded)
{
    struct Restore { const juce::File* file; float gain; };
    struct Case
    {
        const char* what;
        std::vector<Restore> restores;   // given in this order
        const juce::File* instrument;    // the one in the engine afterwards
        float gain;
    };
    const Case cases[] = {
        { "restore onto the loaded instrument", { { &first, -12.0f } }, &first, -12.0f },
        { "load of another instrument", { { &second, -12.0f } }, &second, -12.0f },
        { "newer load replaces a running one", { { &second, -12.0f }, { &first, -24.0f } }, &first, -24.0f },
        { "newer restore after a load", { { &second, -12.0f }, { &second, -24.0f } }, &second, -24.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto processor = processorWithFirst();
        const auto loaded = saved (*processor);
        ASSERT_EQ (decode (loaded).body.settings.gain, 0.0f);

        Bytes given;
        {
            const StructureHold hold (processor->getEngine());
            for (const auto& r : c.restores)
            {
                const auto block = stateFor (loaded, r.file->getFullPathName(), r.gain, true);
                restore (*processor, block);
                given = toBytes (block);
                EXPECT_EQ (saved (*processor), given);
                // Its job has started and waits for the structure: the
                // next block meets a running job.
                ASSERT_TRUE (waitUntil ([&] {
                    const juce::ScopedLock callback (processor->getCallbackLock());
                    return processor->isSuspended();
                }));
            }
            pumpMessages (20);
            EXPECT_EQ (saved (*processor), given);
        }

        // The block's reserved bytes never reach the engine: the first save
        // that differs is the engine's, after the last job.
        ASSERT_TRUE (waitUntil ([&] { return saved (*processor) != given; }));
        EXPECT_FALSE (processor->isLoading());
        EXPECT_TRUE (processor->didLastLoadSucceed());

        const auto after = decode (saved (*processor));
        EXPECT_EQ (after.path, c.instrument->getFullPathName());
        EXPECT_EQ (after.body.settings.gain, c.gain);
        EXPECT_EQ (reservedBytes (after.body.settings), reservedBytes (c.instrument == &first ? firstSettings : secondSettings));
        EXPECT_EQ (processor->getEngine().getSettings().gain, c.gain);
    }
}

TEST_F (ProcessorState, AStateWhoseInstrumentFailedIsKeptAndNeverLandsOnAnother)
{
    const auto missing = folder.getChildFile ("missing.zse");
    auto processor = processorWithFirst();
    storeSetting (processor->getEngine().editSettings().gain, -7.0f);
    const auto loaded = saved (*processor);
    const auto state = toBytes (stateFor (loaded, missing.getFullPathName(), -12.0f, false));
    auto give = [&] { processor->setStateInformation (state.data(), static_cast<int> (state.size())); };

    struct Step
    {
        const char* what;
        std::function<void()> act;
    };
    const Step steps[] = {
        { "the state is given", give },
        // The failure handed the requested path back, so the same state loads
        // again instead of restoring onto the instrument that plays.
        { "the same state again", give },
        // A load of the missing file asked for without a state, then the
        // state for it: its settings wait for that load, which fails.
        { "a state behind a failing load of its instrument", [&] {
              processor->loadInstrumentFile (missing.getFullPathName());
              give();
          } },
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        {
            // Held so that the failing load cannot end before it is seen running.
            const LoadJobHold hold (*processor);
            step.act();
            EXPECT_TRUE (processor->isLoading());
        }
        ASSERT_TRUE (waitUntil ([&] { return ! processor->hasLoaderJobs(); }));
        EXPECT_FALSE (processor->didLastLoadSucceed());
        EXPECT_EQ (saved (*processor), state);
        EXPECT_EQ (processor->getLibrary().getCurrentInstrumentPath(), first.getFullPathName());
        EXPECT_EQ (processor->getLibrary().getRequestedInstrumentPath(), first.getFullPathName());
        EXPECT_EQ (loadSetting (processor->getEngine().getSettings().gain), -7.0f);
    }

    // Another instrument chosen: saves are the engine's again.
    processor->loadInstrumentFile (second.getFullPathName());
    ASSERT_TRUE (waitUntil ([&] { return ! processor->isLoading(); }));
    const auto after = decode (saved (*processor));
    EXPECT_EQ (after.path, second.getFullPathName());
    EXPECT_EQ (reservedBytes (after.body.settings), reservedBytes (secondSettings));
}

TEST_F (ProcessorState, SavesOnOtherThreadsOnlyEverSeeWholeGivenStates)
{
    auto processor = processorWithFirst();
    processor->prepareToPlay (48000.0, 256);
    const auto initial = saved (*processor);

    // Each differs in gain only, so once restored the engine saves it unchanged.
    std::vector<Bytes> given;
    for (int k = 1; k <= 30; ++k)
        given.push_back (toBytes (stateFor (initial, first.getFullPathName(), -static_cast<float> (k), false)));
    std::set<Bytes> allowed (given.begin(), given.end());
    allowed.insert (initial);

    std::atomic<bool> done { false };
    std::atomic<int> saves { 0 }, strangers { 0 };
    std::thread saver ([&] {
        while (! done)
        {
            if (allowed.count (saved (*processor)) == 0)
                ++strangers;
            ++saves;
        }
    });
    std::thread render ([&] {
        juce::AudioBuffer<float> buffer (32, 256);
        juce::MidiBuffer midi;
        while (! done)
        {
            buffer.clear();
            processor->processBlock (buffer, midi);
        }
    });

    for (const auto& block : given)
    {
        processor->setStateInformation (block.data(), static_cast<int> (block.size()));
        EXPECT_EQ (saved (*processor), block);
    }
    EXPECT_TRUE (waitUntil ([&] { return loadSetting (processor->getEngine().getSettings().gain) == -30.0f && saves > 0; }));
    pumpMessages (20);
    done = true;
    saver.join();
    render.join();

    EXPECT_EQ (strangers, 0);
    EXPECT_EQ (saved (*processor), given.back());
}

// The parameters show a restored state before its load has run, checked as
// the restore writes it; where the engine then differs (a state saved with
// another number of groups than the loaded file has), the load's end shows
// the engine's values instead.
TEST_F (ProcessorState, ParametersShowTheStateAtOnceAndTheEngineWhereItsGroupsDiffer)
{
    auto processor = processorWithFirst();
    processor->prepareToPlay (48000.0, 256);
    pumpMessages (20);
    const auto& parameters = processor->getParameters();
    auto groupTune = [] (int group) { return 23 + 7 * group + 2; };

    // Saved with two groups; the file it names has one.
    auto body = decode (saved (*processor)).body;
    ASSERT_EQ (body.groupCount, 1);
    body.settings.gain = -12.0f;
    body.settings.pan = std::numeric_limits<float>::quiet_NaN(); // the limit's fallback: centre
    body.groups.resize (2, body.groups[0]);
    body.groups[0].tune = 5.0f;
    body.groups[1].tune = 40.0f; // beyond the range: the limit
    juce::MemoryBlock block;
    pluginstate::appendState (block, second.getFullPathName(), body.settings, body.groups, 0);

    struct Reads { const char* what; int index; float value; };
    auto check = [&] (const char* when, std::initializer_list<Reads> reads) {
        for (const auto& r : reads)
        {
            auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameters[r.index]);
            ASSERT_NE (ranged, nullptr);
            EXPECT_NEAR (ranged->convertFrom0to1 (ranged->getValue()), r.value, 1.0e-4f) << when << ": " << r.what;
        }
    };

    {
        // The loader's job waits at its start, so what is checked here cannot
        // be the job's doing however the threads are scheduled.
        const StructureHold hold (processor->getEngine());
        restore (*processor, block);
        check ("at once", { { "gain", 0, -12.0f }, { "pan", 1, 0.0f }, { "group 1 tune", groupTune (0), 5.0f },
                            { "group 2 tune", groupTune (1), 12.0f }, { "group 3 tune (default)", groupTune (2), 0.0f } });
        EXPECT_NE (processor->getEngine().getSettings().gain, -12.0f); // nothing written before the job
    }

    ASSERT_TRUE (waitUntil ([&] { return processor->getLibrary().getCurrentInstrumentPath() == second.getFullPathName()
                                         && ! processor->isShowingStateAhead(); }));
    pumpMessages (50);
    EXPECT_EQ (processor->getEngine().getSettings().gain, -12.0f);
    // The file's group keeps its own tune, and the host is shown it; the
    // second group does not exist and keeps what the state showed.
    check ("after the load", { { "gain", 0, -12.0f }, { "pan", 1, 0.0f }, { "group 1 tune", groupTune (0), 0.0f },
                               { "group 2 tune", groupTune (1), 12.0f } });
}

// Hosts call both state functions on their message thread (autosave, undo,
// preset browsing): neither waits for a load or a restore job. Here a load
// is held at its start while the host restores and saves again and again;
// every call returns meanwhile, a save returns the block given last, and
// once the load goes on the last request is the one in force.
TEST_F (ProcessorState, StateCallsReturnWhileALoadIsHeld)
{
    auto processor = processorWithFirst();
    const auto base = saved (*processor);

    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false, released = false;
    processor->setLoadJobHook ([&] (const juce::String& path) {
        if (path != second.getFullPathName())
            return;
        std::unique_lock<std::mutex> lock (mutex);
        reached = true;
        changed.notify_all();
        changed.wait (lock, [&] { return released; });
    });
    auto release = [&] {
        const std::lock_guard<std::mutex> lock (mutex);
        released = true;
        changed.notify_all();
    };

    restore (*processor, stateFor (base, second.getFullPathName(), -9.0f, true));
    {
        std::unique_lock<std::mutex> lock (mutex);
        ASSERT_TRUE (changed.wait_for (lock, std::chrono::seconds (10), [&] { return reached; }));
    }

    double slowestSet = 0.0, slowestGet = 0.0;
    juce::MemoryBlock last;
    for (int i = 0; i < 200; ++i)
    {
        // The held instrument again (a restore job), or the other one (a load).
        const auto& file = i % 3 == 2 ? first : second;
        last = stateFor (base, file.getFullPathName(), -1.0f - 0.1f * (float) (i % 50), true);
        const auto setStarted = juce::Time::getMillisecondCounterHiRes();
        restore (*processor, last);
        const auto getStarted = juce::Time::getMillisecondCounterHiRes();
        const auto block = saved (*processor);
        const auto done = juce::Time::getMillisecondCounterHiRes();
        slowestSet = std::max (slowestSet, getStarted - setStarted);
        slowestGet = std::max (slowestGet, done - getStarted);
        ASSERT_EQ (block, toBytes (last)) << "call " << i;
    }
    {
        const std::lock_guard<std::mutex> lock (mutex);
        EXPECT_FALSE (released);
    }
    std::cout << "largest times with the load held: setStateInformation " << slowestSet
              << " ms, getStateInformation " << slowestGet << " ms" << std::endl;

    release();
    ASSERT_TRUE (waitUntil ([&] { return ! processor->hasLoaderJobs() && ! processor->isLoading(); }));
    pumpMessages (50);
    const auto inForce = decode (saved (*processor));
    const auto given = decode (toBytes (last));
    EXPECT_EQ (inForce.path, given.path);
    EXPECT_EQ (inForce.body.settings.gain, given.body.settings.gain);
    processor->setLoadJobHook (nullptr);

    // A figure, not a check: the largest times while a real large load runs
    // (a sparse 256 MiB sample held in memory), restores and saves between.
    constexpr std::uint32_t dataBytes = 256u << 20;
    testkit::WaveWriter wave;
    wave.format (2, 16, 44100).chunk ("data", {}, dataBytes).riffSize (4 + 24 + 8 + dataBytes);
    const auto wavePath = folder.getChildFile ("large.wav");
    ASSERT_TRUE (wavePath.replaceWithData (wave.bytes().data(), wave.bytes().size()));
    ASSERT_EQ (::truncate (wavePath.getFullPathName().toRawUTF8(), static_cast<off_t> (wave.bytes().size() + dataBytes)), 0);
    testkit::InstrumentWriter large;
    large.settings.streaming = large.settings.fileStreaming = 0;
    large.settings.sixteenBit = large.settings.fileSixteenBit = 1;
    large.addGroup ("Large").addZone ("large.wav", nullptr, testkit::zoneSettings (60, 0, 127, dataBytes / 4));
    const auto largeFile = folder.getChildFile ("large.zse");
    ASSERT_TRUE (large.write (largeFile.getFullPathName().toStdString()));

    processor->loadInstrumentFile (largeFile.getFullPathName());
    slowestSet = slowestGet = 0.0;
    int calls = 0;
    for (; processor->hasLoaderJobs() && calls < 20000; ++calls)
    {
        const auto started = juce::Time::getMillisecondCounterHiRes();
        if (calls % 10 == 9)
        {
            restore (*processor, stateFor (base, (calls % 20 == 9 ? first : second).getFullPathName(), -3.0f, false));
            slowestSet = std::max (slowestSet, juce::Time::getMillisecondCounterHiRes() - started);
        }
        else
        {
            saved (*processor);
            slowestGet = std::max (slowestGet, juce::Time::getMillisecondCounterHiRes() - started);
        }
    }
    std::cout << "largest times during a large load (" << calls << " calls): setStateInformation " << slowestSet
              << " ms, getStateInformation " << slowestGet << " ms" << std::endl;
    EXPECT_TRUE (waitForLoads (*processor));
}

// A host restores a state on its own thread while the message thread tells
// it the values of a load that just ended (a VST3 host on Linux: the
// plug-in's message thread is not the host's). Whatever the host heard
// last, and what the parameters hold, is the state's: a host hands the
// values it hears back to the processor, so older values heard last would
// land in the engine after the restore.
TEST_F (ProcessorState, AStateRestoredWhileTheHostIsToldALoadsValuesIsHeardLast)
{
    auto processor = processorWithFirst();
    processor->prepareToPlay (48000.0, 512);
    pumpMessages (50);
    const auto base = saved (*processor);
    const auto state = stateFor (base, first.getFullPathName(), -6.0f, true);

    juce::AudioProcessorParameter* gain = nullptr;
    for (auto* p : processor->getParameters())
        if (p->getName (64) == "Gain")
            gain = p;
    ASSERT_NE (gain, nullptr);
    auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (gain);
    ASSERT_NE (ranged, nullptr);
    const float restoredGain = ranged->convertTo0to1 (-6.0f);

    // Hears what the host hears; the first value it hears, the host's own
    // thread restores the state (and returns) before the message thread goes on.
    struct Host : juce::AudioProcessorListener
    {
        std::function<void()> onFirst;
        std::map<int, float> heard;
        void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override
        {
            heard[index] = value;
            if (auto first = std::exchange (onFirst, nullptr))
                first();
        }
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    } host;
    host.onFirst = [&] { std::thread ([&] { restore (*processor, state); }).join(); };
    processor->addListener (&host);

    // A load brought other values (the engine's gain, as a file's would).
    processor->getEngine().editSettings().gain = -20.0f;
    processor->tellHostValuesInForce (true);
    processor->removeListener (&host);

    ASSERT_EQ (host.heard.count (gain->getParameterIndex()), 1u);
    EXPECT_EQ (host.heard[gain->getParameterIndex()], restoredGain) << "the host heard the load's gain last";
    EXPECT_EQ (gain->getValue(), restoredGain);

    ASSERT_TRUE (waitUntil ([&] { return ! processor->hasLoaderJobs(); }));
    pumpMessages (50);
    EXPECT_EQ (processor->getEngine().getSettings().gain, -6.0f);
    EXPECT_EQ (gain->getValue(), restoredGain);
}

// As Ardour reopens a project: the default instrument's news, posted when
// the host prepares, runs after the host has asked for another program
// (queued, not started) and before it restores the state. The host must
// hear nothing of the default: it hands what it hears back as its own edits
// at its first process call, after the restore.
TEST_F (ProcessorState, TheHostHearsNoValuesWhileANewerLoadIsOutstanding)
{
    auto processor = processorWithFirst();
    processor->prepareToPlay (48000.0, 512);
    pumpMessages (50);

    struct Host : juce::AudioProcessorListener
    {
        int heard = 0;
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override { ++heard; }
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    } host;

    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false, released = false;
    processor->setLoadJobHook ([&] (const juce::String&) {
        std::unique_lock<std::mutex> lock (mutex);
        reached = true;
        changed.notify_all();
        changed.wait (lock, [&] { return released; });
    });

    // The engine holds values the host has not heard (the default's, say).
    processor->getEngine().editSettings().gain = -20.0f;
    processor->loadInstrumentFile (second.getFullPathName());
    {
        std::unique_lock<std::mutex> lock (mutex);
        ASSERT_TRUE (changed.wait_for (lock, std::chrono::seconds (10), [&] { return reached; }));
    }
    processor->addListener (&host);
    processor->tellHostValuesInForce (true);
    EXPECT_EQ (host.heard, 0) << "the host heard values of an instrument it no longer asked for";
    {
        const std::lock_guard<std::mutex> lock (mutex);
        released = true;
        changed.notify_all();
    }
    ASSERT_TRUE (waitForLoads (*processor));
    pumpMessages (50);
    processor->removeListener (&host);
    processor->setLoadJobHook (nullptr);
}
