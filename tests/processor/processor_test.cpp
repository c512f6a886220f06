// The processor driven directly, without a plug-in client in between.
#include "plugin/Processor.h"
#include "tests/MakeProcessor.h"
#include "editor/LookAndFeel.h"
#include "engine/instrument/Group.h"
#include "tools/testkit/InstrumentWriter.h"
#include "tests/realtime/RealtimeCounters.h"
#include "tests/TestEnvironment.h"

#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <thread>


// The plug-in build has no modal loops; the tests pump JUCE's queue directly.
namespace juce
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
// Runs the message loop until the processor's load has ended.
bool waitForLoad (CZSP& processor)
{
    const auto end = juce::Time::getMillisecondCounter() + 10000;
    while (processor.isLoading())
    {
        if (juce::Time::getMillisecondCounter() >= end)
            return false;
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (1);
    }
    return true;
}

// Runs every message posted before the call; false when that takes 10 s.
bool drainMessages()
{
    auto done = std::make_shared<std::atomic<bool>> (false);
    juce::MessageManager::callAsync ([done] { *done = true; });
    const auto end = juce::Time::getMillisecondCounter() + 10000;
    while (! *done)
    {
        if (juce::Time::getMillisecondCounter() >= end)
            return false;
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (1);
    }
    return true;
}

struct FixedPlayHead : juce::AudioPlayHead
{
    juce::Optional<double> bpm;
    juce::Optional<TimeSignature> signature;

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setBpm (bpm);
        info.setTimeSignature (signature);
        return info;
    }
};
} // namespace

TEST (Processor, BusesAndIdentity)
{
    auto processor = makeProcessor();
    EXPECT_EQ (processor->getName(), "QK71 Beatloom");
    EXPECT_EQ (processor->getTotalNumInputChannels(), 0);
    ASSERT_EQ (processor->getBusCount (false), 16);
    EXPECT_EQ (processor->getBus (false, 0)->getName(), "Main");
    EXPECT_EQ (processor->getBus (false, 15)->getName(), "Aux 15");
    EXPECT_TRUE (processor->acceptsMidi());
    EXPECT_FALSE (processor->producesMidi());
    EXPECT_EQ (processor->getTailLengthSeconds(), 0.0);
}

TEST (Processor, OnlyStereoOrSwitchedOffAuxBusesBesideAStereoMain)
{
    auto processor = makeProcessor();
    struct Case { const char* what; int bus; juce::AudioChannelSet set; bool supported; };
    const Case cases[] = {
        { "all stereo", 3, juce::AudioChannelSet::stereo(), true },
        { "an aux bus off", 3, juce::AudioChannelSet::disabled(), true },
        { "the last aux bus off", 15, juce::AudioChannelSet::disabled(), true },
        { "a mono aux bus", 3, juce::AudioChannelSet::mono(), false },
        { "a quad aux bus", 3, juce::AudioChannelSet::quadraphonic(), false },
        { "a 5.1 aux bus", 1, juce::AudioChannelSet::create5point1(), false },
        { "a 7.1 aux bus", 15, juce::AudioChannelSet::create7point1(), false },
        { "a mono main", 0, juce::AudioChannelSet::mono(), false },
        { "the main off", 0, juce::AudioChannelSet::disabled(), false },
    };
    for (const auto& c : cases)
    {
        auto layout = processor->getBusesLayout();
        layout.outputBuses.getReference (c.bus) = c.set;
        EXPECT_EQ (processor->checkBusesLayoutSupported (layout), c.supported) << c.what;
    }
}

