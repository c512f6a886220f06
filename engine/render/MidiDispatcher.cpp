// MIDI dispatch: group triggers, note starts and releases, voice allocation,
// controllers, program change, pressure and pitch bend. The dispatch runs on
// the audio thread inside the render, under the structure lock; events are
// queued from any thread.

#include "engine/render/MidiDispatcher.h"

#include "engine/instrument/Group.h"
#include "engine/instrument/Instrument.h"
#include "engine/voices/Voice.h"
#include "engine/voices/VoiceMath.h"
#include "engine/instrument/Zone.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr std::uint8_t noteOffType = 0x80;
constexpr std::uint8_t noteOnType = 0x90;
constexpr std::uint8_t polyPressureType = 0xa0;
constexpr std::uint8_t controllerType = 0xb0;
constexpr std::uint8_t programType = 0xc0;
constexpr std::uint8_t pitchBendType = 0xe0;

// Controllers that a reset leaves as they are: the ones that set up the
// instrument (volume, pan, envelope scales, cutoff, reverb, bend range) and
// the reset itself.
bool keptByReset (int number)
{
    switch (number)
    {
        case 6: case 7: case 8: case 10: case 11: case 40: case 43:
        case 72: case 73: case 74: case 75: case 76: case 89: case 91: case 121:
            return true;
        default:
            return false;
    }
}

// There are 128 controller numbers and keptByReset keeps 15 of them, so the 113 resets fill the
// array exactly.
constexpr std::size_t resetEventCount = 113;
} // namespace

MMidiDispatcher::MMidiDispatcher (MInstrument& owner) : instrument (owner)
{
    // An unplayed note therefore counts as velocity 127 if a release group fires for it.
    std::fill (std::begin (noteOnVelocity), std::end (noteOnVelocity), std::uint8_t (127));
    std::fill (std::begin (noteOnTime), std::end (noteOnTime), 0.0);
    std::fill (std::begin (controllerValues), std::end (controllerValues), std::uint8_t (0));
}

void MMidiDispatcher::dispatchMidiEvent (const MMidiEvent& received)
{
    // Data bytes are seven bits; the tables they index hold 128 entries.
    MMidiEvent event = received;
    event.data1 &= 0x7f;
    event.data2 &= 0x7f;

    const std::uint8_t type = event.status & 0xf0;
    const std::uint8_t channel = event.status & 0x0f;
    const std::uint8_t data1 = event.data1;
    const std::uint8_t data2 = event.data2;
    const bool isNoteOn = type == noteOnType && data2 > 0;
    const bool isNoteOff = type == noteOffType || (type == noteOnType && data2 == 0);

    // Stored before updateActiveGroups, so a controller-triggered group tests the value carried by
    // this very event.
    if (type == controllerType)
        __atomic_store_n (&controllerValues[data1], data2, __ATOMIC_RELAXED);

    // Groups are updated before any note starts, so a key switch or channel change takes effect
    // for the note that carries it.
    updateActiveGroups (event);

    // While the sustain pedal is down, a note-off fires no release-trigger group, and releaseNote
    // below only marks the matching voices as held.
    if (isNoteOn)
        startNoteInActiveGroups (event);
    else if (isNoteOff && ! sustainPedal)
        triggerReleaseGroups (event);

    switch (type)
    {
        case noteOffType:
        case noteOnType:
            if (isNoteOff)
                releaseNote (data1, channel);
            break;

        case polyPressureType: applyModulationSource (2, data2); break;
        case controllerType:   applyController (data1, data2, keepsSettingsOver (event)); break;
        // This is recorded after updateActiveGroups has run, so program-triggered groups compare
        // against the new program from the next event onward.
        case programType:      lastProgram = data1; break;
        case pitchBendType:    applyPitchBend (data1, data2); break;
        default:               break;
    }
}

