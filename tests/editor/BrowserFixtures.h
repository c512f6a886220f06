#pragma once

#include "tests/editor/EditorTestHelpers.h"

#include "editor/Browser.h"
#include "editor/ZSPGUI.h"
#include "plugin/Processor.h"
#include "tests/MakeProcessor.h"
#include "tools/demo/DemoInstrument.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>


namespace editortest
{
void ignoreXErrors();
}

namespace browsertest
{
using ::makeProcessor;

// Runs the message loop until the condition holds; false after 10 s.
inline bool pumpUntil (const std::function<bool()>& condition)
{
    const auto end = juce::Time::getMillisecondCounter() + 10000;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        editortest::pumpMessages (5);
    }
    return true;
}

// Until every load has ended and its completion has run.
inline bool waitForLoads (CZSP& processor)
{
    const bool ended = pumpUntil ([&] { return ! processor.isLoading() && ! processor.hasLoaderJobs(); });
    editortest::pumpMessages (30);
    return ended;
}

// A fresh folder of this process (CTest runs tests in parallel processes).
inline juce::File scratchFolder (const juce::String& name)
{
    auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                      .getChildFile ("zsp-browser-" + juce::String (juce::SystemStats::getEnvironmentVariable ("HOME", {}).hashCode64())
                                     + "-" + juce::String (juce::Time::getHighResolutionTicks()))
                      .getChildFile (name);
    folder.deleteRecursively();
    folder.createDirectory();
    return folder;
}

// A processor with the two demo instruments of one folder, the first loaded.
// Its messages boxes are recorded; the folder it remembers is forgotten.
struct DemoProcessor
{
    juce::File folder;
    std::unique_ptr<CZSP> processor;
    std::vector<juce::String> messages;

    explicit DemoProcessor (const juce::String& folderName = "demo")
        : folder (scratchFolder (folderName))
    {
        EXPECT_TRUE (demo::writeDemo (folder.getFullPathName().toStdString()));
        processor = makeProcessor();
        processor->setMessageBoxSink ([this] (const juce::String&, const juce::String& text) { messages.push_back (text); });
        processor->scanInstrumentFolders (folder.getFullPathName());
        EXPECT_TRUE (waitForLoads (*processor));
    }
    ~DemoProcessor()
    {
        processor->getSettingsFile().removeValue ("Sonnerac:QK71 Beatloom.instruments");
        processor->getSettingsFile().removeValue (CZSPGUI::loadInstrumentKey);
        processor->getSettingsFile().saveIfNeeded();
        processor.reset();
        folder.getParentDirectory().deleteRecursively();
    }
    juce::String path (int i) const { return processor->getLibrary().getInstrumentPaths()[i]; }
};

// Records the menus shown; the test picks later (or never).
struct MenuLog
{
    std::vector<CBrowserMenu> shown;
    std::vector<juce::Component*> targets;
    std::function<void (int)> pick;
};

struct FakeMenus : CMenuPresenter
{
    explicit FakeMenus (std::shared_ptr<MenuLog> l) : log (std::move (l)) {}
    void show (const CBrowserMenu& menu, juce::Component* target, std::function<void (int)> picked) override
    {
        log->shown.push_back (menu);
        log->targets.push_back (target);
        log->pick = std::move (picked);
    }
    std::shared_ptr<MenuLog> log;
};

struct ChooserLog
{
    std::vector<CChooserRequest> requests;
    std::function<void (const juce::File&)> answer;
};

struct FakeChooser : CFileChooserPresenter
{
    explicit FakeChooser (std::shared_ptr<ChooserLog> l) : log (std::move (l)) {}
    void choose (const CChooserRequest& request, std::function<void (const juce::File&)> chosen) override
    {
        log->requests.push_back (request);
        log->answer = std::move (chosen);
    }
    std::shared_ptr<ChooserLog> log;
};

// The editor of the processor as a host gets it (the processor's active
// editor), with fake menus and choosers.
struct OpenEditor
{
    std::shared_ptr<MenuLog> menus = std::make_shared<MenuLog>();
    std::shared_ptr<ChooserLog> choosers = std::make_shared<ChooserLog>();
    std::unique_ptr<juce::AudioProcessorEditor> window;

    explicit OpenEditor (CZSP& processor) : window (processor.createEditorIfNeeded())
    {
        editor().setMenuPresenter (std::make_unique<FakeMenus> (menus));
        editor().setFileChooserPresenter (std::make_unique<FakeChooser> (choosers));
    }
    CZSPGUI& editor() { return *dynamic_cast<CZSPGUI*> (window.get()); }
};
} // namespace browsertest