TEST (Processor, GroupsReachTheirBusWhereverTheLayoutPutsIt)
{
    // One group playing a constant; its output pair is set per case.
    const auto file = juce::File::createTempFile ("zsp-buses.zse");
    {
        testkit::InstrumentWriter w;
        w.embedded = true;
        w.settings.streaming = w.settings.fileStreaming = 0;
        w.settings.voiceCount = w.settings.fileVoiceCount = 4;
        std::vector<float> dc (48000, 0.25f);
        auto& group = w.addGroup ("Bus");
        group.settings.active = 1;
        group.addZone ("dc.wav", testkit::monoSample (dc), testkit::zoneSettings (60, 0, 127, dc.size()));
        ASSERT_TRUE (w.write (file.getFullPathName().toStdString()));
    }
    auto processor = makeProcessor();
    processor->loadInstrumentFile (file.getFullPathName());
    ASSERT_TRUE (waitForLoad (*processor));
    ASSERT_TRUE (processor->didLastLoadSucceed());

    struct Case
    {
        const char* what;
        int pair;
        std::vector<int> off; // aux buses switched off
        int channel;          // first buffer channel of the group's own pair, -1: main only
    };
    const Case cases[] = {
        { "all on", 3, {}, 6 },
        { "an earlier bus off", 3, { 2 }, 4 },
        { "its own bus off", 2, { 2 }, -1 },
        { "all earlier buses off", 15, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14 }, 2 },
        { "the last bus", 15, {}, 30 },
        { "the main pair", 0, { 5 }, -1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto layout = processor->getBusesLayout();
        for (int bus = 1; bus < 16; ++bus)
            layout.outputBuses.getReference (bus) = std::find (c.off.begin(), c.off.end(), bus) != c.off.end()
                                                        ? juce::AudioChannelSet::disabled()
                                                        : juce::AudioChannelSet::stereo();
        ASSERT_TRUE (processor->setBusesLayout (layout));
        processor->prepareToPlay (48000.0, 256);
        storeSetting (processor->getEngine().getGroup (0)->settings.outputPair, c.pair);

        const int channels = processor->getTotalNumOutputChannels();
        ASSERT_EQ (channels, 32 - 2 * static_cast<int> (c.off.size()));
        juce::AudioBuffer<float> buffer (channels, 256);
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 127), 0);
        buffer.clear();
        processor->processBlock (buffer, midi);
        midi.clear();
        midi.addEvent (juce::MidiMessage::noteOff (1, 60), 0);
        juce::AudioBuffer<float> after (channels, 256);
        after.clear();

        ASSERT_GT (buffer.getMagnitude (0, 0, 256), 0.0f);
        for (int ch = 2; ch < channels; ++ch)
        {
            const bool own = ch == c.channel || ch == c.channel + 1;
            EXPECT_EQ (buffer.getMagnitude (ch, 0, 256) > 0.0f, own) << "channel " << ch;
        }
        processor->processBlock (after, midi);
        processor->reset();
    }
    processor.reset();
    file.deleteFile();
}

TEST (Processor, TheHostThreadsFloatingPointStateStaysTheHosts)
{
    // The host's thread creates the instance: flush-to-zero and
    // denormals-are-zero stay as the host set them, on or off.
    for (const unsigned int hostBits : { 0u, 0x8040u })
    {
        unsigned int before = 0, after = 0;
        std::thread host ([&] {
            _mm_setcsr ((_mm_getcsr() & ~0x8040u) | hostBits);
            before = _mm_getcsr();
            auto processor = makeProcessor();
            juce::AudioBuffer<float> buffer (32, 64);
            juce::MidiBuffer midi;
            processor->prepareToPlay (48000.0, 64);
            processor->processBlock (buffer, midi);
            after = _mm_getcsr();
            processor.reset();
        });
        host.join();
        // Only the control bits: the low six are exception flags that any
        // arithmetic may raise.
        EXPECT_EQ (after & ~0x3fu, before & ~0x3fu) << std::hex << hostBits;
    }
}

