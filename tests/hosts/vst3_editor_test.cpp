// The built VST3 bundle's editor in JUCE's VST3 hosting on the X screen: a
// program picked from its menu, "Open Instrument" opened by a double click on
// the instrument's name, a panel knob dragged and automated, the editor opened
// and closed while another thread renders through the instance, and the editor
// of an instrument whose layout gives no panel.
#include <juce_audio_processors/juce_audio_processors.h>

#include "tests/BackgroundLoop.h"
#include "tests/hosts/HostState.h"

#include <gtest/gtest.h>

#include "tests/TestEnvironment.h"

#ifndef _WIN32
 #include <X11/Xlib.h>
 #include <X11/Xutil.h>
 #include <X11/extensions/XTest.h>
 #include <X11/keysym.h>

// After gtest, like the X11 headers above: Xlib's macros would break gtest's code.
 #include "tests/hosts/BadLayouts.h"
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace
{
const juce::String bundlePath = juce::File (ZSP_VST3_MODULE_DIR).getParentDirectory().getParentDirectory().getFullPathName();

// A home of its own whose settings file names an instruments folder (the
// demo instruments' by default), so that the instance loads its first
// instrument at once.
struct DemoHome
{
    juce::File home;
    juce::String previous = juce::SystemStats::getEnvironmentVariable ("HOME", {});

    explicit DemoHome (const juce::String& instrumentsFolder = ZSP_DEMO_DIR)
    {
        const auto path = testenv::makeTemporaryFolder ("zsp-vst3-editor");
        if (path.empty())
            return;
        home = juce::File (path);
        const auto settings = home.getChildFile (".config/Zarvel Sampler Player/pluginsettings.xml");
        settings.getParentDirectory().createDirectory();
        juce::XmlElement root ("PROPERTIES");
        auto* value = root.createNewChildElement ("VALUE");
        value->setAttribute ("name", "Sonnerac:QK71 Beatloom.instruments");
        value->setAttribute ("val", instrumentsFolder);
        root.writeTo (settings);
        testenv::useHome (path); // the plug-in's settings: <home>/.config
    }
    ~DemoHome()
    {
        testenv::set ("HOME", previous.toRawUTF8());
        if (home != juce::File())
            home.deleteRecursively();
    }
};

void pumpFor (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

// Runs the message loop until the condition holds or the time is up.
bool until (const std::function<bool()>& condition, int milliseconds = 10000)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (milliseconds);
    while (! condition() && juce::Time::getMillisecondCounter() < end)
        pumpFor (10);
    return condition();
}

#ifndef _WIN32
// The X display, open for the test, where pointer and keys can be faked.
struct TestDisplay
{
    Display* display = XOpenDisplay (nullptr);
    ~TestDisplay()
    {
        if (display != nullptr)
            XCloseDisplay (display);
    }
    bool canFakeInput() const
    {
        int eventBase, errorBase, major, minor;
        return display != nullptr && XTestQueryExtension (display, &eventBase, &errorBase, &major, &minor);
    }
};

// Top-level windows on the screen, bottom to top: a popup menu adds one.
std::vector<Window> topLevelWindows (Display* display)
{
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    std::vector<Window> windows;
    if (XQueryTree (display, DefaultRootWindow (display), &root, &parent, &children, &count) == 0)
        return windows;
    windows.assign (children, children + count);
    if (children != nullptr)
        XFree (children);
    return windows;
}

// A shown popup window (menus are override-redirect) that is not among the
// given ones; 0 when there is none.
Window newPopup (Display* display, const std::vector<Window>& before)
{
    for (auto window : topLevelWindows (display))
    {
        XWindowAttributes attributes {};
        if (std::find (before.begin(), before.end(), window) == before.end()
            && XGetWindowAttributes (display, window, &attributes) != 0 && attributes.override_redirect
            && attributes.map_state == IsViewable)
            return window;
    }
    return 0;
}

// A shown top-level window with the title; 0 when there is none.
Window windowTitled (Display* display, const char* title)
{
    for (auto window : topLevelWindows (display))
    {
        XWindowAttributes attributes {};
        XTextProperty name {};
        if (XGetWindowAttributes (display, window, &attributes) == 0 || attributes.map_state != IsViewable
            || XGetWMName (display, window, &name) == 0)
            continue;
        const bool match = name.value != nullptr && std::strcmp (reinterpret_cast<const char*> (name.value), title) == 0;
        if (name.value != nullptr)
            XFree (name.value);
        if (match)
            return window;
    }
    return 0;
}

void pressKey (Display* display, KeySym key)
{
    const auto code = XKeysymToKeycode (display, key);
    XTestFakeKeyEvent (display, code, True, CurrentTime);
    XTestFakeKeyEvent (display, code, False, CurrentTime);
    XFlush (display);
}
// The screen's pixels in a rectangle (the plug-in's own window included).
std::vector<std::uint32_t> grab (Display* display, int x, int y, int width, int height)
{
    std::vector<std::uint32_t> pixels;
    XImage* image = XGetImage (display, DefaultRootWindow (display), x, y, static_cast<unsigned> (width),
                               static_cast<unsigned> (height), AllPlanes, ZPixmap);
    if (image == nullptr)
        return pixels;
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column)
            pixels.push_back (static_cast<std::uint32_t> (XGetPixel (image, column, row)) & 0xffffffu);
    XDestroyImage (image);
    return pixels;
}

