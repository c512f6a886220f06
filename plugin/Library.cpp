// Finding instrument files and offering them as programs.
#include "plugin/Library.h"

#include "engine/instrument/Instrument.h"
#include "plugin/NaturalOrder.h"
#include "plugin/Slices.h"
#include "plugin/StoredNames.h"
#include "platform/Platform.h"

#include <limits>
#include <utility>
#include <vector>
#include <strings.h>

namespace
{
// JUCE copies text that is not UTF-8 past the end of the buffer it sized for
// it: text from a file or a folder is converted only when it is valid, and
// otherwise counts as no text.
juce::String fromUtf8 (const std::string& text)
{
    if (text.empty() || platform::utf16Length (text) < 0)
        return {};
    return juce::String::fromUTF8 (text.data(), static_cast<int> (text.size()));
}

bool hasInstrumentExtension (const std::string& name)
{
    // Instrument files keep the extension they had on Windows, in any case.
    return name.size() >= 4 && ::strcasecmp (name.c_str() + name.size() - 4, ".zse") == 0;
}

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

CZSPLibrary::CZSPLibrary (juce::String key) : rememberedFoldersKey (std::move (key)) {}

std::string CZSPLibrary::toEnginePath (const juce::String& nativePath)
{
    return platform::toEnginePath (nativePath.toStdString());
}

juce::String CZSPLibrary::fromEnginePath (const std::string& enginePath)
{
    return fromUtf8 (platform::toNativePath (enginePath));
}

//==============================================================================
juce::String CZSPLibrary::defaultInstrumentsFolder (const juce::String& pluginFilePath)
{
    if (pluginFilePath.isEmpty())
        return {};
    const juce::File file (pluginFilePath);
    return file.getParentDirectory().getChildFile (file.getFileNameWithoutExtension() + ".instruments").getFullPathName();
}

void CZSPLibrary::restoreFolders (const juce::String& defaultFolder, const juce::PropertySet& settings)
{
    auto folders = defaultFolder;

    const auto remembered = settings.getValue (rememberedFoldersKey);
    if (remembered.isNotEmpty() && platform::isDirectory (remembered.toStdString()))
        folders = remembered;

    const juce::ScopedLock lock (libraryLock);
    instrumentFolders = folders;
}

void CZSPLibrary::rememberFolders (CSettingsFile& settings, const juce::String& folderList) const
{
    settings.setValue (rememberedFoldersKey, folderList);
    settings.saveIfNeeded();
}

juce::String CZSPLibrary::getInstrumentFolders() const
{
    const juce::ScopedLock lock (libraryLock);
    return instrumentFolders;
}

juce::StringArray CZSPLibrary::splitFolderList (const juce::String& folderList)
{
    juce::StringArray folders;
    folders.addTokens (folderList, ";", "\"");
    folders.trim();
    folders.removeEmptyStrings();
    for (auto& folder : folders)
        folder = folder.unquoted();
    return folders;
}

juce::String CZSPLibrary::findFileInFolders (const juce::String& folderList, const juce::String& fileName,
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

bool CZSPLibrary::scanInstrumentFolders (const juce::String& folderList)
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
            MInstrument::readFileHeader (toEnginePath (paths[i]), name, false);
            headerNames[static_cast<std::size_t> (i)] = storednames::toText (name);
        }
    });
    juce::StringArray names (headerNames.data(), static_cast<int> (headerNames.size()));

    setInstruments (paths, std::move (names), folderList);
    return ! paths.isEmpty();
}

void CZSPLibrary::setInstruments (const juce::StringArray& paths, juce::StringArray names, const juce::String& folderList)
{
    const juce::ScopedLock lock (libraryLock);
    instrumentPaths = paths;
    instrumentNames.swapWith (names);
    currentInstrumentIndex = -1;
    requestedInstrumentIndex = paths.indexOf (requestedInstrumentPath);
    instrumentFolders = folderList;
}

//==============================================================================
int CZSPLibrary::getNumInstruments() const
{
    const juce::ScopedLock lock (libraryLock);
    return instrumentPaths.size();
}

juce::String CZSPLibrary::getInstrumentName (int index) const
{
    const juce::ScopedLock lock (libraryLock);
    if (! juce::isPositiveAndBelow (index, instrumentPaths.size()))
        return {};
    return instrumentNames[index];
}

int CZSPLibrary::getRequestedInstrumentIndex() const
{
    const juce::ScopedLock lock (libraryLock);
    return requestedInstrumentIndex;
}

CZSPLibrary::Snapshot CZSPLibrary::getSnapshot() const
{
    const juce::ScopedLock lock (libraryLock);
    Snapshot snapshot;
    snapshot.paths = instrumentPaths;
    snapshot.names = instrumentNames;
    snapshot.currentPath = currentInstrumentPath;
    // The index kept with the path goes stale when a folder scan replaces the list.
    snapshot.currentIndex = juce::isPositiveAndBelow (currentInstrumentIndex, instrumentPaths.size())
                                    && instrumentPaths[currentInstrumentIndex] == currentInstrumentPath
                                ? currentInstrumentIndex
                                : instrumentPaths.indexOf (currentInstrumentPath);
    return snapshot;
}

juce::String CZSPLibrary::getCurrentInstrumentPath() const
{
    const juce::ScopedLock lock (libraryLock);
    return currentInstrumentPath;
}

juce::String CZSPLibrary::getRequestedInstrumentPath() const
{
    const juce::ScopedLock lock (libraryLock);
    return requestedInstrumentPath;
}

juce::StringArray CZSPLibrary::getInstrumentPaths() const
{
    const juce::ScopedLock lock (libraryLock);
    return instrumentPaths;
}

//==============================================================================
CZSPLibrary::Request CZSPLibrary::requestInstrument (int index, juce::String name)
{
    Request request;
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
        // Never 0, which means no new request.
        latestLoadRequest = latestLoadRequest == std::numeric_limits<int>::max() ? 1 : latestLoadRequest + 1;
        request.number = latestLoadRequest;
        loading = true;
    }
    request.path = name;
    request.index = index;
    return request;
}

void CZSPLibrary::setCurrentInstrument (const juce::String& path, int index)
{
    const juce::ScopedLock lock (libraryLock);
    currentInstrumentPath = path;
    currentInstrumentIndex = index;
}

void CZSPLibrary::endLoadRequest (int request, bool succeeded)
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
    loading = false;
}
