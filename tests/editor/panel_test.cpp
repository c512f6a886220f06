// Whole panels and the editor window on a real processor: sizes, the
// no-instruments panel, meters fed from the peak levels, rebuilds that wait
// for loads, and pictures compared with references.
#include "tests/editor/BrowserFixtures.h"

#include "editor/ZSPGUI.h"
#include "engine/Instrument.h"
#include "plugin/Processor.h"
#include "tools/demo/DemoInstrument.h"

#include <gtest/gtest.h>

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
} // namespace

TEST (EditorWindow, NoInstrumentsPanel)
{
    auto processor = makeProcessor();
    ASSERT_TRUE (processor->getInstrumentPaths().isEmpty());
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
    ASSERT_FALSE (demo.processor->getInstrumentPaths().isEmpty());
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
    EXPECT_EQ (window->getShownInstrument().name, demo.processor->engine.name);
    expectMatchesReference (snapshotOf (*window), "demo-panel");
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
    demo.processor->engine.layout = "<player width=\"400\" height=\"200\"/>";
    demo.processor->isLoading = true;
    editor.rebuildPlayer();
    EXPECT_FALSE (editor.isRebuildPending());
    demo.processor->isLoading = false;
    pumpMessages (3 * CZSPGUI::rebuildRetryMs);
    EXPECT_EQ (editor.getWidth(), 720);

    // The newer load's completion while a restore holds the structure: the
    // old panel stays until the structure is free.
    demo.processor->engine.lockStructure();
    editor.rebuildPlayer();
    EXPECT_TRUE (editor.isRebuildPending());
    pumpMessages (3 * CZSPGUI::rebuildRetryMs);
    EXPECT_TRUE (editor.isRebuildPending());
    EXPECT_EQ (editor.getWidth(), 720);
    demo.processor->engine.unlockStructure();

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
    demo.processor->engine.layout = "<player x=\"1></player>";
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
