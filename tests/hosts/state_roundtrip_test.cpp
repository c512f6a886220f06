// A project saved and reopened in a real host: the built VST3 bundle loaded
// through JUCE's VST3 hosting, one instance's state restored into a new one,
// and both played with the same MIDI.
#include "tools/testkit/InstrumentWriter.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

namespace
{
using Bytes = std::vector<unsigned char>;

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
// The host's state block: JUCE's VST3 host keeps the component's state as
// base64 text in XML, and JUCE's VST3 client ends that state with its own
// private data.
const char* const privateDataMarker = "JUCEPrivateData";

std::optional<juce::MemoryBlock> componentState (const juce::MemoryBlock& hostState)
{
    const auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), static_cast<int> (hostState.getSize()));
    const auto* component = xml != nullptr ? xml->getChildByName ("IComponent") : nullptr;
    juce::MemoryBlock chunk;
    if (component == nullptr || ! chunk.fromBase64Encoding (component->getAllSubText()))
        return std::nullopt;
    return chunk;
}

// How many leading bytes of the component state are the plug-in's own.
std::optional<std::size_t> pluginPartSize (const juce::MemoryBlock& chunk)
{
    const auto markerBytes = std::strlen (privateDataMarker);
    const auto size = chunk.getSize();
    const auto* data = static_cast<const char*> (chunk.getData());
    if (size < markerBytes + 16 || std::memcmp (data + size - markerBytes, privateDataMarker, markerBytes) != 0)
        return size;

    // <plug-in bytes> <int64 0> <private data> <int64 private size> <marker>
    const auto privateBytes = static_cast<std::uint64_t> (juce::ByteOrder::littleEndianInt64 (data + size - markerBytes - 8));
    if (privateBytes > size - markerBytes - 16)
        return std::nullopt;
    return static_cast<std::size_t> (size - markerBytes - 16 - privateBytes);
}

std::optional<Bytes> pluginState (juce::AudioPluginInstance& instance)
{
    juce::MemoryBlock hostState;
    instance.getStateInformation (hostState);
    const auto chunk = componentState (hostState);
    if (! chunk)
        return std::nullopt;
    const auto size = pluginPartSize (*chunk);
    if (! size)
        return std::nullopt;
    const auto* data = static_cast<const unsigned char*> (chunk->getData());
    return Bytes (data, data + *size);
}

// The host's state with the plug-in's own bytes replaced.
juce::MemoryBlock withPluginState (const juce::MemoryBlock& hostState, const Bytes& plugin)
{
    auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), static_cast<int> (hostState.getSize()));
    auto chunk = componentState (hostState);
    if (xml == nullptr || ! chunk || ! pluginPartSize (*chunk))
        return {};

    const auto own = *pluginPartSize (*chunk);
    juce::MemoryBlock replaced (plugin.data(), plugin.size());
    replaced.append (static_cast<const char*> (chunk->getData()) + own, chunk->getSize() - own);

    auto* component = xml->getChildByName ("IComponent");
    component->deleteAllTextElements();
    component->addTextElement (replaced.toBase64Encoding());

    juce::MemoryBlock result;
    juce::AudioProcessor::copyXmlToBinary (*xml, result);
    return result;
}

// The plug-in's block read back: path, settings, groups.
struct Decoded
{
    juce::String path;
    std::size_t settingsOffset = 0;
    MInstrumentSettings settings {};
    std::vector<MGroupSettings> groups;
};

std::optional<Decoded> decode (const Bytes& block)
{
    const auto nul = std::find (block.begin(), block.end(), 0);
    if (nul == block.end())
        return std::nullopt;

    Decoded d;
    d.settingsOffset = static_cast<std::size_t> (nul - block.begin()) + 1;
    d.path = juce::String::fromUTF8 (reinterpret_cast<const char*> (block.data()), static_cast<int> (d.settingsOffset - 1));
    if (block.size() < d.settingsOffset + 600)
        return std::nullopt;
    std::memcpy (&d.settings, block.data() + d.settingsOffset, sizeof (d.settings));

    std::int32_t count = 0;
    std::memcpy (&count, block.data() + d.settingsOffset + 592, 4);
    if (count < 0 || block.size() != d.settingsOffset + 600 + 580 * static_cast<std::size_t> (count))
        return std::nullopt;
    d.groups.resize (static_cast<std::size_t> (count));
    for (std::size_t j = 0; j < d.groups.size(); ++j)
        std::memcpy (&d.groups[j], block.data() + d.settingsOffset + 600 + 580 * j, 580);
    return d;
}

//==============================================================================
// A plug-in instance made the way a host makes one. The plug-in reads HOME as
// it is created, and listing the bundle's classes already creates one.
std::unique_ptr<juce::AudioPluginInstance> createInstance (const juce::File& home)
{
    ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, bundle.getFullPathName());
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

    ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    juce::PropertiesFile settings (options);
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

    // Instance A loads the fixture by itself.
    auto a = createInstance (homeA);
    ASSERT_NE (a, nullptr);
    ASSERT_TRUE (runHostUntil (*a, [&] {
        const auto state = pluginState (*a);
        const auto decoded = state ? decode (*state) : std::nullopt;
        return decoded && decoded->path == file.getFullPathName();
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
    {
        auto* parameter = parameterNamed (*a, change.name);
        ASSERT_NE (parameter, nullptr) << change.name;
        parameter->setValueNotifyingHost (change.normalised);
    }
    juce::MidiBuffer keySwitch;
    keySwitch.addEvent (juce::MidiMessage::noteOn (1, 26, static_cast<juce::uint8> (100)), 10);
    keySwitch.addEvent (juce::MidiMessage::noteOff (1, 26), 100);
    play (*a, keySwitch, blockSize);

    auto arrived = [] (const Decoded& d) {
        return d.groups.size() == 2 && std::abs (d.settings.gain + 12.0f) < 1.0e-4f && std::abs (d.settings.pan - 0.3f) < 1.0e-4f
            && std::abs (d.groups[1].groupGain + 6.0f) < 1.0e-4f && std::abs (d.groups[1].tune - 5.0f) < 1.0e-4f
            && d.groups[0].active == 0 && d.groups[1].active == 1;
    };
    ASSERT_TRUE (runHostUntil (*a, [&] {
        const auto state = pluginState (*a);
        const auto decoded = state ? decode (*state) : std::nullopt;
        return decoded && arrived (*decoded);
    })) << "the parameter changes and the key switch did not reach the engine";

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

int main (int argc, char** argv)
{
    // Each run gets a home of its own: the plug-in's settings file lives
    // there, never in the user's.
    char home[] = "/tmp/zsp-state-host-XXXXXX";
    if (::mkdtemp (home) == nullptr)
        return 1;
    ::setenv ("HOME", home, 1);
    testRoot = juce::File (home);

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        ::testing::InitGoogleTest (&argc, argv);
        result = RUN_ALL_TESTS();
    }
    juce::File (home).deleteRecursively();
    return result;
}
