// Finding instrument files, offering them as programs, and loading them on
// the processor's one loader thread.
#include "plugin/Processor.h"

#include "engine/Instrument.h"
#include "platform/Platform.h"

#include <limits>

namespace
{
std::string toEngine (const juce::String& nativePath)
{
    return platform::toEnginePath (nativePath.toStdString());
}

juce::String fromEngine (const std::string& enginePath)
{
    return juce::String::fromUTF8 (platform::toNativePath (enginePath).c_str());
}
} // namespace

//==============================================================================
class CZSP::LoadJob : public juce::ThreadPoolJob
{
public:
    LoadJob (CZSP& p, juce::String pathToLoad, int listIndex, juce::MemoryBlock block, int requestNumber, int stateTicket)
        : juce::ThreadPoolJob ("Load"), processor (p), path (std::move (pathToLoad)), index (listIndex),
          stateBlock (std::move (block)), request (requestNumber), ticket (stateTicket) {}

    // Run or dropped unrun, the host's block is no longer pending.
    ~LoadJob() override { processor.endPendingState (ticket); }

    JobStatus runJob() override
    {
        processor.runInstrumentLoadJob (path, index, stateBlock);
        // Only the newest request ends the loading state; an older job that
        // finishes while a newer one waits leaves it set.
        if (processor.latestLoadRequest.load() == request)
            processor.isLoading = false;
        processor.postLoadCompletion();
        return jobHasFinished;
    }

private:
    CZSP& processor;
    const juce::String path;
    const int index;
    const juce::MemoryBlock stateBlock;
    const int request;
    const int ticket;
};

class CZSP::RestoreJob : public juce::ThreadPoolJob
{
public:
    RestoreJob (CZSP& p, juce::MemoryBlock block, int stateTicket)
        : juce::ThreadPoolJob ("Restore"), processor (p), stateBlock (std::move (block)), ticket (stateTicket) {}

    ~RestoreJob() override { processor.endPendingState (ticket); }

    JobStatus runJob() override
    {
        processor.restoreStateBlock (stateBlock);
        return jobHasFinished;
    }

private:
    CZSP& processor;
    const juce::MemoryBlock stateBlock;
    const int ticket;
};

//==============================================================================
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

juce::String CZSP::findFileInFolders (const juce::String& folderList, const juce::String& fileName)
{
    if (fileName.isEmpty())
        return {};

    for (const auto& folder : splitFolderList (folderList))
    {
        const juce::File directory (juce::File::getCurrentWorkingDirectory().getChildFile (folder));
        if (! directory.isDirectory())
            continue;

        // The name may differ in case from the file on disk, as it may on the
        // system instruments are authored on.
        for (const auto& entry : juce::RangedDirectoryIterator (directory, true, "*", juce::File::findFiles))
            if (entry.getFile().getFileName().equalsIgnoreCase (fileName))
                return entry.getFile().getFullPathName();
    }
    return {};
}

