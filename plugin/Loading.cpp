// Loading instruments and host states on the processor's one loader thread,
// and the engine's callbacks while it loads.
#include "plugin/Processor.h"

#include "engine/instrument/Instrument.h"
#include "plugin/Parameters.h"
#include "platform/Platform.h"
#include "platform/ThreadWatch.h"

#include <limits>
#include <optional>
#include <utility>

namespace
{
std::string toEngine (const juce::String& nativePath)
{
    return CZSPLibrary::toEnginePath (nativePath);
}
} // namespace

//==============================================================================
class CZSP::LoadJob : public CZSPLoader::Job
{
public:
    LoadJob (CZSP& p, juce::String pathToLoad, int listIndex, juce::MemoryBlock block, int requestNumber, int stateTicket,
             std::uint32_t resetBatchAtRequest)
        : processor (p), engine (p.engineOwner), path (std::move (pathToLoad)), index (listIndex),
          stateBlock (std::move (block)), request (requestNumber), ticket (stateTicket), resetBatch (resetBatchAtRequest) {}

    // Run or dropped unrun, the host's block is no longer pending, unless it
    // names an instrument that failed to load: a save then keeps returning it.
    ~LoadJob() override
    {
        // Let go while it read: the processor may be gone.
        if (platform::isThreadLetGo())
            return;
        settle();
        if (! stateKept)
            processor.endPendingState (ticket);
    }

    void run() override
    {
        // The processor is going: nothing more is loaded.
        if (processor.shuttingDown)
            return;
        if (processor.loadJobHook)
            processor.loadJobHook (path);

        // The first read of the file, here rather than on the requesting
        // thread: a disk that does not answer holds only this job.
        std::string unused;
        const auto colour = juce::Colour ((juce::uint32) MInstrument::readFileHeader (toEngine (path), unused, false));
        if (platform::isThreadLetGo())
            return;
        processor.postToEditor ([colour] (CZSPEditorLink& editor) { editor.setLoadingColour (colour); });

        const bool succeeded = processor.runInstrumentLoadJob (path, index, stateBlock, resetBatch, &replacing);
        if (platform::isThreadLetGo())
            return;
        stateKept = ! succeeded;
        processor.library.endLoadRequest (request, succeeded);
        // Before the completion is posted, so that it shows the engine's values.
        settle();
        processor.postCompletion ([path = path, succeeded] (CZSP& p) { p.onInstrumentLoaded (path, succeeded); });
    }

    bool isUntouched() const override { return ! replacing.load (std::memory_order_acquire); }

    // A newer load let this one's thread go while it read, before anything
    // was replaced: it ends as a dropped job does.
    void letGo() override
    {
        settle();
        if (! stateKept)
            processor.endPendingState (ticket);
    }

private:
    CZSP& processor;
    // Set once the engine's instrument begins to be replaced.
    std::atomic<bool> replacing { false };
    // Kept by a job whose thread is let go while it reads the file.
    const std::shared_ptr<MInstrument> engine;
    const juce::String path;
    const int index;
    const juce::MemoryBlock stateBlock;
    const int request;
    const int ticket;
    const std::uint32_t resetBatch;
    bool stateKept = false;
    bool settled = false;

    void settle()
    {
        if (ticket != 0 && ! std::exchange (settled, true))
            processor.settleShownState();
    }
};

class CZSP::RestoreJob : public CZSPLoader::Job
{
public:
    RestoreJob (CZSP& p, juce::String instrumentPath, juce::MemoryBlock block, int stateTicket, std::uint32_t resetBatchAtRequest)
        : processor (p), path (std::move (instrumentPath)),
          stateBlock (std::move (block)), ticket (stateTicket), resetBatch (resetBatchAtRequest) {}

    ~RestoreJob() override
    {
        settle();
        if (! stateKept)
            processor.endPendingState (ticket);
    }

    bool isRestoreOnly() const override { return true; }

