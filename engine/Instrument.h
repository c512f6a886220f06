#pragma once

#include "engine/Delegate.h"
#include "engine/EffectsRack.h"
#include "engine/InstrumentSettings.h"
#include "engine/LFO.h"
#include "engine/MidiEvent.h"
#include "engine/StreamingService.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class MGroup;
class MVoice;

// The built-in front-panel layout used until an instrument brings its own.
extern const char* const builtInLayoutText;

// One instrument and its playing engine.
class MInstrument : public ZSEThreadClient
{
public:
    MInstrument();
    ~MInstrument() override;

    MInstrument (const MInstrument&) = delete;
    MInstrument& operator= (const MInstrument&) = delete;

    void run() override;

    // Instrument files
    bool loadFile (const std::string& path);
    static int readFileHeader (const std::string& path, std::string& text, bool wantVendor);
    void purgeUnusedSamples();
    void resetControllers();

    void setDelegate (ZSEDelegate* d) { delegate = d; }
    ZSEDelegate* getDelegate() const { return delegate; }

    // Settings
    void applySettings();
    void setDefaultSettings();
    void applyFileSettings();

    // Groups
    int getNumGroups() const { return static_cast<int> (groups.size()); }
    MGroup* getGroup (int index) const;
    MGroup* addGroup (const std::string& name);
    MGroup* getSelectedGroup() const { return selectedGroup; }
    void selectGroup (int index);
    int getSelectedGroupIndex() const;
    bool isGroupActive (MGroup* group) const;
    void activateGroup (MGroup* group);
    void deactivateGroup (MGroup* group);
    void clearActiveGroups();
    const std::vector<MGroup*>& getActiveGroups() const { return activeGroups; }
    void clear();
    void createDefaultGroup();

    // Voices
    void createVoices();
    void deleteVoices();
    int getNumVoices() const { return static_cast<int> (voices.size()); }
    MVoice* getVoice (int index) const;
    bool poolIsStreaming() const { return poolStreaming; }

    // Host values
    void setSampleRate (float rate);
    void setTempo (float bpm, int beatsPerBar);
    float getSampleRate() const { return sampleRate.load (std::memory_order_relaxed); }
    float getBpm() const { return bpm; }
    int getBeatsPerBar() const { return beatsPerBar; }

    // Event queue
    void queueMidiEvent (int type, int channel, int data1, int data2, int sampleOffset);
    void queueMidiMessage (const std::uint8_t* message, int sampleOffset);
    void processMidiEvents (int frameIndex, bool flushAll);
    int getNumPendingEvents();

    // Render: fills every channel for numFrames frames.
    void render (float* const* channels, int numChannels, int numFrames);

    // Structure exclusion. Loads and restores that replace groups, zones or
    // the voice pool hold the structure lock for the whole change. The render
    // and the streaming refill only try it and skip their work when it is
    // busy, so the audio thread never waits for a load.
    void lockStructure();
    bool tryLockStructure();
    void unlockStructure();

    class ScopedStructureChange
    {
    public:
        explicit ScopedStructureChange (MInstrument& i) : instrument (i) { instrument.lockStructure(); }
        ~ScopedStructureChange() { instrument.unlockStructure(); }
        ScopedStructureChange (const ScopedStructureChange&) = delete;
        ScopedStructureChange& operator= (const ScopedStructureChange&) = delete;

    private:
        MInstrument& instrument;
    };

    bool isSuspended() const { return suspended.load (std::memory_order_acquire); }
    void setSuspended (bool s) { suspended.store (s, std::memory_order_release); }

    // Public state that the processor, the parameters and the editor use in place.
    MInstrumentSettings settings {};
    std::string name;
    std::string vendor;
    std::int32_t imageSize = 0;
    std::unique_ptr<std::uint8_t[]> image;
    std::string layout;

    MLFO lfo;
    MBiquad filterLeft, filterRight;
    MEffectsRack effectsRack;

    // Smoothed values the render uses.
    float pitchRatio = 1.0f, pitchRatioTarget = 1.0f;
    bool pitchChanging = false;
    float pitchBendValue = 0.0f;
    std::int32_t pitchBendRange = 2;
    float panLeft = 1.0f, panRight = 1.0f;
    float gainCurrent = 1.0f, gainTarget = 1.0f;

    // MIDI state
    std::uint8_t noteOnVelocity[128];
    double noteOnTime[128];
    std::uint8_t controllerValues[128];
    std::uint8_t lastProgram = 0;
    bool sustainPedal = false;
    std::int32_t lastNote = 60;

protected:
    // Dispatch of one due event: groups, voices and settings.
    virtual void dispatchMidiEvent (const MMidiEvent& event);

private:
    void applyRateDependentSettings();
    void updateAllGroupZones();

    std::vector<MGroup*> groups;
    std::vector<MVoice*> voices;
    std::vector<MMidiEvent> pendingQueue;
    std::vector<MMidiEvent> workingList;
    std::vector<MGroup*> activeGroups;
    std::unique_ptr<MVoice*[]> voiceArray;
    std::int32_t voiceArraySize = 0;
    bool poolStreaming = false;
    std::int32_t nextEvent = 0;
    MGroup* selectedGroup = nullptr;
    std::atomic<bool> suspended { false };
    double blockStartTime = 0.0;
    std::mutex queueMutex;
    std::mutex structureMutex;
    std::atomic<bool> zonesNeedUpdate { false };
    ZSEDelegate* delegate = nullptr;
    float bpm = 120.0f;
    std::int32_t beatsPerBar = 4;
    std::atomic<float> sampleRate { 44100.0f };
};