void MMidiDispatcher::startNoteInActiveGroups (const MMidiEvent& event)
{
    // Starting voices never changes the active list, so indexes stay valid.
    const double time = instrument.renderEngine.renderedMilliseconds();
    for (std::size_t g = 0; g < instrument.activeGroups.size(); ++g)
    {
        MGroup* group = instrument.activeGroups[g];
        if (loadSetting (group->settings.releaseTrigger) == 0)
            noteOnInGroup (group, event);
        // Velocity and time are recorded only inside the loop, so with no active group the note
        // keeps neither. Every group of the event shares the time taken once above.
        noteOnVelocity[event.data1] = event.data2;
        noteOnTime[event.data1] = time;
    }
}

void MMidiDispatcher::triggerReleaseGroups (const MMidiEvent& event)
{
    for (std::size_t g = 0; g < instrument.activeGroups.size(); ++g)
    {
        MGroup* group = instrument.activeGroups[g];
        if (loadSetting (group->settings.releaseTrigger) == 0)
            continue;

        MMidiEvent trigger = event;
        // Release voices start at the faded velocity, which lies between 0 and 127 and so fits the
        // byte.
        trigger.data2 = static_cast<std::uint8_t> (releaseVelocity (*group, event.data1));
        noteOnInGroup (group, trigger);
    }
}

// The note's played velocity, faded out over the group's release decay.
int MMidiDispatcher::releaseVelocity (const MGroup& group, std::uint8_t note) const
{
    int velocity = noteOnVelocity[note] == 0 ? 127 : noteOnVelocity[note];
    const float decay = loadSetting (group.settings.releaseDecay);
    if (decay > 0.0f)
    {
        const double elapsed = instrument.renderEngine.renderedMilliseconds() - noteOnTime[note];
        // Decay and elapsed time are both in milliseconds. Velocity 100 with decay 500 and 125 ms
        // elapsed gives (1 - 0.25) × 100 = 75; at 500 ms or later the result is 0.
        velocity = elapsed < static_cast<double> (decay)
                       ? static_cast<int> ((1.0 - elapsed / static_cast<double> (decay)) * velocity)
                       : 0;
    }
    return velocity;
}

void MMidiDispatcher::releaseNote (std::uint8_t note, std::uint8_t midiChannel)
{
    // Each call returns a voice that release() takes out of the search; the
    // pool size bounds the loop whatever a voice does.
    const auto voiceChannel = static_cast<std::uint8_t> (midiChannel + 1);
    for (std::size_t n = 0; n < instrument.voices.size(); ++n)
    {
        // voiceChannel is the MIDI channel plus one, because voices hold channels 1 to 16 and use
        // 0 for a voice that answers every channel.
        MVoice* voice = findVoiceForNoteOff (note, voiceChannel);
        if (voice == nullptr)
            break;
        voice->release();
    }
}

// Mod wheel and polyphonic pressure set the modulation depth when they are
// the chosen source.
void MMidiDispatcher::applyModulationSource (std::int32_t source, std::uint8_t value)
{
    // The sources seen here are 1 for the mod wheel, 2 for polyphonic pressure and 3 for note
    // velocity (in noteOnInGroup). The depth is value/127, so 64 gives about 0.504.
    if (loadSetting (instrument.getSettings().modSource) == source)
        storeSetting (instrument.editSettings().lfoDepth, static_cast<float> (value) / 127.0f);
}

void MMidiDispatcher::applyPitchBend (std::uint8_t lsb, std::uint8_t msb)
{
    // A 14-bit value centred on 8192: 0 gives -1 and 16383 just under +1. With a range of 2, a
    // value of 12288 bends by 0.5 × 2 = 1 semitone.
    const int value = msb * 128 + lsb;
    const float bend = value == 8192 ? 0.0f : static_cast<float> (value) / 8192.0f - 1.0f;
    const float semitones = static_cast<float> (loadSetting (pitchBendRange)) * bend;
    instrument.renderEngine.setPitchRatioTarget (semitonesToRatio (semitones));
}