void CZSP::scanInstrumentFolders (const juce::String& folderList)
{
    juce::StringArray paths;
    for (const auto& folder : splitFolderList (folderList))
    {
        const juce::File directory (juce::File::getCurrentWorkingDirectory().getChildFile (folder));
        if (! directory.isDirectory())
            continue;

        // Instrument files keep the extension they had on Windows, in any case.
        for (const auto& entry : juce::RangedDirectoryIterator (directory, true, "*", juce::File::findFiles))
            if (entry.getFile().getFileExtension().equalsIgnoreCase (".zse"))
                paths.add (entry.getFile().getFullPathName());
    }

    if (paths.size() >= 2)
    {
        struct NaturalOrder
        {
            static int compareElements (const juce::String& a, const juce::String& b)
            {
                return a.toLowerCase().compareNatural (b.toLowerCase());
            }
        } order;
        paths.strings.sort (order, true);
    }

    juce::HashMap<juce::String, juce::String> names;
    for (const auto& path : paths)
    {
        std::string name;
        MInstrument::readFileHeader (toEngine (path), name, false);
        names.set (path, juce::String::fromUTF8 (name.c_str()));
    }

    {
        const juce::ScopedLock lock (libraryLock);
        instrumentPaths = paths;
        instrumentNames.swapWith (names);
        currentInstrumentIndex = -1;
        instrumentFolders = folderList;
    }

    if (! paths.isEmpty())
    {
        loadInstrument (0, {}, {}, false);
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
    const juce::ScopedLock lock (libraryLock);
    return juce::jmax (0, instrumentPaths.indexOf (currentInstrumentPath, false));
}

void CZSP::setCurrentProgram (int index)
{
    loadInstrument (index, {}, {}, false);
}

const juce::String CZSP::getProgramName (int index)
{
    const juce::ScopedLock lock (libraryLock);
    if (! juce::isPositiveAndBelow (index, instrumentPaths.size()))
        return {};
    return instrumentNames[instrumentPaths[index]];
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

//==============================================================================
void CZSP::loadInstrument (int index, juce::String name, const juce::MemoryBlock& stateBlock, bool restore)
{
    queueInstrumentJob (index, std::move (name), stateBlock, restore, nullptr);
}

void CZSP::queueInstrumentJob (int index, juce::String name, const juce::MemoryBlock& stateBlock, bool restore,
                               const juce::MemoryBlock* givenState)
{
    if (shuttingDown)
        return;

    bool queueLoad = false;
    {
        const juce::ScopedLock lock (libraryLock);
        if (index < 0 || index >= instrumentPaths.size() || name.isNotEmpty())
        {
            const int found = instrumentPaths.indexOf (name, true);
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
        // the instrument loaded before in between.
        const int ticket = holdPendingState (givenState);
        const int request = ++latestLoadRequest;
        loaderPool->removeAllJobs (false, 1000);
        loaderPool->addJob (new LoadJob (*this, name, index, stateBlock, request, ticket), true);
        return;
    }

    if (restore && stateBlock.getSize() > 0)
        loaderPool->addJob (new RestoreJob (*this, stateBlock, holdPendingState (givenState)), true);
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

    // A newer block replaced this one: that one stays pending.
    const juce::ScopedLock sl (pendingStateLock);
    if (ticket != pendingStateTicket)
        return;
    pendingStateTicket = 0;
    pendingState.reset();
}

void CZSP::runInstrumentLoadJob (const juce::String& path, int index, const juce::MemoryBlock& stateBlock)
{
    juce::MessageManager::callAsync ([] { juce::MouseCursor::showWaitCursor(); });

    suspendProcessing (true);
    bool succeeded;
    {
        // The render and the streaming refill skip this instrument meanwhile.
        MInstrument::ScopedStructureChange change (engine);
        // Saves during the load return the instrument loaded before it.
        stateSnapshot.capture (engine, getCurrentInstrumentPath());
        succeeded = engine.loadFile (toEngine (path));
    }
    suspendProcessing (false);
    lastLoadSucceeded = succeeded;

    juce::MessageManager::callAsync ([] { juce::MouseCursor::hideWaitCursor(); });

    if (succeeded)
    {
        {
            const juce::ScopedLock lock (libraryLock);
            currentInstrumentPath = path;
            currentInstrumentIndex = index;
        }
        restoreStateBlock (stateBlock);
    }

}

void CZSP::postLoadCompletion()
{
    // The completion runs later on the message thread; the loader never
    // waits for it, so a processor being deleted there cannot deadlock.
    juce::MessageManager::callAsync ([weak = juce::WeakReference<CZSP> (this)] {
        if (auto* processor = weak.get())
            processor->onInstrumentLoaded();
    });
}

void CZSP::restoreStateBlock (const juce::MemoryBlock& stateBlock)
{
    if (stateBlock.getSize() == 0)
        return;

    const auto body = pluginstate::readStateBody (stateBlock.getData(), stateBlock.getSize());

    // The restore rewrites groups and the active list: never during a render.
    suspendProcessing (true);
    {
        MInstrument::ScopedStructureChange change (engine);
        pluginstate::restoreState (engine, body);
    }
    suspendProcessing (false);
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
    queueInstrumentJob (-1, state.path, state.rest, true, &given);
}

void CZSP::onInstrumentLoaded()
{
    // Hosts refresh their program and parameter display whether or not an
    // editor is open.
    if (lastLoadSucceeded)
        updateHostDisplay (ChangeDetails().withLatencyChanged (true).withParameterInfoChanged (true).withProgramChanged (true));

    auto* editor = getEditorLink();
    if (editor == nullptr)
        return;

    editor->hideLoadingOverlay();
    if (lastLoadSucceeded)
    {
        editor->rebuildPlayer();
    }
    else
    {
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::NoIcon, productName,
                                                "Unable to load this instrument: " + getRequestedInstrumentPath());
        lastLoadSucceeded = false;
    }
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
    refreshUpdater.triggerAsyncUpdate();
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
    if (shuttingDown)
        return;

    auto answer = std::make_shared<juce::String>();
    folderAnswered.reset();

    juce::MessageManager::callAsync ([weak = juce::WeakReference<CZSP> (this), missing = fromEngine (failedPath), answer] {
        auto* processor = weak.get();
        if (processor == nullptr)
            return;
        processor->locateMissingFolder (missing, [weak, answer] (juce::String found) {
            if (auto* p = weak.get())
            {
                *answer = found;
                p->folderAnswered.signal();
            }
        });
    });

    // Never an unbounded wait on the message thread: shutdown ends it.
    while (! folderAnswered.wait (50))
        if (shuttingDown)
            return;

    const std::string found = toEngine (*answer);
    // An answer the engine's buffer cannot hold counts as no answer.
    if (found.size() < static_cast<std::size_t> (folderRequestBufferSize))
        std::memcpy (buffer, found.c_str(), found.size() + 1);
}

void CZSP::locateMissingFolder (const juce::String& missingPath, std::function<void (juce::String)> answer)
{
    auto remembered = settings->getValue ("missing folder");

    // Paths from the file are Windows paths; on this system a path that
    // begins with "/" is taken as it stands.
    const juce::File missing (juce::File::getCurrentWorkingDirectory().getChildFile (missingPath));
    const juce::String fileName = missing.getFileName();
    const juce::String expected = missing.getParentDirectory().getFullPathName();

    {
        const juce::String found = findFileInFolders (expected, fileName);
        if (found.isNotEmpty())
            return answer (found);
    }
    if (remembered.isNotEmpty())
    {
        const juce::String found = findFileInFolders (remembered, fileName);
        if (found.isNotEmpty())
            return answer (found);
    }

    // Without a display (a headless host or render server) no chooser can be
    // shown: the load goes on with the sample missing.
    if (folderChooser != nullptr || juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
        return answer ({});

    const juce::File start = remembered.isNotEmpty() ? juce::File (remembered) : juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    folderChooser = std::make_unique<juce::FileChooser> ("Locate Sample Folder for " + fileName, start, "*", true);
    folderChooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
                                [this, fileName, answer] (const juce::FileChooser& chooser) {
                                    const juce::String chosen = chooser.getResult().getFullPathName();
                                    juce::String found;
                                    if (chosen.isNotEmpty())
                                    {
                                        settings->setValue ("missing folder", chosen);
                                        found = findFileInFolders (chosen, fileName);
                                    }
                                    // The chooser is done with; release it after this call returns.
                                    juce::MessageManager::callAsync ([weak = juce::WeakReference<CZSP> (this)] {
                                        if (auto* p = weak.get())
                                            p->folderChooser.reset();
                                    });
                                    answer (found);
                                });
}
