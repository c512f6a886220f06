/*
 * Connects the player panel's widgets to the engine: user changes are turned into MIDI events or
 * setting writes, and the timer shows engine state back on the panel. For a knob, choice box or
 * toggle, the code looks up a descriptor by widget kind and integer id, then writes the
 * instrument's settings or every group the widget's mask selects. Group writes happen only while
 * the processor is not busy and the structure try succeeds. Ids 200 to 327 send controller events
 * instead. Each tick shows posted and incoming note messages and retries a refresh that was
 * refused. Note-ons are counted per channel and note so that teardown can send matching note-offs.
 */
#include "editor/Controls.h"

#include "editor/LayoutText.h"
#include "editor/PlayerGUI.h"
#include "editor/WebAddress.h"
#include "editor/Widgets.h"
#include "editor/ZSPGUI.h"
#include "engine/instrument/Group.h"
#include "engine/instrument/Instrument.h"
#include "engine/instrument/SettingsFields.h"
#include "plugin/Processor.h"
#include "plugin/StoredNames.h"

#include <cmath>
#include <cstring>

namespace
{
constexpr int noteButtonId = 10;
constexpr int pitchBendId = 9;
constexpr int groupActiveId = 102; // a toggle: the render applies it as a request
// Ids 200 to 399 are controller ids, where the id minus 200 is the controller number. Id 327 is
// controller 127, and ids 328 to 399 name no controller.
constexpr int firstControllerId = 200, lastControllerId = 399, lastValidControllerId = 327;
constexpr int noteOn = 0x90, noteOff = 0x80, controller = 0xb0, pitchBend = 0xe0;
constexpr int momentaryVelocity = 100;

// Only a var holding an int counts, so a string id (a web address) or a double is refused here.
bool integerId (const juce::var& id, int& value)
{
    if (! id.isInt())
        return false;
    value = static_cast<int> (id);
    return true;
}

int idOf (const juce::Component& c, bool& isInteger)
{
    int value = 0;
    isInteger = integerId (c.getProperties()[layouttext::key::controlId], value);
    return value;
}

bool isNoteButton (const juce::Component& c)
{
    return c.getProperties()[layouttext::key::controlId] == juce::var (noteButtonId);
}

// A note number property, or -1 when the button has none.
int noteOf (const juce::Component& c)
{
    const auto& note = c.getProperties()[layouttext::key::note];
    return note.isVoid() ? -1 : static_cast<int> (note);
}

float decibelPosition (float decibels, float minDb, float maxDb)
{
    return CZSPGUI::decibelsToValue (decibels, minDb, maxDb);
}

using settingsfields::fieldOf;
using settingsfields::PanelBlock;
using settingsfields::PanelControlDescriptor;
using settingsfields::PanelKind;
using settingsfields::PanelMapping;

const PanelControlDescriptor* panelControl (PanelKind kind, int id)
{
    return settingsfields::panelControls().find (kind, id);
}

// Looks up the field at the descriptor's offset in the table for its block. An offset the table
// does not know counts as not float, so it is read and written as int32.
bool isFloatField (const PanelControlDescriptor& c)
{
    const auto& table = c.block == PanelBlock::group ? settingsfields::groupFields() : settingsfields::instrumentFields();
    const auto* field = table.findAt (c.offset);
    return field != nullptr && field->type == settingsfields::FieldType::float32;
}

// The value a knob position stands for. The arithmetic (double or float,
// where the magnitude is taken) is what stored panels have always produced.
float knobToFloat (const PanelControlDescriptor& c, double x)
{
    // Worked examples. Magnitude with shift -0.5 and scale 2 at x 0.25 gives |-0.25| * 2 = 0.5.
    // Centred with scale 24 at x 0.75 gives 6. For decibels, scale and shift are passed to
    // valueToDecibels as its two bounds, in that order.
    const float xf = static_cast<float> (x);
    switch (c.mapping)
    {
        case PanelMapping::magnitude: return static_cast<float> (std::abs (x + c.shift) * c.scale);
        case PanelMapping::scaled: return static_cast<float> (x * c.scale);
        case PanelMapping::centred: return static_cast<float> ((x - 0.5) * c.scale);
        case PanelMapping::decibels:
            return CZSPGUI::valueToDecibels (xf, static_cast<float> (c.scale), static_cast<float> (c.shift));
        case PanelMapping::direct:
        case PanelMapping::none: break;
    }
    return xf;
}

std::int32_t knobToInt (const PanelControlDescriptor& c, double x)
{
    // Scaled integers are multiplied in double and truncated toward zero: scale 127 at x 0.5 gives
    // 63.5, stored as 63. Other mappings go through the float value and truncate it.
    if (c.mapping == PanelMapping::scaled)
        return static_cast<std::int32_t> (x * c.scale);
    return static_cast<std::int32_t> (knobToFloat (c, x));
}

// Maps a stored value back to a knob position. Centred with scale 24 turns 6 into (6 + 12) / 24 =
// 0.75. Magnitude uses the same value / scale as scaled.
double floatToKnob (const PanelControlDescriptor& c, float value)
{
    const auto scale = static_cast<float> (c.scale);
    switch (c.mapping)
    {
        case PanelMapping::magnitude:
        case PanelMapping::scaled: return value / scale;
        case PanelMapping::centred: return (value + scale / 2.0f) / scale;
        case PanelMapping::decibels: return decibelPosition (value, scale, static_cast<float> (c.shift));
        case PanelMapping::direct:
        case PanelMapping::none: break;
    }
    return value;
}

double intToKnob (const PanelControlDescriptor& c, std::int32_t value)
{
    if (c.mapping == PanelMapping::scaled)
        return value / c.scale;
    return floatToKnob (c, static_cast<float> (value));
}

// The channel is masked to 0 to 15 and the note to 0 to 127, giving 2048 slots. Channel 2, note 60
// gives slot 316. Out-of-range input wraps, so note 128 lands on note 0.
std::size_t slot (int channel, int note)
{
    return static_cast<std::size_t> ((channel & 15) * 128 + (note & 127));
}
} // namespace