void MMidiDispatcher::applyController (std::uint8_t number, std::uint8_t value, bool settingsKept)
{
    switch (number)
    {
        case 1:
            // The one setting a reset writes (the others keep their controllers).
            if (! settingsKept)
                applyModulationSource (1, value);
            break;

        case 6:
            setPitchBendRange (value);
            break;

        case 7: case 8: case 10: case 74: case 91:
            applyMixController (number, value);
            break;

        case 11:
            applyExpression (value);
            break;

        case 64:
            setSustainPedal (value >= 64);
            break;

        case 72: case 73: case 75: case 76:
            applyEnvelopeScale (number, value);
            break;

        // Controllers 120 and 123 both fast-release every playing voice, unless the instrument is
        // suspended.
        case 120:
        case 123:
            fastReleaseAllVoices();
            break;

        case 121:
            // Controller 121 is itself in keptByReset, so the batch it queues never contains
            // another 121 and cannot queue further batches.
            queueControllerResets (false);
            break;

        default:
            break;
    }
}

void MMidiDispatcher::setPitchBendRange (std::uint8_t value)
{
    // Data entry becomes the bend range in semitones directly; a value of 0 leaves the previous
    // range in place.
    if (value > 0)
        storeSetting (pitchBendRange, static_cast<std::int32_t> (value));
}

// Volume, pan, cutoff and reverb send: instrument settings, applied at once.
void MMidiDispatcher::applyMixController (std::uint8_t number, std::uint8_t value)
{
    auto& s = instrument.editSettings();
    const float v = static_cast<float> (value);

    switch (number)
    {
        case 7:
            // Volume in decibels: 127 gives 0 dB, 0 gives -60 dB and 64 gives about -29.8 dB.
            storeSetting (s.gain, (127.0f - v) / 127.0f * -60.0f);
            break;

        case 8:
        case 10:
            // Either pan controller maps as (v - 64)/64: 0 gives -1, 64 gives 0 and 127 gives
            // 0.984.
            storeSetting (s.pan, (v - 64.0f) * 0.015625f);
            break;

        case 74:
            // exp(log(x)/0.2) equals x^5, so 64 gives about 0.032 and 127 gives 1. Value 0 is set
            // directly rather than going through log.
            storeSetting (s.cutoff, value == 0 ? 0.0f : std::exp (std::log (v / 127.0f) / 0.2f));
            break;

        case 91:
            storeSetting (s.reverbSend, v / 127.0f);
            break;

        default:
            return;
    }
    instrument.applySettings();
}

void MMidiDispatcher::applyExpression (std::uint8_t value)
{
    // Expression runs from -30 dB at 0 to 0 dB at 127, converted to a linear gain; 0 gives about
    // 0.0316.
    const float v = static_cast<float> (value);
    // Until the next settings application sets it from the gain again.
    instrument.renderEngine.setGainTarget (std::pow (10.0f, ((127.0f - v) / 127.0f * -30.0f) / 20.0f));
}

void MMidiDispatcher::setSustainPedal (bool down)
{
    sustainPedal = down;
    // Lifting the pedal releases every voice marked held. Pressing it changes nothing until the
    // next note-off.
    if (! down)
        releaseSustainedVoices();
}

// Envelope scales of every group, applied at once.
void MMidiDispatcher::applyEnvelopeScale (std::uint8_t number, std::uint8_t value)
{
    const float v = static_cast<float> (value);

    switch (number)
    {
        case 72:
            // v/63.5 spans 0 to 2, with 1 near the middle: 64 gives about 1.008.
            setAllGroupScales (&MGroupSettings::releaseScale, v / 63.5f);
            break;

        case 73:
            setAllGroupScales (&MGroupSettings::attackScale, v / 63.5f);
            break;

        case 75:
            setAllGroupScales (&MGroupSettings::decayScale, v / 63.5f);
            break;

        case 76:
            setAllGroupScales (&MGroupSettings::sustainScale, v / 127.0f * 2.0f);
            break;

        default:
            return;
    }
    instrument.applySettings();
}

void MMidiDispatcher::setAllGroupScales (float MGroupSettings::*scale, float value)
{
    for (auto* group : instrument.groups)
    {
        // Each group refreshes its zones from the new scale, and applySettings then runs once for
        // the whole set.
        storeSetting (group->settings.*scale, value);
        group->updateZones();
    }
}

