// Finding instrument files, offering them as programs, and loading them on
// the processor's one loader thread.
#include "plugin/Processor.h"

#include "engine/Instrument.h"
#include "plugin/NaturalOrder.h"
#include "plugin/Parameters.h"
#include "plugin/Slices.h"
#include "platform/Platform.h"

#include <limits>
#include <utility>
#include <vector>
#include <strings.h>

namespace
{
std::string toEngine (const juce::String& nativePath)
{
    return platform::toEnginePath (nativePath.toStdString());
}

// JUCE copies text that is not UTF-8 past the end of the buffer it sized for
// it: text from a file or a folder is converted only when it is valid, and
// otherwise counts as no text.
juce::String fromUtf8 (const std::string& text)
{
    if (text.empty() || platform::utf16Length (text) < 0)
        return {};
    return juce::String::fromUTF8 (text.data(), static_cast<int> (text.size()));
}

juce::String fromEngine (const std::string& enginePath)
{
    return fromUtf8 (platform::toNativePath (enginePath));
}

bool hasInstrumentExtension (const std::string& name)
{
    // Instrument files keep the extension they had on Windows, in any case.
    return name.size() >= 4 && ::strcasecmp (name.c_str() + name.size() - 4, ".zse") == 0;
}
} // namespace

//==============================================================================
class CZSP::LoadJob : public juce::ThreadPoolJob
{
public:
    LoadJob (CZSP& p, juce::String pathToLoad, int listIndex, juce::MemoryBlock block, int requestNumber, int stateTicket)
        : juce::ThreadPoolJob ("Load"), processor (p), path (std::move (pathToLoad)), index (listIndex),
          stateBlock (std::move (block)), request (requestNumber), ticket (stateTicket) {}

    // Run or dropped unrun, the host's block is no longer pending, unless it
    // names an instrument that failed to load: a save then keeps returning it.
    ~LoadJob() override
    {
        settle();
        if (! stateKept)
            processor.endPendingState (ticket);
    }

    JobStatus runJob() override
    {
        // The processor is going: nothing more is loaded.
        if (processor.shuttingDown)
            return jobHasFinished;
        const bool succeeded = processor.runInstrumentLoadJob (path, index, stateBlock);
        stateKept = ! succeeded;
        processor.endLoadRequest (request, succeeded);
        // Before the completion is posted, so that it shows the engine's values.
        settle();
        processor.postCompletion ([path = path, succeeded] (CZSP& p) { p.onInstrumentLoaded (path, succeeded); });
        return jobHasFinished;
    }

private:
    CZSP& processor;
    const juce::String path;
    const int index;
    const juce::MemoryBlock stateBlock;
    const int request;
    const int ticket;
    bool stateKept = false;
    bool settled = false;

    void settle()
    {
        if (ticket != 0 && ! std::exchange (settled, true))
            processor.settleShownState();
    }
};

class CZSP::RestoreJob : public juce::ThreadPoolJob
{
public:
    RestoreJob (CZSP& p, juce::String instrumentPath, juce::MemoryBlock block, int stateTicket)
        : juce::ThreadPoolJob ("Restore"), processor (p), path (std::move (instrumentPath)),
          stateBlock (std::move (block)), ticket (stateTicket) {}

    ~RestoreJob() override
    {
        settle();
        if (! stateKept)
            processor.endPendingState (ticket);
    }

    JobStatus runJob() override
    {
        if (processor.shuttingDown)
            return jobHasFinished;
        // Queued behind a load of the same instrument, which may have failed:
        // the settings never land on another instrument, and the parameters
        // go back to the values of the one that plays.
        if (processor.getCurrentInstrumentPath() != path)
        {
            stateKept = true;
            settle();
            processor.postCompletion ([] (CZSP& p) { p.onStateRestored(); });
            return jobHasFinished;
        }
        processor.restoreStateBlock (stateBlock);
        settle();
        processor.postCompletion ([] (CZSP& p) { p.onStateRestored(); });
        return jobHasFinished;
    }

private:
    CZSP& processor;
    const juce::String path;
    const juce::MemoryBlock stateBlock;
    const int ticket;
    bool stateKept = false;
    bool settled = false;

