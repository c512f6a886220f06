// The processor driven directly, without a plug-in client in between.
#include "plugin/Processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

namespace
{
std::unique_ptr<CZSP> makeProcessor()
{
    return std::unique_ptr<CZSP> (static_cast<CZSP*> (createPluginFilter()));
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

TEST (Processor, OnlyAStereoMainOutputIsSupported)
{
    auto processor = makeProcessor();
    auto layout = processor->getBusesLayout();
    EXPECT_TRUE (processor->checkBusesLayoutSupported (layout));

    layout.outputBuses.getReference (3) = juce::AudioChannelSet::mono();
    EXPECT_TRUE (processor->checkBusesLayoutSupported (layout));

    layout.outputBuses.getReference (0) = juce::AudioChannelSet::mono();
    EXPECT_FALSE (processor->checkBusesLayoutSupported (layout));
}

TEST (Processor, DefaultInstrumentsFolderSitsBesideThePluginFile)
{
    EXPECT_EQ (CZSP::defaultInstrumentsFolder ("/x/plug ins/QK71 Beatloom.so"), "/x/plug ins/QK71 Beatloom.instruments");
    EXPECT_EQ (CZSP::defaultInstrumentsFolder (""), "");
    EXPECT_TRUE (CZSP::getPluginFilePath().isNotEmpty());
}

TEST (Processor, ShortEventsAreQueuedAndLongOnesDropped)
{
    auto processor = makeProcessor();
    processor->prepareToPlay (48000.0, 256);
    processor->engine.setSuspended (true); // keeps what was queued in the queue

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
    EXPECT_EQ (processor->engine.getNumPendingEvents(), 4);
    EXPECT_TRUE (midi.isEmpty());
    processor->engine.setSuspended (false);
}

TEST (Processor, TempoComesFromThePlayHead)
{
    struct Case { double bpm; int numerator; float storedBpm; int storedNumerator; };
    const Case cases[] = {
        { 120.05, 4, 120.0f, 4 },
        { 120.2, 4, 120.2f, 4 },
        { 120.0, 3, 120.0f, 3 },
        { 0.0, 3, 120.0f, 3 },        // nonsense from the host changes nothing
        { std::nan (""), 4, 120.0f, 3 },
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
        EXPECT_FLOAT_EQ (processor->engine.getBpm(), c.storedBpm) << c.bpm;
        EXPECT_EQ (processor->engine.getBeatsPerBar(), c.storedNumerator) << c.bpm;
    }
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
        EXPECT_FLOAT_EQ (processor->engine.getSampleRate(), 48000.0f) << bad;
    }
}

TEST (Processor, ResetClearsTheOutputFilter)
{
    auto processor = makeProcessor();
    processor->prepareToPlay (44100.0, 64);
    auto& engine = processor->engine;
    engine.settings.filterType = 1;
    engine.settings.cutoff = 0.5f;
    engine.applySettings();

    // A history left by earlier audio rings on through silence until a reset.
    for (bool reset : { false, true })
    {
        engine.filterLeft.y1 = engine.filterLeft.y2 = 0.5f;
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
    EXPECT_EQ (shared, &first->lookAndFeel.get());

    first.reset();
    // The survivor's look and feel is still the desktop default and alive.
    EXPECT_EQ (&juce::Desktop::getInstance().getDefaultLookAndFeel(), &second->lookAndFeel.get());
    juce::Label label;
    label.setText ("x", juce::dontSendNotification);
    EXPECT_EQ (&label.getLookAndFeel(), &second->lookAndFeel.get());

    second.reset();
    EXPECT_EQ (dynamic_cast<CLookAndFeel*> (&juce::Desktop::getInstance().getDefaultLookAndFeel()), nullptr);
}

int main (int argc, char** argv)
{
    // CTest runs these tests in parallel processes; each gets a home of its
    // own so that their settings files never meet (and never the user's).
    char home[] = "/tmp/zsp-processor-home-XXXXXX";
    if (::mkdtemp (home) != nullptr)
        ::setenv ("HOME", home, 1);

    juce::ScopedJuceInitialiser_GUI juce;
    ::testing::InitGoogleTest (&argc, argv);
    const int result = RUN_ALL_TESTS();
    juce::File (home).deleteRecursively();
    return result;
}
