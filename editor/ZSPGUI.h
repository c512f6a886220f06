#pragma once

#include "editor/Browser.h"
#include "editor/Controls.h"
#include "editor/LoadingOverlay.h"
#include "editor/PanelSnapshot.h"
#include "editor/PlayerGUI.h"
#include "plugin/EditorLink.h"

#include <juce_audio_processors/juce_audio_processors.h>

class CZSP;

// The plug-in's window: the instrument's front panel, or a small panel when
// no instruments were found. Message thread only; the processor reaches it
// through CZSPEditorLink on that thread.
class CZSPGUI : public juce::AudioProcessorEditor,
                public juce::MidiKeyboardState::Listener,
                public juce::Slider::Listener,
                public juce::Button::Listener,
                public juce::ComboBox::Listener,
                public RFaderDelegate,
                public juce::MultiTimer,
                public CZSPEditorLink
{
public:
    enum TimerIds
    {
        meterTimer = 1,
        overlayTimer = 2,
        rebuildRetryTimer = 3,
        instrumentPressTimer = 4
    };
    static constexpr int meterPeriodMs = 50, rebuildRetryMs = 100;
    // The settings key of the folder the "Open Instrument" chooser last opened from.
    static constexpr const char* loadInstrumentKey = "load instrument";

    explicit CZSPGUI (CZSP& processor);
    ~CZSPGUI() override;

    // CZSPEditorLink
    void setLoadingColour (juce::Colour colour) override;
    // With a delay, (re)starts the overlay timer, which shows the overlay if
    // the load still runs when it fires; with 0, shows it at once if so.
    void showLoadingOverlay (int delayMilliseconds) override;
    void hideLoadingOverlay() override;
    void setLoadingProgress (float fraction) override;
    // Rebuilds from a copy of the loaded instrument. While a load runs it
    // does nothing (that load's completion rebuilds); while the engine's
    // structure is busy the panel keeps what it shows and tries again later.
    void rebuildPlayer() override;
    void refreshControls() override;

    void paint (juce::Graphics&) override;
    // Presses on the name labels open the instrument and group menus; a
    // double click on the instrument name opens "Open Instrument". The
    // instrument menu waits out the double-click interval: opened at once,
    // it would take the second press and close again, and the double click
    // would never arrive.
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;

    void timerCallback (int timerId) override;
    void updateMeters();

    // Any thread, while the editor exists: posts the fraction to the overlay;
    // dropped when the editor is gone by the time it arrives.
    void setLoadingProgressAsync (float fraction);
    CLoadingComponent* getLoadingOverlay() const { return loadingOverlay.get(); }

    // The browser (editor/Browser.cpp). Menus and choosers are asynchronous;
    // a pick arriving after the editor is gone does nothing. Without a
    // target a menu opens at the mouse.
    void showInstrumentMenu (juce::Component* target = nullptr);
    void showGroupMenu (juce::Component* target = nullptr);
    // Makes the group the selected and only active one, shown at once (the
    // render's active list follows at its next block).
    void selectGroup (int groupIndex);
    void showLoadInstrumentChooser();
    void showOpenInstrumentChooser();
    void chooseInstrumentFolder();
    void setMenuPresenter (std::unique_ptr<CMenuPresenter> presenter);
    void setFileChooserPresenter (std::unique_ptr<CFileChooserPresenter> presenter);

    static float valueToDecibels (float x, float minDb, float maxDb);
    static float decibelsToValue (float decibels, float minDb, float maxDb);

    CPlayerGUI* getPlayer() const { return player.get(); }
    juce::Component* getNoInstrumentsPanel() const { return noInstrumentsPanel.get(); }
    bool isRebuildPending() const { return rebuildPending; }
    // A press on the instrument name waiting to become a menu or a double click.
    bool isInstrumentPressPending() const { return isTimerRunning (instrumentPressTimer); }
    const CPanelSnapshot& getShownInstrument() const { return shown; }

    // What the panel's controls do: CPanelControls.
    CPanelControls* getControls() const { return controls.get(); }
    void handleNoteOn (juce::MidiKeyboardState*, int channel, int note, float velocity) override;
    void handleNoteOff (juce::MidiKeyboardState*, int channel, int note, float) override;
    void sliderValueChanged (juce::Slider*) override;
    void buttonClicked (juce::Button*) override;
    void buttonStateChanged (juce::Button*) override;
    void comboBoxChanged (juce::ComboBox*) override;
    void faderValueChanged (RFader*, bool) override;

private:
    CZSP* ownerProcessor;
    std::unique_ptr<CPlayerGUI> player;
    std::unique_ptr<CPanelControls> controls;
    std::unique_ptr<juce::Component> noInstrumentsPanel;
    std::unique_ptr<juce::Label> noInstrumentsLabel;
    std::unique_ptr<juce::TextButton> chooseFolderButton;
    CPanelSnapshot shown;
    bool rebuildPending = false;
    void showOverlayIfLoading();
    juce::Component::SafePointer<juce::Component> pressedInstrumentLabel;

    std::unique_ptr<CLoadingComponent> loadingOverlay;
    std::unique_ptr<CMenuPresenter> menuPresenter;
    std::unique_ptr<CFileChooserPresenter> chooserPresenter;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CZSPGUI)
};
