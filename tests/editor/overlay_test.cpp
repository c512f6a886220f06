// The loading overlay: its layout, colours and spinner, and its timeline
// over loads that the test holds open (timers driven by hand, no waiting on
// the clock).
#include "tests/editor/BrowserFixtures.h"

#include "engine/instrument/Instrument.h"
#include "tests/processor/LoadJobHold.h"
#include "tests/processor/StructureHold.h"
#include "tools/testkit/InstrumentWriter.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

using namespace browsertest;
using editortest::pumpMessages;

TEST (LoadingOverlay, Layout)
{
    struct Case
    {
        int w, h;
        juce::Rectangle<int> spinner, hint, bar;
    };
    const std::vector<Case> cases {
        { 600, 250, { 275, 62, 50, 50 }, { 0, 122, 600, 50 }, { 50, 182, 500, 25 } },
        // Not clamped.
        { 100, 100, { 25, -12, 50, 50 }, { 0, 48, 100, 50 }, { 50, 108, 0, 25 } },
    };
    for (const auto& c : cases)
    {
        CLoadingComponent overlay;
        overlay.setSize (c.w, c.h);
        EXPECT_EQ (overlay.getSpinner().getBounds(), c.spinner);
        EXPECT_EQ (overlay.getHint().getBounds(), c.hint);
        EXPECT_EQ (overlay.getProgressBar().getBounds(), c.bar);
    }

    CLoadingComponent overlay;
    EXPECT_FALSE (overlay.isOpaque());
    EXPECT_EQ (overlay.progress, -1.0);
    EXPECT_EQ (overlay.getHint().getName(), "Hint");
    EXPECT_EQ (overlay.getHint().getText(), "Please wait...");
    EXPECT_EQ (overlay.getHint().getJustificationType(), juce::Justification (juce::Justification::centred));

    // Shown over a parent: a visible child over the whole of it, in front.
    juce::Component parent;
    parent.setSize (320, 200);
    juce::Component other;
    overlay.showOver (parent);
    parent.addAndMakeVisible (other);
    overlay.hide();
    EXPECT_FALSE (overlay.isVisible());
    EXPECT_EQ (overlay.getParentComponent(), &parent);
    overlay.showOver (parent);
    EXPECT_TRUE (overlay.isVisible());
    EXPECT_EQ (overlay.getBounds(), juce::Rectangle<int> (0, 0, 320, 200));
    EXPECT_EQ (parent.getIndexOfChildComponent (&overlay), parent.getNumChildComponents() - 1);
}

TEST (LoadingOverlay, ColoursFollowTheInstrument)
{
    for (juce::uint32 argb : { 0xFF202020u, 0xFFF0F0F0u, 0xFF3366CCu })
    {
        CLoadingComponent overlay;
        overlay.setSize (200, 150);
        EXPECT_EQ (overlay.getBackgroundColour(), juce::Colour (CLoadingComponent::initialColour));
        EXPECT_EQ (editortest::pixel (editortest::render (overlay), 1, 1), CLoadingComponent::initialColour);

        const juce::Colour colour (argb);
        overlay.setBackgroundColour (colour);
        EXPECT_EQ (overlay.getHint().findColour (juce::Label::textColourId), colour.contrasting (0.7f));
        EXPECT_EQ (overlay.getProgressBar().findColour (juce::ProgressBar::foregroundColourId), colour.contrasting (0.5f));
        EXPECT_EQ (overlay.getProgressBar().findColour (juce::ProgressBar::backgroundColourId), colour);
        EXPECT_EQ (editortest::pixel (editortest::render (overlay), 1, 1), argb);
    }
}

