// A project saved and reopened in a real host: the built VST3 bundle loaded
// through JUCE's VST3 hosting, one instance's state restored into a new one,
// and both played with the same MIDI.
#include "tests/BusyCores.h"
#include "tests/hosts/HostState.h"
#include "tools/testkit/InstrumentWriter.h"
#include "tests/TestEnvironment.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <algorithm>
#include <iostream>
#include <optional>
#include <unistd.h>

namespace
{
using namespace hoststate;

// The module lives in <bundle>/Contents/x86_64-linux.
const juce::File bundle = juce::File (ZSP_VST3_MODULE_DIR).getParentDirectory().getParentDirectory();

constexpr double hostRate = 48000.0;
constexpr int blockSize = 256;
constexpr int fileRate = 44100;
constexpr double twoPi = 6.283185307179586476925;

// Set by main: a fresh folder that stands in for the user's home.
juce::File testRoot;

//==============================================================================
// A fixture with two key-switched groups: a sine that is active in the file
// and a ramp that key 26 switches to. Held in memory as floats, so playback
// never waits for the disk.
testkit::InstrumentWriter fixtureInstrument()
{
    testkit::InstrumentWriter w;
    w.name = "Round Trip";
    w.embedded = true;
    w.settings.streaming = w.settings.fileStreaming = 0;
    w.settings.sixteenBit = w.settings.fileSixteenBit = 0;
    w.settings.voiceCount = w.settings.fileVoiceCount = 8;
    w.settings.lfoTarget = 0;
    // Values apart from the parameters' defaults, so a host shows when it has them.
    w.settings.gain = -3.0f;
    w.settings.pan = -0.2f;

    // Reserved bytes that only the file sets.
    w.settings.reserved88 = static_cast<std::int32_t> (0x8badf00d);
    for (std::size_t i = 0; i < sizeof (w.settings.reserved192); ++i)
        w.settings.reserved192[i] = static_cast<std::uint8_t> (0x5b ^ (i * 29 + i / 7));

    const int frames = static_cast<int> (1.5 * fileRate);
    std::vector<float> sine (static_cast<std::size_t> (frames)), ramp (static_cast<std::size_t> (frames));
    for (int i = 0; i < frames; ++i)
    {
        sine[static_cast<std::size_t> (i)] = static_cast<float> (0.4 * std::sin (twoPi * 440.0 * i / fileRate));
        const double phase = std::fmod (220.0 * i / fileRate, 1.0);
        ramp[static_cast<std::size_t> (i)] = static_cast<float> (0.4 * (2.0 * phase - 1.0));
    }

    auto addGroup = [&] (const std::string& name, int switchKey, bool active, std::vector<float> sound, int rootKey) {
        auto& g = w.addGroup (name);
        g.settings.triggerMode = 2;
        g.settings.triggerNote = switchKey;
        g.settings.active = active ? 1 : 0;
        auto zone = testkit::zoneSettings (rootKey, 48, 84, sound.size());
        zone.release = 20.0f;
        g.addZone (name + ".wav", testkit::monoSample (std::move (sound), fileRate), zone);
    };
    addGroup ("Sine", 24, true, sine, 69);
    addGroup ("Ramp", 26, false, ramp, 57);
    w.groups.back().settings.groupGain = -3.0f;
    w.groups.back().settings.tune = -2.0f;
    return w;
}

// Settings bytes 88..91 and 192..591.
Bytes reservedBytes (const MInstrumentSettings& settings)
{
    Bytes reserved (sizeof (settings.reserved88) + sizeof (settings.reserved192));
    std::memcpy (reserved.data(), &settings.reserved88, sizeof (settings.reserved88));
    std::memcpy (reserved.data() + sizeof (settings.reserved88), settings.reserved192, sizeof (settings.reserved192));
    return reserved;
}

//==============================================================================
// What a failed wait saw.
std::string describe (const Decoded& d)
{
    std::string text = "gain " + std::to_string (d.settings.gain) + ", pan " + std::to_string (d.settings.pan);
    for (std::size_t j = 0; j < d.groups.size(); ++j)
        text += "; group " + std::to_string (j + 1) + ": gain " + std::to_string (d.groups[j].groupGain) + ", tune "
                + std::to_string (d.groups[j].tune) + ", active " + std::to_string (d.groups[j].active);
    return text;
}

//==============================================================================
// A plug-in instance made the way a host makes one. The plug-in reads HOME as
// it is created, and listing the bundle's classes already creates one.
std::unique_ptr<juce::AudioPluginInstance> createInstance (const juce::File& home)
{
    testenv::useHome (home.getFullPathName().toStdString()); // its settings go under $HOME/.config

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
   #ifdef _WIN32
    // JUCE's hosting on Windows loads the library inside the bundle.
    format.findAllTypesForFile (types, bundle.getChildFile ("Contents/x86_64-win/QK71 Beatloom.vst3").getFullPathName());
   #else
    format.findAllTypesForFile (types, bundle.getFullPathName());
   #endif
    if (types.size() != 1)
        return nullptr;

    juce::String error;
    auto instance = format.createInstanceFromDescription (*types[0], hostRate, blockSize, error);
    if (instance == nullptr)
        return nullptr;

    instance->setRateAndBufferSizeDetails (hostRate, blockSize);
    instance->prepareToPlay (hostRate, blockSize);
    return instance;
}

// A home whose settings remember `instruments` as the instruments folder,
// written the way the plug-in reads it.
juce::File homeRemembering (const juce::String& name, const juce::File& instruments)
{
    const auto home = testRoot.getChildFile (name);
    home.createDirectory();

    juce::PropertiesFile::Options options;
    options.applicationName = "pluginsettings";
    options.folderName = "Zarvel Sampler Player";
    options.filenameSuffix = "xml";
    options.storageFormat = juce::PropertiesFile::storeAsXML;

    testenv::useHome (home.getFullPathName().toStdString());
    juce::PropertiesFile settings (home.getChildFile (".config/Zarvel Sampler Player/pluginsettings.xml"), options);
    settings.setValue ("Sonnerac:QK71 Beatloom.instruments", instruments.getFullPathName());
    EXPECT_TRUE (settings.save());
    EXPECT_TRUE (settings.getFile().isAChildOf (home));
    return home;
}

// Plays `events` (sample positions from now) block by block, as a host does;
// every output channel.
juce::AudioBuffer<float> play (juce::AudioPluginInstance& instance, const juce::MidiBuffer& events, int numSamples)
{
    const int channels = instance.getTotalNumOutputChannels();
    juce::AudioBuffer<float> out (channels, numSamples), block (channels, blockSize);
    for (int done = 0; done < numSamples; done += blockSize)
    {
        const int count = juce::jmin (blockSize, numSamples - done);
        block.setSize (channels, count, false, false, true);
        block.clear();
        juce::MidiBuffer midi;
        midi.addEvents (events, done, count, -done);
        instance.processBlock (block, midi);
        for (int c = 0; c < channels; ++c)
            out.copyFrom (c, done, block, c, 0, count);
    }
    return out;
}

// Keeps the host running (silent blocks, the message loop) until the
// condition holds; false when it never did.
bool runHostUntil (juce::AudioPluginInstance& instance, const std::function<bool()>& condition, int timeoutMs = 10000)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() >= end)
            return false;
        play (instance, {}, blockSize);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