CPanelControls::CPanelControls (CZSP& p, CPlayerGUI& playerPanel)
    : processor (p), engine (p.getEngine()), panel (playerPanel)
{
    // Listening is switched on before the timer starts, so the processor keeps the host's messages
    // for deliverMessages to show.
    processor.setEditorListening (true);
    startTimer (pollMilliseconds);
}

CPanelControls::~CPanelControls()
{
    // The timer is stopped first so no tick runs during teardown. releaseHeldNotes then sends a
    // note-off for every note-on the panel started that is still counted.
    stopTimer();
    processor.setEditorListening (false);
    releaseHeldNotes();
}

//==============================================================================
void CPanelControls::queueEvent (int type, int channel, int data1, int data2)
{
    // A set eventSink takes every event instead of the engine's queue.
    if (eventSink)
        eventSink (type, channel, data1, data2);
    else
        engine.queueMidiEvent (type, channel, data1, data2, -1);
}

void CPanelControls::queueNote (bool on, int channel, int note, int velocity)
{
    // The count saturates at 0xffff and never drops below 0. A note-off is queued even when the
    // count is already 0; only the count is guarded.
    auto& count = started[slot (channel, note)];
    if (on)
    {
        queueEvent (noteOn, channel, note, velocity);
        if (count < 0xffff)
            ++count;
    }
    else
    {
        queueEvent (noteOff, channel, note, 0);
        if (count > 0)
            --count;
    }
}

void CPanelControls::releaseHeldNotes()
{
    // One note-off goes out per counted note-on, so a note started twice gets two, and every count
    // ends at 0.
    for (int channel = 0; channel < 16; ++channel)
        for (int note = 0; note < 128; ++note)
            for (auto& count = started[slot (channel, note)]; count > 0; --count)
                queueEvent (noteOff, channel, note, 0);
    // Clearing keysHeld stops showOnKeyboard from keeping any key down after this point.
    keysHeld.fill (0);

    // displayOnly makes the keyboard's allNotesOff callbacks return early, so they queue no
    // further note-offs.
    const juce::ScopedValueSetter<bool> display (displayOnly, true);
    panel.keyboardState.allNotesOff (0);
}

int CPanelControls::getNumHeldNotes() const
{
    int total = 0;
    for (const auto count : started)
        total += count;
    return total;
}