TEST (Spinner, PetalsPositionsAndTicks)
{
    CLoadingComponent overlay;
    auto& spinner = overlay.getSpinner();
    ASSERT_EQ (spinner.getNumPositions(), 13);
    EXPECT_EQ (spinner.getPosition (0), 0.0f);
    EXPECT_NEAR (spinner.getPosition (12), 0.9996f, 1e-4);
    EXPECT_TRUE (spinner.isTicking());
    EXPECT_EQ (spinner.getCurrentPetal(), 0);

    spinner.setSize (55, 76);
    (void) editortest::render (spinner);
    const auto petal = spinner.getPetalBounds();
    EXPECT_FLOAT_EQ (petal.getWidth(), 5.0f);
    EXPECT_FLOAT_EQ (petal.getHeight(), 20.0f);
    EXPECT_FLOAT_EQ (petal.getX(), 25.0f);
    EXPECT_FLOAT_EQ (petal.getY(), 56.0f);

    // Position 0 is never lit by a tick; 12 lies on it.
    std::vector<int> lit;
    for (int i = 0; i < 14; ++i)
    {
        spinner.timerCallback();
        lit.push_back (spinner.getCurrentPetal());
    }
    EXPECT_EQ (lit, (std::vector<int> { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 1, 2 }));
    // Not on screen: a lit petal leaves nothing behind.
    EXPECT_EQ (spinner.getNumChildComponents(), 0);

    // Position 3, about a quarter turn about the point above the petal:
    // the petal's bottom centre swings to the pivot's left.
    const float pivotX = petal.getCentreX(), pivotY = petal.getY() - petal.getHeight() / 1.1f;
    float x = petal.getCentreX(), y = petal.getBottom();
    spinner.getPetalTransform (3).transformPoint (x, y);
    EXPECT_NEAR (x, pivotX - (petal.getBottom() - pivotY), 0.05);
    EXPECT_NEAR (y, pivotY, 0.05);

    spinner.setVisible (false);
    EXPECT_FALSE (spinner.isTicking());
    spinner.setVisible (true);
    EXPECT_TRUE (spinner.isTicking());
}

TEST (Spinner, FadingPetalsOnScreenGoWithTheOverlay)
{
    editortest::ignoreXErrors();
    auto overlay = std::make_unique<CLoadingComponent>();
    overlay->setSize (300, 200);
    overlay->addToDesktop (0);
    overlay->setVisible (true);
    ASSERT_TRUE (pumpUntil ([&] { return overlay->isShowing(); }));
    auto& spinner = overlay->getSpinner();
    (void) editortest::render (spinner);
    spinner.timerCallback();
    spinner.timerCallback();
    // Each lit petal leaves a fading snapshot in the spinner.
    EXPECT_EQ (spinner.getNumChildComponents(), 2);
    EXPECT_TRUE (juce::Desktop::getInstance().getAnimator().isAnimating());
    pumpMessages (20);
    overlay.reset();
    pumpMessages (50);
}

namespace
{
juce::uint32 headerColour (const juce::String& path)
{
    std::string unused;
    return static_cast<juce::uint32> (MInstrument::readFileHeader (path.toStdString(), unused, false));
}

void reportProgress (CZSP& processor, float fraction)
{
    // As the loader reports it: from another thread.
    std::thread loader ([&] { processor.loadingProgress (fraction, "group", "sample"); });
    loader.join();
}
} // namespace