juce::AudioProcessorParameter* parameterNamed (juce::AudioPluginInstance& instance, const juce::String& name)
{
    for (auto* parameter : instance.getParameters())
        if (parameter->getName (256) == name)
            return parameter;
    return nullptr;
}

// What the host's parameters read, in the engine's units.
struct HostValue
{
    const char* name;
    float minimum, maximum;
    float expected;
};

bool hostReads (juce::AudioPluginInstance& instance, const std::vector<HostValue>& values)
{
    for (const auto& v : values)
    {
        auto* parameter = parameterNamed (instance, v.name);
        const float normalised = (juce::jlimit (v.minimum, v.maximum, v.expected) - v.minimum) / (v.maximum - v.minimum);
        if (parameter == nullptr || std::abs (parameter->getValue() - normalised) > 1.0e-5f)
            return false;
    }
    return true;
}

// A few overlapping notes after a silent half second, in which anything
// left over from earlier blocks dies away.
juce::AudioBuffer<float> playPhrase (juce::AudioPluginInstance& instance)
{
    play (instance, {}, static_cast<int> (0.5 * hostRate));

    juce::MidiBuffer phrase;
    auto note = [&] (int key, int velocity, double on, double off) {
        phrase.addEvent (juce::MidiMessage::noteOn (1, key, static_cast<juce::uint8> (velocity)), static_cast<int> (on * hostRate));
        phrase.addEvent (juce::MidiMessage::noteOff (1, key), static_cast<int> (off * hostRate));
    };
    note (60, 100, 0.0, 0.4);
    note (64, 80, 0.13, 0.6);
    note (67, 127, 0.31, 0.9);
    note (72, 60, 0.7, 1.1);
    return play (instance, phrase, static_cast<int> (1.4 * hostRate));
}

float largestDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return HUGE_VALF;
    float largest = 0.0f;
    for (int c = 0; c < a.getNumChannels(); ++c)
        for (int i = 0; i < a.getNumSamples(); ++i)
            largest = juce::jmax (largest, std::abs (a.getSample (c, i) - b.getSample (c, i)));
    return largest;
}
} // namespace

