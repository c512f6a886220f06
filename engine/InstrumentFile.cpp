#include "engine/InstrumentFile.h"

#include "engine/Group.h"
#include "engine/Instrument.h"
#include "engine/SettingsLimits.h"
#include "engine/SoundFile.h"
#include "engine/Zone.h"

#include "platform/Platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

namespace
{
std::atomic<std::uint64_t> loadMemoryBudget { 0 };

bool readMagic (FILE* file)
{
    char magic[4] = {};
    return std::fread (magic, 1, 4, file) == 4 && std::memcmp (magic, "ZSE ", 4) == 0;
}

struct FileCloser
{
    FILE* file;
    ~FileCloser()
    {
        if (file != nullptr)
            std::fclose (file);
    }
};
} // namespace

std::uint64_t getLoadMemoryBudget()
{
    if (const auto set = loadMemoryBudget.load (std::memory_order_relaxed); set != 0)
        return set;

    // A host runs other instruments and plug-ins beside this one.
    return std::max (minimumLoadMemoryBudget, platform::physicalMemoryBytes() / 4);
}

void setLoadMemoryBudget (std::uint64_t bytes)
{
    loadMemoryBudget.store (bytes, std::memory_order_relaxed);
}

std::string readFileString (FILE* file, int maxBytes, const std::function<bool()>& cancelled)
{
    std::string result;
    if (file == nullptr || maxBytes <= 0)
        return result;

    // Read in blocks and give back what follows the NUL, rather than one call
    // per byte: the layout text may be megabytes long. Names end in the first
    // small block. A longer field goes on straight into the result, which
    // first gets room for all the file still holds (up to the field size):
    // room the text does not reach is never touched, while growing the
    // string step by step would copy it again and again.
    const auto limit = static_cast<std::size_t> (maxBytes);
    char first[4096];
    std::size_t wanted = std::min (sizeof (first), limit);
    std::size_t got = std::fread (first, 1, wanted, file);
    const void* nul = std::memchr (first, 0, got);
    if (nul != nullptr || got < wanted || got == limit)
    {
        const auto used = nul != nullptr ? static_cast<std::size_t> (static_cast<const char*> (nul) - first) : got;
        if (used + 1 < got)
            fseeko (file, -static_cast<off_t> (got - used - 1), SEEK_CUR);
        // No NUL within the field: it holds maxBytes - 1 characters, and its
        // last byte is read past. The end of the file ends the string.
        result.assign (first, nul == nullptr && got == limit ? limit - 1 : used);
        return result;
    }

    struct stat info;
    const off_t here = ftello (file);
    if (fstat (fileno (file), &info) == 0 && here >= 0 && info.st_size > here)
        result.reserve (std::min<std::size_t> (limit, got + static_cast<std::size_t> (info.st_size - here)));
    result.assign (first, got);

    std::size_t have = got;
    for (;;)
    {
        if (cancelled && cancelled())
        {
            result.resize (have);
            break;
        }
        wanted = std::min<std::size_t> (65536, limit - have);
        result.resize (have + wanted);
        got = std::fread (&result[have], 1, wanted, file);
        nul = std::memchr (result.data() + have, 0, got);
        if (nul != nullptr)
        {
            const auto used = static_cast<std::size_t> (static_cast<const char*> (nul) - (result.data() + have));
            if (used + 1 < got)
                fseeko (file, -static_cast<off_t> (got - used - 1), SEEK_CUR);
            result.resize (have + used);
            break;
        }
        have += got;
        if (got < wanted)
        {
            result.resize (have);
            break;
        }
        if (have >= limit)
        {
            result.resize (limit - 1);
            break;
        }
    }

    if (result.capacity() - result.size() > 65536)
        result.shrink_to_fit();
    return result;
}

