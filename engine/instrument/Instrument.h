#pragma once

#include "engine/instrument/Delegate.h"
#include "engine/instrument/InstrumentSettings.h"
#include "engine/render/MidiDispatcher.h"
#include "engine/common/Random.h"
#include "engine/render/RenderEngine.h"
#include "engine/voices/StreamingService.h"

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <mutex>
#include "platform/Platform.h"
#include "platform/ThreadWatch.h"
#include <functional>
#include <string>
#include <vector>

class MGroup;
class MVoice;
class MZone;
struct MGroupSettings;
struct MVoiceScratch;

// The built-in front-panel layout used until an instrument brings its own.
extern const char* const builtInLayoutText;

// One instrument: its settings, groups and voice pool, and the two parts
// that play it, the MIDI dispatcher and the render engine.
class MInstrument : public ZSEThreadClient
{
public:
    MInstrument();
    ~MInstrument() override;

    MInstrument (const MInstrument&) = delete;
    MInstrument& operator= (const MInstrument&) = delete;

    // The streaming refill: the streaming thread fills the buffer halves
    // that this instrument's streaming voices asked for.
    void run() override;

    // Instrument files. A load runs an MInstrumentReader over the file.
    // beforeReplacing runs once the file has passed the reader's checks, just
    // before the instrument begins to be replaced: the reads up to there
    // leave the instrument playing, so a caller may take the structure only
    // then. Without it the caller holds the structure for the whole load.
    bool loadFile (const std::string& path, const std::function<void()>& beforeReplacing = {});
    // False from the moment a load begins replacing what the instrument held
    // until a load completes: a load that failed after that point (a cancel,
    // a damaged file) leaves part of a file, which is no instrument anyone
    // chose. A refused file leaves it as it was. Loader thread.
    bool holdsCompleteInstrument() const { return complete; }
    static int readFileHeader (const std::string& path, std::string& text, bool wantVendor);
    void purgeUnusedSamples();
    void resetControllers() { midiDispatcher.resetControllers(); }
    std::uint32_t getLastResetBatch() const noexcept { return midiDispatcher.getLastResetBatch(); }
    void keepSettingsOverResets (std::uint32_t requestedAfterBatch) { midiDispatcher.keepSettingsOverResets (requestedAfterBatch); }

    void setDelegate (ZSEDelegate* d) { delegate.store (d, std::memory_order_release); }
    // The delegate, or none on a thread its owner let go (see
    // platform::ThreadWatch): such a thread never reaches the owner again.
    ZSEDelegate* getDelegate() const
    {
        return platform::isThreadLetGo() ? nullptr : delegate.load (std::memory_order_acquire);
    }
    // True when the delegate asks the running load to end, or its thread was let go.
    bool isLoadCancelled() const
    {
        if (platform::isThreadLetGo())
            return true;
        auto* d = getDelegate();
        return d != nullptr && d->loadingCancelled();
    }

    // The owner's last word before it lets the instrument go, on the thread
    // that destroys the owner: the instrument stops streaming; a streaming
    // thread stuck in a read for it is let go holding keepAlive, which must
    // own this instrument. It is not waited for.
    void leaveStreaming (std::shared_ptr<void> keepAlive);

    // Settings
    void applySettings();
    void setDefaultSettings();
    void applyFileSettings();

    // Groups
    int getNumGroups() const { return static_cast<int> (groups.size()); }
    MGroup* getGroup (int index) const;
    MGroup* addGroup (const std::string& name);
    MGroup* getSelectedGroup() const { return selectedGroup.load (std::memory_order_acquire); }
    void selectGroup (int index);
    int getSelectedGroupIndex() const;
    bool isGroupActive (MGroup* group) const;
    void activateGroup (MGroup* group);
    void deactivateGroup (MGroup* group);
    void clearActiveGroups();
    const std::vector<MGroup*>& getActiveGroups() const { return activeGroups; }