//==============================================================================
void MMidiDispatcher::updateActiveGroups (const MMidiEvent& event)
{
    const std::uint8_t type = event.status & 0xf0;
    const std::uint8_t channel = event.status & 0x0f;
    bool keySwitched = false;

    for (auto* group : instrument.groups)
    {
        const auto& gs = group->settings;
        // A group with this setting is dropped on every event, whatever its trigger mode.
        if (loadSetting (gs.leaveOnEvent) != 0)
        {
            instrument.deactivateGroup (group);
            continue;
        }

        switch (loadSetting (gs.triggerMode))
        {
            case TriggerMode::always:
                instrument.activateGroup (group);
                break;

            case TriggerMode::channel:
                // The comparison uses the raw 0-15 channel nibble; noteOnInGroup adds 1 to get the
                // voice channel.
                if (channel == loadSetting (gs.triggerChannel))
                    instrument.activateGroup (group);
                else
                    instrument.deactivateGroup (group);
                break;

            case TriggerMode::note:
                // Only a matching note-on switches; all other events leave key-switch groups as
                // they are.
                if (type == noteOnType && event.data1 == loadSetting (gs.triggerNote))
                {
                    // The first key-switch group of an event replaces the whole list.
                    if (! keySwitched)
                    {
                        // The clear also drops groups activated earlier in this loop for the same
                        // event, such as Always or Channel groups listed before the key-switch
                        // group. Groups listed after it add themselves again.
                        instrument.clearActiveGroups();
                        keySwitched = true;
                    }
                    instrument.activateGroup (group);
                }
                break;

            case TriggerMode::controller:
            case TriggerMode::program:
                handleControllerTrigger (group, event);
                break;

            default:
                break;
        }
    }
}

void MMidiDispatcher::handleControllerTrigger (MGroup* group, const MMidiEvent& event)
{
    if (group == nullptr)
        return;

    const auto& gs = group->settings;
    switch (loadSetting (gs.triggerMode))
    {
        case TriggerMode::controller:
        {
            const std::uint8_t number = event.data1 & 0x7f;
            if (number != loadSetting (gs.triggerController))
                break;
            const int value = controllerValues[number];
            // Both bounds are inclusive and are tested against the controller's last stored value,
            // which is 0 until one arrives.
            if (loadSetting (gs.controllerLow) <= value && value <= loadSetting (gs.controllerHigh))
                instrument.activateGroup (group);
            else
                instrument.deactivateGroup (group);
            break;
        }

        case TriggerMode::program:
            // Program groups are re-evaluated on every event, not only on program changes.
            if (lastProgram == loadSetting (gs.triggerProgram))
                instrument.activateGroup (group);
            else
                instrument.deactivateGroup (group);
            break;

        default:
            break;
    }
}

//==============================================================================
void MMidiDispatcher::noteOnInGroup (MGroup* group, const MMidiEvent& event)
{
    if (group == nullptr)
        return;

    const auto& gs = group->settings;
    const std::uint8_t note = event.data1 & 0x7f;
    const std::uint8_t played = event.data2 & 0x7f;

    // Voices of a Channel group answer only note-offs of that channel; the
    // conversion keeps any file value defined (out-of-range ones never match).
    const std::uint8_t channel = loadSetting (gs.triggerMode) == TriggerMode::channel
                                     ? static_cast<std::uint8_t> (static_cast<std::int64_t> (loadSetting (gs.triggerChannel)) + 1)
                                     : std::uint8_t (0);

    const std::int32_t fixed = loadSetting (instrument.getSettings().fixedVelocity);
    // A fixed velocity of 1 to 127 replaces the played one for the voice, but zone selection still
    // uses the played velocity. With fixed 100 and played 30, the zone is picked for 30 and
    // started at 100.
    const std::uint8_t velocity = fixed >= 1 && fixed <= 127 ? static_cast<std::uint8_t> (fixed) : played;

    if (loadSetting (gs.zoneChoice) == ZoneChoice::stack)
    {
        // Stack: every zone of the cell. A cell never holds more than the
        // group's zones, so the bound is only a guard.
        for (int k = 0; k <= group->getNumZones(); ++k)
        {
            // Each call yields the next zone of the cell for this note and velocity, until it
            // returns null.
            MZone* zone = group->nextStackZone (note, played);
            if (zone == nullptr)
                break;
            startZone (zone, note, velocity, channel);
        }
    }
    else if (MZone* zone = group->pickZone (note, played))
    {
        startZone (zone, note, velocity, channel);
    }

    // This runs after the zones start, even when no zone matched. The depth comes from the played
    // velocity through the velocity curve.
    if (loadSetting (instrument.getSettings().modSource) == 3)
        storeSetting (instrument.editSettings().lfoDepth, velocityCurveValue (loadSetting (instrument.editSettings().velocityCurve), played));
}

