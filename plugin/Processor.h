#pragma once

#include "engine/instrument/Instrument.h"
#include "plugin/EditorFactory.h"
#include "plugin/EditorLink.h"
#include "plugin/HostRenderMode.h"
#include "plugin/Library.h"
#include "plugin/Loader.h"
#include "plugin/NoteMessages.h"
#include "plugin/SettingsFile.h"
#include "plugin/StallReporter.h"
#include "plugin/State.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class CZSP : public juce::AudioProcessor,
             public ZSEDelegate,
             public juce::VSTCallbackHandler,
             public juce::VST3ClientExtensions
{
public:
    CZSP();
    ~CZSP() override;

    const juce::String getName() const override { return productName; }
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    void reset() override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock& destination) override;
    void setStateInformation (const void* data, int size) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    void processorLayoutsChanged() override;

    // ZSEDelegate
    bool loadingProgress (float fraction, const std::string& groupName, const std::string& sampleName) override;
    void groupStateChanged() override;
    void requestFolderLocation (const std::string& failedPath, char* buffer) override;
    void parametersApplied() override;
    bool loadingCancelled() override { return shuttingDown.load (std::memory_order_relaxed); }

    // VSTCallbackHandler: only JUCE's VST2 client calls these. The host's
    // callback is asked for the process level every block.
    void handleVstHostCallbackAvailable (std::function<VstHostCallbackType>&& callback) override;
    // Index "Qk71" with value "mode" reads how the last block rendered (bit 0:
    // streaming voices waited for their halves, bit 1: isNonRealtime()), with
    // value "wait" the engine's count of offline waits. Anything else: 0.
    juce::pointer_sized_int handleVstManufacturerSpecific (juce::int32 index, juce::pointer_sized_int value, void* ptr,
                                                           float opt) override;

    // VST3ClientExtensions: only JUCE's VST3 client calls it. The processor
    // component also answers for the stall report (plugin/StallReport.h).
    std::int32_t queryIAudioProcessor (const Steinberg::TUID iid, void** obj) override { return stallReporter.query (iid, obj); }

    static constexpr int numPeakLevels = 34;
    void resetPeakLevels();
    // Raises the levels to this block's peaks; they fall only when reset.
    void updatePeakLevels (const juce::AudioBuffer<float>& buffer);
    float getPeakLevel (int index) const;

    // Instrument library and loading
    void scanInstrumentFolders (const juce::String& folderList);
    // The library's instrument at an index, or an instrument file by its path.
    void loadInstrumentAt (int index);
    void loadInstrumentFile (juce::String path);
    // A state's settings outrank the controller resets queued before the
    // host handed the state over (resetBatchAtRequest) and those of every load.
    // replacing, if given, is set once the engine's instrument begins to be replaced.
    bool runInstrumentLoadJob (const juce::String& path, int index, const juce::MemoryBlock& stateBlock,
                               std::uint32_t resetBatchAtRequest = 0, std::atomic<bool>* replacing = nullptr);
    void restoreStateBlock (const juce::MemoryBlock& stateBlock, std::uint32_t resetBatchAtRequest = 0);
    // Message thread: the end of a load or of a restore job. The host is told
    // the program and the values now in force, whether or not an editor is open.
    void onInstrumentLoaded (const juce::String& path, bool succeeded);
    void onStateRestored();
    // Message thread: the host rereads the program and the parameter values.
    void tellHostValuesInForce (bool afterLoad);
    void postCompletion (std::function<void (CZSP&)> completion);
    // The file to use for a missing sample, or empty (give up on the sample).
    // Searches on the calling thread; off the message thread it may then wait
    // for the folder chooser there.
    juce::String locateMissingFolder (const juce::String& missingPath);

    // The instrument folders, the instrument list and the load requests.
    CZSPLibrary& getLibrary() { return library; }
    const CZSPLibrary& getLibrary() const { return library; }
    bool isLoading() const { return library.isLoading(); }

    // For the editor, any thread: the last value of a controller (0 outside
    // 0..127), and the selected group's index (-1 when none, or while a load
    // holds the groups). Do not call the latter while holding the structure.
    int getControllerValue (int number) const noexcept { return engine.getControllerValue (number); }
    int getSelectedGroupIndex();

    // Incoming notes, controllers and pitch bends for an open editor. The
    // audio thread fills the ring only while the editor listens and never when
    // rendering offline; the editor drains it on the message thread.
    void setEditorListening (bool listening);
    bool takeIncomingMessage (CNoteButtonMessage& message) noexcept { return incomingMessages.pop (message); }

    // Tests: runs on the loader thread at the start of each load job, before
    // the file is read (a test may hold the load there). Set it while no job
    // is queued.
    void setLoadJobHook (std::function<void (const juce::String& path)> hook) { loadJobHook = std::move (hook); }

    // Shows the processor's message boxes (title, text); empty: JUCE's
    // asynchronous alert window. Message thread.
    void setMessageBoxSink (std::function<void (const juce::String&, const juce::String&)> sink) { messageBoxSink = std::move (sink); }

    // Asks the open editor, if any, to show the engine's values again. Any
    // thread, the audio thread included: it only sets a flag, which a timer
    // polls on the message thread, where the editor is reached.
    void requestEditorRefresh();
    bool isEditorRefreshRequested() const { return editorRefreshRequested.load (std::memory_order_acquire); }

    // True while a load or a restore replaces or rewrites the engine's
    // instrument. The one flag every thread asks; JUCE's suspend flag and the
    // structure lock are not read for that.
    bool isBusy() const { return busy.load (std::memory_order_acquire); }

    // Held by the loader thread for a load or a restore: busy set, the host's
    // processing suspended, the engine's structure held exclusively, and
    // released in the reverse order.
    class ScopedInstrumentChange
    {
    public:
        explicit ScopedInstrumentChange (CZSP& processor);
        ~ScopedInstrumentChange();
        ScopedInstrumentChange (const ScopedInstrumentChange&) = delete;
        ScopedInstrumentChange& operator= (const ScopedInstrumentChange&) = delete;

    private:
        CZSP& owner;
        MInstrument& engine; // outlives the processor on a thread let go
    };

    // What the parameters show is decided and set under this lock: a
    // restored state's values by setStateInformation (the host's thread), the
    // engine's by a completion (the message thread). The host is never called
    // while it is held.
    std::mutex& getShownValuesLock() { return shownValuesLock; }
    // Odd while setStateInformation shows a state; counts up by two per state.
    unsigned getShownStateCount() const { return shownStates.load (std::memory_order_acquire); }

    // True while the parameters show a restored state whose job has not yet
    // put it into the engine (or failed to). Any thread.
    bool isShowingStateAhead() const { return statesAhead.load (std::memory_order_acquire) > 0; }

    // True while a load or restore job is queued or running.
    bool hasLoaderJobs() const { return loader->getNumJobs() > 0; }

    // True while a folder request of the running load waits for its answer.
    bool isWaitingForFolder() const { return waitingForFolder.load(); }

    // The settings file for these options: under $XDG_CONFIG_HOME (default
    // ~/.config) on Linux, JUCE's own place elsewhere.
    static juce::File settingsFile (const juce::PropertiesFile::Options& options);

    static juce::String getPluginFilePath();

    // The engine, for the parameters, the editor and the tests; the threading
    // page lists who may write what in it.
    MInstrument& getEngine() { return engine; }
    const MInstrument& getEngine() const { return engine; }
    // The result of the last load; true before the first.
    bool didLastLoadSucceed() const { return lastLoadSucceeded.load(); }
    // The settings file: the remembered folders and the editor's choosers.
    CSettingsFile& getSettingsFile() const { return *settings; }
    // Installed on the message thread soon after construction, or at once
    // when the processor is made there or an editor is created.
    CSharedLookAndFeel& getSharedLookAndFeel() const { return *lookAndFeel; }