    void settle()
    {
        if (ticket != 0 && ! std::exchange (settled, true))
            processor.settleShownState();
    }
};

//==============================================================================
namespace
{
// A folder of a list, relative ones taken from the current folder. On
// Windows JUCE takes a path that begins with "/" for a relative one: "/"
// would be the current folder, not the drive's root.
juce::File folderInList (const juce::String& folder)
{
   #if JUCE_WINDOWS
    return juce::File::getCurrentWorkingDirectory().getChildFile (folder.replaceCharacter ('/', '\\'));
   #else
    return juce::File::getCurrentWorkingDirectory().getChildFile (folder);
   #endif
}
} // namespace

juce::StringArray CZSP::splitFolderList (const juce::String& folderList)
{
    juce::StringArray folders;
    folders.addTokens (folderList, ";", "\"");
    folders.trim();
    folders.removeEmptyStrings();
    for (auto& folder : folders)
        folder = folder.unquoted();
    return folders;
}

juce::String CZSP::findFileInFolders (const juce::String& folderList, const juce::String& fileName,
                                      const std::atomic<bool>* cancel)
{
    if (fileName.isEmpty())
        return {};

    for (const auto& folder : splitFolderList (folderList))
    {
        const juce::File directory (folderInList (folder));
        const std::string native = directory.getFullPathName().toStdString();
        // A sample named as if it lay at the root (or a folder chosen as
        // broadly) would have the whole system or home walked for it.
        if (! directory.isDirectory() || platform::isTooBroadToSearch (native))
            continue;

        // The name may differ in case from the file on disk, as it may on the
        // system instruments are authored on.
        juce::String found;
        platform::walkFiles (native, [&] (const std::string& path, const std::string& name) {
            if (! fromUtf8 (name).equalsIgnoreCase (fileName))
                return true;
            found = fromUtf8 (path);
            return false;
        }, cancel);
        if (found.isNotEmpty())
            return found;
    }
    return {};
}

void CZSP::scanInstrumentFolders (const juce::String& folderList)
{
    juce::StringArray paths;
    for (const auto& folder : splitFolderList (folderList))
    {
        const juce::File directory (folderInList (folder));
        if (! directory.isDirectory())
            continue;

        platform::walkFiles (directory.getFullPathName().toStdString(), [&] (const std::string& path, const std::string& name) {
            if (hasInstrumentExtension (name))
                paths.add (fromUtf8 (path));
            return true;
        });
    }

    if (paths.size() >= 2)
        paths = naturalorder::sorted (paths);

    // Each path's name, at the same index.
    std::vector<juce::String> headerNames (static_cast<std::size_t> (paths.size()));
    slices::forEach (paths.size(), slices::sliceCount (paths.size(), 1024), [&] (int, int begin, int end) {
        for (int i = begin; i < end; ++i)
        {
            std::string name; // a file that is no instrument leaves it empty
            MInstrument::readFileHeader (toEngine (paths[i]), name, false);
            headerNames[static_cast<std::size_t> (i)] = fromUtf8 (name);
        }
    });
    juce::StringArray names (headerNames.data(), static_cast<int> (headerNames.size()));

    {
        const juce::ScopedLock lock (libraryLock);
        instrumentPaths = paths;
        instrumentNames.swapWith (names);
        currentInstrumentIndex = -1;
        requestedInstrumentIndex = paths.indexOf (requestedInstrumentPath);
        instrumentFolders = folderList;
    }

    if (! paths.isEmpty())
    {
        loadInstrumentAt (0);
        settings->setValue (rememberedFoldersKey(), folderList);
        settings->saveIfNeeded();
    }
}

//==============================================================================
int CZSP::getNumPrograms()
{
    const juce::ScopedLock lock (libraryLock);
    return instrumentPaths.size();
}

int CZSP::getCurrentProgram()
{
    // The program last asked for, not the one loaded: a host reads this right
    // after a program change or a restore, long before the load ends.
    const juce::ScopedLock lock (libraryLock);
    return juce::jmax (0, requestedInstrumentIndex);
}

void CZSP::setCurrentProgram (int index)
{
    loadInstrumentAt (index);
}

const juce::String CZSP::getProgramName (int index)
{
    const juce::ScopedLock lock (libraryLock);
    if (! juce::isPositiveAndBelow (index, instrumentPaths.size()))
        return {};
    return instrumentNames[index];
}