std::string fixSamplePath (const std::string& sampleName, const std::string& instrumentPath)
{
    std::string name = sampleName;
    if (name.empty() || (! instrumentPath.empty() && instrumentPath[0] == '.') || name[0] == '\\'
        || (name.size() > 1 && name[1] == ':'))
        return name;

    for (auto& c : name)
        if (c == '/')
            c = '\\';

    int ups = 0;
    std::size_t afterLast = 0;
    for (std::size_t pos = name.find ("..\\"); pos != std::string::npos; pos = name.find ("..\\", pos + 3))
    {
        ++ups;
        afterLast = pos + 3;
    }
    if (ups > 0)
        name = name.substr (afterLast);

    const auto slash = instrumentPath.rfind ('\\');
    std::string folder = slash == std::string::npos ? instrumentPath : instrumentPath.substr (0, slash);

    for (int i = 0; i < ups; ++i)
    {
        const auto up = folder.rfind ('\\');
        if (up == std::string::npos)
            break;
        folder = folder.substr (0, up);
    }

    return folder + "\\" + name;
}

int MInstrument::readFileHeader (const std::string& path, std::string& text, bool wantVendor)
{
    FileCloser closer { openFileUtf8 (path) };
    if (closer.file == nullptr)
        return 0;

    // A library scan reads this for every file it finds, so the whole header
    // comes in one read: its fields are bounded, so it never reaches past
    // `headerBytes`. Fields are taken as the full reader takes them.
    constexpr std::size_t field = maximumStringField;
    constexpr std::size_t headerBytes = 4 + 5 + 2 * field + sizeof (MInstrumentSettings);
    char header[headerBytes];
    std::setvbuf (closer.file, nullptr, _IONBF, 0);
    const std::size_t size = std::fread (header, 1, headerBytes, closer.file);
    if (size < 4 || std::memcmp (header, "ZSE ", 4) != 0)
        return 0;

    std::size_t position = std::min<std::size_t> (size, 4 + 5);
    auto readString = [&] {
        const std::size_t available = std::min (field, size - position);
        const char* start = header + position;
        if (const void* nul = std::memchr (start, 0, available))
        {
            const auto used = static_cast<std::size_t> (static_cast<const char*> (nul) - start);
            position += used + 1;
            return std::string (start, used);
        }
        // No end within the field: it holds field - 1 characters; or the
        // file ends inside it and it holds the rest.
        position += available;
        return std::string (start, available == field ? field - 1 : available);
    };
    const std::string name = readString();
    const std::string vendorText = readString();
    text = wantVendor ? vendorText : name;

    // What the file holds of the block is read; the rest stays zero.
    MInstrumentSettings block {};
    std::memcpy (&block, header + position, std::min (sizeof (block), size - position));
    return block.colour;
}

namespace
{
// Reads up to `size` bytes; where the file ends first, the rest of `target`
// keeps what it held. Blocks of a cut file are read this way on purpose.
void readWhatIsThere (FILE* file, void* target, std::size_t size)
{
    const std::size_t got = std::fread (target, 1, size, file);
    static_cast<void> (got);
}

template <typename T>
T readValue (FILE* file, T fallback)
{
    T value;
    return std::fread (&value, sizeof (T), 1, file) == 1 ? value : fallback;
}

std::int64_t filePosition (FILE* file)
{
    return static_cast<std::int64_t> (ftello (file));
}

std::int64_t fileSize (FILE* file)
{
    const auto here = ftello (file);
    fseeko (file, 0, SEEK_END);
    const auto size = ftello (file);
    fseeko (file, here, SEEK_SET);
    return static_cast<std::int64_t> (size);
}

// Where the record after an embedded sample block starts. The block's extent
// comes from its header: one that claims more data than the file holds (or a
// negative size) means the file was cut or is corrupt, and reading goes on at
// its end so that nothing inside the sample data is taken for zone records.
std::int64_t nextAfterEmbeddedBlock (std::int64_t blockStart, std::int32_t channels, std::int64_t frames,
                                     std::int64_t sampleWidth, std::int64_t totalSize)
{
    const std::int64_t dataStart = blockStart + embeddedHeaderSize;
    const std::int64_t available = totalSize - dataStart;
    if (channels < 0 || frames < 0 || available < 0)
        return totalSize;
    if (channels == 0 || frames == 0)
        return dataStart;

    const std::int64_t frameBytes = static_cast<std::int64_t> (channels) * sampleWidth;
    if (frames > available / frameBytes)
        return totalSize;
    return dataStart + frames * frameBytes;
}

// The voice pool's stream buffers are sized by the file's stream length and
// voice count. The in-force length is kept within 256 .. 1,048,576 frames and
// within a 256 MiB budget for all voices' halves: 0 or a negative value takes
// the default, a tiny one would make the halves change every few frames, and
// a huge one would allocate gigabytes. The file's own value stays as stored.
constexpr std::int64_t streamBufferBudget = std::int64_t (256) << 20;
constexpr std::int32_t minimumStreamLength = 256;
constexpr std::int32_t maximumStreamLength = 1 << 20;
constexpr std::int32_t defaultStreamLength = 44100;
constexpr std::int64_t largestVoicePool = 1024; // the pool never holds more

void limitStreamLength (MInstrumentSettings& s)
{
    if (s.streamLength <= 0)
        s.streamLength = defaultStreamLength;
    const std::int64_t voices = std::clamp<std::int64_t> (s.voiceCount, 1, largestVoicePool);
    const std::int64_t bytesPerFrame = 2 * 2 * (s.sixteenBit != 0 ? 2 : 4); // two halves of stereo frames
    const std::int64_t limit = std::max<std::int64_t> (minimumStreamLength,
        std::min<std::int64_t> (maximumStreamLength, streamBufferBudget / (voices * bytesPerFrame)));
    s.streamLength = static_cast<std::int32_t> (std::clamp<std::int64_t> (s.streamLength, minimumStreamLength, limit));
}

constexpr int maximumOpenSampleFiles = 1000;
constexpr double idleSampleFileMs = 1000.0;
} // namespace