void MMidiDispatcher::startZone (MZone* zone, std::uint8_t note, std::uint8_t velocity, std::uint8_t channel)
{
    // Choking first means the new voice, which is not yet playing, is not cut by its own choke
    // group.
    chokeGroup (loadSetting (zone->settings.chokeGroup));

    if (MVoice* voice = allocateVoice())
    {
        voice->setStartTime (instrument.renderEngine.renderedMilliseconds());
        voice->start (zone, note, velocity, channel);
    }
    // Stored after allocateVoice, which in legato mode compares against the note played before
    // this one.
    storeSetting (lastNote, static_cast<std::int32_t> (note));
}

void MMidiDispatcher::chokeGroup (std::int32_t chokeGroupNumber)
{
    // Choke group 0 means the zone belongs to no choke group.
    if (chokeGroupNumber == 0)
        return;

    for (auto* voice : instrument.voices)
    {
        if (! voice->isPlaying())
            continue;
        const MZone* zone = voice->getZone();
        if (zone != nullptr && loadSetting (zone->settings.chokeGroup) == chokeGroupNumber)
            voice->fastRelease();
    }
}

MVoice* MMidiDispatcher::allocateVoice()
{
    if (instrument.voices.empty())
        return nullptr;

    switch (loadSetting (instrument.getSettings().voiceMode))
    {
        case VoiceMode::mono:
            // While suspended nothing is cut, and allocation continues exactly as in polyphonic
            // mode.
            if (! instrument.isSuspended())
                for (auto* voice : instrument.voices)
                    if (voice->isPlaying())
                        voice->fastRelease();
            break;

        case VoiceMode::legato:
            // Legato reuses the first playing voice in pool order, and start() is then called on
            // it directly. It is stolen first only when it is releasing the same note as lastNote.
            for (auto* voice : instrument.voices)
            {
                if (! voice->isPlaying())
                    continue;
                // The same note played again after its release starts afresh.
                if (voice->isReleasing() && voice->getNote() == loadSetting (lastNote))
                    voice->steal();
                return voice;
            }
            break;

        default:
            break;
    }

    // The polyphonic path, also reached by mono and by legato when no voice is playing: the first
    // idle voice wins.
    for (auto* voice : instrument.voices)
        if (! voice->isPlaying())
            return voice;

    MVoice* oldest = nullptr;
    // Keeps the voice with the smallest start time. If no start time is below 1e37, or all are
    // NaN, the first voice is taken.
    double threshold = 1e37;
    for (auto* voice : instrument.voices)
    {
        if (voice->getStartTime() < threshold)
        {
            threshold = voice->getStartTime();
            oldest = voice;
        }
    }
    if (oldest == nullptr)
        oldest = instrument.voices.front();

    oldest->steal();
    return oldest;
}