//==============================================================================
void CPanelControls::handleNoteOn (int midiChannel, int note, float velocity)
{
    // Notes that are only shown, and anything off the message thread, are not
    // the user's playing.
    if (displayOnly || ! juce::MessageManager::existsAndIsCurrentThread())
        return;
    // The keyboard's channels are 1-based. They are checked here and turned into 0-based channels
    // for slot and queueNote.
    if (midiChannel < 1 || midiChannel > 16 || note < 0 || note > 127)
        return;
    // A click at the very top of a key gives velocity 0, which would be a note-off.
    const int value = juce::jlimit (1, 127, static_cast<int> (velocity * 127.0f));
    queueNote (true, midiChannel - 1, note, value);
    // keysHeld counts only keys the user presses on the keyboard, unlike started, which also
    // counts note buttons. showOnKeyboard reads it.
    auto& held = keysHeld[slot (midiChannel - 1, note)];
    if (held < 0xffff)
        ++held;
}

void CPanelControls::handleNoteOff (int midiChannel, int note)
{
    if (displayOnly || ! juce::MessageManager::existsAndIsCurrentThread())
        return;
    if (midiChannel < 1 || midiChannel > 16 || note < 0 || note > 127)
        return;
    queueNote (false, midiChannel - 1, note, 0);
    auto& held = keysHeld[slot (midiChannel - 1, note)];
    if (held > 0)
        --held;
}

void CPanelControls::showOnKeyboard (int midiChannel, int note, bool on, float velocity)
{
    if (midiChannel < 1 || midiChannel > 16 || note < 0 || note > 127)
        return;
    // A key the user holds stays down: taking it away would swallow the
    // note-off its release must send.
    if (! on && keysHeld[slot (midiChannel - 1, note)] > 0)
        return;
    // While displayOnly is set, the keyboard state's callbacks into handleNoteOn and handleNoteOff
    // return early, so a shown note is not queued again.
    const juce::ScopedValueSetter<bool> display (displayOnly, true);
    if (on)
        panel.keyboardState.noteOn (midiChannel, note, velocity);
    else
        panel.keyboardState.noteOff (midiChannel, note, 0.0f);
}

//==============================================================================
void CPanelControls::buttonStateChanged (juce::Button& button)
{
    // Toggling note buttons play through buttonClicked instead. The name "reflecting" marks a
    // state set by showMessage rather than by a press.
    if (! isNoteButton (button) || button.getClickingTogglesState() || button.getName() == "reflecting")
        return;
    const int note = noteOf (button);
    // A missing note (-1) and note 0 are both ignored here.
    if (note < 1 || note > 127)
        return;

    // The last state is stored on the button, because this callback also fires on hover changes.
    // Only a press, or a release after a press, passes.
    const bool wasDown = button.getProperties()["wasDown"];
    const bool down = button.getState() == juce::Button::buttonDown;
    if (! down && ! wasDown)
        return; // a hover change

    // Channel 0 here is keyboard channel 1, hence the 1 passed to showOnKeyboard.
    queueNote (down, 0, note, down ? momentaryVelocity : 0);
    if (! panel.keyboards.isEmpty())
        showOnKeyboard (1, note, down, down ? momentaryVelocity / 127.0f : 0.0f);
    button.getProperties().set ("wasDown", down);
    // Posted so the next tick shows the press on every note button with the same note.
    postNoteButtonMessage ({ static_cast<std::uint8_t> (down ? noteOn : noteOff), static_cast<std::uint8_t> (note),
                             static_cast<std::uint8_t> (down ? momentaryVelocity : 0) });
}

void CPanelControls::postNoteButtonMessage (const CNoteButtonMessage& message)
{
    posted.push_back (message);
}

void CPanelControls::deliverMessages()
{
    // The list is taken out and emptied before anything is shown, so a message posted while
    // showing waits for the next tick.
    auto mine = std::move (posted);
    posted.clear();
    for (const auto& message : mine)
        showMessage (message);

    // The processor kept what the host sent while the editor was open; the
    // keyboard shows its notes, without them reaching the engine again.
    CNoteButtonMessage incoming;
    // At most one ring's capacity is taken per tick, so a steady stream of incoming messages
    // cannot keep one tick running.
    for (std::uint32_t n = 0; n < CNoteMessageRing::capacity && processor.takeIncomingMessage (incoming); ++n)
    {
        const int type = incoming.type();
        if (type == noteOn || type == noteOff)
            showOnKeyboard ((incoming.status & 15) + 1, incoming.data1, type == noteOn && incoming.data2 != 0,
                            incoming.data2 / 127.0f);
        showMessage (incoming);
    }
}