    void run() override
    {
        if (processor.shuttingDown)
            return;
        // Queued behind a load of the same instrument, which may have failed:
        // the settings never land on another instrument, and the parameters
        // go back to the values of the one that plays.
        if (processor.library.getCurrentInstrumentPath() != path)
        {
            stateKept = true;
            settle();
            processor.postCompletion ([] (CZSP& p) { p.onStateRestored(); });
            return;
        }
        processor.restoreStateBlock (stateBlock, resetBatch);
        settle();
        processor.postCompletion ([] (CZSP& p) { p.onStateRestored(); });
    }

private:
    CZSP& processor;
    const juce::String path;
    const juce::MemoryBlock stateBlock;
    const int ticket;
    const std::uint32_t resetBatch;
    bool stateKept = false;
    bool settled = false;

    void settle()
    {
        if (ticket != 0 && ! std::exchange (settled, true))
            processor.settleShownState();
    }
};

//==============================================================================
void CZSP::scanInstrumentFolders (const juce::String& folderList)
{
    if (library.scanInstrumentFolders (folderList))
    {
        loadInstrumentAt (0);
        library.rememberFolders (*settings, folderList);
    }
}

//==============================================================================
int CZSP::getNumPrograms()
{
    return library.getNumInstruments();
}

int CZSP::getCurrentProgram()
{
    // The program last asked for, not the one loaded: a host reads this right
    // after a program change or a restore, long before the load ends.
    return juce::jmax (0, library.getRequestedInstrumentIndex());
}

void CZSP::setCurrentProgram (int index)
{
    loadInstrumentAt (index);
}

const juce::String CZSP::getProgramName (int index)
{
    return library.getInstrumentName (index);
}

//==============================================================================
void CZSP::loadInstrumentAt (int index)
{
    queueInstrumentJob (index, {}, {}, false, nullptr, 0);
}

void CZSP::loadInstrumentFile (juce::String path)
{
    queueInstrumentJob (-1, std::move (path), {}, false, nullptr, 0);
}

bool CZSP::queueInstrumentJob (int index, juce::String name, const juce::MemoryBlock& stateBlock, bool restore,
                               const juce::MemoryBlock* givenState, std::uint32_t resetBatchAtRequest)
{
    if (shuttingDown)
        return false;

    const auto request = library.requestInstrument (index, std::move (name));
    name = request.path;
    index = request.index;

    if (request.number != 0)
    {
        // The job reads the colour from the file and sends it after this.
        postToEditor ([] (CZSPEditorLink& editor) { editor.showLoadingOverlay (1000); });

        // Held before older jobs are dropped, so a save never falls back to
        // the instrument loaded before in between. Another instrument chosen
        // ends a block kept since its instrument failed to load.
        // The running job is never waited for: it ends on its own and the
        // new one runs after it.
        const int ticket = givenState != nullptr ? holdPendingState (givenState) : (endPendingState (-1), 0);
        loader->add (std::make_unique<LoadJob> (*this, name, index, stateBlock, request.number, ticket, resetBatchAtRequest),
                     CZSPLoader::Queue::replacingAll);
        return givenState != nullptr;
    }

    // The instrument is loaded or its load is queued: only the settings are
    // written, and only onto that instrument (the job checks when it runs).
    if (restore && stateBlock.getSize() > 0)
    {
        // A newer restore supersedes one that has not started; a queued load
        // stays, it brings the instrument.
        loader->add (std::make_unique<RestoreJob> (*this, name, stateBlock, holdPendingState (givenState), resetBatchAtRequest),
                     CZSPLoader::Queue::replacingRestores);
        return givenState != nullptr;
    }
    return false;
}

void CZSP::settleShownState()
{
    statesAhead.fetch_sub (1, std::memory_order_acq_rel);
}

int CZSP::holdPendingState (const juce::MemoryBlock* givenState)
{
    if (givenState == nullptr)
        return 0;

    const juce::ScopedLock sl (pendingStateLock);
    pendingState = *givenState;
    lastStateTicket = lastStateTicket == std::numeric_limits<int>::max() ? 1 : lastStateTicket + 1;
    pendingStateTicket = lastStateTicket;
    return pendingStateTicket;
}

void CZSP::endPendingState (int ticket)
{
    if (ticket == 0)
        return;

    // A newer block replaced this one: that one stays pending. -1 ends any.
    const juce::ScopedLock sl (pendingStateLock);
    if (ticket != pendingStateTicket && ticket != -1)
        return;
    pendingStateTicket = 0;
    pendingState.reset();
}

