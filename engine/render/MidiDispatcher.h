// The instrument's MIDI side: the event queue and the audio thread's working
// list, the MIDI state the events leave behind, and the dispatch of one due
// event to groups, voices and settings.
#pragma once

#include "engine/render/MidiEvent.h"
#include "engine/instrument/InstrumentSettings.h"

#include <atomic>
#include <cstdint>
#include <memory>

class MGroup;
class MInstrument;
class MVoice;
class MZone;
struct MGroupSettings;

class MMidiDispatcher
{
public:
    explicit MMidiDispatcher (MInstrument& owner);

    MMidiDispatcher (const MMidiDispatcher&) = delete;
    MMidiDispatcher& operator= (const MMidiDispatcher&) = delete;

    // Event queue: any thread queues, the render takes the queue over.
    void queueMidiEvent (int type, int channel, int data1, int data2, int sampleOffset);
    void queueMidiMessage (const std::uint8_t* message, int sampleOffset);
    void processMidiEvents (int frameIndex, bool flushAll);
    int getNumPendingEvents() const;
    std::uint64_t getDroppedEventCount() const { return eventQueue.getDroppedCount(); }
    // Events dispatched so far; the render rescans its voices when it moves.
    std::uint64_t getDispatchedEventCount() const noexcept { return dispatchedEvents; }
    // The first event of the working list not dispatched yet, or none.
    const MMidiEvent* peekNextEvent() const noexcept
    {
        return nextEvent < workingCount ? &workingList[static_cast<std::size_t> (nextEvent)] : nullptr;
    }

    // Dispatch of one due event (audio thread, inside the render).
    void dispatchMidiEvent (const MMidiEvent& event);
    void updateActiveGroups (const MMidiEvent& event);
    void handleControllerTrigger (MGroup* group, const MMidiEvent& event);
    void noteOnInGroup (MGroup* group, const MMidiEvent& event);
    void chokeGroup (std::int32_t chokeGroupNumber);
    MVoice* allocateVoice();
    MVoice* findVoiceForNoteOff (std::uint8_t note, std::uint8_t channel);
    void releaseSustainedVoices();
    void fastReleaseAllVoices();
    void stopAllVoices();
    // A load's controller resets, queued as one batch.
    void resetControllers();
    // The number of the last reset batch queued (0: none).
    std::uint32_t getLastResetBatch() const noexcept { return resetBatches.load (std::memory_order_acquire); }
    // A restored state's settings outrank the resets queued before it: every
    // load's batch so far, and the batches that controller 121 asked for up
    // to requestedAfterBatch (the last one queued when the host handed the
    // state over). Their dispatch still resets the controllers but leaves
    // the settings alone. Loader thread, with the render held out.
    void keepSettingsOverResets (std::uint32_t requestedAfterBatch);

    int getControllerValue (int number) const noexcept
    {
        return number >= 0 && number < 128 ? __atomic_load_n (&controllerValues[number], __ATOMIC_RELAXED) : 0;
    }
    bool isSustainPedalDown() const noexcept { return sustainPedal; }

    void setPitchBend (float bend);
    float getPitchBend() const { return loadSetting (pitchBendValue); }
    std::int32_t getPitchBendRange() const { return loadSetting (pitchBendRange); }

    std::int32_t getLastNote() const { return loadSetting (lastNote); }
    // Tests start a voice as if a note had been played before.
    void setLastNote (std::int32_t note) { storeSetting (lastNote, note); }

private:
    void startNoteInActiveGroups (const MMidiEvent& event);
    void triggerReleaseGroups (const MMidiEvent& event);
    int releaseVelocity (const MGroup& group, std::uint8_t note) const;
    void releaseNote (std::uint8_t note, std::uint8_t midiChannel);
    void applyModulationSource (std::int32_t source, std::uint8_t value);
    void applyPitchBend (std::uint8_t lsb, std::uint8_t msb);
    void startZone (MZone* zone, std::uint8_t note, std::uint8_t velocity, std::uint8_t channel);
    void applyController (std::uint8_t number, std::uint8_t value, bool settingsKept);
    void setPitchBendRange (std::uint8_t value);
    void applyMixController (std::uint8_t number, std::uint8_t value);
    void applyExpression (std::uint8_t value);
    void setSustainPedal (bool down);
    void applyEnvelopeScale (std::uint8_t number, std::uint8_t value);
    void setAllGroupScales (float MGroupSettings::*scale, float value);
    void queueControllerResets (bool byLoad);
    bool keepsSettingsOver (const MMidiEvent& event) const;
    std::int32_t offsetFromBlockStart() const;

    MInstrument& instrument;

    MMidiEventQueue eventQueue;
    std::unique_ptr<MMidiEvent[]> workingList { std::make_unique<MMidiEvent[]> (MMidiEventQueue::capacity) }; // audio thread
    std::int32_t workingCount = 0;
    std::int32_t nextEvent = 0;
    std::uint64_t dispatchedEvents = 0;
    std::atomic<double> blockStartTime { 0.0 }; // written by the render, read by the event producers
    std::atomic<std::uint32_t> resetBatches { 0 };
    std::atomic<std::uint32_t> keepOverLoadResetsThrough { 0 };
    std::atomic<std::uint32_t> keepOverRequestedResetsThrough { 0 };

    // MIDI state, written by the dispatch on the audio thread.
    std::uint8_t noteOnVelocity[128];
    double noteOnTime[128];
    std::uint8_t controllerValues[128];
    std::uint8_t lastProgram = 0;
    bool sustainPedal = false;
    std::int32_t lastNote = 60;
    float pitchBendValue = 0.0f;
    std::int32_t pitchBendRange = 2;
};