void CPanelControls::showMessage (const CNoteButtonMessage& message)
{
    const int type = message.type();
    const int d1 = message.data1, d2 = message.data2;

    if (type == noteOn || type == noteOff)
    {
        const auto state = type == noteOn && d2 != 0 ? juce::Button::buttonDown : juce::Button::buttonNormal;
        for (auto* button : panel.buttons)
        {
            if (! isNoteButton (*button) || noteOf (*button) != d1)
                continue;
            // The temporary name makes buttonStateChanged ignore this state change, so nothing is
            // queued or posted again. The name is cleared right after.
            button->setName ("reflecting");
            button->setState (state);
            button->setName ({});
        }
    }

    for (auto* knob : panel.knobs)
    {
        bool isInteger = false;
        const int id = idOf (*knob, isInteger);
        if (! isInteger)
            continue;
        // Controller ids react only to controller messages. Id 207 matches controller 7, and a
        // value of 64 sets it to about 0.504.
        if (id >= firstControllerId && type == controller)
        {
            if (id - firstControllerId == d1)
                setKnobValue (*knob, d2 / 127.0, juce::dontSendNotification);
        }
        else if (type == pitchBend && id == pitchBendId)
        {
            // Pitch bend is 14 bits, with d2 as the high part and d1 as the low part: d1 0 and d2
            // 64 give 8192 / 16383, about 0.50003.
            setKnobValue (*knob, static_cast<float> (d2 * 128 + d1) / 16383.0f, juce::dontSendNotification);
        }
    }
}

void CPanelControls::timerCallback()
{
    deliverMessages();
    // refreshPending stays set while a refresh is refused, so each tick retries it.
    if (refreshPending)
        refreshControls();
}

//==============================================================================
juce::Array<int> CPanelControls::groupsFor (const juce::BigInteger& mask) const
{
    return CPlayerGUI::groupIndicesForMask (mask, engine.getNumGroups(), engine.getSelectedGroupIndex());
}

// Runs write on each group the mask selects, only when the processor is not busy and the structure
// try succeeds. Otherwise the change is dropped and not retried.
template <typename Write>
void CPanelControls::writeGroups (const juce::BigInteger& mask, Write&& write)
{
    // A load holding the groups brings its own values: the change is dropped.
    if (processor.isBusy())
        return;
    const MInstrument::ScopedStructureTry structure (engine);
    if (! structure)
        return;
    for (const int index : groupsFor (mask))
        if (auto* group = engine.getGroup (index))
            write (*group);
}

void CPanelControls::sliderValueChanged (juce::Slider& knob)
{
    applyControlValue (panel.getGroupMask (&knob), knob.getProperties()[layouttext::key::controlId], knob.getValue());
}

void CPanelControls::faderValueChanged (RFader& fader)
{
    applyControlValue (panel.getGroupMask (&fader), fader.getProperties()[layouttext::key::controlId], static_cast<double> (fader.getValue()));
}

void CPanelControls::applyControlValue (const juce::BigInteger& mask, const juce::var& idValue, double x)
{
    int id = 0;
    if (! integerId (idValue, id))
        return;

    // Id 207 at x 0.5 gives lround(63.5) = 64, sent as controller 7 with value 64.
    if (id >= firstControllerId && id <= lastControllerId)
    {
        // Controller numbers end at 127: higher ids name none.
        if (id <= lastValidControllerId)
            queueEvent (controller, 0, id - firstControllerId, juce::jlimit (0, 127, static_cast<int> (std::lround (x * 127.0))));
        return;
    }

    if (const auto* c = panelControl (PanelKind::knob, id))
    {
        if (c->block == PanelBlock::group)
        {
            // The value is computed once and stored in every selected group. Groups whose
            // descriptor asks for it have their zones updated one by one.
            const float value = knobToFloat (*c, x);
            writeGroups (mask, [&] (MGroup& group) {
                storeSetting (fieldOf<float> (group.settings, c->offset), value);
                if (c->reapply)
                    group.updateZones();
            });
            return;
        }
        // Instrument controls write the edit settings, as float or int32 depending on the field's
        // type, and apply them when the descriptor asks.
        auto& s = engine.editSettings();
        if (isFloatField (*c))
            storeSetting (fieldOf<float> (s, c->offset), knobToFloat (*c, x));
        else
            storeSetting (fieldOf<std::int32_t> (s, c->offset), knobToInt (*c, x));
        if (c->reapply)
            engine.applySettings();
        return;
    }

    if (id == pitchBendId)
        engine.setPitchBend (static_cast<float> ((x - 0.5) * 2.0));
}