    // Group changes from the editor (message thread). The active list is the
    // audio thread's while it renders, so these only queue the change: the
    // render applies the requests in order at the start of its next block
    // (they wait while the engine is suspended; a load drops them), and the
    // audio thread never waits for a requester. False for an index that names
    // no group, when the queue is full or while a load replaces the groups.
    // Selecting makes the group the selected one and the only one whose
    // active flag is set at once, whether or not the render runs, and the
    // only member of the active list from the next block. A selection
    // supersedes every request before it, so it never waits for room.
    bool requestGroupActivation (int index);
    bool requestGroupDeactivation (int index);
    bool requestGroupSelection (int index);
    void clear();
    void createDefaultGroup();

    // Voices. The pool is rebuilt only while the structure is held
    // exclusively (a load), or before the instrument streams (construction):
    // the streaming thread serves the pool under the shared lock.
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
    void queueMidiEvent (int type, int channel, int data1, int data2, int sampleOffset)
    {
        midiDispatcher.queueMidiEvent (type, channel, data1, data2, sampleOffset);
    }
    void queueMidiMessage (const std::uint8_t* message, int sampleOffset) { midiDispatcher.queueMidiMessage (message, sampleOffset); }
    void processMidiEvents (int frameIndex, bool flushAll) { midiDispatcher.processMidiEvents (frameIndex, flushAll); }
    int getNumPendingEvents() const { return midiDispatcher.getNumPendingEvents(); }
    // Events refused because the queue was full, over the instrument's life.
    std::uint64_t getDroppedEventCount() const { return midiDispatcher.getDroppedEventCount(); }

    // Render: fills every channel for numFrames frames. Every value it
    // writes is a finite number.
    void render (float* const* channels, int numChannels, int numFrames) { renderEngine.render (channels, numChannels, numFrames); }

    // Whether the host renders offline (an export): streaming voices then
    // wait, bounded, for a half that is not filled yet instead of playing
    // silence. Set by the host side before each block.
    void setRenderingOffline (bool offline) noexcept { renderingOffline.store (offline, std::memory_order_relaxed); }
    bool isRenderingOffline() const noexcept { return renderingOffline.load (std::memory_order_relaxed); }
    // Times a streaming voice waited for the streaming thread (offline only),
    // and the microseconds those waits took, over the instrument's life. Any
    // thread reads them.
    std::uint64_t getOfflineWaits() const noexcept { return offlineWaits.load (std::memory_order_relaxed); }
    std::uint64_t getOfflineWaitMicroseconds() const noexcept { return offlineWaitMicroseconds.load (std::memory_order_relaxed); }
    void countOfflineWait (std::uint64_t microseconds) noexcept
    {
        offlineWaits.fetch_add (1, std::memory_order_relaxed);
        offlineWaitMicroseconds.fetch_add (microseconds, std::memory_order_relaxed);
    }

    // Where a group output pair lands among the render's channels: the index
    // of its left channel, or -1 when the pair has none (its groups are heard
    // on the main pair only). Set by the host side from its bus layout;
    // 2 * pair by default.
    static constexpr int numOutputPairs = MRenderEngine::numOutputPairs;
    void setOutputPairChannel (int pair, int channel) { renderEngine.setOutputPairChannel (pair, channel); }

    // The output filter's history and the effects rack forget the audio
    // heard so far, at the start of the next rendered block (the render is
    // the only one to run them). Any thread.
    void requestOutputReset() noexcept { renderEngine.requestOutputReset(); }