MVoice* MMidiDispatcher::findVoiceForNoteOff (std::uint8_t note, std::uint8_t channel)
{
    for (auto* voice : instrument.voices)
    {
        // An idle or releasing voice with a pending start for this note and channel has that start
        // cancelled, so the note never begins after its own note-off.
        if (! voice->isPlaying() || voice->isReleasing())
        {
            if (voice->isPendingFor (note, channel))
                voice->cancelPending();
            continue;
        }

        const MZone* zone = voice->getZone();
        // Voices of one-shot zones ignore note-offs here.
        if (zone == nullptr || loadSetting (zone->settings.loopMode) == LoopMode::oneShot)
            continue;
        if (voice->getNote() != note)
            continue;
        // A voice channel of 0 answers every channel. Voices of release-trigger groups are never
        // released by this search.
        if (voice->getChannel() != 0 && voice->getChannel() != channel)
            continue;
        if (const MGroup* group = zone->getGroup(); group != nullptr && loadSetting (group->settings.releaseTrigger) != 0)
            continue;

        // With the pedal down, every matching voice is marked held and the search returns null, so
        // releaseNote stops after a single pass.
        if (sustainPedal)
        {
            if (! voice->isHeldBySustain())
                voice->setHeldBySustain (true);
            continue;
        }
        return voice;
    }
    return nullptr;
}

void MMidiDispatcher::releaseSustainedVoices()
{
    // While suspended nothing is released, and the held marks stay.
    if (instrument.isSuspended())
        return;
    for (auto* voice : instrument.voices)
        if (voice->isPlaying() && voice->isHeldBySustain())
            voice->release();
}

void MMidiDispatcher::fastReleaseAllVoices()
{
    if (instrument.isSuspended())
        return;
    for (auto* voice : instrument.voices)
        if (voice->isPlaying())
            voice->fastRelease();
}

void MMidiDispatcher::stopAllVoices()
{
    for (auto* voice : instrument.voices)
    {
        // Stopping a stolen voice would start the note waiting for it.
        voice->cancelPending();
        if (voice->isPlaying())
            voice->stop();
    }
}

//==============================================================================
void MMidiDispatcher::setPitchBend (float bend)
{
    bend = std::isnan (bend) ? 0.0f : std::clamp (bend, -1.0f, 1.0f);

    // Stored so the bend can be read back. applyPitchBend on the MIDI path sets only the ratio
    // target.
    storeSetting (pitchBendValue, bend);
    const float semitones = static_cast<float> (loadSetting (pitchBendRange)) * bend;
    instrument.renderEngine.setPitchRatioTarget (semitonesToRatio (semitones));
}

void MMidiDispatcher::resetControllers()
{
    // byLoad marks the batch as a load reset, so keepOverLoadResetsThrough is the threshold that
    // can outrank it.
    queueControllerResets (true);
}

void MMidiDispatcher::keepSettingsOverResets (std::uint32_t requestedAfterBatch)
{
    // Restores run one at a time on the loader: a plain maximum suffices.
    keepOverLoadResetsThrough.store (getLastResetBatch(), std::memory_order_release);
    // Load resets are outranked up to getLastResetBatch(). Requested resets are outranked only up
    // to requestedAfterBatch, a threshold this code never lowers.
    if (requestedAfterBatch > keepOverRequestedResetsThrough.load (std::memory_order_acquire))
        keepOverRequestedResetsThrough.store (requestedAfterBatch, std::memory_order_release);
}

// A reset that a restored state outranks still resets its controller, but
// leaves the settings it would change alone.
bool MMidiDispatcher::keepsSettingsOver (const MMidiEvent& event) const
{
    const auto batch = event.resetBatch;
    // Batch 0 marks an ordinary event, which never keeps settings. A load-reset batch 5 with
    // keepOverLoadResetsThrough at 7 keeps them; batch 8 would not.
    if (batch == 0)
        return false;
    return batch <= (event.resetByLoad ? keepOverLoadResetsThrough : keepOverRequestedResetsThrough).load (std::memory_order_acquire);
}

// From the loader and from the audio thread (controller 121). The resets go
// in as one batch or not at all: when the queue has no room for them they are
// dropped and counted like any event.
void MMidiDispatcher::queueControllerResets (bool byLoad)
{
    MMidiEvent resets[resetEventCount];
    std::size_t count = 0;
    MMidiEvent event;
    event.status = controllerType;
    event.data2 = 0;
    event.sampleOffset = offsetFromBlockStart();
    // The +1 makes the first batch 1 rather than the 0 of ordinary events. Every event in the
    // batch shares this number and this offset.
    event.resetBatch = resetBatches.fetch_add (1, std::memory_order_acq_rel) + 1;
    event.resetByLoad = byLoad;
    // Controllers go out in ascending order with value 0 on channel 0. The batch therefore
    // includes 1 (mod wheel, unless kept), 64 (pedal up), and 120 and 123 (fast release of all
    // voices).
    for (int number = 0; number < 128; ++number)
    {
        // Besides the keptByReset test, the count check stops writing once all 113 slots are
        // filled.
        if (keptByReset (number) || count == resetEventCount)
            continue;
        event.data1 = static_cast<std::uint8_t> (number);
        resets[count++] = event;
    }
    eventQueue.push (resets, static_cast<std::uint32_t> (count));
}