void CPanelControls::comboBoxChanged (juce::ComboBox& box)
{
    int id = 0;
    if (! integerId (box.getProperties()[layouttext::key::controlId], id))
        return;
    const std::int32_t index = box.getSelectedItemIndex();

    const auto* c = panelControl (PanelKind::choice, id);
    if (c == nullptr)
        return;
    if (c->block == PanelBlock::instrument)
    {
        storeSetting (fieldOf<std::int32_t> (engine.editSettings(), c->offset), index);
        if (c->reapply)
            engine.applySettings();
        return;
    }
    // Group choices are clamped to a non-negative maximum: index 5 with maximum 3 stores 3.
    // Instrument choices store the index as it is.
    const std::int32_t value = c->maximum >= 0 ? juce::jmin (index, static_cast<std::int32_t> (c->maximum)) : index;
    writeGroups (panel.getGroupMask (&box), [&] (MGroup& group) { storeSetting (fieldOf<std::int32_t> (group.settings, c->offset), value); });
}

void CPanelControls::selectGroup (int index)
{
    // The engine takes the selection at once; the panel shows it at once
    // too, as a host may not call the render while it is idle.
    if (engine.requestGroupSelection (index))
        refreshControls();
}

void CPanelControls::buttonClicked (juce::Button& button)
{
    const auto& idValue = button.getProperties()[layouttext::key::controlId];
    // A string id is a web address, and opening it is the button's only effect.
    if (idValue.isString())
    {
        webaddress::open (idValue.toString());
        return;
    }
    int id = 0;
    if (! integerId (idValue, id))
        return;

    const bool on = button.getToggleState();
    const auto mask = panel.getGroupMask (&button);
    // The action runs first, then the toggle's setting is stored. Both use the state read at the
    // click.
    runButtonAction (button, id, on, mask);
    storeButtonToggle (button, id, on, mask);
}

void CPanelControls::runButtonAction (juce::Button& button, int id, bool on, const juce::BigInteger& mask)
{
    switch (id)
    {
        case 1:
        case 2:
        case 3:
            if (browserAction)
                browserAction (id);
            break;
        case 4:
        case 5:
            stepInstrument (id == 4 ? -1 : 1);
            break;
        case 6:
        case 7:
            // The step counts from the processor's selected index, so pressing id 6 on group 0
            // asks for -1.
            selectGroup (processor.getSelectedGroupIndex() + (id == 6 ? -1 : 1));
            break;
        case 9:
            // As a button id, 9 asks for a fast release. For a knob, the same number is the pitch
            // bend.
            engine.requestFastRelease();
            break;
        case noteButtonId:
            // Only toggling note buttons play here; momentary ones play through
            // buttonStateChanged.
            if (button.getClickingTogglesState())
                playToggledNote (button, on);
            break;
        case 11:
            if (panel.website.isNotEmpty())
                webaddress::open (panel.website);
            break;
        case groupActiveId:
            requestGroupsActive (mask, on);
            break;
        default:
            break;
    }
}

void CPanelControls::stepInstrument (int step)
{
    // Outside the list the current index is -1: "next" starts at the first.
    const auto library = processor.getLibrary().getSnapshot();
    processor.loadInstrumentAt (library.currentIndex + step);
}

void CPanelControls::playToggledNote (const juce::Button& button, bool on)
{
    const int note = noteOf (button);
    if (note >= 0 && note <= 127)
        queueNote (on, 0, note, on ? momentaryVelocity : 0);
}

void CPanelControls::requestGroupsActive (const juce::BigInteger& mask, bool on)
{
    // The active list is the render's: the change is a request it applies.
    juce::Array<int> indices;
    // writeGroups is used only for its guards and mask handling. The lambda writes nothing; it
    // finds each group's index by comparing pointers. The requests are made after it returns.
    writeGroups (mask, [this, &indices] (MGroup& group) {
        for (int i = 0; i < engine.getNumGroups(); ++i)
            if (engine.getGroup (i) == &group)
                indices.add (i);
    });
    for (const int index : indices)
        on ? engine.requestGroupActivation (index) : engine.requestGroupDeactivation (index);
}