bool CZSP::runInstrumentLoadJob (const juce::String& path, int index, const juce::MemoryBlock& stateBlock,
                                 std::uint32_t resetBatchAtRequest, std::atomic<bool>* replacing)
{
    juce::MessageManager::callAsync ([] { juce::MouseCursor::showWaitCursor(); });

    {
        // Saves during the load return the instrument loaded before it. Only
        // loads and restores, on this thread, hold the structure exclusively.
        const MInstrument::ScopedStructureTry structure (engine);
        if (structure)
            stateSnapshot.capture (engine, library.getCurrentInstrumentPath());
    }

    bool succeeded;
    {
        // The reader checks the file (and the samples' headers) while the
        // instrument plays on; the render is held out only from the first
        // change. A disk that stops answering during the checks leaves the
        // instrument playing.
        std::optional<ScopedInstrumentChange> change;
        succeeded = engine.loadFile (toEngine (path), [this, &change, replacing] {
            if (replacing != nullptr)
                replacing->store (true, std::memory_order_release);
            change.emplace (*this);
        });
        // The saved settings go in before the render hears the file's own,
        // and outrank the load's controller resets still queued for it.
        if (succeeded && change && stateBlock.getSize() > 0 && ! platform::isThreadLetGo())
        {
            pluginstate::restoreState (engine, pluginstate::readStateBody (stateBlock.getData(), stateBlock.getSize()));
            engine.keepSettingsOverResets (resetBatchAtRequest);
        }
    }
    // Let go while it read: the processor may be gone.
    if (platform::isThreadLetGo())
        return false;
    lastLoadSucceeded = succeeded;

    juce::MessageManager::callAsync ([] { juce::MouseCursor::hideWaitCursor(); });

    if (succeeded)
        library.setCurrentInstrument (path, index);
    else if (! engine.holdsCompleteInstrument())
        library.setCurrentInstrument ({}, -1); // part of a file plays: no instrument anyone chose
    return succeeded;
}

void CZSP::postCompletion (std::function<void (CZSP&)> completion)
{
    // The completion runs later on the message thread; the loader never
    // waits for it, so a processor being deleted there cannot deadlock.
    juce::MessageManager::callAsync ([weak = juce::WeakReference<CZSP> (this), completion = std::move (completion)] {
        if (auto* processor = weak.get())
            completion (*processor);
    });
}

void CZSP::restoreStateBlock (const juce::MemoryBlock& stateBlock, std::uint32_t resetBatchAtRequest)
{
    if (stateBlock.getSize() == 0)
        return;

    const auto body = pluginstate::readStateBody (stateBlock.getData(), stateBlock.getSize());

    // The restore rewrites groups and the active list: never during a render.
    const ScopedInstrumentChange change (*this);
    pluginstate::restoreState (engine, body);
    engine.keepSettingsOverResets (resetBatchAtRequest);
}

void CZSP::getStateInformation (juce::MemoryBlock& destination)
{
    {
        const juce::ScopedLock sl (pendingStateLock);
        if (pendingStateTicket != 0)
        {
            destination.append (pendingState.getData(), pendingState.getSize());
            return;
        }
    }

    const auto block = stateSnapshot.save (
        engine, [this] { return library.isLoading(); }, [this] { return library.getCurrentInstrumentPath(); });
    destination.append (block.getData(), block.getSize());
}