#endif

// The instance's editor in a window of its own, as a host shows it.
std::unique_ptr<juce::AudioProcessorEditor> showEditor (juce::AudioPluginInstance& instance)
{
    std::unique_ptr<juce::AudioProcessorEditor> editor (instance.createEditorIfNeeded());
    if (editor != nullptr)
    {
        editor->addToDesktop (0);
        editor->setVisible (true);
    }
    return editor;
}

void closeEditor (std::unique_ptr<juce::AudioProcessorEditor>& editor)
{
    editor->setVisible (false);
    editor->removeFromDesktop();
    editor.reset();
    pumpFor (10);
}

// The bundle as a host loads it, prepared for 48 kHz and blocks of 256.
void loadBundle (std::unique_ptr<juce::AudioPluginInstance>& instance)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> descriptions;
   #ifdef _WIN32
    // JUCE's hosting on Windows loads the library inside the bundle.
    format.findAllTypesForFile (descriptions, juce::File (bundlePath).getChildFile ("Contents/x86_64-win/QK71 Beatloom.vst3").getFullPathName());
   #else
    format.findAllTypesForFile (descriptions, bundlePath);
   #endif
    ASSERT_EQ (descriptions.size(), 1);
    juce::String error;
    instance = format.createInstanceFromDescription (*descriptions[0], 48000.0, 256, error);
    ASSERT_NE (instance, nullptr) << error;
    instance->setRateAndBufferSizeDetails (48000.0, 256);
    instance->prepareToPlay (48000.0, 256);
}
} // namespace

// The bundle loaded as a host loads it, with the demo instruments; its
// editor is closed and the instance released however a test ends.
class Vst3Editor : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE (loadBundle (instance)); }
    void TearDown() override
    {
        if (editor != nullptr)
            closeEditor (editor);
        if (instance != nullptr)
            instance->releaseResources();
        instance.reset();
    }

    // Shows the editor; true once it has the demo panel's 720 x 300.
    bool showDemoPanel (int milliseconds = 10000)
    {
        editor = showEditor (*instance);
        return editor != nullptr
            && until ([&] { return editor->getWidth() == 720 && editor->getHeight() == 300; }, milliseconds);
    }

    DemoHome home;
#ifndef _WIN32
    TestDisplay screen;
#endif
    std::unique_ptr<juce::AudioPluginInstance> instance;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
};