CZSP::LibrarySnapshot CZSP::getLibrarySnapshot() const
{
    const juce::ScopedLock lock (libraryLock);
    LibrarySnapshot snapshot;
    snapshot.paths = instrumentPaths;
    snapshot.currentPath = currentInstrumentPath;
    // The index kept with the path goes stale when a folder scan replaces the list.
    snapshot.currentIndex = juce::isPositiveAndBelow (currentInstrumentIndex, instrumentPaths.size())
                                    && instrumentPaths[currentInstrumentIndex] == currentInstrumentPath
                                ? currentInstrumentIndex
                                : instrumentPaths.indexOf (currentInstrumentPath);
    return snapshot;
}

juce::String CZSP::getCurrentInstrumentPath() const
{
    const juce::ScopedLock lock (libraryLock);
    return currentInstrumentPath;
}

juce::String CZSP::getRequestedInstrumentPath() const
{
    const juce::ScopedLock lock (libraryLock);
    return requestedInstrumentPath;
}

juce::StringArray CZSP::getInstrumentPaths() const
{
    const juce::ScopedLock lock (libraryLock);
    return instrumentPaths;
}

CZSP::InstrumentList CZSP::getInstrumentList() const
{
    InstrumentList list;
    const juce::ScopedLock lock (libraryLock);
    list.paths = instrumentPaths;
    list.names = instrumentNames;
    list.current = currentInstrumentPath;
    list.currentIndex = currentInstrumentIndex;
    return list;
}

//==============================================================================
void CZSP::loadInstrumentAt (int index)
{
    queueInstrumentJob (index, {}, {}, false, nullptr);
}

void CZSP::loadInstrumentFile (juce::String path)
{
    queueInstrumentJob (-1, std::move (path), {}, false, nullptr);
}

bool CZSP::queueInstrumentJob (int index, juce::String name, const juce::MemoryBlock& stateBlock, bool restore,
                               const juce::MemoryBlock* givenState)
{
    if (shuttingDown)
        return false;

    bool queueLoad = false;
    int request = 0;
    {
        const juce::ScopedLock lock (libraryLock);
        if (index < 0 || index >= instrumentPaths.size() || name.isNotEmpty())
        {
            // Paths saved on a system that ignores case still find their
            // file, but on this one two files may differ in case only: the
            // exact path wins.
            int found = instrumentPaths.indexOf (name, false);
            if (found < 0)
                found = instrumentPaths.indexOf (name, true);
            if (found >= 0)
                index = found;
        }
        else
        {
            name = instrumentPaths[index];
        }

        if (name.isNotEmpty() && name != requestedInstrumentPath)
        {
            requestedInstrumentPath = name;
            requestedInstrumentIndex = juce::isPositiveAndBelow (index, instrumentPaths.size()) ? index : -1;
            request = ++latestLoadRequest;
            isLoading = true;
            queueLoad = true;
        }
    }

    if (queueLoad)
    {
        std::string unused;
        const auto colour = juce::Colour ((juce::uint32) MInstrument::readFileHeader (toEngine (name), unused, false));
        postToEditor ([colour] (CZSPEditorLink& editor) {
            editor.setLoadingColour (colour);
            editor.showLoadingOverlay (1000);
        });

        // Held before older jobs are dropped, so a save never falls back to
        // the instrument loaded before in between. Another instrument chosen
        // ends a block kept since its instrument failed to load.
        const int ticket = givenState != nullptr ? holdPendingState (givenState) : (endPendingState (-1), 0);
        loaderPool->removeAllJobs (false, 1000);
        loaderPool->addJob (new LoadJob (*this, name, index, stateBlock, request, ticket), true);
        return givenState != nullptr;
    }

    // The instrument is loaded or its load is queued: only the settings are
    // written, and only onto that instrument (the job checks when it runs).
    if (restore && stateBlock.getSize() > 0)
    {
        loaderPool->addJob (new RestoreJob (*this, name, stateBlock, holdPendingState (givenState)), true);
        return givenState != nullptr;
    }
    return false;
}

void CZSP::settleShownState()
{
    statesAhead.fetch_sub (1, std::memory_order_acq_rel);
}