TEST (Processor, DefaultInstrumentsFolderSitsBesideThePluginFile)
{
#ifdef _WIN32
    EXPECT_EQ (CZSPLibrary::defaultInstrumentsFolder ("C:\\x\\plug ins\\QK71 Beatloom.vst3"), "C:\\x\\plug ins\\QK71 Beatloom.instruments");
    EXPECT_EQ (CZSPLibrary::defaultInstrumentsFolder ("C:\\x\\plug ins\\QK71 Beatloom.dll"), "C:\\x\\plug ins\\QK71 Beatloom.instruments");
#else
    EXPECT_EQ (CZSPLibrary::defaultInstrumentsFolder ("/x/plug ins/QK71 Beatloom.so"), "/x/plug ins/QK71 Beatloom.instruments");
#endif
    EXPECT_EQ (CZSPLibrary::defaultInstrumentsFolder (""), "");
    EXPECT_TRUE (CZSP::getPluginFilePath().isNotEmpty());
}

TEST (Processor, ShortEventsAreQueuedAndLongOnesDropped)
{
    auto processor = makeProcessor();
    processor->prepareToPlay (48000.0, 256);
    processor->getEngine().setSuspended (true); // keeps what was queued in the queue

    juce::AudioBuffer<float> buffer (32, 256);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 3);
    const juce::uint8 sysex[] = { 0xf0, 0x7e, 0x7f, 0x09, 0x01, 0xf7 };
    midi.addEvent (sysex, 6, 10);
    midi.addEvent (juce::MidiMessage::pitchWheel (1, 9000), 20);
    midi.addEvent (juce::MidiMessage::programChange (1, 5), 30);
    const juce::uint8 oneByte[] = { 0xf8 };
    midi.addEvent (oneByte, 1, 40);

    processor->processBlock (buffer, midi);
    EXPECT_EQ (processor->getEngine().getNumPendingEvents(), 4);
    EXPECT_TRUE (midi.isEmpty());
    processor->getEngine().setSuspended (false);
}

TEST (Processor, TempoComesFromThePlayHead)
{
    struct Case { double bpm; int numerator; float storedBpm; int storedNumerator; };
    const double nan = std::nan ("");
    const Case cases[] = {
        { 120.05, 4, 120.0f, 4 },
        { 120.2, 4, 120.2f, 4 },
        { 120.0, 3, 120.0f, 3 },
        { 0.0, 5, 0.0f, 5 },          // tempo 0 reaches the rack: synced delays use their fixed time
        { nan, 7, 0.0f, 7 },          // a bad tempo keeps the last one, the signature still counts
        { 90.0, 0, 90.0f, 7 },        // a bad signature keeps the last one, the tempo still counts
        { -5.0, 6, 90.0f, 6 },
        { HUGE_VAL, -2, 90.0f, 6 },
    };

    auto processor = makeProcessor();
    FixedPlayHead playHead;
    processor->setPlayHead (&playHead);
    processor->prepareToPlay (44100.0, 64);
    juce::AudioBuffer<float> buffer (32, 64);

    for (const auto& c : cases)
    {
        playHead.bpm = c.bpm;
        playHead.signature = juce::AudioPlayHead::TimeSignature { c.numerator, 4 };
        juce::MidiBuffer midi;
        processor->processBlock (buffer, midi);
        EXPECT_FLOAT_EQ (processor->getEngine().getBpm(), c.storedBpm) << c.bpm << " " << c.numerator;
        EXPECT_EQ (processor->getEngine().getBeatsPerBar(), c.storedNumerator) << c.bpm << " " << c.numerator;
    }

    // Either part missing from the answer.
    playHead.bpm = 100.0;
    playHead.signature = {};
    juce::MidiBuffer midi;
    processor->processBlock (buffer, midi);
    EXPECT_FLOAT_EQ (processor->getEngine().getBpm(), 100.0f);
    EXPECT_EQ (processor->getEngine().getBeatsPerBar(), 6);
    playHead.bpm = {};
    playHead.signature = juce::AudioPlayHead::TimeSignature { 3, 4 };
    processor->processBlock (buffer, midi);
    EXPECT_FLOAT_EQ (processor->getEngine().getBpm(), 100.0f);
    EXPECT_EQ (processor->getEngine().getBeatsPerBar(), 3);
    processor->setPlayHead (nullptr);
}