    // MIDI dispatch, on the audio thread inside the render.
    void updateActiveGroups (const MMidiEvent& event) { midiDispatcher.updateActiveGroups (event); }
    void handleControllerTrigger (MGroup* group, const MMidiEvent& event) { midiDispatcher.handleControllerTrigger (group, event); }
    void noteOnInGroup (MGroup* group, const MMidiEvent& event) { midiDispatcher.noteOnInGroup (group, event); }
    void chokeGroup (std::int32_t chokeGroupNumber) { midiDispatcher.chokeGroup (chokeGroupNumber); }
    MVoice* allocateVoice() { return midiDispatcher.allocateVoice(); } // none when the pool is empty
    MVoice* findVoiceForNoteOff (std::uint8_t note, std::uint8_t channel) { return midiDispatcher.findVoiceForNoteOff (note, channel); }
    // The voices the sustain pedal held, with their own release.
    void releaseSustainedVoices() { midiDispatcher.releaseSustainedVoices(); }
    // Every playing voice, with the fast release.
    void fastReleaseAllVoices() { midiDispatcher.fastReleaseAllVoices(); }
    void stopAllVoices() { midiDispatcher.stopAllVoices(); }
    // Every playing voice gets its fast release at the start of the next
    // rendered block. Any thread; the voices are the render's.
    void requestFastRelease() noexcept { renderEngine.requestFastRelease(); }

    // The last value of a controller, 0 for a number outside 0..127. Any
    // thread; the render writes them.
    int getControllerValue (int number) const noexcept { return midiDispatcher.getControllerValue (number); }

    // Pitch bend from -1 to 1, scaled by the pitch-bend range.
    void setPitchBend (float bend) { midiDispatcher.setPitchBend (bend); }
    float getPitchBend() const { return midiDispatcher.getPitchBend(); }

    // Values the voices follow.
    std::int32_t getLastNote() const { return midiDispatcher.getLastNote(); }
    float getLfoModulation() const { return renderEngine.getLfo().lastValue * loadSetting (settings.lfoDepth); }
    bool isPitchChanging() const { return renderEngine.isPitchChanging(); }
    float getPitchRatio() const { return renderEngine.getPitchRatio(); }

    // The render's frame-by-frame values as the voices see them on one frame
    // of a run: they set them before a frame that follows the pitch.
    void useFrameControls (float ratio, bool changing, float lfoValue) noexcept
    {
        renderEngine.useFrameControls (ratio, changing, lfoValue);
    }
    // Working memory of the voice kernel; audio thread only.
    MVoiceScratch& getVoiceScratch() noexcept { return renderEngine.getVoiceScratch(); }

    // The two parts that play the instrument.
    MMidiDispatcher& getMidiDispatcher() noexcept { return midiDispatcher; }
    const MMidiDispatcher& getMidiDispatcher() const noexcept { return midiDispatcher; }
    MRenderEngine& getRenderEngine() noexcept { return renderEngine; }
    const MRenderEngine& getRenderEngine() const noexcept { return renderEngine; }

    // Structure exclusion. Loads and restores that replace groups, zones or
    // the voice pool hold the structure exclusively for the whole change.
    // Everything that only uses the structure (the render, the streaming
    // refill, a group parameter, a state save) holds it shared, and the
    // audio thread only ever tries: when a change is under way it renders
    // silence rather than wait for a load.
    void lockStructure();
    bool tryLockStructure();
    void unlockStructure();
    bool tryLockStructureShared();
    void unlockStructureShared();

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

    // Zone choices draw from this; seeded from the clock and the instance,
    // reseeded by tests that want a fixed sequence.
    MRandom& getRandom() { return random; }

    // A shared hold of the structure taken only if it is free at once (never
    // waited for), released when the guard goes.
    class ScopedStructureTry
    {
    public:
        explicit ScopedStructureTry (MInstrument& i) : instrument (i), held (i.tryLockStructureShared()) {}
        ~ScopedStructureTry() { if (held) instrument.unlockStructureShared(); }
        ScopedStructureTry (const ScopedStructureTry&) = delete;
        ScopedStructureTry& operator= (const ScopedStructureTry&) = delete;
        explicit operator bool() const { return held; }

    private:
        MInstrument& instrument;
        const bool held;
    };

    bool isSuspended() const { return suspended.load (std::memory_order_acquire); }
    void setSuspended (bool s) { suspended.store (s, std::memory_order_release); }

    // The main pair's filter design in force (see MRenderEngine).
    const MBiquad& getFilterCoefficients() const { return renderEngine.getFilterCoefficients(); }