void CZSP::endLoadRequest (int request, bool succeeded)
{
    const juce::ScopedLock lock (libraryLock);
    // A newer request stands as it is; an older job ending changes nothing.
    if (latestLoadRequest != request)
        return;
    if (! succeeded)
    {
        // Asking for the failed instrument again must load it again, and the
        // host's program goes back to the instrument that plays.
        requestedInstrumentPath = currentInstrumentPath;
        requestedInstrumentIndex = instrumentPaths.indexOf (currentInstrumentPath);
    }
    isLoading = false;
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

bool CZSP::runInstrumentLoadJob (const juce::String& path, int index, const juce::MemoryBlock& stateBlock)
{
    juce::MessageManager::callAsync ([] { juce::MouseCursor::showWaitCursor(); });

    bool succeeded;
    {
        const ScopedInstrumentChange change (*this);
        // Saves during the load return the instrument loaded before it.
        stateSnapshot.capture (engine, getCurrentInstrumentPath());
        succeeded = engine.loadFile (toEngine (path));
        // The saved settings go in before the render hears the file's own.
        if (succeeded && stateBlock.getSize() > 0)
            pluginstate::restoreState (engine, pluginstate::readStateBody (stateBlock.getData(), stateBlock.getSize()));
    }
    lastLoadSucceeded = succeeded;

    juce::MessageManager::callAsync ([] { juce::MouseCursor::hideWaitCursor(); });

    if (succeeded)
    {
        const juce::ScopedLock lock (libraryLock);
        currentInstrumentPath = path;
        currentInstrumentIndex = index;
    }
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

void CZSP::restoreStateBlock (const juce::MemoryBlock& stateBlock)
{
    if (stateBlock.getSize() == 0)
        return;

    const auto body = pluginstate::readStateBody (stateBlock.getData(), stateBlock.getSize());

    // The restore rewrites groups and the active list: never during a render.
    const ScopedInstrumentChange change (*this);
    pluginstate::restoreState (engine, body);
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
        engine, [this] { return isLoading.load(); }, [this] { return getCurrentInstrumentPath(); });
    destination.append (block.getData(), block.getSize());
}

void CZSP::setStateInformation (const void* data, int size)
{
    const auto state = pluginstate::splitState (data, size);
    if (state.path.isEmpty())
        return;

    // splitState found a path, so data and size describe a real block.
    const juce::MemoryBlock given (data, static_cast<std::size_t> (size));

    // Hosts read every parameter as soon as this returns: they show the
    // state's values now, checked as the restore will write them; the job
    // only brings the engine to them. Counted before they are shown, so that
    // no older job's completion shows the engine's values over them.
    const auto body = pluginstate::limitedStateBody (pluginstate::readStateBody (state.rest.getData(), state.rest.getSize()));
    statesAhead.fetch_add (1, std::memory_order_acq_rel);
    showRestoredValues (*this, body);
    if (! queueInstrumentJob (-1, state.path, state.rest, true, &given))
        settleShownState();
}

void CZSP::onInstrumentLoaded (const juce::String& path, bool succeeded)
{
    // Editor or not, the host rereads the program (the one that plays again
    // after a failure) and the values now in force.
    tellHostValuesInForce (true);

    auto* editor = getEditorLink();
    if (editor == nullptr)
        return;

    editor->hideLoadingOverlay();
    if (succeeded)
        editor->rebuildPlayer();
    else if (messageBoxSink)
        messageBoxSink (productName, "Unable to load this instrument: " + path);
    else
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
    showEngineValues (*this);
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
    const juce::String missing = fromEngine (failedPath);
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
    if (auto found = findFileInFolders (expected, fileName, &shuttingDown); found.isNotEmpty())
        return found;
    if (remembered.isNotEmpty())
        if (auto found = findFileInFolders (remembered, fileName, &shuttingDown); found.isNotEmpty())
            return found;

    const juce::String chosen = askForSampleFolder (fileName, remembered);
    if (chosen.isEmpty())
        return {};
    return findFileInFolders (chosen, fileName, &shuttingDown);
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
        // Without a display (a headless host or render server) no chooser
        // can be shown: the load goes on with the sample missing.
        if (processor->folderChooser != nullptr || juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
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