// Linux only: these tests click, drag and type through XTest, find menus and
// windows in X11's window tree and read the screen through Xlib.
#ifndef _WIN32
TEST_F (Vst3Editor, ProgramChosenFromTheInstrumentMenuLoadsAndPlays)
{
    ASSERT_TRUE (screen.canFakeInput());
    Display* display = screen.display;
    ASSERT_EQ (instance->getNumPrograms(), 2);
    ASSERT_TRUE (showDemoPanel());
    EXPECT_EQ (instance->getCurrentProgram(), 0);

    // A press on the instrument's name (the demo panel's label at 20, 8)
    // opens the instrument menu; the second item is picked with the keys.
    const auto before = topLevelWindows (display);
    const auto origin = editor->getScreenPosition();
    // The plug-in takes a press only once it has seen the pointer come in,
    // which the host cannot observe: the click is repeated until the menu is
    // there.
    Window menu = 0;
    for (int attempt = 0; attempt < 5 && menu == 0; ++attempt)
    {
        XTestFakeMotionEvent (display, -1, origin.x + 60 + attempt, origin.y + 20, CurrentTime);
        XTestFakeButtonEvent (display, 1, True, CurrentTime);
        XTestFakeButtonEvent (display, 1, False, CurrentTime);
        XFlush (display);
        until ([&] { return (menu = newPopup (display, before)) != 0; }, 2000);
    }
    ASSERT_NE (menu, 0u);
    // Xvfb runs no window manager and the menu asks for the keyboard as it
    // opens, which the server refuses while the window is not yet shown: the
    // test gives the shown menu the keyboard as a window manager would. On a
    // busy machine the keys can still be lost; while the menu stays open with
    // nothing picked they are sent again.
    for (int attempt = 0; attempt < 3 && instance->getCurrentProgram() != 1 && newPopup (display, before) == menu; ++attempt)
    {
        XSetInputFocus (display, menu, RevertToParent, CurrentTime);
        XSync (display, False);
        for (KeySym key : { XK_Down, XK_Down, XK_Return })
            pressKey (display, key);
        until ([&] { return instance->getCurrentProgram() == 1 || newPopup (display, before) != menu; }, 3000);
    }
    EXPECT_TRUE (until ([&] { return instance->getCurrentProgram() == 1; }));
    EXPECT_TRUE (until ([&] { return newPopup (display, before) == 0; }));

    // It plays once its load has ended.
    float peak = 0.0f;
    ASSERT_TRUE (until ([&] {
        juce::AudioBuffer<float> buffer (32, 256);
        buffer.clear();
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 36, (juce::uint8) 100), 0);
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
        instance->processBlock (buffer, midi);
        peak = buffer.getMagnitude (0, 256);
        return peak > 0.0f;
    }));
}

// A real double click on the instrument's name opens "Open Instrument" and no
// menu: the menu of a single press waits out the double-click interval.
TEST_F (Vst3Editor, DoubleClickOnTheInstrumentNameOpensTheFileChooser)
{
    ASSERT_TRUE (screen.canFakeInput());
    Display* display = screen.display;
    ASSERT_TRUE (showDemoPanel());
    const auto before = topLevelWindows (display);
    const auto origin = editor->getScreenPosition();

    // The plug-in takes a press only once it has seen the pointer come in,
    // which the host cannot observe: the pointer rests on the name first, and
    // the double click is repeated until the chooser is there.
    Window chooser = 0;
    for (int attempt = 0; attempt < 5 && chooser == 0; ++attempt)
    {
        XTestFakeMotionEvent (display, -1, origin.x + 60 + attempt, origin.y + 20, CurrentTime);
        XFlush (display);
        pumpFor (200);
        for (int click = 0; click < 2; ++click)
        {
            XTestFakeButtonEvent (display, 1, True, CurrentTime);
            XTestFakeButtonEvent (display, 1, False, CurrentTime);
        }
        XFlush (display);
        until ([&] { return (chooser = windowTitled (display, "Open Instrument")) != 0; }, 3000);
        // A lost second press leaves the menu of a single one: closed again.
        if (chooser == 0)
            for (Window menu; (menu = newPopup (display, before)) != 0;)
            {
                XSetInputFocus (display, menu, RevertToParent, CurrentTime);
                XSync (display, False);
                pressKey (display, XK_Escape);
                if (! until ([&] { return newPopup (display, before) != menu; }, 2000))
                    break;
            }
    }
    ASSERT_NE (chooser, 0u);
    // Well past the double-click interval, no menu has opened beside it.
    pumpFor (3 * juce::MouseEvent::getDoubleClickTimeout());
    EXPECT_EQ (newPopup (display, before), 0u);
    EXPECT_NE (windowTitled (display, "Open Instrument"), 0u);

    // Closing the editor closes its chooser.
    closeEditor (editor);
    EXPECT_TRUE (until ([&] { return windowTitled (display, "Open Instrument") == 0; }, 5000));
}

