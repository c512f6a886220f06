// Loads the built VST3 bundle through JUCE's VST3 hosting, as a host does,
// and checks the identity the module's factory reports.
#include <juce_audio_processors/juce_audio_processors.h>

#include <pluginterfaces/base/ipluginbase.h>

#include <gtest/gtest.h>

#include "DynamicLibrary.h"

namespace
{
// The module lives in <bundle>/Contents/x86_64-linux.
const juce::String bundlePath = juce::File (ZSP_VST3_MODULE_DIR).getParentDirectory().getParentDirectory().getFullPathName();

// Prints the sixteen ID bytes as 32 uppercase hex digits, in the order given by order, so the text
// can be compared with the IDs the plug-in declares. On Windows the first three fields come out
// byte-swapped: bytes 3, 2, 1, 0 first, then 5, 4, then 7, 6, then 8 to 15 as stored.
juce::String uidText (const Steinberg::TUID id)
{
#ifdef _WIN32
    // COM's layout on Windows: the first three fields are little-endian.
    const int order[16] = { 3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15 };
#else
    const int order[16] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
#endif
    juce::String text;
    for (int i : order)
        text << juce::String::toHexString ((int) (unsigned char) id[i]).paddedLeft ('0', 2);
    return text.toUpperCase();
}
} // namespace

