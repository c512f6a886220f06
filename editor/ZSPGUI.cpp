/*
 * Builds the plug-in window and routes everything through it: control and keyboard listeners
 * forward to CPanelControls, and the processor drives loading state through the CZSPEditorLink
 * overrides. One MultiTimer does four jobs by id: polling meters, showing the loading overlay
 * after a delay, retrying a rebuild while the engine is busy, and waiting out a double click on
 * the instrument name. rebuildPlayer copies the loaded instrument into a snapshot, lays the player
 * out from it and sizes the window to match. When the library has no instruments, a fixed 600 by
 * 250 panel offers a folder chooser instead.
 */
#include "editor/ZSPGUI.h"

#include "editor/LayoutText.h"
#include "plugin/Processor.h"

#include <cmath>

CZSPGUI::CZSPGUI (CZSP& processor) : juce::AudioProcessorEditor (processor), ownerProcessor (&processor)
{
    // Made here, on the message thread, so that other threads only read it.
    juce::Component::SafePointer<CZSPGUI> { this };
    menuPresenter = std::make_unique<CPopupMenuPresenter>();
    chooserPresenter = std::make_unique<CJuceFileChooserPresenter>();

    // The size is set first because the no-instruments panel and its label take their bounds from
    // it, which makes the label 190 pixels high.
    setSize (600, 250);

    player = std::make_unique<CPlayerGUI> (this);
    addAndMakeVisible (*player);
    // Built after the player because it is handed a reference to it; the destructor resets it
    // before the player for the same reason.
    controls = std::make_unique<CPanelControls> (processor, *player);
    // Buttons 1 to 3 open the instrument menu, the group menu and "Load Instrument".
    controls->setBrowserAction ([this] (int id) {
        if (id == 1)
            showInstrumentMenu();
        else if (id == 2)
            showGroupMenu();
        else if (id == 3)
            showLoadInstrumentChooser();
    });

    // With no instrument paths, the player stays hidden behind a panel with a message and a folder
    // button, and rebuildPlayer hides that panel again once a layout loads.
    if (processor.getLibrary().getInstrumentPaths().isEmpty())
    {
        noInstrumentsPanel = std::make_unique<juce::Component>();
        noInstrumentsPanel->setBounds (0, 0, getWidth(), getHeight());

        noInstrumentsLabel = std::make_unique<juce::Label> (juce::String(), "Cannot find any instruments.");
        noInstrumentsLabel->setJustificationType (juce::Justification::centred);
        noInstrumentsLabel->setBounds (0, 0, getWidth(), getHeight() - 60);
        noInstrumentsPanel->addAndMakeVisible (*noInstrumentsLabel);

        chooseFolderButton = std::make_unique<juce::TextButton> ("Choose folder...");
        chooseFolderButton->setButtonText ("Choose folder...");
        chooseFolderButton->onClick = [this] { chooseInstrumentFolder(); };
        noInstrumentsPanel->addAndMakeVisible (*chooseFolderButton);
        chooseFolderButton->centreWithSize (150, 30);

        addAndMakeVisible (*noInstrumentsPanel);
        player->setVisible (false);
    }

    loadingOverlay = std::make_unique<CLoadingComponent>();
    // While a load runs, the overlay shows at once and the rebuild below is skipped, because that
    // load's completion rebuilds.
    if (processor.isLoading())
        loadingOverlay->showOver (*this);

    if (! processor.isLoading() && processor.getLibrary().getCurrentInstrumentPath().isNotEmpty())
        rebuildPlayer();

    if (! processor.didLastLoadSucceed())
        processor.loadInstrumentFile (processor.getLibrary().getCurrentInstrumentPath());
}

CZSPGUI::~CZSPGUI()
{
    // The timers stop first, so no meter, overlay, retry or press callback runs on members that
    // are being torn down.
    stopTimer (meterTimer);
    stopTimer (overlayTimer);
    stopTimer (rebuildRetryTimer);
    stopTimer (instrumentPressTimer);
    // Notes still held on the panel end with it.
    controls.reset();
    // An open chooser closes without calling back.
    chooserPresenter.reset();
    loadingOverlay.reset();
    // Children are detached before the owning pointers below free them, so the component tree
    // never points at a freed child.
    removeAllChildren();
    noInstrumentsPanel.reset();
    noInstrumentsLabel.reset();
    chooseFolderButton.reset();
    player.reset();
}

void CZSPGUI::rebuildPlayer()
{
    if (player == nullptr)
        return;

    // An older load's completion arrives while a newer load writes the
    // engine: the newer one's completion rebuilds, and a failed one leaves
    // the panel as it was.
    if (ownerProcessor->isLoading())
    {
        rebuildPending = false;
        stopTimer (rebuildRetryTimer);
        return;
    }

    // A busy structure (a restore under way) only delays the copy.
    CPanelSnapshot snapshot;
    // take fails while the engine's structure is busy. The retry timer then calls back every 100
    // ms until a copy succeeds, and a timer already running is left alone so repeated calls do not
    // push the retry back.
    if (! snapshot.take (ownerProcessor->getEngine()))
    {
        rebuildPending = true;
        if (! isTimerRunning (rebuildRetryTimer))
            startTimer (rebuildRetryTimer, rebuildRetryMs);
        return;
    }

    rebuildPending = false;
    stopTimer (rebuildRetryTimer);
    shown = std::move (snapshot);

    // The controls that hold notes go with the old layout.
    controls->releaseHeldNotes();
    player->loadLayout (shown);
    setBounds (0, 0, player->getWidth(), player->getHeight());
    refreshControls();
    setResizable (false, false);
    startTimer (meterTimer, meterPeriodMs);
    player->setVisible (true);
    if (noInstrumentsPanel != nullptr)
        noInstrumentsPanel->setVisible (false);
}