TEST (LoadingOverlay, TimelineOfLoads)
{
    DemoProcessor demo;
    auto& processor = *demo.processor;
    auto open = std::make_unique<OpenEditor> (processor);
    auto* overlay = open->editor().getLoadingOverlay();
    ASSERT_NE (overlay, nullptr);
    EXPECT_FALSE (overlay->isVisible());
    auto overlayPending = [&] { return open->editor().isTimerRunning (CZSPGUI::overlayTimer); };

    // A load that ends before the timer fires never shows the overlay.
    processor.loadInstrumentAt (1);
    ASSERT_TRUE (waitForLoads (processor));
    EXPECT_FALSE (overlayPending());
    EXPECT_FALSE (overlay->isVisible());
    EXPECT_EQ (overlay->getBackgroundColour(), juce::Colour (headerColour (demo.path (1))));

    // A load held open: pending, then shown in the instrument's colour when
    // the timer fires.
    {
        StructureHold hold (processor.getEngine());
        processor.loadInstrumentAt (0);
        ASSERT_TRUE (pumpUntil (overlayPending));
        EXPECT_EQ (open->editor().getTimerInterval (CZSPGUI::overlayTimer), 1000);
        EXPECT_FALSE (overlay->isVisible());
        // The job reads the colour from the file and sends it on.
        EXPECT_TRUE (pumpUntil ([&] { return overlay->getBackgroundColour() == juce::Colour (headerColour (demo.path (0))); }));

        // A newer request restarts the wait.
        open->editor().showLoadingOverlay (1000);
        EXPECT_TRUE (overlayPending());
        open->editor().timerCallback (CZSPGUI::overlayTimer);
        EXPECT_FALSE (overlayPending());
        EXPECT_TRUE (overlay->isVisible());
        EXPECT_EQ (overlay->getBounds(), open->editor().getLocalBounds());
        EXPECT_EQ (open->editor().getIndexOfChildComponent (overlay), open->editor().getNumChildComponents() - 1);

        // Progress from the loader reaches the bar.
        reportProgress (processor, 0.25f);
        ASSERT_TRUE (pumpUntil ([&] { return overlay->progress == 0.25; }));
        open->editor().setLoadingProgressAsync (0.5f);
        ASSERT_TRUE (pumpUntil ([&] { return overlay->progress == 0.5; }));

        // The editor closed while progress is on its way: dropped.
        reportProgress (processor, 0.75f);
        open->editor().setLoadingProgressAsync (0.8f);
        open.reset();
        pumpMessages (30);

        // An editor opened during the load shows the overlay at once.
        open = std::make_unique<OpenEditor> (processor);
        overlay = open->editor().getLoadingOverlay();
        EXPECT_TRUE (overlay->isVisible());
        EXPECT_EQ (overlay->getBounds(), juce::Rectangle<int> (0, 0, 600, 250));
        EXPECT_EQ (overlay->progress, -1.0);
    }
    ASSERT_TRUE (waitForLoads (processor));
    EXPECT_FALSE (overlay->isVisible());
    EXPECT_FALSE (overlayPending());
    EXPECT_GT (overlay->progress, 0.0);
    EXPECT_LT (overlay->progress, 1.0);
    EXPECT_EQ (open->editor().getWidth(), 720);
    EXPECT_TRUE (demo.messages.empty());

    // A failed load hides the overlay; the processor's message says why.
    const auto bad = demo.folder.getChildFile ("Broken.zse");
    ASSERT_TRUE (bad.replaceWithText ("not an instrument"));
    {
        // Refused by its checks, the load never takes the structure: held at its start.
        const LoadJobHold hold (processor);
        processor.loadInstrumentFile (bad.getFullPathName());
        ASSERT_TRUE (pumpUntil (overlayPending));
        open->editor().timerCallback (CZSPGUI::overlayTimer);
        EXPECT_TRUE (overlay->isVisible());
    }
    ASSERT_TRUE (waitForLoads (processor));
    EXPECT_FALSE (overlay->isVisible());
    EXPECT_FALSE (overlayPending());
    EXPECT_EQ (demo.messages, std::vector<juce::String> { "Unable to load this instrument: " + bad.getFullPathName() });
    EXPECT_EQ (open->editor().getWidth(), 720);

    // The timer firing after the load ended shows nothing.
    open->editor().showLoadingOverlay (1000);
    open->editor().timerCallback (CZSPGUI::overlayTimer);
    EXPECT_FALSE (overlay->isVisible());
    open->editor().showLoadingOverlay (0);
    EXPECT_FALSE (overlay->isVisible());
}

namespace
{
// Holds the processor's load jobs of chosen files at their start until the
// test lets each go.
class LoadGate
{
public:
    explicit LoadGate (CZSP& p, std::set<juce::String> held) : processor (p), closed (std::move (held))
    {
        processor.setLoadJobHook ([this] (const juce::String& path) {
            std::unique_lock<std::mutex> lock (mutex);
            reached.insert (path);
            changed.notify_all();
            changed.wait (lock, [&] { return closed.count (path) == 0; });
        });
    }