// A toggle id's setting takes the state the button had when clicked.
void CPanelControls::storeButtonToggle (const juce::Button& button, int id, bool on, const juce::BigInteger& mask)
{
    // Ids without a toggle descriptor store nothing, including the group active toggle, which goes
    // through a request.
    const auto* c = panelControl (PanelKind::toggle, id);
    if (c == nullptr)
        return;
    const std::int32_t value = on ? 1 : 0;
    if (c->block == PanelBlock::group)
    {
        writeGroups (mask, [&] (MGroup& group) { storeSetting (fieldOf<std::int32_t> (group.settings, c->offset), value); });
        return;
    }
    // Instrument toggles are stored only from toggling buttons. Group toggles are written whatever
    // the button type.
    if (button.getClickingTogglesState())
    {
        storeSetting (fieldOf<std::int32_t> (engine.editSettings(), c->offset), value);
        if (c->reapply)
            engine.applySettings();
    }
}

//==============================================================================
double CPanelControls::getControlValue (const MInstrument& engine, const MGroup* group, const juce::var& idValue)
{
    int id = 0;
    if (! integerId (idValue, id))
        return 0.0;

    if (const auto* c = panelControl (PanelKind::knob, id))
    {
        // A group control with no group shown reads as 0.
        if (c->block == PanelBlock::group && group == nullptr)
            return 0.0;
        // Both blocks are read as bytes at the descriptor's offset, with the field type chosen by
        // the table.
        const void* block = c->block == PanelBlock::group ? static_cast<const void*> (&group->settings)
                                                          : static_cast<const void*> (&engine.getSettings());
        const auto* bytes = static_cast<const unsigned char*> (block);
        if (isFloatField (*c))
            return floatToKnob (*c, loadSetting (fieldOf<float> (*bytes, c->offset)));
        return intToKnob (*c, loadSetting (fieldOf<std::int32_t> (*bytes, c->offset)));
    }
    if (id == pitchBendId)
        return engine.getPitchBend() * 0.5f + 0.5f;
    return 0.0;
}

// Returns the position that an alt double click restores, or -1 when the id has none. The second
// case gives 1 - 6/36, about 0.8333.
double CPanelControls::getDefaultControlValue (const juce::var& idValue)
{
    int id = 0;
    if (! integerId (idValue, id))
        return -1.0;
    switch (id)
    {
        case 1: case 3: case 9: case 106: case 107: return 0.5;
        case 2: case 100: return 1.0f - 6.0f / 36.0f;
        case 4: case 5: case 6: case 7: case 105: return 0.0;
        case 8: case 10: return 1.0;
        case 101: case 102: case 103: case 104: return 0.5;
        case 400: case 401: case 402: return 0.5;
        case 405: return 0.25;
        case 406: return 0.3;
        default: return id >= 407 && id <= 414 ? 0.5 : -1.0;
    }
}

bool CPanelControls::refreshControls()
{
    // refreshPending is set first and cleared only once both guards pass, so a refused refresh
    // returns false and the timer retries it.
    refreshPending = true;
    if (processor.isBusy())
        return false;
    const MInstrument::ScopedStructureTry structure (engine);
    if (! structure)
        return false;
    refreshPending = false;

    const int numGroups = engine.getNumGroups();
    refreshKnobs (numGroups);
    refreshFaders (numGroups);
    refreshComboBoxes (numGroups);
    refreshButtons (numGroups);
    refreshLabels (numGroups);
    return true;
}

const MGroup* CPanelControls::groupShownBy (const juce::Component& c, int numGroups) const
{
    const auto indices = CPlayerGUI::groupIndicesForMask (panel.getGroupMask (&c), numGroups, engine.getSelectedGroupIndex());
    // The first of the mask's groups is shown, or nullptr when the mask selects none.
    return indices.isEmpty() ? nullptr : engine.getGroup (indices.getFirst());
}