bool MInstrument::loadFile (const std::string& path)
{
    FILE* file = openFileUtf8 (path);
    if (file == nullptr)
        return false;
    FileCloser closer { file };

    // A refused file must not silence the instrument that is playing: the
    // magic and version are tested before anything is replaced. A file that
    // ends inside them is refused too.
    std::uint8_t versionBytes[4];
    if (! readMagic (file) || std::fread (versionBytes, 1, 4, file) != 4)
        return false;
    std::int32_t version;
    std::memcpy (&version, versionBytes, 4);
    if (version < 200)
        return false;

    clear();
    resetControllers();
    // Nothing of the previous instrument's sound stays in the filter or the effects.
    requestOutputReset();

    const bool embedded = readValue<std::uint8_t> (file, 1) != 0;
    const std::int64_t totalSize = fileSize (file);
    auto bytesLeft = [&] { return totalSize - filePosition (file); };

    // A cancel is looked for between all steps, and inside every read that
    // could take long (image, layout text, samples), so that it ends the load
    // promptly whatever the file holds. Embedded zones read from the file
    // that is closed on return: none of them may stay.
    const std::function<bool()> cancelled = [this] { return isLoadCancelled(); };
    auto cancelLoad = [&] (MZone* pending) {
        delete pending;
        if (embedded)
            clear();
        return false;
    };

    name = readFileString (file, maximumStringField);
    vendor = readFileString (file, maximumStringField);
    {
        // Other threads read the settings while the file is read: the block is
        // read aside and published word by word. A short file leaves the rest
        // of the block as it was.
        MInstrumentSettings block;
        loadSettingsBlock (block, settings);
        const auto got = std::fread (&block, 1, sizeof (block), file);
        (void) got;
        limitInstrumentSettings (block);
        storeSettingsBlock (settings, block);
    }
    readFileString (file, maximumStringField);

    // Sizes and counts are checked against what the file can still hold
    // before anything is allocated for them. A negative image size is
    // corrupt: no image, and the fields after it are read in place. An image
    // that runs past the end means the file was cut inside it: nothing after
    // it exists to be read.
    const std::int32_t imageBytes = readValue<std::int32_t> (file, 0);
    if (imageBytes > 0 && imageBytes <= bytesLeft())
    {
        image.reset (new std::uint8_t[static_cast<std::size_t> (imageBytes)]());
        imageSize = imageBytes;
        constexpr std::int32_t step = 1 << 20;
        for (std::int32_t done = 0; done < imageBytes;)
        {
            if (cancelled())
                return cancelLoad (nullptr);
            const auto wanted = static_cast<std::size_t> (std::min (step, imageBytes - done));
            if (std::fread (image.get() + done, 1, wanted, file) != wanted)
                break; // cannot happen within the size checked above; the zeros stay
            done += static_cast<std::int32_t> (wanted);
        }
    }
    else if (imageBytes > 0)
    {
        fseeko (file, 0, SEEK_END);
    }

    layout = readFileString (file, maximumLayoutText, cancelled);
    if (cancelled())
        return cancelLoad (nullptr);

    const std::int32_t stringCount = readValue<std::int32_t> (file, 0);
    for (std::int32_t i = 0; i < stringCount && bytesLeft() > 0; ++i)
    {
        if (cancelled())
            return cancelLoad (nullptr);
        readFileString (file, maximumStringField);
    }

    applyFileSettings();
    limitStreamLength (settings);
    createVoices();

    std::map<std::string, std::int64_t> embeddedPositions;
    int failedRequests = 0;

    // Zones that name one sample share its frames; a file whose memory would
    // exceed the budget is refused whole, and what it took so far is freed.
    MLoadMemory loadMemory (getLoadMemoryBudget(), cancelled);
    auto overBudget = [&] (MZone* pending) {
        if (! loadMemory.isOverBudget())
            return false;
        delete pending;
        clear();
        return true;
    };
    auto addCounted = [&] (MGroup* group, MZone* zone) {
        const auto mapBefore = group->getZoneMapBytes();
        group->addZone (zone);
        const auto mapAfter = group->getZoneMapBytes();
        if (mapAfter > mapBefore)
            loadMemory.reserve (mapAfter - mapBefore);
        return ! overBudget (nullptr);
    };
    const std::int64_t sampleWidth = settings.sixteenBit != 0 ? 2 : 4;

    const std::int32_t groupCount = readValue<std::int32_t> (file, 0);

    // A group record needs at least its name's NUL, its settings and its zone
    // count; a file that ends early gets no further groups or zones.
    for (std::int32_t i = 0; i < groupCount && bytesLeft() > 0; ++i)
    {
        if (cancelled())
            return cancelLoad (nullptr);
        MGroup* group = addGroup (readFileString (file, maximumStringField));
        readWhatIsThere (file, &group->settings, sizeof (group->settings)); // defaults stay where the file ran out
        limitGroupSettings (group->settings);
        const std::int32_t zoneCount = readValue<std::int32_t> (file, 0);

        for (std::int32_t j = 0; j < zoneCount && bytesLeft() > 0; ++j)
        {
            if (cancelled())
                return cancelLoad (nullptr);
            const std::string sampleName = readFileString (file, maximumStringField);
            std::string samplePath = fixSamplePath (sampleName, path);
            MZone* zone;

            if (embedded)
            {
                const std::int64_t here = filePosition (file);
                std::int64_t samplePosition = here;
                std::int64_t next = here;

                const auto known = sampleName.empty() ? embeddedPositions.end() : embeddedPositions.find (sampleName);
                if (known != embeddedPositions.end())
                {
                    samplePosition = known->second;
                }
                else
                {
                    embeddedPositions[sampleName] = here;
                    std::uint8_t header[24] = {};
                    // Cut short, it reads as no data: the zone does not open and the file ends.
                    readWhatIsThere (file, header, sizeof (header));
                    std::int32_t channels;
                    std::int64_t frames;
                    std::memcpy (&channels, header + 8, 4);
                    std::memcpy (&frames, header + 16, 8);
                    next = nextAfterEmbeddedBlock (here, channels, frames, sampleWidth, totalSize);
                }

                zone = new MZone (this, {}, file, samplePosition, &loadMemory);
                fseeko (file, static_cast<off_t> (next), SEEK_SET);
            }
            else
            {
                if (settings.streaming != 0 && getOpenSampleFileCount() > maximumOpenSampleFiles)
                    purgeUnusedSamples();
                zone = new MZone (this, samplePath, nullptr, 0, &loadMemory);
            }
            if (overBudget (zone))
                return false;
            // A cancelled read leaves the zone unopened, not missing: no
            // folder is asked for.
            if (loadMemory.isCancelled())
                return cancelLoad (zone);

            if (delegate != nullptr)
            {
                const float fraction = static_cast<float> (i) / static_cast<float> (groupCount)
                                     + static_cast<float> (j) / (static_cast<float> (zoneCount) * static_cast<float> (groupCount));
                // External zones read so far stay.
                if (! delegate->loadingProgress (fraction, group->name, sampleName))
                    return cancelLoad (zone);
            }

            auto readZoneSettings = [file] (MZoneSettings& target) {
                readWhatIsThere (file, &target, sizeof (target)); // zeros stay where the file ran out
                limitZoneSettings (target);
            };

            if (zone->isLoaded())
            {
                readZoneSettings (zone->settings);
                const auto after = filePosition (file);
                zone->validateLoop (&loadMemory);
                if (embedded)
                    fseeko (file, static_cast<off_t> (after), SEEK_SET);
                if (overBudget (zone))
                    return false;
                if (loadMemory.isCancelled())
                    return cancelLoad (zone);
                if (! addCounted (group, zone))
                    return false;
                continue;
            }

            delete zone;

            // An empty name, or one that is not UTF-8 text, is no path anyone
            // could find a folder for.
            MZoneSettings dropped {};
            if (delegate == nullptr || failedRequests >= 3 || sampleName.empty()
                || platform::utf16Length (sampleName) < 0)
            {
                readZoneSettings (dropped);
                continue;
            }

            char answer[folderRequestBufferSize] = {};
            delegate->requestFolderLocation (samplePath, answer);
            // An answer that filled the buffer without a NUL ends at its last byte.
            answer[folderRequestBufferSize - 1] = 0;
            // The search may have been what the cancel ended.
            if (cancelled())
                return cancelLoad (nullptr);

            if (answer[0] == 0)
            {
                readZoneSettings (dropped);
                ++failedRequests;
                continue;
            }

            samplePath = answer;
            auto* retry = new MZone (this, samplePath, nullptr, 0, &loadMemory);
            if (overBudget (retry))
                return false;
            if (loadMemory.isCancelled())
                return cancelLoad (retry);
            if (retry->isLoaded())
            {
                readZoneSettings (retry->settings);
                retry->validateLoop (&loadMemory);
                if (overBudget (retry))
                    return false;
                if (loadMemory.isCancelled())
                    return cancelLoad (retry);
                if (! addCounted (group, retry))
                    return false;
            }
            else
            {
                readZoneSettings (dropped);
                delete retry;
                ++failedRequests;
            }
        }

        group->updateZones();
        if (group->settings.active == 1)
            activateGroup (group);
    }

    // Embedded sound files read from the instrument file for as long as the
    // instrument holds them.
    if (embedded)
    {
        instrumentFile = file;
        closer.file = nullptr;
    }

    if (activeGroups.empty())
        activateGroup (getGroup (0));
    selectedGroup = getGroup (0);
    applySettings();
    return true;
}

// Runs on the loader's thread while the structure is held, so no refill is
// reading the files it closes.
void MInstrument::purgeUnusedSamples()
{
    const int openFiles = getOpenSampleFileCount();
    if (loadSetting (settings.streaming) == 0 || openFiles <= maximumOpenSampleFiles)
        return;

    const double now = static_cast<double> (platform::timeGetTime());
    int excess = openFiles - maximumOpenSampleFiles;

    for (auto* group : groups)
    {
        // Every group has at least its first zone looked at, even once the
        // excess is gone: closing an idle file only costs a reopen.
        for (int j = 0; j < group->getNumZones(); ++j)
        {
            MZone* zone = group->getZone (j);
            MSoundFile* sound = zone->getSoundFile();
            if (sound != nullptr && sound->isOpen() && std::fabs (now - zone->getLastUseTime()) > idleSampleFileMs)
            {
                sound->close();
                --excess;
            }
            if (excess <= 0)
                break;
        }
    }
}