TEST (Processor, PeakLevelsOnlyGrowAndStayInBounds)
{
    auto processor = makeProcessor();

    // 40 channels: more than the 32 levels hold.
    juce::AudioBuffer<float> buffer (40, 16);
    buffer.clear();
    for (int c = 0; c < 40; ++c)
        buffer.setSample (c, 7, (c % 2 == 0 ? 0.5f : -0.25f) * (c == 36 ? 1.5f : 1.0f));

    processor->updatePeakLevels (buffer);
    EXPECT_FLOAT_EQ (processor->getPeakLevel (0), 0.5f);
    EXPECT_FLOAT_EQ (processor->getPeakLevel (31), 0.25f);
    EXPECT_FLOAT_EQ (processor->getPeakLevel (32), 0.75f); // channel 36 counts towards the left
    EXPECT_FLOAT_EQ (processor->getPeakLevel (33), 0.25f);
    EXPECT_EQ (processor->getPeakLevel (-1), 0.0f);
    EXPECT_EQ (processor->getPeakLevel (34), 0.0f);

    buffer.applyGain (0.1f);
    processor->updatePeakLevels (buffer);
    EXPECT_FLOAT_EQ (processor->getPeakLevel (0), 0.5f);
    EXPECT_FLOAT_EQ (processor->getPeakLevel (33), 0.25f);

    processor->resetPeakLevels();
    for (int i = 0; i < CZSP::numPeakLevels; ++i)
        EXPECT_EQ (processor->getPeakLevel (i), 0.0f);
}

TEST (Processor, BadSampleRatesAreIgnored)
{
    auto processor = makeProcessor();
    processor->prepareToPlay (48000.0, 64);
    for (double bad : { 0.0, -1.0, std::nan (""), HUGE_VAL })
    {
        processor->prepareToPlay (bad, 64);
        EXPECT_FLOAT_EQ (processor->getEngine().getSampleRate(), 48000.0f) << bad;
    }
}

TEST (Processor, ResetClearsTheOutputFilter)
{
    auto processor = makeProcessor();
    processor->prepareToPlay (44100.0, 64);
    auto& engine = processor->getEngine();
    engine.editSettings().filterType = 1;
    engine.editSettings().cutoff = 0.5f;
    engine.applySettings();

    // A history left by earlier audio rings on through silence until a reset.
    for (bool reset : { false, true })
    {
        engine.getRenderEngine().getFilterLeft().y1 = engine.getRenderEngine().getFilterLeft().y2 = 0.5f;
        if (reset)
            processor->reset();
        juce::AudioBuffer<float> buffer (processor->getTotalNumOutputChannels(), 64);
        juce::MidiBuffer midi;
        processor->processBlock (buffer, midi);
        EXPECT_EQ (buffer.getMagnitude (0, 0, 64) == 0.0f, reset) << reset;
    }
}

TEST (Processor, LookAndFeelOutlivesEveryInstance)
{
    auto first = makeProcessor();
    auto second = makeProcessor();
    auto* shared = &juce::Desktop::getInstance().getDefaultLookAndFeel();
    EXPECT_EQ (shared, first->getSharedLookAndFeel().get());

    first.reset();
    // The survivor's look and feel is still the desktop default and alive.
    EXPECT_EQ (&juce::Desktop::getInstance().getDefaultLookAndFeel(), second->getSharedLookAndFeel().get());
    juce::Label label;
    label.setText ("x", juce::dontSendNotification);
    EXPECT_EQ (&label.getLookAndFeel(), second->getSharedLookAndFeel().get());

    second.reset();
    EXPECT_EQ (dynamic_cast<CLookAndFeel*> (&juce::Desktop::getInstance().getDefaultLookAndFeel()), nullptr);
}

