#pragma once

#include "plugin/NoteMessages.h"

#include <juce_audio_utils/juce_audio_utils.h>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

class CZSP;
class CPlayerGUI;
class MInstrument;
class MGroup;
class RFader;

// What the panel's controls do to the engine, and how they follow it: the
// actions of every control id, the refresh that shows the engine's values,
// the notes the panel plays and the incoming MIDI it shows. Message thread
// only. Groups and zones are touched only while the engine's structure is
// held shared by trying; a load holding it makes a write be dropped (the load
// brings its own values) and a refresh be retried.
class CPanelControls : private juce::Timer
{
public:
    static constexpr int pollMilliseconds = 20;

    // (type, channel 0..15, data 1, data 2): every event the panel queues.
    using EventSink = std::function<void (int type, int channel, int data1, int data2)>;
    // Control ids 1 to 3 of a button: menus and the file chooser.
    using BrowserAction = std::function<void (int controlId)>;

    CPanelControls (CZSP& processor, CPlayerGUI& panel);
    // Queues the note-offs of every note the panel still holds.
    ~CPanelControls() override;

    // Listeners of the panel's controls.
    void sliderValueChanged (juce::Slider& knob);
    void faderValueChanged (RFader& fader);
    void buttonClicked (juce::Button& button);
    void buttonStateChanged (juce::Button& button);
    void comboBoxChanged (juce::ComboBox& box);
    void handleNoteOn (int midiChannel, int note, float velocity);
    void handleNoteOff (int midiChannel, int note);

    // The one write path of knobs and faders: x in 0..1.
    void applyControlValue (const juce::BigInteger& mask, const juce::var& id, double x);
    // Makes group i the selected and only active group, shown on the panel
    // at once (the active list follows at the render's next block); other
    // indices do nothing.
    void selectGroup (int index);

    // Shows the engine's values on every control without a control reporting
    // the change. False when a load held the engine: the refresh is retried.
    bool refreshControls();
    bool isRefreshPending() const { return refreshPending; }

    // Control position of an id for an engine value, and the double-click
    // default (negative: none). Group ids read the given group (0 without one).
    static double getControlValue (const MInstrument& engine, const MGroup* group, const juce::var& id);
    static double getDefaultControlValue (const juce::var& id);

    // Shows one message on the note buttons and knobs.
    void showMessage (const CNoteButtonMessage& message);
    // Shown with the next delivery, on every note button of its note.
    void postNoteButtonMessage (const CNoteButtonMessage& message);
    // Shows what the panel posted and what the processor received since the
    // last delivery (the timer calls this).
    void deliverMessages();

    // Queues a note-off for every note the panel started and has not ended,
    // and clears the keys it shows. Before the controls go away.
    void releaseHeldNotes();
    int getNumHeldNotes() const;

    void setEventSink (EventSink sink) { eventSink = std::move (sink); }
    void setBrowserAction (BrowserAction action) { browserAction = std::move (action); }

private:
    void timerCallback() override;

    void queueEvent (int type, int channel, int data1, int data2);
    void queueNote (bool on, int channel, int note, int velocity);
    void showOnKeyboard (int midiChannel, int note, bool on, float velocity);

    // Steps of a click: the id's action, then the setting a toggle id holds.
    void runButtonAction (juce::Button& button, int id, bool on, const juce::BigInteger& mask);
    void storeButtonToggle (const juce::Button& button, int id, bool on, const juce::BigInteger& mask);
    // Loads the instrument step places from the current one in the list.
    void stepInstrument (int step);
    void playToggledNote (const juce::Button& button, bool on);
    void requestGroupsActive (const juce::BigInteger& mask, bool on);

    // Steps of a refresh, under the held structure.
    void refreshKnobs (int numGroups);
    void refreshFaders (int numGroups);
    void refreshComboBoxes (int numGroups);
    void refreshButtons (int numGroups);
    void refreshLabels (int numGroups);
    // The group whose values a control shows: the first its mask names, else
    // the selected one; null without either.
    const MGroup* groupShownBy (const juce::Component& c, int numGroups) const;

    // Group indices of a mask under the held structure.
    juce::Array<int> groupsFor (const juce::BigInteger& mask) const;
    template <typename Write>
    void writeGroups (const juce::BigInteger& mask, Write&& write);

    CZSP& processor;
    MInstrument& engine;
    CPlayerGUI& panel;
    EventSink eventSink;
    BrowserAction browserAction;
    bool refreshPending = false;
    // Set while the panel changes the keyboard state only to show a note:
    // the keyboard listener then queues nothing.
    bool displayOnly = false;
    std::vector<CNoteButtonMessage> posted;
    // Notes the panel queued and has not ended, by channel and note: all of
    // them, and those of the on-screen keys.
    std::array<std::uint16_t, 16 * 128> started {};
    std::array<std::uint16_t, 16 * 128> keysHeld {};

    JUCE_DECLARE_NON_COPYABLE (CPanelControls)
};