private:
    // Shared: a thread stuck in a file read when the processor goes keeps
    // the engine alive until the read returns (see the threading page).
    const std::shared_ptr<MInstrument> engineOwner { std::make_shared<MInstrument>() };
    MInstrument& engine { *engineOwner };
    const juce::String vendorName { "Sonnerac" };
    const juce::String productName { "QK71 Beatloom" };
    // Remembers its folders under the vendor's and the product's name.
    CZSPLibrary library { vendorName + ":" + productName + ".instruments" };
    std::atomic<bool> lastLoadSucceeded { true };
    std::unique_ptr<CSettingsFile> settings;
    const std::shared_ptr<CSharedLookAndFeel> lookAndFeel { makeSharedLookAndFeel() };
    std::function<void (const juce::String&, const juce::String&)> messageBoxSink;
    std::function<void (const juce::String&)> loadJobHook;
    // Message thread: a load succeeded whose panel the editor has not built yet.
    bool panelBehindEngine = false;

    class LoadJob;
    class RestoreJob;

    struct Updater : juce::AsyncUpdater
    {
        std::function<void()> action;
        void handleAsyncUpdate() override { action(); }
    };

    // Queues what a load or a restore decides; a job queued for a block that the
    // host restored carries that block's pending-state ticket. True when a
    // job carrying the given state was queued: it then owns one count of
    // statesAhead, which it gives back when it has run or is dropped.
    bool queueInstrumentJob (int index, juce::String name, const juce::MemoryBlock& stateBlock, bool restore,
                             const juce::MemoryBlock* givenState, std::uint32_t resetBatchAtRequest);
    void settleShownState();
    int holdPendingState (const juce::MemoryBlock* givenState);
    void endPendingState (int ticket);

    // Asks the user on the message thread and waits; empty when cancelled.
    juce::String askForSampleFolder (const juce::String& fileName, const juce::String& remembered);

    CZSPEditorLink* getEditorLink() const;
    void postToEditor (std::function<void (CZSPEditorLink&)> action);
    juce::String stateBlockPathFromInstrument() const;

    static BusesProperties makeBuses();

    // Which buffer channels each group output pair writes, from the bus layout.
    void updateOutputPairChannels();

    std::array<std::atomic<float>, numPeakLevels> peakLevels;
    CNoteMessageRing incomingMessages;
    std::atomic<bool> editorListening { false };
    std::atomic<bool> busy { false };
    // Set by the first prepareToPlay: the host has set the instance up.
    std::atomic<bool> hostPrepared { false };
    std::atomic<bool> hostNewsPending { false };
    // Set by the first processBlock. Parameter values found after a load wait
    // for it (valuesNewsPending): see tellHostValuesInForce.
    std::atomic<bool> hostProcessed { false };
    std::atomic<bool> valuesNewsPending { false };
    std::atomic<bool> waitingForFolder { false };
    // Loads and restores, one at a time; destroyed before the engine.
    const std::unique_ptr<CZSPLoader> loader { std::make_unique<CZSPLoader>() };

    // Set first by the destructor: the running job cancels, folder requests
    // answer empty, and nothing waits on the message thread any more.
    std::atomic<bool> shuttingDown { false };
    juce::WaitableEvent folderAnswered;
    std::unique_ptr<juce::FileChooser> folderChooser;

    // Polls the refresh flag on the message thread. An async update cannot
    // be triggered from the audio thread: on Linux it locks the message
    // queue, may allocate and writes to a socket.
    struct RefreshPoll : juce::Timer
    {
        explicit RefreshPoll (CZSP& p) : processor (p) {}
        void timerCallback() override;
        CZSP& processor;
    };
    static constexpr int refreshPollMilliseconds = 40;
    std::atomic<bool> editorRefreshRequested { false };
    RefreshPoll refreshPoll { *this };

    CHostRenderMode hostRenderMode;
    CStallReporter stallReporter { engine, [this] { return library.getCurrentInstrumentPath(); } };

    Updater progressUpdater;
    CZSPStateSnapshot stateSnapshot;

    // The block of the last setStateInformation that queued a job. Until that
    // job has ended (run, failed or dropped) a save returns this block as it
    // was given: the engine does not hold it yet, and a host that saves right
    // after restoring must not get the instrument loaded before.
    juce::CriticalSection pendingStateLock;
    juce::MemoryBlock pendingState;
    int pendingStateTicket = 0; // 0: nothing pending
    int lastStateTicket = 0;
    std::atomic<float> loadingFraction { 0.0f };

    // Host states shown on the parameters whose jobs have not run yet. While
    // any is outstanding, the completions of older jobs leave the parameters
    // alone: they would show the instrument the state replaces.
    std::atomic<int> statesAhead { 0 };
    platform::StdMutex shownValuesLock;
    std::atomic<unsigned> shownStates { 0 };


    JUCE_DECLARE_WEAK_REFERENCEABLE (CZSP)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CZSP)
};