// Hosts may make and delete processors on threads of their own (a VST3 host
// on Linux does, while JUCE's message thread runs): the desktop and the look
// and feel change on the message thread only, and an editor made before the
// message thread got to it draws with the plug-in's look and feel all the same.
TEST (Processor, LookAndFeelIsSetUpOnTheMessageThreadOnly)
{
    auto& desktop = juce::Desktop::getInstance();
    auto ours = [&] { return dynamic_cast<CLookAndFeel*> (&desktop.getDefaultLookAndFeel()); };
    auto onHostThread = [] (const std::function<void()>& action) { std::thread (action).join(); };
    ASSERT_EQ (ours(), nullptr);

    struct Case
    {
        const char* what;
        bool editorFirst;       // the host asks for an editor before the message thread runs
        bool deleteOnHostThread;
    };
    const Case cases[] = {
        { "made and deleted by the host's thread", false, true },
        { "an editor before the message thread ran", true, true },
        { "deleted on the message thread", false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        std::unique_ptr<CZSP> processor;
        onHostThread ([&] { processor = makeProcessor(); });
        EXPECT_EQ (ours(), nullptr);

        if (c.editorFirst)
        {
            std::unique_ptr<juce::AudioProcessorEditor> editor (processor->createEditorIfNeeded());
            ASSERT_NE (ours(), nullptr);
            EXPECT_EQ (&editor->getLookAndFeel(), ours());
        }
        ASSERT_TRUE (drainMessages());
        auto* installed = ours();
        ASSERT_NE (installed, nullptr);
        EXPECT_EQ (processor->getSharedLookAndFeel().get(), installed);

        if (c.deleteOnHostThread)
        {
            onHostThread ([&] { processor.reset(); });
            EXPECT_EQ (ours(), installed);
            ASSERT_TRUE (drainMessages());
        }
        else
            processor.reset();
        EXPECT_EQ (ours(), nullptr);
    }

    // Made and deleted before the message thread ran anything.
    onHostThread ([] { makeProcessor().reset(); });
    ASSERT_TRUE (drainMessages());
    EXPECT_EQ (ours(), nullptr);
}

TEST (Processor, AudioThreadOnlyFlagsTheRefreshThatATimerDelivers)
{
    // Controllers that apply settings and host parameter changes inside the
    // process call (as the VST3 wrapper makes them) end in the refresh
    // request; on the audio thread it must neither lock, allocate nor write
    // to the message queue's socket.
    auto processor = makeProcessor();
    processor->prepareToPlay (48000.0, 256);
    juce::AudioBuffer<float> buffer (32, 256);
    juce::MidiBuffer midi;
    midi.ensureSize (4096);
    auto* parameter = processor->getParameters()[0];
    ASSERT_NE (parameter, nullptr);

    rtcheck::Counts counts;
    std::thread audio ([&] {
        const rtcheck::ScopedRealtimeCounting counting;
        for (int block = 0; block < 50; ++block)
        {
            for (const int controller : { 7, 10, 74, 91 })
                midi.addEvent (juce::MidiMessage::controllerEvent (1, controller, block % 128), block % 256);
            parameter->setValue (static_cast<float> (block % 10) / 10.0f);
            processor->processBlock (buffer, midi);
        }
        counts = counting.counts();
    });
    audio.join();

    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.lockWaits, 0);
    EXPECT_EQ (counts.waits, 0);
    EXPECT_EQ (counts.systemCalls, 0);
    EXPECT_EQ (counts.futexWakes, 0);
    ASSERT_TRUE (processor->isEditorRefreshRequested());

    // The processor's timer takes the request on the message thread.
    const auto limit = juce::Time::getMillisecondCounter() + 10000;
    while (processor->isEditorRefreshRequested() && juce::Time::getMillisecondCounter() < limit)
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (1);
    EXPECT_FALSE (processor->isEditorRefreshRequested());
}

int main (int argc, char** argv)
{
    // CTest runs these tests in parallel processes; each gets a home of its
    // own so that their settings files never meet (and never the user's).
    const auto home = testenv::makeTemporaryFolder ("zsp-processor-home");
    if (! home.empty())
        testenv::useHome (home); // its settings go under $HOME/.config

    juce::ScopedJuceInitialiser_GUI juce;
    ::testing::InitGoogleTest (&argc, argv);
    const int result = RUN_ALL_TESTS();
    juce::File (home).deleteRecursively();
    return result;
}