//==============================================================================
TEST (StateRoundTrip, ARestoredInstancePlaysAndSavesAsTheSavedOne)
{
    const auto instruments = testRoot.getChildFile ("instruments");
    const auto fixture = fixtureInstrument();
    const auto file = instruments.getChildFile ("Round Trip.zse");
    ASSERT_TRUE (fixture.write (file.getFullPathName().toStdString()));
    const auto homeA = homeRemembering ("home-a", instruments);

    // Instance A loads the fixture by itself; the host shows the file's values.
    auto a = createInstance (homeA);
    ASSERT_NE (a, nullptr);
    ASSERT_TRUE (runHostUntil (*a, [&] {
        const auto state = pluginState (*a);
        const auto decoded = state ? decode (*state) : std::nullopt;
        return decoded && decoded->path == file.getFullPathName()
            && hostReads (*a, { { "Gain", -60.0f, 6.0f, -3.0f }, { "Pan", -1.0f, 1.0f, -0.2f },
                                { "Group 2 Gain", -60.0f, 6.0f, -3.0f }, { "Group 2 Tune", -12.0f, 12.0f, -2.0f } });
    })) << "the fixture did not load";

    // The host moves parameters; a key switch activates the second group.
    struct Change { const char* name; float normalised; };
    const Change changes[] = {
        { "Gain", 48.0f / 66.0f },           // -12 dB
        { "Pan", 0.65f },                    // 0.3
        { "Group 2 Gain", 54.0f / 66.0f },   // -6 dB
        { "Group 2 Tune", 17.0f / 24.0f },   // +5 semitones
    };
    for (const auto& change : changes)
        ASSERT_NE (parameterNamed (*a, change.name), nullptr) << change.name;
    auto moveParameters = [&] {
        for (const auto& change : changes)
            parameterNamed (*a, change.name)->setValueNotifyingHost (change.normalised);
    };
    moveParameters();
    juce::MidiBuffer keySwitch;
    keySwitch.addEvent (juce::MidiMessage::noteOn (1, 26, static_cast<juce::uint8> (100)), 10);
    keySwitch.addEvent (juce::MidiMessage::noteOff (1, 26), 100);
    play (*a, keySwitch, blockSize);

    auto arrived = [] (const Decoded& d) {
        return d.groups.size() == 2 && std::abs (d.settings.gain + 12.0f) < 1.0e-4f && std::abs (d.settings.pan - 0.3f) < 1.0e-4f
            && std::abs (d.groups[1].groupGain + 6.0f) < 1.0e-4f && std::abs (d.groups[1].tune - 5.0f) < 1.0e-4f
            && d.groups[0].active == 0 && d.groups[1].active == 1;
    };
    // JUCE's host hands the values a plug-in sent it back to the plug-in's
    // controller on a timer, so a file value the load published can land
    // after the host's own. The host sends its values again until the engine
    // holds them, as an automation lane would.
    std::optional<Decoded> last;
    ASSERT_TRUE (runHostUntil (*a, [&] {
        const auto state = pluginState (*a);
        last = state ? decode (*state) : std::nullopt;
        if (last && arrived (*last))
            return true;
        moveParameters();
        return false;
    })) << "the parameter changes and the key switch did not reach the engine: "
        << (last ? describe (*last) : std::string ("no state"));

    // The project is saved.
    juce::MemoryBlock saved;
    a->getStateInformation (saved);
    const auto savedPlugin = pluginState (*a);
    ASSERT_TRUE (savedPlugin.has_value());
    const auto savedDecoded = decode (*savedPlugin);
    ASSERT_TRUE (savedDecoded.has_value());
    EXPECT_EQ (savedDecoded->path, file.getFullPathName());
    EXPECT_EQ (reservedBytes (savedDecoded->settings), reservedBytes (fixture.settings));

    const auto audioA = playPhrase (*a);
    ASSERT_GT (audioA.getMagnitude (0, 0, audioA.getNumSamples()), 0.05f);

    // The same project with other reserved bytes: a restore must not take them.
    auto altered = *savedPlugin;
    std::fill (altered.begin() + static_cast<long> (savedDecoded->settingsOffset + 88),
               altered.begin() + static_cast<long> (savedDecoded->settingsOffset + 92), 0xee);
    std::fill (altered.begin() + static_cast<long> (savedDecoded->settingsOffset + 192),
               altered.begin() + static_cast<long> (savedDecoded->settingsOffset + 592), 0xee);
    const auto alteredHostState = withPluginState (saved, altered);
    ASSERT_GT (alteredHostState.getSize(), 0u);

    struct Case { const char* what; juce::File home; };
    const Case cases[] = {
        { "reopened without an instrument", testRoot.getChildFile ("home-b") },
        { "restored onto the instrument it loaded itself", homeA },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        c.home.createDirectory();
        auto b = createInstance (c.home);
        ASSERT_NE (b, nullptr);

        if (c.home == homeA)
        {
            ASSERT_TRUE (runHostUntil (*b, [&] {
                const auto state = pluginState (*b);
                const auto decoded = state ? decode (*state) : std::nullopt;
                return decoded && decoded->path == file.getFullPathName();
            }));
        }
        // Before the restore it does not play as A did.
        EXPECT_GT (largestDifference (playPhrase (*b), audioA), 0.01f);

        // The saved project is opened: until its restore has run, a save
        // returns the block as given, never the instrument loaded before.
        b->setStateInformation (saved.getData(), static_cast<int> (saved.getSize()));
        EXPECT_TRUE (pluginState (*b) == savedPlugin);

        // A block that differs from it only in bytes a restore ignores. Its
        // job runs after the first, and its end shows in the state: the
        // engine's, which is A's again, with the file's reserved bytes.
        b->setStateInformation (alteredHostState.getData(), static_cast<int> (alteredHostState.getSize()));
        bool onlyGivenOrRestored = true;
        ASSERT_TRUE (runHostUntil (*b, [&] {
            const auto state = pluginState (*b);
            if (state != altered && state != savedPlugin)
                onlyGivenOrRestored = false;
            return state == savedPlugin;
        })) << "the state was not restored";
        EXPECT_TRUE (onlyGivenOrRestored);

        const auto audioB = playPhrase (*b);
        EXPECT_LE (largestDifference (audioB, audioA), 1.0e-6f);
    }
}

//==============================================================================
namespace
{
Bytes encode (const juce::String& path, const Decoded& d, std::int32_t selected)
{
    Bytes block;
    const auto* text = path.toRawUTF8();
    block.insert (block.end(), text, text + path.getNumBytesAsUTF8() + 1);
    const auto* settings = reinterpret_cast<const unsigned char*> (&d.settings);
    block.insert (block.end(), settings, settings + sizeof (d.settings));
    const auto count = static_cast<std::int32_t> (d.groups.size());
    for (const auto value : { count, selected })
        for (int i = 0; i < 4; ++i)
            block.push_back (static_cast<unsigned char> (static_cast<std::uint32_t> (value) >> (8 * i)));
    for (const auto& g : d.groups)
    {
        const auto* bytes = reinterpret_cast<const unsigned char*> (&g);
        block.insert (block.end(), bytes, bytes + sizeof (g));
    }
    return block;
}

} // namespace