    ~LoadGate()
    {
        openAll();
        // No job of these is left to call the hook.
        pumpUntil ([&] { return ! processor.hasLoaderJobs(); });
        processor.setLoadJobHook (nullptr);
    }

    bool waitUntilReached (const juce::String& path)
    {
        std::unique_lock<std::mutex> lock (mutex);
        return changed.wait_for (lock, std::chrono::seconds (10), [&] { return reached.count (path) != 0; });
    }

    void open (const juce::String& path)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        closed.erase (path);
        changed.notify_all();
    }

    void openAll()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        closed.clear();
        changed.notify_all();
    }

private:
    CZSP& processor;
    std::mutex mutex;
    std::condition_variable changed;
    std::set<juce::String> closed, reached;
};
} // namespace

// B loads while a newer request C is pending, and C fails: the panel ends on
// B (its size, background and name), in either order in which B's
// completion and C's end reach the message thread.
TEST (LoadingOverlay, ThePanelFollowsALoadThatANewerFailedRequestOutlived)
{
    DemoProcessor demo;
    auto& processor = *demo.processor;
    OpenEditor open (processor);
    const auto demoWidth = open.editor().getWidth();
    ASSERT_FALSE (open.editor().getShownInstrument().image.empty());

    // B: a panel of its own size without a background image; C: not an instrument.
    testkit::InstrumentWriter b;
    b.name = "Panel B";
    b.layout = "<player width=\"300\" height=\"120\"/>";
    b.embedded = true;
    b.addGroup ("B").addZone ("b.wav", testkit::monoSample (std::vector<float> (64, 0.25f), 44100),
                              testkit::zoneSettings (60, 0, 127, 64));
    const auto fileB = demo.folder.getChildFile ("Panel B.zse");
    ASSERT_TRUE (b.write (fileB.getFullPathName().toStdString()));
    const auto fileC = demo.folder.getChildFile ("Broken C.zse");
    ASSERT_TRUE (fileC.replaceWithText ("not an instrument"));
    const auto pathB = fileB.getFullPathName(), pathC = fileC.getFullPathName();

    for (const bool completionWhileCPending : { true, false })
    {
        SCOPED_TRACE (completionWhileCPending ? "B's completion while C is pending" : "B's completion after C's end");
        demo.messages.clear();
        {
            LoadGate gate (processor, { pathB, pathC });
            processor.loadInstrumentFile (pathB);
            ASSERT_TRUE (gate.waitUntilReached (pathB));
            processor.loadInstrumentFile (pathC);
            gate.open (pathB);
            if (completionWhileCPending)
            {
                ASSERT_TRUE (pumpUntil ([&] { return processor.getLibrary().getCurrentInstrumentPath() == pathB; }));
                ASSERT_TRUE (gate.waitUntilReached (pathC));
                pumpMessages (50); // B's completion, C still held
                gate.open (pathC);
            }
            else
            {
                // Both jobs end before the message loop hears of either.
                gate.open (pathC);
                const auto end = juce::Time::getMillisecondCounter() + 10000;
                while (processor.hasLoaderJobs() && juce::Time::getMillisecondCounter() < end)
                    juce::Thread::sleep (2);
            }
        }
        ASSERT_TRUE (waitForLoads (processor));
        EXPECT_EQ (demo.messages, std::vector<juce::String> { "Unable to load this instrument: " + pathC });
        EXPECT_EQ (processor.getLibrary().getCurrentInstrumentPath(), pathB);
        EXPECT_EQ (open.editor().getShownInstrument().name, "Panel B");
        EXPECT_TRUE (open.editor().getShownInstrument().image.empty());
        EXPECT_EQ (open.editor().getBounds(), juce::Rectangle<int> (0, 0, 300, 120));

        // Back to the demo for the next case.
        processor.loadInstrumentAt (0);
        ASSERT_TRUE (waitForLoads (processor));
        EXPECT_EQ (open.editor().getWidth(), demoWidth);
    }
}