void CZSPGUI::refreshControls()
{
    if (controls != nullptr)
        controls->refreshControls();
}

void CZSPGUI::handleNoteOn (juce::MidiKeyboardState*, int channel, int note, float velocity)
{
    if (controls != nullptr)
        controls->handleNoteOn (channel, note, velocity);
}

void CZSPGUI::handleNoteOff (juce::MidiKeyboardState*, int channel, int note, float)
{
    if (controls != nullptr)
        controls->handleNoteOff (channel, note);
}

void CZSPGUI::sliderValueChanged (juce::Slider* slider)
{
    if (controls != nullptr && slider != nullptr)
        controls->sliderValueChanged (*slider);
}

void CZSPGUI::buttonClicked (juce::Button* button)
{
    if (controls != nullptr && button != nullptr)
        controls->buttonClicked (*button);
}

void CZSPGUI::buttonStateChanged (juce::Button* button)
{
    if (controls != nullptr && button != nullptr)
        controls->buttonStateChanged (*button);
}

void CZSPGUI::comboBoxChanged (juce::ComboBox* box)
{
    if (controls != nullptr && box != nullptr)
        controls->comboBoxChanged (*box);
}

void CZSPGUI::faderValueChanged (RFader* fader, bool)
{
    if (controls != nullptr && fader != nullptr)
        controls->faderValueChanged (*fader);
}

void CZSPGUI::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xFFD3D3D3u));
}

void CZSPGUI::timerCallback (int timerId)
{
    if (timerId == meterTimer)
        updateMeters();
    else if (timerId == overlayTimer)
    {
        stopTimer (overlayTimer);
        showOverlayIfLoading();
    }
    else if (timerId == rebuildRetryTimer)
    {
        stopTimer (rebuildRetryTimer);
        if (rebuildPending)
            rebuildPlayer();
    }
    else if (timerId == instrumentPressTimer)
    {
        stopTimer (instrumentPressTimer);
        // A label rebuilt away meanwhile took its press with it.
        if (auto* label = pressedInstrumentLabel.getComponent())
            showInstrumentMenu (label);
        pressedInstrumentLabel = nullptr;
    }
}

void CZSPGUI::setLoadingColour (juce::Colour colour)
{
    loadingOverlay->setBackgroundColour (colour);
}

void CZSPGUI::showLoadingOverlay (int delayMilliseconds)
{
    // For example, a delay of 300 restarts the overlay timer, so a second call inside that window
    // pushes the showing back. A delay of 0 shows the overlay at once, and only if the load still
    // runs.
    if (delayMilliseconds != 0)
    {
        stopTimer (overlayTimer);
        startTimer (overlayTimer, delayMilliseconds);
    }
    else
    {
        showOverlayIfLoading();
    }
}

void CZSPGUI::showOverlayIfLoading()
{
    if (ownerProcessor->isLoading())
        loadingOverlay->showOver (*this);
}

void CZSPGUI::hideLoadingOverlay()
{
    loadingOverlay->hide();
    stopTimer (overlayTimer);
}

void CZSPGUI::setLoadingProgress (float fraction)
{
    loadingOverlay->setProgress (fraction);
}

void CZSPGUI::setLoadingProgressAsync (float fraction)
{
    // The pointer is tested inside the posted call on the message thread, not when posting,
    // because the editor may close in between.
    juce::MessageManager::callAsync ([safe = SafePointer<CZSPGUI> (this), fraction] {
        if (safe != nullptr)
            safe->setLoadingProgress (fraction);
    });
}

void CZSPGUI::updateMeters()
{
    if (player != nullptr)
    {
        for (auto* meter : player->meters)
        {
            // Each meter names its 1-based channel in its controlId property. A missing or
            // non-integer id gives 0, and 0 or anything above numPeakLevels shows silence. For
            // example, id 2 reads getPeakLevel (1).
            const auto& id = meter->getProperties()[layouttext::key::controlId];
            const int channel = id.isInt() ? static_cast<int> (id) : 0;
            const float peak = channel >= 1 && channel <= CZSP::numPeakLevels ? ownerProcessor->getPeakLevel (channel - 1) : 0.0f;
            meter->setLinearLevel (peak);
        }
    }
    // Peaks are cleared after every read, so each read shows the highest level since the previous
    // one.
    ownerProcessor->resetPeakLevels();
}

float CZSPGUI::valueToDecibels (float x, float minDb, float maxDb)
{
    // The top of the scale is maxDb when that is positive, else 0 dB, and x counts down from 1
    // over the full width of the range. For example, -60..6 gives 6 dB at x = 1 and -60 at 0;
    // -60..-6 gives 0 dB at 1 and -54 at 0.
    const float p = maxDb > 0.0f ? maxDb : 0.0f;
    return (x - 1.0f) * std::abs (maxDb - minDb) + p;
}

float CZSPGUI::decibelsToValue (float decibels, float minDb, float maxDb)
{
    const float p = maxDb > 0.0f ? maxDb : 0.0f;
    // This inverts valueToDecibels using the same top p. For example, with -60..6, 0 dB maps to (0
    // - 6) / 66 + 1, about 0.909.
    const float span = std::abs (maxDb - minDb);
    // A range of no width has only its top.
    return span > 0.0f ? (decibels - p) / span + 1.0f : 1.0f;
}

juce::AudioProcessorEditor* createPluginEditor (CZSP& processor)
{
    return new CZSPGUI (processor);
}