TEST (StateRoundTrip, TheHostReadsTheProgramAndTheValuesInForce)
{
    const auto instruments = testRoot.getChildFile ("programs");
    auto withFileValues = [] (float gain, float lfoRate) {
        auto w = fixtureInstrument();
        w.settings.gain = gain;
        w.settings.lfoRate = lfoRate;
        return w;
    };
    const auto a = instruments.getChildFile ("a.zse");
    const auto b = instruments.getChildFile ("b.zse");
    const auto broken = instruments.getChildFile ("c.zse");
    ASSERT_TRUE (withFileValues (-3.0f, 2.0f).write (a.getFullPathName().toStdString()));
    ASSERT_TRUE (withFileValues (-9.0f, 5.0f).write (b.getFullPathName().toStdString()));
    ASSERT_TRUE (broken.replaceWithText ("not an instrument"));

    auto instance = createInstance (homeRemembering ("home-programs", instruments));
    ASSERT_NE (instance, nullptr);
    ASSERT_EQ (instance->getNumPrograms(), 3);
    ASSERT_TRUE (runHostUntil (*instance, [&] {
        const auto d = decodedState (*instance);
        return d && d->path == a.getFullPathName();
    }));

    // The host reads the file's values after a program load.
    EXPECT_TRUE (runHostUntil (*instance, [&] {
        return hostReads (*instance, { { "Gain", -60.0f, 6.0f, -3.0f }, { "LFO Rate", 0.001f, 20.0f, 2.0f } });
    })) << "a load did not show its values";

    const auto savedA = decodedState (*instance);
    ASSERT_TRUE (savedA.has_value());
    juce::MemoryBlock hostState;
    instance->getStateInformation (hostState);

    // A project state for b with values no file holds.
    auto forB = *savedA;
    forB.settings.gain = -12.0f;
    forB.settings.pan = 0.3f;
    forB.settings.delayOn = 1;
    forB.groups[1].tune = 5.0f;
    // Bytes a restore does not take: until its load has ended a save returns
    // the block as given, so these tell the end apart from the request.
    forB.settings.reserved88 = ~forB.settings.reserved88;
    const auto stateB = withPluginState (hostState, encode (b.getFullPathName(), forB, 0));
    const auto stateBroken = withPluginState (hostState, encode (broken.getFullPathName(), forB, 0));

    auto* program = parameterNamed (*instance, "Program");
    ASSERT_NE (program, nullptr);

    auto loaded = [&] (const juce::File& file, std::vector<HostValue> values) {
        return [&instance, &file, &savedA, values] {
            const auto d = decodedState (*instance);
            return d && d->path == file.getFullPathName() && reservedBytes (d->settings) == reservedBytes (savedA->settings)
                && hostReads (*instance, values);
        };
    };
    const std::vector<HostValue> fileB = { { "Gain", -60.0f, 6.0f, -9.0f }, { "LFO Rate", 0.001f, 20.0f, 5.0f } };
    const std::vector<HostValue> fileA = { { "Gain", -60.0f, 6.0f, -3.0f }, { "LFO Rate", 0.001f, 20.0f, 2.0f } };
    // The state's values, not the file's and not the host's own.
    const std::vector<HostValue> restored = {
        { "Gain", -60.0f, 6.0f, -12.0f },
        { "Pan", -1.0f, 1.0f, 0.3f },
        { "LFO Rate", 0.001f, 20.0f, 2.0f }, // a's value, saved in the state
        { "Delay Enable", 0.0f, 1.0f, 1.0f },
        { "Group 2 Tune", -12.0f, 12.0f, 5.0f },
    };

    struct Case
    {
        const char* what;
        std::function<void()> ask;
        int rightAfter;
        std::function<bool()> ended; // the load's end as the host sees it
        int afterTheLoad;
    };
    const Case cases[] = {
        { "the program parameter", [&] { program->setValueNotifyingHost (0.5f); }, 1, loaded (b, fileB), 1 },
        { "setCurrentProgram", [&] { instance->setCurrentProgram (0); }, 0, loaded (a, fileA), 0 },
        { "a state", [&] { instance->setStateInformation (stateB.getData(), (int) stateB.getSize()); }, 1,
          loaded (b, restored), 1 },
        // The failure puts the host's program back to the instrument that plays.
        // Its load may fail before the host looks, so only the end is checked.
        { "a state whose instrument fails", [&] { instance->setStateInformation (stateBroken.getData(), (int) stateBroken.getSize()); }, -1,
          [&] { return instance->getCurrentProgram() == 1; }, 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        c.ask();
        if (c.rightAfter >= 0)
            EXPECT_EQ (instance->getCurrentProgram(), c.rightAfter);
        EXPECT_TRUE (runHostUntil (*instance, c.ended)) << "the host never saw the load end";
        EXPECT_EQ (instance->getCurrentProgram(), c.afterTheLoad);

        // JUCE's hosting hands the values it was just told back to the plug-in
        // on a 60 Hz timer; they must arrive before the next case asks for
        // another instrument, or they would land on it.
        const auto settled = juce::Time::getMillisecondCounter() + 250;
        runHostUntil (*instance, [settled] { return juce::Time::getMillisecondCounter() >= settled; });
    }

    // The failed state left the engine and the host's values alone.
    EXPECT_TRUE (hostReads (*instance, restored));
}

//==============================================================================
// As plug-in validators check a restore: the state is saved, every parameter
// is set to a random value (and the plug-in plays them), the saved state is
// restored, and every parameter is read at once, before the restore's job
// can have run; then again once the job has run and its completion has told
// the host. Group parameters of groups the instrument lacks take part too.
TEST (StateRoundTrip, EveryParameterReadsTheRestoredValueAtOnce)
{
    const auto instruments = testRoot.getChildFile ("validator");
    auto fixture = fixtureInstrument();
    // Values apart from the parameters' defaults and from one another.
    fixture.settings.lfoRate = 7.5f;
    fixture.settings.lfoDepth = 0.35f;
    // Not the mod wheel: the controller reset after a load would set the
    // depth to 0 behind the host's back.
    fixture.settings.modSource = 0;
    fixture.settings.glideTime = 120.0f;
    fixture.settings.cutoff = 0.4f;
    fixture.settings.delayOn = 1;
    fixture.settings.delayTime = 1.5f;
    fixture.settings.reverbMix = 0.25f;
    fixture.groups[0].settings.attackScale = 1.5f;
    fixture.groups[0].settings.groupPan = -0.4f;
    const auto file = instruments.getChildFile ("Validator.zse");
    ASSERT_TRUE (fixture.write (file.getFullPathName().toStdString()));

    auto instance = createInstance (homeRemembering ("home-validator", instruments));
    ASSERT_NE (instance, nullptr);
    ASSERT_TRUE (runHostUntil (*instance, [&] {
        const auto d = decodedState (*instance);
        return d && d->path == file.getFullPathName()
            && hostReads (*instance, { { "LFO Rate", 0.001f, 20.0f, 7.5f }, { "Group 1 Attack", 0.0f, 2.0f, 1.5f } });
    })) << "the fixture did not load";

    std::vector<juce::AudioProcessorParameter*> parameters;
    for (auto* p : instance->getParameters())
        if (p != instance->getBypassParameter() && p->isAutomatable())
            parameters.push_back (p);
    ASSERT_GE (parameters.size(), 93u);

    juce::MemoryBlock saved;
    instance->getStateInformation (saved);
    const auto savedPlugin = pluginState (*instance);
    ASSERT_TRUE (savedPlugin.has_value());
    std::vector<float> savedValues;
    for (auto* p : parameters)
        savedValues.push_back (p->getValue());

    auto differences = [&] {
        std::string text;
        for (std::size_t i = 0; i < parameters.size(); ++i)
            if (std::abs (parameters[i]->getValue() - savedValues[i]) > 1.0e-5f)
                text += "\n  " + parameters[i]->getName (64).toStdString() + ": " + std::to_string (parameters[i]->getValue())
                      + " instead of " + std::to_string (savedValues[i]);
        return text;
    };

    for (const int seed : { 1, 7, 23, 1001 })
    {
        SCOPED_TRACE ("seed " + std::to_string (seed));
        juce::Random random (seed);
        for (auto* p : parameters)
            p->setValue (random.nextFloat());
        // The plug-in holds the random values before the restore.
        ASSERT_TRUE (runHostUntil (*instance, [&] { return pluginState (*instance) != savedPlugin; }));

        instance->setStateInformation (saved.getData(), static_cast<int> (saved.getSize()));
        EXPECT_EQ (differences(), "") << "right after the restore";

        // The job has run once the plug-in saves its engine again; its
        // completion, queued before that, changes nothing.
        ASSERT_TRUE (runHostUntil (*instance, [&] { return pluginState (*instance) == savedPlugin; }));
        juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
        EXPECT_EQ (differences(), "") << "after the restore's job";
    }
}

//==============================================================================
// A preset or project whose JUCE trailer was damaged or crafted. JUCE's VST3
// client ends the component's block with
//   <plug-in bytes> <int64 0> <private data> <int64 private size> "JUCEPrivateData"
// and takes the size and the private data from the host's bytes. A size that
// does not fit the block, or private data the wrapper did not write, is
// refused: the plug-in keeps its values, nothing is read outside the block
// (ASan), and the next valid state restores.
namespace
{
juce::MemoryBlock withTrailerSize (const juce::MemoryBlock& chunk, std::uint64_t size)
{
    juce::MemoryBlock damaged (chunk);
    const auto at = damaged.getSize() - std::strlen (privateDataMarker) - 8;
    for (std::size_t i = 0; i < 8; ++i)
        damaged[static_cast<int> (at + i)] = static_cast<char> (size >> (8 * i));
    return damaged;
}

juce::MemoryBlock bytesOf (const Bytes& bytes)
{
    return juce::MemoryBlock (bytes.data(), bytes.size());
}

// The plug-in's bytes with a trailer around the given private data.
juce::MemoryBlock withPrivateData (const Bytes& plugin, const juce::MemoryBlock& privateData)
{
    juce::MemoryOutputStream out;
    out.write (plugin.data(), plugin.size());
    out.writeInt64 (0);
    out << privateData;
    out.writeInt64 (static_cast<juce::int64> (privateData.getSize()));
    out.write (privateDataMarker, std::strlen (privateDataMarker));
    return out.getMemoryBlock();
}

// Private data in JUCE's tree format whose counts ask for far more than its
// bytes hold: trees nested `depth` deep, or an array of 2^31 - 1 values.
juce::MemoryBlock nestedTrees (int depth)
{
    juce::MemoryOutputStream out;
    for (int i = 0; i < depth; ++i)
    {
        out.writeString ("a");
        out.writeCompressedInt (0); // properties
        out.writeCompressedInt (1); // children
    }
    return out.getMemoryBlock();
}

juce::MemoryBlock hugeArray()
{
    juce::MemoryOutputStream out;
    out.writeString (privateDataMarker);
    out.writeCompressedInt (1);
    out.writeString ("Bypass");
    out.writeCompressedInt (1);
    out.writeByte (7); // an array
    out.writeCompressedInt (0x7fffffff);
    return out.getMemoryBlock();
}
} // namespace

TEST (StateRoundTrip, ADamagedTrailerIsRefusedAndTheNextStateRestores)
{
    const auto instruments = testRoot.getChildFile ("trailer");
    const auto file = instruments.getChildFile ("Trailer.zse");
    ASSERT_TRUE (fixtureInstrument().write (file.getFullPathName().toStdString()));

    auto instance = createInstance (homeRemembering ("home-trailer", instruments));
    ASSERT_NE (instance, nullptr);
    const std::vector<HostValue> fileValues = { { "Gain", -60.0f, 6.0f, -3.0f }, { "Pan", -1.0f, 1.0f, -0.2f } };
    ASSERT_TRUE (runHostUntil (*instance, [&] {
        const auto d = decodedState (*instance);
        return d && d->path == file.getFullPathName() && hostReads (*instance, fileValues);
    })) << "the fixture did not load";

    juce::MemoryBlock saved;
    instance->getStateInformation (saved);
    const auto savedPlugin = pluginState (*instance);
    ASSERT_TRUE (savedPlugin.has_value());
    const auto savedDecoded = decode (*savedPlugin);
    ASSERT_TRUE (savedDecoded.has_value());
    const auto chunk = componentState (saved);
    ASSERT_TRUE (chunk.has_value());
    const auto markerBytes = std::strlen (privateDataMarker);
    ASSERT_EQ (pluginPartSize (*chunk), savedPlugin->size());
    ASSERT_GE (chunk->getSize(), savedPlugin->size() + markerBytes + 16);

    std::vector<float> savedValues;
    for (auto* p : instance->getParameters())
        savedValues.push_back (p->getValue());
    auto differences = [&] {
        std::string text;
        const auto& parameters = instance->getParameters();
        for (int i = 0; i < parameters.size(); ++i)
            if (std::abs (parameters[i]->getValue() - savedValues[static_cast<std::size_t> (i)]) > 1.0e-6f)
                text += "\n  " + parameters[i]->getName (64).toStdString() + ": " + std::to_string (parameters[i]->getValue())
                      + " instead of " + std::to_string (savedValues[static_cast<std::size_t> (i)]);
        return text;
    };

    // Only the trailer's last bytes: the size and the marker, nothing before.
    juce::MemoryBlock trailerOnly;
    trailerOnly.append (static_cast<const char*> (chunk->getData()) + chunk->getSize() - markerBytes - 8, markerBytes + 8);
    // An empty trailer one byte short: 7 of its zero word's 8 bytes.
    juce::MemoryBlock oneShort (15, true);
    oneShort.append (privateDataMarker, markerBytes);

    const std::uint64_t blockSize = chunk->getSize();
    const std::uint64_t roomForPrivateData = blockSize - markerBytes - 16;
    struct Case { const char* what; juce::MemoryBlock block; };
    const Case cases[] = {
        { "size 1", withTrailerSize (*chunk, 1) },
        { "one byte more than the block holds", withTrailerSize (*chunk, roomForPrivateData + 1) },
        { "the whole block and one", withTrailerSize (*chunk, blockSize + 1) },
        { "2^40 + 64", withTrailerSize (*chunk, (std::uint64_t (1) << 40) + 64) },
        { "2^64 - 1", withTrailerSize (*chunk, ~std::uint64_t (0)) },
        { "the trailer alone", trailerOnly },
        { "an empty trailer one byte short", oneShort },
        { "the marker cut short", juce::MemoryBlock (chunk->getData(), chunk->getSize() - 1) },
        { "private data nested 200000 deep", withPrivateData (*savedPlugin, nestedTrees (200000)) },
        { "private data holding an array of 2^31 - 1 values", withPrivateData (*savedPlugin, hugeArray()) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto damaged = withComponentState (saved, c.block);
        ASSERT_GT (damaged.getSize(), 0u);
        instance->setStateInformation (damaged.getData(), static_cast<int> (damaged.getSize()));
        EXPECT_EQ (differences(), "") << "right after the damaged state";

        // Whatever the plug-in took from it has run once it saves its engine again.
        EXPECT_TRUE (runHostUntil (*instance, [&] { return pluginState (*instance) == savedPlugin; }))
            << "the damaged state changed the plug-in's state";
        EXPECT_EQ (differences(), "") << "after the damaged state";
    }

    // A trailer with no private data, as JUCE writes it for a plug-in with a
    // bypass of its own, restores; so does the saved state after it.
    auto other = *savedDecoded;
    other.settings.gain = -12.0f;
    other.settings.pan = 0.3f;
    const auto otherPlugin = encode (file.getFullPathName(), other, 0);
    juce::MemoryBlock noPrivateData = bytesOf (otherPlugin);
    noPrivateData.append ("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16);
    noPrivateData.append (privateDataMarker, markerBytes);
    const auto restoredOther = withComponentState (saved, noPrivateData);
    instance->setStateInformation (restoredOther.getData(), static_cast<int> (restoredOther.getSize()));
    EXPECT_TRUE (runHostUntil (*instance, [&] {
        const auto d = decodedState (*instance);
        return d && d->path == file.getFullPathName() && std::abs (d->settings.gain + 12.0f) < 1.0e-4f
            && hostReads (*instance, { { "Gain", -60.0f, 6.0f, -12.0f }, { "Pan", -1.0f, 1.0f, 0.3f } });
    })) << "a trailer of size 0 did not restore";

    instance->setStateInformation (saved.getData(), static_cast<int> (saved.getSize()));
    EXPECT_TRUE (runHostUntil (*instance, [&] { return pluginState (*instance) == savedPlugin && differences().empty(); }))
        << "the saved state did not restore after the damaged ones" << differences();
}

// JUCE's wrapper keeps the host's bypass in the trailer's private data; a
// state restores the bypass it was saved with.
TEST (StateRoundTrip, TheBypassAStateHoldsRestores)
{
    auto instance = createInstance (testRoot.getChildFile ("home-bypass"));
    ASSERT_NE (instance, nullptr);
    auto* bypass = instance->getBypassParameter();
    ASSERT_NE (bypass, nullptr);

    auto savedWithBypass = [&] (bool on) {
        bypass->setValueNotifyingHost (on ? 1.0f : 0.0f);
        juce::MemoryBlock state;
        // The processor takes the host's bypass with the next block.
        const bool reached = runHostUntil (*instance, [&] {
            juce::MemoryBlock now;
            instance->getStateInformation (now);
            const auto chunk = componentState (now);
            if (! chunk || chunk->getSize() < std::strlen (privateDataMarker) + 16)
                return false;
            juce::MemoryOutputStream expected;
            juce::ValueTree privateData (privateDataMarker);
            privateData.setProperty ("Bypass", on, nullptr);
            privateData.writeToStream (expected);
            const auto size = expected.getDataSize();
            const auto* end = static_cast<const char*> (chunk->getData()) + chunk->getSize() - std::strlen (privateDataMarker) - 8;
            if (std::memcmp (end - size, expected.getData(), size) != 0)
                return false;
            state = now;
            return true;
        });
        EXPECT_TRUE (reached) << "the state never held bypass " << on;
        return state;
    };
    const auto on = savedWithBypass (true);
    const auto off = savedWithBypass (false);
    ASSERT_GT (on.getSize(), 0u);
    ASSERT_GT (off.getSize(), 0u);

    for (const auto* state : { &on, &off, &on })
    {
        const float expected = state == &on ? 1.0f : 0.0f;
        SCOPED_TRACE (expected);
        instance->setStateInformation (state->getData(), static_cast<int> (state->getSize()));
        EXPECT_EQ (bypass->getValue(), expected);
    }
}

//==============================================================================
namespace
{
// The LFO fields a restore takes back: pitch vibrato at 5 Hz.
Decoded withLfo (Decoded d, int modSource, float depth)
{
    d.settings.lfoTarget = 1;
    d.settings.lfoRate = 5.0f;
    d.settings.modSource = modSource;
    d.settings.lfoDepth = depth;
    return d;
}

// One sustained note at full velocity, after the restore's job has run.
juce::AudioBuffer<float> playLongNote (juce::AudioPluginInstance& instance)
{
    juce::MidiBuffer note;
    note.addEvent (juce::MidiMessage::noteOn (1, 69, static_cast<juce::uint8> (127)), 0);
    return play (instance, note, static_cast<int> (1.0 * hostRate));
}
} // namespace

// A project saved with LFO Depth 1.0 and reopened: the load's controller
// resets (the mod wheel's to 0 among them) reach the render after the
// restore has written the saved settings; the saved depth must outrank
// them whatever the Mod Source, and play and save as 1.0.
TEST (StateRoundTrip, ARestoredLfoDepthOutranksTheLoadsControllerResets)
{
    const auto instruments = testRoot.getChildFile ("lfo");
    const auto file = instruments.getChildFile ("Lfo.zse");
    ASSERT_TRUE (fixtureInstrument().write (file.getFullPathName().toStdString()));

    // A state of the fixture to edit, from an instance that loaded it.
    juce::MemoryBlock hostState;
    std::optional<Decoded> fileState;
    {
        auto source = createInstance (homeRemembering ("home-lfo-source", instruments));
        ASSERT_NE (source, nullptr);
        ASSERT_TRUE (runHostUntil (*source, [&] {
            fileState = decodedState (*source);
            return fileState && fileState->path == file.getFullPathName();
        }));
        source->getStateInformation (hostState);
    }

    // Without instruments of its own, so the restore is the only load.
    const auto home = testRoot.getChildFile ("home-lfo");
    home.createDirectory();
    auto restoredAndPlayed = [&] (const Decoded& wanted, Decoded& saved) {
        auto instance = createInstance (home);
        if (instance == nullptr)
            return juce::AudioBuffer<float>();
        const auto bytes = encode (file.getFullPathName(), wanted, 0);
        const auto state = withPluginState (hostState, bytes);
        instance->setStateInformation (state.getData(), static_cast<int> (state.getSize()));
        // Loaded once a save returns the engine's block, not the given one.
        runHostUntil (*instance, [&] {
            const auto d = decodedState (*instance);
            return d && d->path == file.getFullPathName() && d->settings.reserved88 == fileState->settings.reserved88
                && ! (pluginState (*instance) == bytes);
        });
        auto audio = playLongNote (*instance);
        if (const auto d = decodedState (*instance))
            saved = *d;
        return audio;
    };

    // Each marked fixture value differs from the restored one, so a save
    // equal to the given block cannot pass for the engine's.
    Decoded base = *fileState;
    base.settings.reserved88 = ~base.settings.reserved88;

    // Without vibrato: no source, depth 0 (velocity as the source would set it).
    Decoded still;
    const auto withoutDepth = restoredAndPlayed (withLfo (base, 0, 0.0f), still);
    for (int modSource = 0; modSource <= 3; ++modSource)
    {
        SCOPED_TRACE ("Mod Source " + std::to_string (modSource));
        Decoded vibrato;
        const auto withDepth = restoredAndPlayed (withLfo (base, modSource, 1.0f), vibrato);
        ASSERT_GT (withDepth.getNumSamples(), 0);
        EXPECT_EQ (vibrato.settings.modSource, modSource);
        EXPECT_EQ (vibrato.settings.lfoDepth, 1.0f) << "the saved depth was lost";
        EXPECT_GT (largestDifference (withDepth, withoutDepth), 0.05f) << "no vibrato";
    }
}

//==============================================================================
namespace
{
// An instrument named to sort first, so a new instance loads it: a sparse
// 16-bit sample held in memory, whose read takes a while.
bool writeSlowDefaultInstrument (const juce::File& folder)
{
    constexpr std::uint32_t dataBytes = 96u << 20;
    testkit::WaveWriter wave;
    wave.format (2, 16, 44100).chunk ("data", {}, dataBytes).riffSize (4 + 24 + 8 + dataBytes);
    const auto wavePath = folder.getChildFile ("slow.wav").getFullPathName().toStdString();
    if (! juce::File (wavePath).replaceWithData (wave.bytes().data(), wave.bytes().size())
        || ::truncate (wavePath.c_str(), static_cast<off_t> (wave.bytes().size() + dataBytes)) != 0)
        return false;

    testkit::InstrumentWriter w;
    w.name = "A Slow Default";
    w.settings.streaming = w.settings.fileStreaming = 0;
    w.settings.sixteenBit = w.settings.fileSixteenBit = 1;
    // Values no state below holds.
    w.settings.gain = 4.0f;
    w.settings.reverbOn = 1;
    w.settings.reverbMix = 0.9f;
    w.addGroup ("Slow").addZone ("slow.wav", nullptr, testkit::zoneSettings (60, 0, 127, dataBytes / 4));
    return w.write (folder.getChildFile ("A Slow Default.zse").getFullPathName().toStdString());
}
} // namespace

// A project reopened while a new instance still loads its default
// instrument: whatever the order in which the default's load, the host's
// restore and their completions end, the engine, the host's parameters and
// the next save end with the state's values, never the default's.
TEST (StateRoundTrip, ARestoreWinsOverTheDefaultLoadWhateverTheOrder)
{
    const auto instruments = testRoot.getChildFile ("race");
    instruments.createDirectory();
    ASSERT_TRUE (writeSlowDefaultInstrument (instruments));
    const auto slow = instruments.getChildFile ("A Slow Default.zse");
    const auto small = instruments.getChildFile ("B Small.zse");
    ASSERT_TRUE (fixtureInstrument().write (small.getFullPathName().toStdString()));
    const auto home = homeRemembering ("home-race", instruments);

    // Template states: each instrument as loaded, then values no file holds.
    juce::MemoryBlock hostState;
    std::optional<Decoded> smallState, slowState;
    {
        auto source = createInstance (home);
        ASSERT_NE (source, nullptr);
        ASSERT_TRUE (runHostUntil (*source, [&] {
            slowState = decodedState (*source);
            return slowState && slowState->path == slow.getFullPathName();
        }, 60000));
        source->setCurrentProgram (1);
        ASSERT_TRUE (runHostUntil (*source, [&] {
            smallState = decodedState (*source);
            return smallState && smallState->path == small.getFullPathName();
        }));
        source->getStateInformation (hostState);
    }
    auto marked = [] (Decoded d) {
        d = withLfo (std::move (d), 1, 1.0f);
        d.settings.gain = -12.0f;
        d.settings.pan = 0.3f;
        d.settings.reverbOn = 0;
        d.settings.reverbMix = 0.1f;
        d.settings.delayOn = 1;
        // Not restored: a save equal to the given block is the block itself.
        d.settings.reserved88 = ~d.settings.reserved88;
        return d;
    };
    const std::vector<HostValue> stateValues = {
        { "Gain", -60.0f, 6.0f, -12.0f },       { "Pan", -1.0f, 1.0f, 0.3f },
        { "LFO Depth", 0.0f, 1.0f, 1.0f },      { "Delay Enable", 0.0f, 1.0f, 1.0f },
        { "Reverb Enable", 0.0f, 1.0f, 0.0f },  { "Reverb Mix", 0.0f, 1.0f, 0.1f },
    };
    const auto forSmall = encode (small.getFullPathName(), marked (*smallState), 0);
    const auto forSlow = encode (slow.getFullPathName(), marked (*slowState), 0);

    // What the state plays and what the host must read, from an instance
    // that restored it without a race (no instruments folder of its own).
    struct Expected
    {
        std::vector<float> values;
        float level = 0.0f;
    };
    const auto quietHome = testRoot.getChildFile ("home-race-reference");
    quietHome.createDirectory();
    auto settle = [&] (juce::AudioPluginInstance& instance, const Bytes& given) {
        // The job has run once a save returns the engine, whose reserved
        // bytes are the file's; its completion has told the host once the
        // host's program matches, and JUCE's hosting hands values back on a
        // 60 Hz timer, so give that a moment too.
        const bool ended = runHostUntil (instance, [&] {
            const auto d = decodedState (instance);
            const auto g = decode (given);
            return d && g && d->path == g->path && ! (pluginState (instance) == given);
        }, 60000);
        const auto until = juce::Time::getMillisecondCounter() + 100;
        runHostUntil (instance, [until] { return juce::Time::getMillisecondCounter() >= until; });
        return ended;
    };
    auto observe = [] (juce::AudioPluginInstance& instance) {
        Expected e;
        for (auto* p : instance.getParameters())
            e.values.push_back (p->getValue());
        const auto audio = playLongNote (instance);
        e.level = audio.getRMSLevel (0, 0, audio.getNumSamples());
        return e;
    };
    auto expectedFor = [&] (const Bytes& given) {
        auto reference = createInstance (quietHome);
        const auto state = withPluginState (hostState, given);
        reference->setStateInformation (state.getData(), static_cast<int> (state.getSize()));
        EXPECT_TRUE (settle (*reference, given));
        return std::make_pair (observe (*reference), decodedState (*reference));
    };

    struct Case
    {
        const char* what;
        const Bytes& given;
        bool afterDefaultLoaded; // the default's load has run, its completion not yet
        int program;
    };
    const Case cases[] = {
        { "another instrument, restored while the default loads", forSmall, false, 1 },
        { "another instrument, restored after the default's load, before its completion", forSmall, true, 1 },
        { "the default itself, restored while it loads", forSlow, false, 0 },
        { "the default itself, restored after its load, before its completion", forSlow, true, 0 },
    };

    const BusyCores busy;
    std::vector<double> seconds;
#if defined (__SANITIZE_ADDRESS__) || defined (__SANITIZE_THREAD__)
    constexpr int rounds = 3; // sanitized rounds cost several times as much
#else
    constexpr int rounds = 12;
#endif
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto [expected, expectedSave] = expectedFor (c.given);
        ASSERT_TRUE (expectedSave.has_value());
        const auto state = withPluginState (hostState, c.given);

        for (int round = 0; round < rounds; ++round)
        {
            SCOPED_TRACE ("round " + std::to_string (round));
            const auto started = juce::Time::getMillisecondCounterHiRes();
            auto instance = createInstance (home);
            ASSERT_NE (instance, nullptr);
            if (c.afterDefaultLoaded)
            {
                // Without the message loop: the default's completion waits.
                const auto end = juce::Time::getMillisecondCounter() + 60000;
                while (! (decodedState (*instance) && decodedState (*instance)->path == slow.getFullPathName())
                       && juce::Time::getMillisecondCounter() < end)
                    juce::Thread::sleep (2);
            }
            instance->setStateInformation (state.getData(), static_cast<int> (state.getSize()));
            ASSERT_TRUE (settle (*instance, c.given)) << "the restore never ended";

            const auto seen = observe (*instance);
            // The host's MIDI CC stand-ins are not the instrument's settings:
            // JUCE's hosting caches them apart from any state, and they were
            // seen to differ between two fresh instances.
            std::string wrong;
            const auto parameters = instance->getParameters();
            for (std::size_t i = 0; i < seen.values.size(); ++i)
                if (parameters[(int) i] != parameterNamed (*instance, "Program")
                    && ! parameters[(int) i]->getName (64).startsWith ("MIDI CC")
                    && std::abs (seen.values[i] - expected.values[i]) > 1.0e-5f)
                    wrong += "\n  " + parameters[(int) i]->getName (64).toStdString() + ": " + std::to_string (seen.values[i])
                           + " instead of " + std::to_string (expected.values[i]);
            EXPECT_EQ (wrong, "");
            EXPECT_EQ (instance->getCurrentProgram(), c.program);
            EXPECT_TRUE (hostReads (*instance, stateValues));
            const auto saved = decodedState (*instance);
            ASSERT_TRUE (saved.has_value());
            EXPECT_EQ (saved->settings.gain, -12.0f);
            EXPECT_EQ (saved->settings.lfoDepth, 1.0f);
            EXPECT_EQ (saved->settings.reverbOn, 0);
            EXPECT_EQ (std::memcmp (&saved->settings, &expectedSave->settings, sizeof (saved->settings)), 0)
                << describe (*saved) << ", lfo depth " << saved->settings.lfoDepth;
            // The LFO runs freely, so its phase at the note differs by a little.
            EXPECT_NEAR (seen.level, expected.level, 0.02f * expected.level);
            seconds.push_back ((juce::Time::getMillisecondCounterHiRes() - started) / 1000.0);
        }
    }
    std::sort (seconds.begin(), seconds.end());
    std::cout << "rounds: " << seconds.size() << ", seconds per round: median " << seconds[seconds.size() / 2]
              << ", largest " << seconds.back() << std::endl;
}

int main (int argc, char** argv)
{
    // Each run gets a home of its own: the plug-in's settings file lives
    // there, never in the user's.
    const auto home = testenv::makeTemporaryFolder ("zsp-state-host");
    if (home.empty())
        return 1;
    testenv::useHome (home);
    testRoot = juce::File (juce::String::fromUTF8 (home.c_str()));

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        ::testing::InitGoogleTest (&argc, argv);
        result = RUN_ALL_TESTS();
    }
    juce::File (home).deleteRecursively();
    return result;
}
