// Whole panels and the editor window on a real processor: sizes, the
// no-instruments panel, meters fed from the peak levels, rebuilds that wait
// for loads, and pictures compared with references.
#include "tests/editor/BrowserFixtures.h"

#include "editor/ZSPGUI.h"
#include "engine/instrument/Instrument.h"
#include "plugin/Processor.h"
#include "tools/demo/DemoInstrument.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

using namespace editortest;

using browsertest::DemoProcessor;
using browsertest::makeProcessor;
using browsertest::waitForLoads;

namespace
{
juce::Image snapshotOf (juce::Component& c)
{
    return c.createComponentSnapshot (c.getLocalBounds(), true, 1.0f);
}

// Relative luminance and contrast ratio as the usual readability guidance
// defines them (4.5 : 1 for small text).
double luminance (juce::Colour c)
{
    auto linear = [] (juce::uint8 v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow ((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear (c.getRed()) + 0.7152 * linear (c.getGreen()) + 0.0722 * linear (c.getBlue());
}

double contrast (juce::Colour a, juce::Colour b)
{
    const double la = luminance (a), lb = luminance (b);
    return (std::max (la, lb) + 0.05) / (std::min (la, lb) + 0.05);
}

juce::Colour meanColour (const juce::Image& image, juce::Rectangle<int> area)
{
    double r = 0, g = 0, b = 0;
    int n = 0;
    area = area.getIntersection (image.getBounds());
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x, ++n)
        {
            const auto c = image.getPixelAt (x, y);
            r += c.getRed();
            g += c.getGreen();
            b += c.getBlue();
        }
    if (n == 0)
        return {};
    return juce::Colour ((juce::uint8) std::lround (r / n), (juce::uint8) std::lround (g / n), (juce::uint8) std::lround (b / n));
}
} // namespace

TEST (EditorWindow, NoInstrumentsPanel)
{
    auto processor = makeProcessor();
    ASSERT_TRUE (processor->getLibrary().getInstrumentPaths().isEmpty());
    auto editor = std::make_unique<CZSPGUI> (*processor);
    EXPECT_EQ (editor->getWidth(), 600);
    EXPECT_EQ (editor->getHeight(), 250);
    auto* panel = editor->getNoInstrumentsPanel();
    ASSERT_NE (panel, nullptr);
    EXPECT_TRUE (panel->isVisible());
    EXPECT_FALSE (editor->getPlayer()->isVisible());
    EXPECT_FALSE (editor->isTimerRunning (CZSPGUI::meterTimer));
    ASSERT_EQ (panel->getNumChildComponents(), 2);
    auto* label = dynamic_cast<juce::Label*> (panel->getChildComponent (0));
    ASSERT_NE (label, nullptr);
    EXPECT_EQ (label->getText(), "Cannot find any instruments.");
    EXPECT_EQ (label->getBounds(), juce::Rectangle<int> (0, 0, 600, 190));
    auto* button = dynamic_cast<juce::TextButton*> (panel->getChildComponent (1));
    ASSERT_NE (button, nullptr);
    EXPECT_EQ (button->getButtonText(), "Choose folder...");
    EXPECT_EQ (button->getBounds(), juce::Rectangle<int> (225, 110, 150, 30));
}

TEST (EditorWindow, DemoInstrumentPanelAndItsPicture)
{
    DemoProcessor demo;
    ASSERT_FALSE (demo.processor->getLibrary().getInstrumentPaths().isEmpty());
    std::unique_ptr<juce::AudioProcessorEditor> editor (demo.processor->createEditorIfNeeded());
    auto* window = dynamic_cast<CZSPGUI*> (editor.get());
    ASSERT_NE (window, nullptr);
    EXPECT_EQ (window->getWidth(), 720);
    EXPECT_EQ (window->getHeight(), 300);
    EXPECT_EQ (window->getNoInstrumentsPanel(), nullptr);
    EXPECT_TRUE (window->isTimerRunning (CZSPGUI::meterTimer));
    EXPECT_FALSE (window->isResizable());
    auto* player = window->getPlayer();
    EXPECT_EQ (player->meters.size(), 2);
    EXPECT_FALSE (player->knobs.isEmpty());
    EXPECT_EQ (player->keyboards.size(), 1);
    EXPECT_EQ (window->getShownInstrument().name, demo.processor->getEngine().getName());
    expectMatchesReference (snapshotOf (*window), "demo-panel");
}

// Every text of the demo panel is clear of the widgets, which draw over
// labels, and stands out from what lies behind it.
TEST (EditorWindow, DemoPanelTextsAreUncoveredAndReadable)
{
    DemoProcessor demo;
    CZSPGUI editor (*demo.processor);
    auto* player = editor.getPlayer();
    ASSERT_EQ (editor.getWidth(), 720);

    std::vector<juce::Component*> widgets;
    for (auto* meter : player->meters)
        widgets.push_back (meter);
    for (auto* knob : player->knobs)
        widgets.push_back (knob);
    for (auto* keyboard : player->keyboards)
        widgets.push_back (keyboard);
    ASSERT_EQ (widgets.size(), 9u);

    // What lies behind the texts: the panel drawn without its labels.
    for (auto* label : player->labels)
        label->setVisible (false);
    const auto behind = snapshotOf (*player);
    for (auto* label : player->labels)
        label->setVisible (true);

    int texts = 0;
    for (auto* label : player->labels)
    {
        if (label->getText().isEmpty())
            continue;
        ++texts;
        SCOPED_TRACE (label->getText());
        for (auto* widget : widgets)
            EXPECT_FALSE (label->getBounds().intersects (widget->getBounds())) << widget->getBounds().toString();

        const auto background = meanColour (behind, label->getBounds());
        const auto text = background.overlaidWith (label->findColour (juce::Label::textColourId));
        EXPECT_GE (contrast (text, background), 4.5) << text.toDisplayString (true) << " on " << background.toDisplayString (false);
    }
    // The name, the group, the active groups, the subtitle, six knob names,
    // the meters' letters and the hint.
    EXPECT_GE (texts, 12);
}

TEST (EditorWindow, BuiltInPanelPicture)
{
    CPlayerGUI panel (nullptr);
    panel.loadLayout (withLayout (builtInLayoutText, 0xFF000000u));
    expectMatchesReference (snapshotOf (panel), "built-in-panel");
}

TEST (EditorWindow, MetersTakeTheirChannelsPeaksThenPeaksReset)
{
    DemoProcessor demo;
    CZSPGUI editor (*demo.processor);
    auto& meters = editor.getPlayer()->meters;
    ASSERT_EQ (meters.size(), 2);
    EXPECT_EQ (meters[0]->getProperties()["2"], juce::var (33));
    EXPECT_EQ (meters[1]->getProperties()["2"], juce::var (34));

    for (int i = 0; i < 200; ++i)
        RLevelMeterDriver::getInstance().tick();

    // One block whose overall left peak is 0.5 and overall right 0.25.
    juce::AudioBuffer<float> buffer (32, 16);
    buffer.clear();
    buffer.setSample (0, 3, 0.5f);
    buffer.setSample (1, 5, 0.25f);
    demo.processor->updatePeakLevels (buffer);
    ASSERT_FLOAT_EQ (demo.processor->getPeakLevel (32), 0.5f);

    editor.updateMeters();
    EXPECT_NEAR (meters[0]->getLevel(), -6.0206f, 1e-3);
    EXPECT_NEAR (meters[1]->getLevel(), -12.0412f, 1e-3);
    for (int i = 0; i < CZSP::numPeakLevels; ++i)
        EXPECT_EQ (demo.processor->getPeakLevel (i), 0.0f) << i;

    // Each peak reaches the meters on one tick only.
    meters[0]->decayLevel();
    editor.updateMeters();
    EXPECT_NEAR (meters[0]->getLevel(), -7.0206f, 1e-3);
}

TEST (EditorWindow, RebuildWaitsForLoadsAndABusyEngine)
{
    DemoProcessor demo;
    CZSPGUI editor (*demo.processor);
    const auto shownName = editor.getShownInstrument().name;
    ASSERT_EQ (editor.getWidth(), 720);

    // An older load's completion while a newer load runs: nothing changes,
    // and nothing is retried (the newer load's completion rebuilds).
    demo.processor->getEngine().setLayout ("<player width=\"400\" height=\"200\"/>");
    // The newer request is made in the library alone: no job runs for it.
    auto& library = demo.processor->getLibrary();
    const auto newer = library.requestInstrument (-1, demo.folder.getChildFile ("newer.zse").getFullPathName());
    ASSERT_TRUE (demo.processor->isLoading());
    editor.rebuildPlayer();
    EXPECT_FALSE (editor.isRebuildPending());
    library.endLoadRequest (newer.number, false);
    ASSERT_FALSE (demo.processor->isLoading());
    pumpMessages (3 * CZSPGUI::rebuildRetryMs);
    EXPECT_EQ (editor.getWidth(), 720);

    // The newer load's completion while a restore holds the structure: the
    // old panel stays until the structure is free.
    demo.processor->getEngine().lockStructure();
    editor.rebuildPlayer();
    EXPECT_TRUE (editor.isRebuildPending());
    pumpMessages (3 * CZSPGUI::rebuildRetryMs);
    EXPECT_TRUE (editor.isRebuildPending());
    EXPECT_EQ (editor.getWidth(), 720);
    demo.processor->getEngine().unlockStructure();

    const auto end = juce::Time::getMillisecondCounter() + 5000;
    while (editor.isRebuildPending() && juce::Time::getMillisecondCounter() < end)
        pumpMessages (20);
    EXPECT_FALSE (editor.isRebuildPending());
    EXPECT_EQ (editor.getWidth(), 400);
    EXPECT_EQ (editor.getHeight(), 200);
    EXPECT_EQ (editor.getShownInstrument().name, shownName);
}

TEST (EditorWindow, FailedFirstLayoutKeepsTheDefaultSize)
{
    DemoProcessor demo;
    demo.processor->getEngine().setLayout ("<player x=\"1></player>");
    std::vector<juce::String> titles;
    CPlayerGUI::setDefaultMessageSink ([&titles] (const juce::String& t, const juce::String&) { titles.push_back (t); });
    {
        CZSPGUI editor (*demo.processor);
        EXPECT_EQ (editor.getWidth(), 600);
        EXPECT_EQ (editor.getHeight(), 250);
        // Never from inside the construction: a host may build the editor
        // while it keeps the message thread parked.
        EXPECT_TRUE (titles.empty());
        EXPECT_TRUE (drainMessages());
    }
    CPlayerGUI::setDefaultMessageSink (nullptr);
    EXPECT_EQ (titles, std::vector<juce::String> { "Layout XML Format Error" });
}