void CPanelControls::refreshKnobs (int numGroups)
{
    for (auto* knob : panel.knobs)
    {
        const auto& id = knob->getProperties()[layouttext::key::controlId];
        int number = 0;
        const bool isInteger = integerId (id, number);
        // Ids 1 and 10 get a skew of 0.2 on every refresh.
        if (isInteger && (number == 1 || number == 10))
            knob->setSkewFactor (0.2, false);
        if (isInteger && number >= firstControllerId && number <= lastControllerId)
        {
            // Ids past controller 127 name no controller and show 0.
            const int value = number <= lastValidControllerId ? processor.getControllerValue (number - firstControllerId) : 0;
            setKnobValue (*knob, value / 127.0, juce::dontSendNotification);
            continue;
        }
        setKnobValue (*knob, getControlValue (engine, groupShownBy (*knob, numGroups), id), juce::dontSendNotification);
        // Knobs without a default have the alt double click turned off, so a knob does not keep an
        // earlier default.
        const double d = getDefaultControlValue (id);
        if (d >= 0.0)
            knob->setDoubleClickReturnValue (true, d, juce::ModifierKeys::altModifier);
        else
            knob->setDoubleClickReturnValue (false, 0.0, juce::ModifierKeys::altModifier);
    }
}

void CPanelControls::refreshFaders (int numGroups)
{
    for (auto* fader : panel.faders)
        fader->setValue (static_cast<float> (getControlValue (engine, groupShownBy (*fader, numGroups), fader->getProperties()[layouttext::key::controlId])), false, false);
}

// The stored value is the item's index.
void CPanelControls::refreshComboBoxes (int numGroups)
{
    for (auto* box : panel.comboBoxes)
    {
        int id = 0;
        if (! integerId (box->getProperties()[layouttext::key::controlId], id))
            continue;
        const auto* c = panelControl (PanelKind::choice, id);
        if (c == nullptr)
            continue;
        if (c->block == PanelBlock::instrument)
            box->setSelectedItemIndex (loadSetting (fieldOf<std::int32_t> (engine.getSettings(), c->offset)), juce::dontSendNotification);
        else if (auto* group = groupShownBy (*box, numGroups))
            box->setSelectedItemIndex (loadSetting (fieldOf<std::int32_t> (group->settings, c->offset)), juce::dontSendNotification);
    }
}

// A group's active flag is read from the group, never from the list that the
// render changes.
void CPanelControls::refreshButtons (int numGroups)
{
    for (auto* button : panel.buttons)
    {
        int id = 0;
        if (! integerId (button->getProperties()[layouttext::key::controlId], id))
            continue;
        bool state = false;
        const auto* c = panelControl (PanelKind::toggle, id);
        if (c != nullptr && c->block == PanelBlock::instrument)
            state = loadSetting (fieldOf<std::int32_t> (engine.getSettings(), c->offset)) != 0;
        else if (c != nullptr || id == groupActiveId)
        {
            const auto* group = groupShownBy (*button, numGroups);
            if (group == nullptr)
                continue;
            const auto offset = c != nullptr ? c->offset : offsetof (MGroupSettings, active);
            state = loadSetting (fieldOf<std::int32_t> (group->settings, offset)) != 0;
        }
        else
            continue;
        button->setToggleState (state, juce::dontSendNotification);
    }
}

// The instrument's name, the selected group's, the active groups'.
void CPanelControls::refreshLabels (int numGroups)
{
    for (auto* label : panel.labels)
    {
        int id = 0;
        if (! integerId (label->getProperties()[layouttext::key::controlId], id))
            continue;
        if (id == 1)
            label->setText (storednames::toText (engine.getName()), juce::dontSendNotification);
        else if (id == 2)
        {
            // A missing selection is replaced by group 0 as a side effect, so the label can show a
            // name whenever groups exist.
            if (engine.getSelectedGroup() == nullptr && numGroups > 0)
                engine.selectGroup (0);
            if (const auto* selected = engine.getSelectedGroup())
                label->setText (storednames::toText (selected->name), juce::dontSendNotification);
        }
        else if (id == 3)
        {
            juce::String names;
            // Each active group's name is followed by a space, giving text such as "A B ".
            for (int i = 0; i < numGroups; ++i)
                if (const auto* group = engine.getGroup (i); group != nullptr && loadSetting (group->settings.active) != 0)
                    names << storednames::toText (group->name) << " ";
            label->setText (names, juce::dontSendNotification);
        }
    }
}
