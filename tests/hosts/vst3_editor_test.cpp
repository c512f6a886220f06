// The built VST3 bundle's editor, opened and closed in JUCE's VST3 hosting
// while another thread renders audio through the same instance.
#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace
{
const juce::String bundlePath = juce::File (ZSP_VST3_MODULE_DIR).getParentDirectory().getParentDirectory().getFullPathName();

// A home of its own whose settings file names the demo instruments' folder,
// so that the instance loads the demo instrument at once.
struct DemoHome
{
    juce::File home;
    juce::String previous = juce::SystemStats::getEnvironmentVariable ("HOME", {});

    DemoHome()
    {
        char path[] = "/tmp/zsp-vst3-editor-XXXXXX";
        home = juce::File (::mkdtemp (path) != nullptr ? juce::String (path) : juce::String());
        const auto settings = home.getChildFile ("Zarvel Sampler Player/pluginsettings.xml");
        settings.getParentDirectory().createDirectory();
        juce::XmlElement root ("PROPERTIES");
        auto* value = root.createNewChildElement ("VALUE");
        value->setAttribute ("name", "Sonnerac:QK71 Beatloom.instruments");
        value->setAttribute ("val", ZSP_DEMO_DIR);
        root.writeTo (settings);
        ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    }
    ~DemoHome()
    {
        ::setenv ("HOME", previous.toRawUTF8(), 1);
        home.deleteRecursively();
    }
};

void pumpFor (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}
} // namespace

TEST (Vst3Editor, OpensAndClosesTwentyTimesWhileRendering)
{
    DemoHome home;
    ASSERT_TRUE (home.home.isDirectory());

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> descriptions;
    format.findAllTypesForFile (descriptions, bundlePath);
    ASSERT_EQ (descriptions.size(), 1);

    juce::String error;
    auto instance = format.createInstanceFromDescription (*descriptions[0], 48000.0, 256, error);
    ASSERT_NE (instance, nullptr) << error;
    instance->setRateAndBufferSizeDetails (48000.0, 256);
    instance->prepareToPlay (48000.0, 256);

    std::atomic<bool> rendering { true };
    std::atomic<int> blocks { 0 };
    std::atomic<bool> finite { true };
    std::thread audio;
    // Stops the render before the instance goes, however the test ends.
    struct Join
    {
        std::atomic<bool>& flag;
        std::thread& thread;
        ~Join()
        {
            flag = false;
            if (thread.joinable())
                thread.join();
        }
    } join { rendering, audio };
    audio = std::thread ([&] {
        juce::AudioBuffer<float> buffer (32, 256);
        int n = 0;
        while (rendering)
        {
            buffer.clear();
            juce::MidiBuffer midi;
            midi.addEvent (juce::MidiMessage::noteOn (1, 36 + (n % 24), (juce::uint8) 100), 0);
            midi.addEvent (juce::MidiMessage::noteOff (1, 36 + ((n + 23) % 24)), 128);
            instance->processBlock (buffer, midi);
            for (int c = 0; c < buffer.getNumChannels(); ++c)
                if (! std::isfinite (buffer.getMagnitude (c, 0, buffer.getNumSamples())))
                    finite = false;
            ++n;
            ++blocks;
            std::this_thread::yield();
        }
    });

    // The first instrument loads in the background; the first editor waits
    // for it. The demo instrument's panel is 720 x 300.
    for (int round = 0; round < 20; ++round)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (instance->createEditorIfNeeded());
        ASSERT_NE (editor, nullptr) << round;
        editor->addToDesktop (0);
        editor->setVisible (true);

        const auto until = juce::Time::getMillisecondCounter() + 5000;
        while (juce::Time::getMillisecondCounter() < until && (editor->getWidth() != 720 || editor->getHeight() != 300))
            pumpFor (10);
        EXPECT_EQ (editor->getWidth(), 720) << round;
        EXPECT_EQ (editor->getHeight(), 300) << round;
        pumpFor (20);

        editor->setVisible (false);
        editor->removeFromDesktop();
        editor.reset();
        pumpFor (10);
    }

    rendering = false;
    audio.join();
    EXPECT_GT (blocks.load(), 20);
    EXPECT_TRUE (finite.load());

    instance->releaseResources();
    instance.reset();
}

int main (int argc, char** argv)
{
    // Xvfb runs no window manager, so window-manager atoms are missing and
    // JUCE's queries of them fail; Xlib's default handler would end the
    // process on such an error. A host keeps running.
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    juce::ScopedJuceInitialiser_GUI juce;
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
