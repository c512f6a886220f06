#pragma once

#include "engine/instrument/Zone.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

class MGroup;
class MInstrument;

// Reads one instrument file into an instrument, replacing what it held:
// the header, the settings block, the image and layout text, then the groups
// and their zones with the samples they name. One reader serves one load on
// the loader's thread, with the render kept out; everything the load works
// with (the file, its size, the cancel check, the memory budget, the
// positions of embedded samples) is the reader's and ends with it.
//
// A refused file (cannot be opened, wrong magic or version, or samples that
// would not fit the memory budget) leaves the instrument as it was. A cancel
// or an exceeded budget during the load ends it with false; what it leaves is
// said where it happens.
class MInstrumentReader
{
public:
    // path: the instrument file, UTF-8 with "\" separators; sample names are
    // resolved against it.
    MInstrumentReader (MInstrument& instrument, const std::string& path);

    MInstrumentReader (const MInstrumentReader&) = delete;
    MInstrumentReader& operator= (const MInstrumentReader&) = delete;

    // The whole load; true when the instrument holds the file's content.
    // beforeReplacing runs once the checks have passed, before the first
    // change to the instrument (see MInstrument::loadFile).
    bool read (const std::function<void()>& beforeReplacing = {});

    // The file's colour with its name (or vendor, when wantVendor) in text,
    // read without any instrument; 0 with text unchanged when the file
    // cannot be opened or is no instrument file.
    static int readHeader (const std::string& path, std::string& text, bool wantVendor);

private:
    // The steps of read(), in file order. Each false ends the load.
    bool openAndReadHeader (const std::function<void()>& beforeReplacing);
    bool fitsMemoryBudget();
    bool measureMemory (MLoadMemory& demand);
    void readSettings();
    bool readImageAndLayout();
    bool readGroups();
    bool readGroup (std::int32_t index, std::int32_t groupCount);
    bool readZone (MGroup* group, std::int32_t groupIndex, std::int32_t groupCount, std::int32_t zoneIndex,
                   std::int32_t zoneCount);
    MZone* openZone (const std::string& sampleName, const std::string& samplePath);
    bool keepZone (MGroup* group, MZone* zone, bool readsInstrumentFile);
    bool findMissingSample (MGroup* group, const std::string& sampleName, const std::string& samplePath);
    void finish();

    void readZoneSettings (MZoneSettings& target);
    std::int64_t bytesLeft() const;
    bool cancelLoad (MZone* pending);
    bool overBudget (MZone* pending);
    bool addCounted (MGroup* group, MZone* zone);

    struct FileCloser
    {
        FILE* file;
        ~FileCloser()
        {
            if (file != nullptr)
                std::fclose (file);
        }
    };

    MInstrument& instrument;
    const std::string path;
    FILE* file = nullptr;
    FileCloser closer { nullptr }; // closes the file with the reader unless the instrument took it
    const std::function<bool()> cancelled;

    bool embedded = false;
    std::int64_t totalSize = 0;
    std::int64_t sampleWidth = 4; // bytes per embedded sample, by the storage in force

    MLoadMemory loadMemory;
    std::map<std::string, std::int64_t> embeddedPositions;
    int failedRequests = 0;
};