void CZSP::setStateInformation (const void* data, int size)
{
    const auto state = pluginstate::splitState (data, size);
    if (state.path.isEmpty())
        return;

    // splitState found a path, so data and size describe a real block.
    const juce::MemoryBlock given (data, static_cast<std::size_t> (size));
    // Controller resets asked for by the host until now come before the state.
    const auto resetBatchAtRequest = engine.getLastResetBatch();

    // Hosts read every parameter as soon as this returns: they show the
    // state's values now, checked as the restore will write them; the job
    // only brings the engine to them. Counted before they are shown, so that
    // no older job's completion shows the engine's values over them.
    const auto body = pluginstate::limitedStateBody (pluginstate::readStateBody (state.rest.getData(), state.rest.getSize()));
    {
        // A completion on the message thread either shows the engine's values
        // before this (and sends the host these again if it sent older ones
        // meanwhile) or finds the state counted and shows nothing.
        const std::lock_guard<std::mutex> shown (shownValuesLock);
        shownStates.fetch_add (1, std::memory_order_acq_rel);
        statesAhead.fetch_add (1, std::memory_order_acq_rel);
        showRestoredValues (*this, body);
        shownStates.fetch_add (1, std::memory_order_acq_rel);
    }
    if (! queueInstrumentJob (-1, state.path, state.rest, true, &given, resetBatchAtRequest))
        settleShownState();
}

void CZSP::onInstrumentLoaded (const juce::String& path, bool succeeded)
{
    // Editor or not, the host rereads the program (the one that plays again
    // after a failure) and the values now in force.
    tellHostValuesInForce (true);

    // The engine holds a new instrument; the panel shows it once no newer
    // request is pending, whether that one succeeds or fails.
    if (succeeded)
        panelBehindEngine = true;

    auto* editor = getEditorLink();
    if (editor == nullptr)
        return;

    editor->hideLoadingOverlay();
    if (panelBehindEngine && ! library.isLoading())
    {
        panelBehindEngine = false;
        editor->rebuildPlayer();
        // A request made meanwhile made the editor skip it: its completion rebuilds.
        if (library.isLoading())
            panelBehindEngine = true;
    }
    if (! succeeded && messageBoxSink)
        messageBoxSink (productName, "Unable to load this instrument: " + path);
    else if (! succeeded)
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::NoIcon, productName,
                                                "Unable to load this instrument: " + path);
}

void CZSP::onStateRestored()
{
    // Editor or not, the host shows the values and the program now in force.
    tellHostValuesInForce (false);
}

void CZSP::tellHostValuesInForce (bool afterLoad)
{
    // On Linux the plug-in's message thread is its own, not the host's: a
    // host still setting the instance up (before it first prepares it) must
    // not be called from here. The news waits for prepareToPlay.
    if (! hostPrepared.load())
    {
        hostNewsPending = true;
        // prepareToPlay may have looked for news just before the flag was
        // set: whichever side takes the flag back tells the host.
        if (! hostPrepared.load() || ! hostNewsPending.exchange (false))
            return;
    }
    // JUCE's VST3 client sends the values as edits (performEdit), which a
    // host may hand back at its first process call, after the state it
    // restores next (Ardour restores between prepareToPlay and its first
    // block): there values go out once the host has processed, from the
    // refresh poll.
    if (wrapperType != wrapperType_VST3 || hostProcessed.load (std::memory_order_acquire))
        showEngineValues (*this);
    else
        valuesNewsPending = true;
    updateHostDisplay (ChangeDetails().withLatencyChanged (afterLoad).withParameterInfoChanged (true).withProgramChanged (true));
}

//==============================================================================
CZSPEditorLink* CZSP::getEditorLink() const
{
    jassert (juce::MessageManager::getInstance()->isThisTheMessageThread());
    return dynamic_cast<CZSPEditorLink*> (getActiveEditor());
}

void CZSP::postToEditor (std::function<void (CZSPEditorLink&)> action)
{
    juce::MessageManager::callAsync ([weak = juce::WeakReference<CZSP> (this), action = std::move (action)] {
        if (auto* processor = weak.get())
            if (auto* editor = processor->getEditorLink())
                action (*editor);
    });
}

void CZSP::requestEditorRefresh()
{
    editorRefreshRequested.store (true, std::memory_order_release);
}

//==============================================================================
bool CZSP::loadingProgress (float fraction, const std::string&, const std::string&)
{
    // A processor being deleted cancels its load rather than keep the host waiting.
    if (shuttingDown)
        return false;

    loadingFraction = fraction;
    progressUpdater.triggerAsyncUpdate();
    return true;
}

void CZSP::groupStateChanged()
{
    requestEditorRefresh();
}

void CZSP::parametersApplied()
{
    requestEditorRefresh();
}

