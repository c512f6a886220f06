// The instruments a processor offers: the folders it searches, the files
// found there (one program each, in list order), and which of them is loaded
// and which was asked for last. The host's program calls, the message thread
// and the loader thread share it; every member function takes the library's
// own lock for its string copies, never for file access.
#pragma once

#include "plugin/SettingsFile.h"

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <atomic>
#include <string>

class CZSPLibrary
{
public:
    // The settings key under which the folder list of a scan that found
    // instruments is remembered.
    explicit CZSPLibrary (juce::String rememberedFoldersKey);

    //==============================================================================
    // Folders

    // The folder beside the plug-in file named after it with ".instruments".
    static juce::String defaultInstrumentsFolder (const juce::String& pluginFilePath);
    // Starts with the default folder, or with the remembered folder list when
    // it names one existing folder.
    void restoreFolders (const juce::String& defaultFolder, const juce::PropertySet& settings);
    // Remembers a folder list in the settings file and saves it at once.
    void rememberFolders (CSettingsFile& settings, const juce::String& folderList) const;
    juce::String getInstrumentFolders() const;

    static juce::StringArray splitFolderList (const juce::String& folderList);
    // Empty when nothing is found; a set cancel flag ends the search.
    static juce::String findFileInFolders (const juce::String& folderList, const juce::String& fileName,
                                           const std::atomic<bool>* cancel = nullptr);

    // Replaces the list with the instrument files below the folders of the
    // list, sorted, each with the name from its header. True when any was
    // found. Reads the files' headers on the calling thread and a few helpers.
    bool scanInstrumentFolders (const juce::String& folderList);
    // Replaces the list as a scan of folderList that found these files does
    // (names at the index of each path); the loaded instrument keeps its path.
    void setInstruments (const juce::StringArray& paths, juce::StringArray names, const juce::String& folderList);

    //==============================================================================
    // Programs

    int getNumInstruments() const;
    // The name read from the header of the file at that index; empty outside the list.
    juce::String getInstrumentName (int index) const;
    juce::StringArray getInstrumentPaths() const;
    juce::String getCurrentInstrumentPath() const;
    juce::String getRequestedInstrumentPath() const;
    // The list index of the instrument last asked for; -1 outside the list.
    int getRequestedInstrumentIndex() const;

    // The instrument list as one consistent copy: paths, their display names
    // (same order), the loaded instrument and its list index, -1 when the
    // loaded instrument is not in the list.
    struct Snapshot
    {
        juce::StringArray paths, names;
        juce::String currentPath;
        int currentIndex = -1;
    };
    Snapshot getSnapshot() const;

    //==============================================================================
    // Load requests

    // An instrument asked for by its list index or by its path (a path wins,
    // and finds its index). When it is not the one asked for last it becomes
    // the requested instrument, the library is loading, and the request gets
    // a number; otherwise the number is 0 and nothing is to be loaded.
    struct Request
    {
        juce::String path;
        int index = -1;
        int number = 0;
    };
    Request requestInstrument (int index, juce::String name);

    // A load that succeeded: its instrument is the one loaded. An empty path
    // after a load that failed part-way: the engine holds no instrument.
    void setCurrentInstrument (const juce::String& path, int index);

    // The loader's end of a load request: a failed newest request hands the
    // requested path back to the instrument that is loaded (none after a
    // load that failed part-way, so that asking for any instrument, the one
    // loaded before included, loads it).
    void endLoadRequest (int request, bool succeeded);

    // True from queuing a load until the job of the newest request ends.
    bool isLoading() const { return loading.load(); }

    //==============================================================================
    // Paths between JUCE's form and the engine's (UTF-8, Windows-style).
    static std::string toEnginePath (const juce::String& nativePath);
    // Empty when the text is not UTF-8.
    static juce::String fromEnginePath (const std::string& enginePath);

private:
    const juce::String rememberedFoldersKey;

    // Guards every member below but the loading flag, which is written under
    // it and read without it.
    mutable juce::CriticalSection libraryLock;
    juce::String instrumentFolders;
    juce::StringArray instrumentPaths;
    juce::StringArray instrumentNames; // at the index of each path
    juce::String currentInstrumentPath;
    int currentInstrumentIndex = -1;
    juce::String requestedInstrumentPath;
    int requestedInstrumentIndex = -1; // the program last asked for; -1 outside the list
    int latestLoadRequest = 0;
    std::atomic<bool> loading { false };

    JUCE_DECLARE_NON_COPYABLE (CZSPLibrary)
};
