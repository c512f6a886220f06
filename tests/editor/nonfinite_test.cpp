// Instrument files and host states whose float settings are not numbers or
// infinite, on a panel with a film-strip knob, a plain knob and a fader for
// every such setting: the editor opens, the message queue settles, and every
// control shows the field's default.
#include "tests/editor/BrowserFixtures.h"

#include "editor/PlayerGUI.h"
#include "editor/ZSPGUI.h"
#include "engine/instrument/Group.h"
#include "engine/instrument/Instrument.h"
#include "plugin/Processor.h"
#include "plugin/State.h"
#include "tools/testkit/SettingsFields.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace editortest;
using browsertest::makeProcessor;
using browsertest::waitForLoads;

namespace
{
std::string controlsFor (int id)
{
    const auto n = std::to_string (id);
    return "<knob 1=\"3\" 2=\"" + n + "\"/><knob 2=\"" + n + "\"/><fader 2=\"" + n + "\"/>";
}

std::string panelLayout()
{
    std::string layout = "<player width=\"600\" height=\"300\"><images><3>"
                         + testkit::memoryBlockText (framesPng (8, 16, false, frameColour)) + "</3></images>";
    for (const auto& f : testkit::instrumentFloatFields)
        layout += controlsFor (f.controlId);
    for (const auto& f : testkit::groupFloatFields)
        layout += controlsFor (f.controlId);
    return layout + "</player>";
}

testkit::InstrumentWriter fixture()
{
    testkit::InstrumentWriter w;
    w.embedded = true;
    w.settings.streaming = w.settings.fileStreaming = 0;
    w.settings.voiceCount = w.settings.fileVoiceCount = 2;
    w.layout = panelLayout();
    auto& group = w.addGroup ("G");
    group.settings.active = 1;
    group.addZone ("s", testkit::monoSample ({ 0.5f, -0.5f, 0.25f, 0.0f }), testkit::zoneSettings (60, 60, 60, 4));
    return w;
}

// One float field set to one value that is not finite.
struct Row
{
    std::string what;
    std::function<void (MInstrumentSettings&, MGroupSettings&)> spoil;
    std::function<float (const MInstrument&)> held;
    float defaultValue;
    int controlId;
    double position;
};

std::vector<Row> rows (const testkit::NonFiniteValue& v)
{
    std::vector<Row> all;
    {
        for (const auto& f : testkit::instrumentFloatFields)
            all.push_back ({ std::string (f.name) + " " + v.name,
                             [f, v] (MInstrumentSettings& s, MGroupSettings&) { s.*f.field = v.value; },
                             [f] (const MInstrument& e) { return e.getSettings().*f.field; }, f.defaultValue, f.controlId,
                             f.defaultPosition });
        for (const auto& f : testkit::groupFloatFields)
            all.push_back ({ std::string ("group ") + f.name + " " + v.name,
                             [f, v] (MInstrumentSettings&, MGroupSettings& g) { g.*f.field = v.value; },
                             [f] (const MInstrument& e) { return e.getGroup (0)->settings.*f.field; }, f.defaultValue,
                             f.controlId, f.defaultPosition });
    }
    return all;
}

class NonFiniteSettings : public ::testing::TestWithParam<int>
{
protected:
    void SetUp() override
    {
        folder = browsertest::scratchFolder ("nonfinite");
        processor = makeProcessor();
        ASSERT_TRUE (waitForLoads (*processor));
    }
    void TearDown() override
    {
        processor.reset();
        folder.getParentDirectory().deleteRecursively();
    }

    std::vector<Row> rows() const { return ::rows (testkit::nonFiniteValues[GetParam()]); }

    // Checks the field, then opens the editor and checks every control of the row's id.
    void expectDefaultShown (const Row& row)
    {
        // Unlimited, a value that never equals itself would reach the
        // editor's knobs, and the test would hang instead of failing.
        ASSERT_EQ (row.held (processor->getEngine()), row.defaultValue);

        std::unique_ptr<juce::AudioProcessorEditor> editor (processor->createEditorIfNeeded());
        auto* window = dynamic_cast<CZSPGUI*> (editor.get());
        ASSERT_NE (window, nullptr);
        // A knob given a value that never equals itself would post its
        // change again on every message; the queue must fall quiet.
        pumpMessages (20);
        auto* player = window->getPlayer();
        ASSERT_NE (player, nullptr);
        ASSERT_EQ (player->knobs.size(), 2 * (int) (std::size (testkit::instrumentFloatFields) + std::size (testkit::groupFloatFields)));

        int shown = 0;
        for (auto* knob : player->knobs)
            if (knob->getProperties()["2"] == juce::var (row.controlId))
            {
                EXPECT_NEAR (knob->getValue(), row.position, 1e-6) << (dynamic_cast<CKnob*> (knob) ? "film strip" : "plain");
                ++shown;
            }
        for (auto* fader : player->faders)
            if (fader->getProperties()["2"] == juce::var (row.controlId))
            {
                EXPECT_NEAR (fader->getValue(), row.position, 1e-6) << "fader";
                ++shown;
            }
        EXPECT_EQ (shown, 3);
    }

    juce::File folder;
    std::unique_ptr<CZSP> processor;
};
} // namespace

TEST_P (NonFiniteSettings, InAnInstrumentFileTheEditorShowsTheDefault)
{
    // Two names in turn: a path requested again would not be loaded again.
    int n = 0;
    for (const auto& row : rows())
    {
        SCOPED_TRACE (row.what);
        auto w = fixture();
        row.spoil (w.settings, w.groups[0].settings);
        const auto file = folder.getChildFile (++n % 2 == 0 ? "a.zse" : "b.zse");
        ASSERT_TRUE (w.write (file.getFullPathName().toStdString()));
        processor->loadInstrumentFile (file.getFullPathName());
        ASSERT_TRUE (waitForLoads (*processor));
        ASSERT_EQ (processor->getLibrary().getCurrentInstrumentPath(), file.getFullPathName());
        expectDefaultShown (row);
    }
}

TEST_P (NonFiniteSettings, InAHostStateTheEditorShowsTheDefault)
{
    const auto file = folder.getChildFile ("base.zse");
    ASSERT_TRUE (fixture().write (file.getFullPathName().toStdString()));
    processor->loadInstrumentFile (file.getFullPathName());
    ASSERT_TRUE (waitForLoads (*processor));

    for (const auto& row : rows())
    {
        SCOPED_TRACE (row.what);
        auto settings = testkit::defaultInstrumentSettings();
        auto group = testkit::defaultGroupSettings();
        group.active = 1;
        row.spoil (settings, group);
        juce::MemoryBlock block;
        pluginstate::appendState (block, file.getFullPathName(), settings, { group }, 0);
        processor->setStateInformation (block.getData(), static_cast<int> (block.getSize()));
        ASSERT_TRUE (waitForLoads (*processor));
        expectDefaultShown (row);
    }
}

INSTANTIATE_TEST_SUITE_P (Values, NonFiniteSettings, ::testing::Range (0, (int) std::size (testkit::nonFiniteValues)),
                          [] (const ::testing::TestParamInfo<int>& param) {
                              return std::string (param.param == 0 ? "NaN" : param.param == 1 ? "PlusInfinity" : "MinusInfinity");
                          });