//==============================================================================
void MMidiDispatcher::queueMidiEvent (int type, int channel, int data1, int data2, int sampleOffset)
{
    MMidiEvent event;
    event.status = static_cast<std::uint8_t> ((type & 0xf0) | (channel & 0x0f));
    // Data bytes are seven bits; masking keeps 128-entry tables safe.
    event.data1 = static_cast<std::uint8_t> (data1 & 0x7f);
    event.data2 = static_cast<std::uint8_t> (data2 & 0x7f);
    // An offset of -1 asks for one derived from the wall clock.
    event.sampleOffset = sampleOffset == -1 ? offsetFromBlockStart() : sampleOffset;
    eventQueue.push (event);
}

// Due in the next block as far from its start as now is from this one's.
std::int32_t MMidiDispatcher::offsetFromBlockStart() const
{
    const double elapsed = static_cast<double> (platform::timeGetTime()) - blockStartTime.load (std::memory_order_acquire);
    // Milliseconds since this block's frame-0 call, times frames per millisecond: 5 ms at 48000 Hz
    // gives 240 frames. The result is clamped to the int32 range.
    const double frames = elapsed * static_cast<double> (instrument.getSampleRate()) / 1000.0;
    return frames > 2147483647.0 ? 2147483647 : frames < -2147483647.0 ? -2147483647 : static_cast<std::int32_t> (frames);
}

void MMidiDispatcher::queueMidiMessage (const std::uint8_t* message, int sampleOffset)
{
    // Always reads three bytes, so the caller must supply a third byte even for a two-byte message
    // such as program change.
    queueMidiEvent (message[0] & 0xf0, message[0] & 0x0f, message[1], message[2], sampleOffset);
}

int MMidiDispatcher::getNumPendingEvents() const
{
    return static_cast<int> (eventQueue.size());
}

void MMidiDispatcher::processMidiEvents (int frameIndex, bool flushAll)
{
    instrument.renderEngine.setDispatchFrame (frameIndex);
    if (frameIndex == 0)
    {
        // The frame-0 call starts a block: it stamps the clock for offsetFromBlockStart and moves
        // the whole queue into the working list. Events queued after this wait for the next block.
        blockStartTime.store (static_cast<double> (platform::timeGetTime()), std::memory_order_release);
        // The working list has room for a whole queue, so nothing allocates.
        workingCount = static_cast<std::int32_t> (eventQueue.takeAll (workingList.get()));
        nextEvent = 0;
    }

    const auto count = workingCount;
    while (nextEvent < count)
    {
        const MMidiEvent& event = workingList[static_cast<std::size_t> (nextEvent)];
        // Dispatch stops at the first event not yet due, so later events wait behind it even if
        // their offsets are smaller. Offsets are compared as unsigned, so a negative offset waits
        // for flushAll. With offset 240 at frameIndex 128 the call returns, and the event goes out
        // once frameIndex reaches 240.
        if (! flushAll && static_cast<std::uint32_t> (event.sampleOffset) > static_cast<std::uint32_t> (frameIndex))
            return;
        ++nextEvent;
        ++dispatchedEvents;
        // Through the instrument, whose dispatch a test may replace.
        instrument.dispatchMidiEvent (event);
    }

    // Cleared only once the list is exhausted. Anything still waiting when the next frame-0 call
    // arrives is replaced by the new snapshot.
    if (count > 0)
    {
        workingCount = 0;
        nextEvent = 0;
    }
}
