// The plug-in's settings file, in the XML format of JUCE's properties file.
// juce::PropertiesFile reads its file by name (twice, binary then XML) and
// copies by name: another process could put a FIFO there in between, which
// would hold the opening thread for good. This one reads the file through one
// checked handle, parses it from memory, and writes as JUCE does (a temporary
// file renamed into place, so the writes never open the file itself).
#pragma once

#include "platform/Platform.h"

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <mutex>

class CSettingsFile : public juce::PropertySet, private juce::Timer
{
public:
    // Reads file. When nothing is there and previous names another file, that
    // one is taken over once: copied to file as it stands, and read. A file
    // that cannot be read safely (not a regular file, too large, binary, too
    // many elements) counts as absent and is left as it is until a value
    // changes. The options give the key case rule and the save delay.
    CSettingsFile (const juce::File& file, const juce::PropertiesFile::Options& options,
                   const juce::File& previous = {});
    ~CSettingsFile() override; // saves when needed

    const juce::File& getFile() const noexcept { return file; }

    // Writes every value now; false when the file could not be written.
    bool save();
    // Writes when a value changed since the last save.
    bool saveIfNeeded();
    bool needsToBeSaved() const;

protected:
    void propertyChanged() override;

private:
    void timerCallback() override;

    const juce::File file;
    const int millisecondsBeforeSaving;
    bool needsWriting = false; // under getLock()
    platform::StdMutex saving;         // one write at a time; never taken under getLock()
};