// The demo panel's Volume knob (control id 2, instrument gain) as a user
// drags it and as host automation of the Gain parameter moves it.
TEST_F (Vst3Editor, PanelKnobChangesTheSoundAndAutomationMovesTheKnob)
{
    ASSERT_TRUE (screen.canFakeInput());
    Display* display = screen.display;
    juce::AudioProcessorParameter* gain = nullptr;
    for (auto* parameter : instance->getParameters())
        if (gain == nullptr && parameter->getName (256) == "Gain")
            gain = parameter;
    ASSERT_NE (gain, nullptr);

    // Host automation reaches the plug-in with the blocks it renders.
    auto renderBlock = [&] (juce::MidiBuffer& midi) {
        juce::AudioBuffer<float> buffer (32, 256);
        buffer.clear();
        instance->processBlock (buffer, midi);
        return buffer;
    };
    // RMS of the main pair while note 60 sounds, after its attack; then its
    // release and the reverb's tail are rendered away.
    auto noteLevel = [&] {
        double sum = 0.0;
        int frames = 0;
        for (int block = 0; block < 300; ++block)
        {
            juce::MidiBuffer midi;
            if (block == 0)
                midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
            if (block == 40)
                midi.addEvent (juce::MidiMessage::noteOff (1, 60), 0);
            const auto buffer = renderBlock (midi);
            if (block >= 10 && block < 40)
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < buffer.getNumSamples(); ++i)
                        sum += static_cast<double> (buffer.getSample (c, i)) * buffer.getSample (c, i);
            frames += block >= 10 && block < 40 ? buffer.getNumSamples() : 0;
        }
        return std::sqrt (sum / (2.0 * frames));
    };

    ASSERT_TRUE (showDemoPanel());
    // The first instrument has loaded once a note sounds.
    ASSERT_TRUE (until ([&] {
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
        midi.addEvent (juce::MidiMessage::noteOff (1, 60), 255);
        return renderBlock (midi).getMagnitude (0, 256) > 0.0f;
    }));

    // The knob at (50, 84), 40 x 40, shows the file's -12 dB.
    const auto origin = editor->getScreenPosition();
    const int knobX = origin.x + 50, knobY = origin.y + 84;
    pumpFor (300);
    const auto atFileGain = grab (display, knobX, knobY, 40, 40);
    ASSERT_EQ (atFileGain.size(), 1600u);
    const double levelAtFileGain = noteLevel();
    ASSERT_GT (levelAtFileGain, 1.0e-4);

    // Dragged down: a rotary knob follows vertical drags. The plug-in takes
    // a press only once it has seen the pointer come in, which the host
    // cannot observe: the drag is repeated until the knob has moved.
    bool moved = false;
    for (int attempt = 0; attempt < 5 && ! moved; ++attempt)
    {
        XTestFakeMotionEvent (display, -1, knobX + 20 + attempt, knobY + 20, CurrentTime);
        XFlush (display);
        pumpFor (100);
        XTestFakeButtonEvent (display, 1, True, CurrentTime);
        XFlush (display);
        pumpFor (50);
        for (int step = 1; step <= 20; ++step)
        {
            XTestFakeMotionEvent (display, -1, knobX + 20 + attempt, knobY + 20 + 10 * step, CurrentTime);
            XFlush (display);
            pumpFor (15);
        }
        XTestFakeButtonEvent (display, 1, False, CurrentTime);
        XFlush (display);
        moved = until ([&] { return grab (display, knobX, knobY, 40, 40) != atFileGain; }, 2000);
    }
    ASSERT_TRUE (moved);
    // The plug-in's message thread may still be working through the drag:
    // its end is the knob's bottom, -30 dB.
    ASSERT_TRUE (until ([&] {
        const auto state = hoststate::decodedState (*instance);
        return state && state->settings.gain == -30.0f;
    })) << "the drag did not reach the knob's end";
    pumpFor (300);
    const auto dragged = grab (display, knobX, knobY, 40, 40);
    const double levelDragged = noteLevel();
    EXPECT_LT (levelDragged, levelAtFileGain * 0.5);

    // Automation of Gain to 0 dB moves the knob up and the sound with it;
    // automation back to -12 dB shows the very frame the file's value showed.
    auto automate = [&] (float decibels) {
        gain->setValueNotifyingHost ((decibels + 60.0f) / 66.0f);
        juce::MidiBuffer none;
        renderBlock (none);
    };
    automate (0.0f);
    EXPECT_TRUE (until ([&] {
        const auto now = grab (display, knobX, knobY, 40, 40);
        return now != dragged && now != atFileGain;
    }));
    EXPECT_GT (noteLevel(), levelAtFileGain * 2.0);
    automate (-12.0f);
    EXPECT_TRUE (until ([&] { return grab (display, knobX, knobY, 40, 40) == atFileGain; }));
    const double levelBack = noteLevel();
    EXPECT_GT (levelBack, levelAtFileGain * 0.8);
    EXPECT_LT (levelBack, levelAtFileGain * 1.25);
}

#endif