    // The instrument's data. Settings fields are single 32-bit words that
    // other threads read while they change: readers take each with
    // `loadSetting`; writers store each with one `storeSetting`, then call
    // `applySettings`. Name, vendor, image and layout are replaced by a load
    // while it holds the structure; the editor copies them under a shared try.
    const MInstrumentSettings& getSettings() const { return settings; }
    MInstrumentSettings& editSettings() { return settings; }
    const std::string& getName() const { return name; }
    const std::string& getVendor() const { return vendor; }
    const std::string& getLayout() const { return layout; }
    // The background image file's bytes, none when the instrument has no image.
    const std::uint8_t* getImage() const { return image.get(); }
    std::int32_t getImageSize() const { return imageSize; }

    void setName (std::string text) { name = std::move (text); }
    void setLayout (std::string text) { layout = std::move (text); }
    void setImage (std::unique_ptr<std::uint8_t[]> bytes, std::int32_t size)
    {
        image = std::move (bytes);
        imageSize = image != nullptr ? size : 0;
    }

private:
    // The file reader fills these, reports through the delegate and hands
    // the file of embedded samples over.
    friend class MInstrumentReader;

    MInstrumentSettings settings {};
    std::string name;
    std::string vendor;
    std::int32_t imageSize = 0;
    std::unique_ptr<std::uint8_t[]> image;
    std::string layout;

protected:
    // Dispatch of one due event: groups, voices and settings. The dispatcher
    // calls it for every due event, so a test may watch or replace it.
    virtual void dispatchMidiEvent (const MMidiEvent& event) { midiDispatcher.dispatchMidiEvent (event); }

private:
    // The parts work on the groups, the active list and the voice pool.
    friend class MMidiDispatcher;
    friend class MRenderEngine;

    void updateAllGroupZones();

    enum class GroupChange : std::int32_t { activate, deactivate };
    struct GroupRequest
    {
        GroupChange change = GroupChange::activate;
        std::int32_t index = -1;
    };
    bool queueGroupRequest (GroupChange change, int index);
    void applyGroupRequests();

    std::vector<MGroup*> groups;
    std::vector<MVoice*> voices;
    FILE* instrumentFile = nullptr; // open while zones read embedded samples from it
    bool complete = true;           // see holdsCompleteInstrument()
    std::vector<MGroup*> activeGroups;

    // Editor group requests: written by the requesting threads (one at a
    // time, under groupRequestWriters) and read by the render without a lock.
    static constexpr std::uint32_t groupRequestCapacity = 64;
    GroupRequest groupRequests[groupRequestCapacity];
    std::atomic<std::uint32_t> groupRequestHead { 0 }; // next to apply (audio thread)
    std::atomic<std::uint32_t> groupRequestTail { 0 }; // next to fill (requesting thread)
    // The latest selection not yet applied: the ring position it was made at
    // (the requests before it are superseded, those from there on come after
    // it) in the upper half, the group index + 1 in the lower; 0 for none.
    // Written under groupRequestWriters, taken by the render with an exchange.
    std::atomic<std::uint64_t> selectionRequest { 0 };
    platform::StdMutex groupRequestWriters;
    std::unique_ptr<MVoice*[]> voiceArray;
    std::int32_t voiceArraySize = 0;
    bool poolStreaming = false;
    // Set by the editor (message thread) and by loads; read by state saves on
    // the host's threads: always one whole pointer.
    std::atomic<MGroup*> selectedGroup { nullptr };
    std::atomic<bool> suspended { false };
    std::atomic<bool> renderingOffline { false };
    std::atomic<std::uint64_t> offlineWaits { 0 };
    std::atomic<std::uint64_t> offlineWaitMicroseconds { 0 };
    MRandom random;
    platform::SharedMutex structureMutex;
    std::atomic<bool> zonesNeedUpdate { false };
    std::atomic<ZSEDelegate*> delegate { nullptr };
    float bpm = 120.0f;
    std::int32_t beatsPerBar = 4;
    std::atomic<float> sampleRate { 44100.0f };

    MMidiDispatcher midiDispatcher { *this };
    MRenderEngine renderEngine { *this };
};