TEST (Vst3Host, FactoryReportsIdentity)
{
#ifdef _WIN32
    const juce::File module = juce::File (bundlePath).getChildFile ("Contents/x86_64-win/QK71 Beatloom.vst3");
#else
    const juce::File module = juce::File (bundlePath).getChildFile ("Contents/x86_64-linux/QK71 Beatloom.so");
#endif
    // Stops the test at once when the module file is not where the bundle layout puts it.
    ASSERT_TRUE (module.existsAsFile());

    // RTLD_NOW resolves every symbol at load time, so an unresolved import fails here with
    // dlerror's message rather than later inside a call.
    void* library = dlopen (module.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (library, nullptr) << dlerror();

#ifdef _WIN32
    // Windows modules export InitDll and ExitDll, which take no argument.
    using InitFunction = bool (*)();
    const auto init = reinterpret_cast<InitFunction> (dlsym (library, "InitDll"));
    // With InitDll present, moduleEntry becomes a lambda that only returns true, so the shared
    // calls below work on both platforms. Without InitDll it stays null and the assertion below
    // fails.
    auto moduleEntry = init != nullptr ? [] (void*) { return true; } : static_cast<bool (*) (void*)> (nullptr);
    if (init != nullptr)
        ASSERT_TRUE (init());
    auto moduleExit = reinterpret_cast<bool (*)()> (dlsym (library, "ExitDll"));
#else
    using InitFunction = bool (*) (void*);
    auto moduleEntry = reinterpret_cast<InitFunction> (dlsym (library, "ModuleEntry"));
    auto moduleExit = reinterpret_cast<bool (*)()> (dlsym (library, "ModuleExit"));
#endif
    auto getFactory = reinterpret_cast<Steinberg::IPluginFactory* (*)()> (dlsym (library, "GetPluginFactory"));
    ASSERT_NE (moduleEntry, nullptr);
    ASSERT_NE (getFactory, nullptr);
    // The entry function runs before the factory is fetched, as a host does, and receives the
    // library handle.
    ASSERT_TRUE (moduleEntry (library));

    auto* factory = getFactory();
    ASSERT_NE (factory, nullptr);

    Steinberg::PFactoryInfo info;
    // getFactoryInfo fills info; only its vendor is compared.
    ASSERT_EQ (factory->getFactoryInfo (&info), Steinberg::kResultOk);
    EXPECT_STREQ (info.vendor, "Sonnerac");

    juce::StringArray classes;
    for (int i = 0; i < factory->countClasses(); ++i)
    {
        Steinberg::PClassInfo classInfo;
        ASSERT_EQ (factory->getClassInfo (i, &classInfo), Steinberg::kResultOk);
        // Each class is recorded as category=UID text, so the two expected entries can be searched
        // for. On failure every entry found is printed.
        classes.add (juce::String (classInfo.category) + "=" + uidText (classInfo.cid));
        EXPECT_STREQ (classInfo.name, "QK71 Beatloom");
    }

    // ABCDEF01, the class word, then the manufacturer and plug-in codes.
    EXPECT_TRUE (classes.contains ("Audio Module Class=ABCDEF019182FAEB536E7263516B3731")) << classes.joinIntoString (", ");
    EXPECT_TRUE (classes.contains ("Component Controller Class=ABCDEF011234ABCD536E7263516B3731")) << classes.joinIntoString (", ");

    // The order is factory release, then the exit function, then dlclose. This keeps every call
    // into module code before that code is unmapped.
    factory->release();
    if (moduleExit != nullptr)
        moduleExit();
    dlclose (library);
}

TEST (Vst3Host, LoadsAsInstrumentWithSixteenStereoOutputs)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> descriptions;
#ifdef _WIN32
    // JUCE's hosting on Windows loads the library inside the bundle.
    format.findAllTypesForFile (descriptions, juce::File (bundlePath).getChildFile ("Contents/x86_64-win/QK71 Beatloom.vst3").getFullPathName());
#else
    // Off Windows the bundle directory itself is handed to JUCE, which finds the module inside it.
    // Exactly one plug-in type must come back.
    format.findAllTypesForFile (descriptions, bundlePath);
#endif
    ASSERT_EQ (descriptions.size(), 1);

    const auto& description = *descriptions[0];
    EXPECT_EQ (description.name, "QK71 Beatloom");
    EXPECT_EQ (description.manufacturerName, "Sonnerac");
    EXPECT_EQ (description.version, "2.10.1");
    EXPECT_TRUE (description.isInstrument);
    EXPECT_EQ (description.category, "Instrument");

    juce::String error;
    // Creates the processor at 48 kHz with 512-sample blocks. On failure, error holds JUCE's
    // reason, and the assertion prints it.
    auto instance = format.createInstanceFromDescription (description, 48000.0, 512, error);
    ASSERT_NE (instance, nullptr) << error;

    EXPECT_EQ (instance->getBusCount (true), 0);
    EXPECT_EQ (instance->getTotalNumInputChannels(), 0);
    // Sixteen stereo output buses, bus 0 named Main and buses 1 to 15 named Aux 1 to Aux 15, give
    // the 32 output channels checked below.
    ASSERT_EQ (instance->getBusCount (false), 16);
    for (int i = 0; i < 16; ++i)
    {
        auto* bus = instance->getBus (false, i);
        ASSERT_NE (bus, nullptr);
        EXPECT_EQ (bus->getName(), i == 0 ? juce::String ("Main") : "Aux " + juce::String (i));
        EXPECT_EQ (bus->getNumberOfChannels(), 2);
    }
    EXPECT_EQ (instance->getTotalNumOutputChannels(), 32);
    EXPECT_TRUE (instance->acceptsMidi());

    instance->setRateAndBufferSizeDetails (48000.0, 512);
    instance->prepareToPlay (48000.0, 512);

    juce::AudioBuffer<float> buffer (32, 512);
    int block = 0;
    // Block sizes vary down to a single sample and an odd 37, all within the 512 announced to
    // prepareToPlay. setSize with avoidReallocating keeps the original 32 x 512 allocation.
    for (int size : { 512, 64, 37, 1, 300 })
    {
        buffer.setSize (32, size, false, false, true);
        buffer.clear();
        juce::MidiBuffer midi;
        // Each block plays its own note, 60 upward, with a pitch-wheel move halfway through and
        // the note-off on the last sample. For size 1, size / 2 and size - 1 are both 0, so all
        // three events land on sample 0.
        midi.addEvent (juce::MidiMessage::noteOn (1, 60 + block, (juce::uint8) 100), 0);
        midi.addEvent (juce::MidiMessage::pitchWheel (1, 10000), size / 2);
        midi.addEvent (juce::MidiMessage::noteOff (1, 60 + block), size - 1);
        instance->processBlock (buffer, midi);

        // Only finiteness is checked: no NaN or infinity may reach any of the 32 channels.
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            for (int i = 0; i < size; ++i)
                ASSERT_TRUE (std::isfinite (buffer.getSample (c, i))) << "block " << block;
        ++block;
    }

    // releaseResources pairs with the earlier prepareToPlay and runs before the instance is
    // destroyed.
    instance->releaseResources();
    instance.reset();
}

int main (int argc, char** argv)
{
    // Keeps JUCE's message manager and other globals alive for the whole run, since the hosting
    // code uses them when scanning and creating instances.
    juce::ScopedJuceInitialiser_GUI juce;
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