TEST_F (Vst3Editor, OpensAndClosesTwentyTimesWhileRendering)
{
    std::atomic<bool> finite { true };
    juce::AudioBuffer<float> buffer (32, 256);
    // Stopped when the test body ends, before the fixture releases the instance.
    BackgroundLoop audio ([&] (int n) {
        buffer.clear();
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 36 + (n % 24), (juce::uint8) 100), 0);
        midi.addEvent (juce::MidiMessage::noteOff (1, 36 + ((n + 23) % 24)), 128);
        instance->processBlock (buffer, midi);
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            if (! std::isfinite (buffer.getMagnitude (c, 0, buffer.getNumSamples())))
                finite = false;
    });

    // The first instrument loads in the background; the first editor waits
    // for it. The demo instrument's panel is 720 x 300.
    for (int round = 0; round < 20; ++round)
    {
        showDemoPanel (5000);
        ASSERT_NE (editor, nullptr) << round;
        EXPECT_EQ (editor->getWidth(), 720) << round;
        EXPECT_EQ (editor->getHeight(), 300) << round;
        pumpFor (20);

        closeEditor (editor);
    }

    audio.stop();
    EXPECT_GT (audio.getRounds(), 20);
    EXPECT_TRUE (finite.load());
}

// Linux only: it finds the message box in X11's window tree and answers it
// through XTest.
#ifndef _WIN32
// JUCE's VST3 wrapper builds the editor on the host's thread while it holds
// the plug-in's message thread parked; a message box put up from inside that
// would wait for the parked thread for good.
TEST (Vst3EditorLayoutErrors, EditorOpensAndTheMessageFollows)
{
    TestDisplay screen;
    ASSERT_TRUE (screen.canFakeInput());
    Display* display = screen.display;

    for (const auto& c : badlayouts::cases())
    {
        SCOPED_TRACE (c.name);
        char path[] = "/tmp/zsp-vst3-layout-XXXXXX";
        ASSERT_NE (::mkdtemp (path), nullptr);
        const struct Folder
        {
            juce::File folder;
            ~Folder() { folder.deleteRecursively(); }
        } instruments { juce::File (juce::String (path)) };
        const auto file = instruments.folder.getChildFile ("Bad Layout.zse");
        ASSERT_TRUE (badlayouts::writeInstrument (file.getFullPathName().toStdString(), c.layout));

        DemoHome home (instruments.folder.getFullPathName());
        std::unique_ptr<juce::AudioPluginInstance> instance;
        ASSERT_NO_FATAL_FAILURE (loadBundle (instance));
        // Loaded once a save names it: the editor is built from it at once.
        ASSERT_TRUE (until ([&] {
            const auto state = hoststate::decodedState (*instance);
            return state && state->path == file.getFullPathName();
        }));

        std::unique_ptr<juce::AudioProcessorEditor> editor;
        {
            const badlayouts::HangGuard guard ("opening the editor", std::chrono::seconds (60));
            editor = showEditor (*instance);
        }
        ASSERT_NE (editor, nullptr);

        // The message follows, and the panel is the one a failed layout leaves.
        Window alert = 0;
        EXPECT_TRUE (until ([&] { return (alert = badlayouts::findTitledWindow (display, c.alertTitle)) != 0; }));
        EXPECT_TRUE (until ([&] {
            return editor->getWidth() == badlayouts::failedPanelWidth && editor->getHeight() == badlayouts::failedPanelHeight;
        })) << editor->getWidth() << " x " << editor->getHeight();

        // Its one button takes Return; Xvfb has no window manager to give it the keyboard.
        for (int attempt = 0; attempt < 3 && alert != 0 && badlayouts::findTitledWindow (display, c.alertTitle) != 0; ++attempt)
        {
            XSetInputFocus (display, alert, RevertToParent, CurrentTime);
            XSync (display, False);
            pressKey (display, XK_Return);
            until ([&] { return badlayouts::findTitledWindow (display, c.alertTitle) == 0; }, 3000);
        }
        EXPECT_EQ (badlayouts::findTitledWindow (display, c.alertTitle), 0u);

        closeEditor (editor);
        instance->releaseResources();
        instance.reset();
    }
}

#endif

int main (int argc, char** argv)
{
    // Xvfb runs no window manager, so window-manager atoms are missing and
    // JUCE's queries of them fail; Xlib's default handler would end the
    // process on such an error. A host keeps running.
#ifndef _WIN32
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
#endif
    juce::ScopedJuceInitialiser_GUI juce;
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