void CZSP::requestFolderLocation (const std::string& failedPath, char* buffer)
{
    if (buffer == nullptr)
        return;
    buffer[0] = 0;

    // Text that is not UTF-8 names no file anyone could find.
    const juce::String missing = CZSPLibrary::fromEnginePath (failedPath);
    if (shuttingDown || missing.isEmpty())
        return;

    const std::string found = toEngine (locateMissingFolder (missing));
    // An answer the engine's buffer cannot hold counts as no answer.
    if (! shuttingDown && found.size() < static_cast<std::size_t> (folderRequestBufferSize))
        std::memcpy (buffer, found.c_str(), found.size() + 1);
}

juce::String CZSP::locateMissingFolder (const juce::String& missingPath)
{
    const auto remembered = settings->getValue ("missing folder");

    // Paths from the file are Windows paths; on this system a path that
    // begins with "/" is taken as it stands.
    const juce::File missing (juce::File::getCurrentWorkingDirectory().getChildFile (missingPath));
    const juce::String fileName = missing.getFileName();
    const juce::String expected = missing.getParentDirectory().getFullPathName();

    // The searches run on the caller's thread, the loader's during a load:
    // only the folder chooser needs the message thread.
    if (auto found = CZSPLibrary::findFileInFolders (expected, fileName, &shuttingDown); found.isNotEmpty())
        return found;
    if (remembered.isNotEmpty())
        if (auto found = CZSPLibrary::findFileInFolders (remembered, fileName, &shuttingDown); found.isNotEmpty())
            return found;

    const juce::String chosen = askForSampleFolder (fileName, remembered);
    if (chosen.isEmpty())
        return {};
    return CZSPLibrary::findFileInFolders (chosen, fileName, &shuttingDown);
}

juce::String CZSP::askForSampleFolder (const juce::String& fileName, const juce::String& remembered)
{
    // The chooser answers on the message thread: waiting for it there would never end.
    if (shuttingDown || juce::MessageManager::getInstance()->isThisTheMessageThread())
        return {};

    auto chosen = std::make_shared<juce::String>();
    folderAnswered.reset();

    juce::MessageManager::callAsync ([weak = juce::WeakReference<CZSP> (this), fileName, remembered, chosen] {
        auto* processor = weak.get();
        if (processor == nullptr)
            return;
        auto answer = [weak, chosen] (juce::String folder) {
            if (auto* p = weak.get())
            {
                *chosen = folder;
                p->folderAnswered.signal();
            }
        };

        // One chooser at a time; a second request gives up on its sample.
        // Where no window can be made (a headless host or render server, a
        // service, Wine without a display) no chooser can be shown: the load
        // goes on with the sample missing.
        if (processor->folderChooser != nullptr || juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr
            || ! platform::windowsCanBeShown())
            return answer ({});

        const juce::File start = remembered.isNotEmpty() ? juce::File (remembered)
                                                         : juce::File::getSpecialLocation (juce::File::userHomeDirectory);
        // JUCE's own dialog: the native route on Linux changes the process's
        // working directory, against which folder lists are resolved.
        processor->folderChooser = std::make_unique<juce::FileChooser> ("Locate Sample Folder for " + fileName, start, "*", false);
        processor->folderChooser->launchAsync (
            juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
            [weak, answer] (const juce::FileChooser& chooser) {
                const juce::String folder = chooser.getResult().getFullPathName();
                if (auto* p = weak.get())
                {
                    if (folder.isNotEmpty())
                        p->settings->setValue ("missing folder", folder);
                    // The chooser is done with; release it after this call returns.
                    juce::MessageManager::callAsync ([weak] {
                        if (auto* q = weak.get())
                            q->folderChooser.reset();
                    });
                }
                answer (folder);
            });
    });

    struct Waiting
    {
        std::atomic<bool>& flag;
        explicit Waiting (std::atomic<bool>& f) : flag (f) { flag = true; }
        ~Waiting() { flag = false; }
    } const waiting (waitingForFolder);

    // Never an unbounded wait on the message thread: shutdown ends it.
    while (! folderAnswered.wait (50))
        if (shuttingDown)
            return {};
    return *chosen;
}
