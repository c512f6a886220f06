#include "engine/instrument/InstrumentReader.h"

#include "engine/instrument/Group.h"
#include "engine/instrument/Instrument.h"
#include "engine/instrument/InstrumentFile.h"
#include "engine/instrument/SettingsLimits.h"
#include "engine/instrument/SoundFile.h"

#include "platform/Platform.h"
#include "platform/ThreadWatch.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

namespace
{
constexpr char magicBytes[4] = { 'Z', 'S', 'E', ' ' };

bool readMagic (FILE* file)
{
    char magic[4] = {};
    return platform::readFile (magic, 1, 4, file) == 4 && std::memcmp (magic, magicBytes, 4) == 0;
}

// Reads up to `size` bytes; where the file ends first, the rest of `target`
// keeps what it held. Blocks of a cut file are read this way on purpose.
void readWhatIsThere (FILE* file, void* target, std::size_t size)
{
    const std::size_t got = platform::readFile (target, 1, size, file);
    static_cast<void> (got);
}

template <typename T>
T readValue (FILE* file, T fallback)
{
    T value;
    return platform::readFile (&value, sizeof (T), 1, file) == 1 ? value : fallback;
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

// An embedded sample at the file's position: a name met before plays the
// frames stored there, a new one is remembered here. Gives where its frames
// start and where the next record starts; a header cut short reads as no data.
struct EmbeddedPlace
{
    std::int64_t sample = 0, next = 0;
};

EmbeddedPlace placeEmbeddedSample (FILE* file, const std::string& sampleName, std::map<std::string, std::int64_t>& positions,
                                   std::int64_t sampleWidth, std::int64_t totalSize)
{
    const std::int64_t here = filePosition (file);
    EmbeddedPlace place { here, here };
    const auto known = sampleName.empty() ? positions.end() : positions.find (sampleName);
    if (known != positions.end())
    {
        place.sample = known->second;
        return place;
    }
    positions[sampleName] = here;
    std::uint8_t header[24] = {};
    readWhatIsThere (file, header, sizeof (header));
    std::int32_t channels;
    std::int64_t frames;
    std::memcpy (&channels, header + 8, 4);
    std::memcpy (&frames, header + 16, 8);
    place.next = nextAfterEmbeddedBlock (here, channels, frames, sampleWidth, totalSize);
    return place;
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

// The key and velocity table of a group whose zones cover these ranges: a
// cell per band of keys by band of velocities that the ranges' ends divide
// 0..127 into, and an entry per zone in each cell it covers.
struct ZoneRange
{
    std::int32_t keyLow, keyHigh, velocityLow, velocityHigh;
};

std::uint64_t zoneMapBytes (const std::vector<ZoneRange>& ranges)
{
    constexpr int size = 128;
    std::array<std::uint8_t, size + 1> keyStarts {}, velocityStarts {};
    std::vector<ZoneRange> mapped;
    for (auto r : ranges)
    {
        r = { std::max (r.keyLow, 0), std::min (r.keyHigh, size - 1), std::max (r.velocityLow, 0), std::min (r.velocityHigh, size - 1) };
        if (r.keyLow > r.keyHigh || r.velocityLow > r.velocityHigh)
            continue;
        keyStarts[static_cast<std::size_t> (r.keyLow)] = keyStarts[static_cast<std::size_t> (r.keyHigh + 1)] = 1;
        velocityStarts[static_cast<std::size_t> (r.velocityLow)] = velocityStarts[static_cast<std::size_t> (r.velocityHigh + 1)] = 1;
        mapped.push_back (r);
    }
    if (mapped.empty())
        return 0;

    // The band of each value: the band starts at or below it, 0 included.
    std::array<std::uint64_t, size> keyBand {}, velocityBand {};
    for (int v = 1; v < size; ++v)
    {
        keyBand[static_cast<std::size_t> (v)] = keyBand[static_cast<std::size_t> (v - 1)] + keyStarts[static_cast<std::size_t> (v)];
        velocityBand[static_cast<std::size_t> (v)] = velocityBand[static_cast<std::size_t> (v - 1)] + velocityStarts[static_cast<std::size_t> (v)];
    }

    std::uint64_t entries = 0;
    for (const auto& r : mapped)
        entries += (keyBand[static_cast<std::size_t> (r.keyHigh)] - keyBand[static_cast<std::size_t> (r.keyLow)] + 1)
                 * (velocityBand[static_cast<std::size_t> (r.velocityHigh)] - velocityBand[static_cast<std::size_t> (r.velocityLow)] + 1);
    const std::uint64_t cells = (keyBand[size - 1] + 1) * (velocityBand[size - 1] + 1);
    return cells * sizeof (std::vector<MZone*>) + entries * sizeof (MZone*);
}

constexpr int maximumOpenSampleFiles = 1000;
constexpr double idleSampleFileMs = 1000.0;
} // namespace

int MInstrumentReader::readHeader (const std::string& path, std::string& text, bool wantVendor)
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
    const std::size_t size = platform::readFile (header, 1, headerBytes, closer.file);
    if (size < 4 || std::memcmp (header, magicBytes, 4) != 0)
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

// A cancel is looked for between all steps, and inside every read that could
// take long (image, layout text, samples), so that it ends the load promptly
// whatever the file holds.
MInstrumentReader::MInstrumentReader (MInstrument& target, const std::string& filePath)
    : instrument (target),
      path (filePath),
      cancelled ([this] { return instrument.isLoadCancelled(); }),
      loadMemory (getLoadMemoryBudget(), cancelled)
{
}

bool MInstrumentReader::read (const std::function<void()>& beforeReplacing)
{
    if (! openAndReadHeader (beforeReplacing))
        return false;
    readSettings();
    if (! readImageAndLayout())
        return false;

    instrument.applyFileSettings();
    limitStreamLength (instrument.editSettings());
    instrument.createVoices();

    if (! readGroups())
        return false;
    finish();
    return true;
}

bool MInstrumentReader::openAndReadHeader (const std::function<void()>& beforeReplacing)
{
    file = openFileUtf8 (path);
    if (file == nullptr)
        return false;
    closer.file = file;

    // A refused file must not silence the instrument that is playing: the
    // magic and version are tested before anything is replaced. A file that
    // ends inside them is refused too.
    std::uint8_t versionBytes[4];
    if (! readMagic (file) || platform::readFile (versionBytes, 1, 4, file) != 4)
        return false;
    std::int32_t version;
    std::memcpy (&version, versionBytes, 4);
    if (version < 200)
        return false;

    totalSize = fileSize (file);
    if (! fitsMemoryBudget() || cancelled())
        return false;

    if (beforeReplacing)
        beforeReplacing();
    instrument.complete = false;
    instrument.clear();
    instrument.resetControllers();
    // Nothing of the previous instrument's sound stays in the filter or the effects.
    instrument.requestOutputReset();

    embedded = readValue<std::uint8_t> (file, 1) != 0;

    instrument.setName (readFileString (file, maximumStringField));
    instrument.vendor = readFileString (file, maximumStringField);
    return true;
}

// What the file's samples, crossfades, preloads and zone maps will hold is
// worked out from the headers before anything of the playing instrument is
// replaced: a file too big for the budget, like a file that is no instrument,
// leaves it playing. The load still counts what it takes, against files that
// change while they are read and samples a folder request finds.
bool MInstrumentReader::fitsMemoryBudget()
{
    const auto start = filePosition (file);
    MLoadMemory demand (loadMemory.getBudget());
    const bool measured = measureMemory (demand);
    fseeko (file, static_cast<off_t> (start), SEEK_SET);
    return measured && ! demand.isOverBudget();
}

// Walks the records as the load reads them, with the same bounds, but reads
// only the headers of the samples. False when cancelled or over the budget.
bool MInstrumentReader::measureMemory (MLoadMemory& demand)
{
    const bool embeddedSamples = readValue<std::uint8_t> (file, 1) != 0;
    skipFileString (file, maximumStringField);
    skipFileString (file, maximumStringField);

    MInstrumentSettings inForce;
    loadSettingsBlock (inForce, instrument.getSettings());
    readWhatIsThere (file, &inForce, sizeof (inForce));
    limitInstrumentSettings (inForce);
    applyFileStorage (inForce);
    limitStreamLength (inForce);
    const std::int64_t width = inForce.sixteenBit != 0 ? 2 : 4;
    skipFileString (file, maximumStringField);

    const std::int32_t imageBytes = readValue<std::int32_t> (file, 0);
    if (imageBytes > 0 && imageBytes <= bytesLeft())
        fseeko (file, static_cast<off_t> (imageBytes), SEEK_CUR);
    else if (imageBytes > 0)
        fseeko (file, 0, SEEK_END);
    if (! skipFileString (file, maximumLayoutText, cancelled))
        return false;
    const std::int32_t stringCount = readValue<std::int32_t> (file, 0);
    for (std::int32_t i = 0; i < stringCount && bytesLeft() > 0; ++i)
        if (cancelled() || ! skipFileString (file, maximumStringField))
            return false;

    std::set<std::string> counted; // frames that zones share are held once
    std::vector<MZone::MemoryDemand> zoneDemand;
    std::map<std::string, std::int64_t> positions;
    const std::int32_t groupCount = readValue<std::int32_t> (file, 0);
    for (std::int32_t i = 0; i < groupCount && bytesLeft() > 0; ++i)
    {
        skipFileString (file, maximumStringField);
        MGroupSettings groupSettings;
        readWhatIsThere (file, &groupSettings, sizeof (groupSettings));
        const std::int32_t zoneCount = readValue<std::int32_t> (file, 0);

        std::vector<ZoneRange> ranges;
        for (std::int32_t j = 0; j < zoneCount && bytesLeft() > 0; ++j)
        {
            if (cancelled())
                return false;
            const std::string sampleName = readFileString (file, maximumStringField);

            // Where the sample lies, as the load finds it.
            std::int64_t samplePosition = 0;
            if (embeddedSamples)
            {
                const auto place = placeEmbeddedSample (file, sampleName, positions, width, totalSize);
                samplePosition = place.sample;
                const std::int64_t next = place.next;
                fseeko (file, static_cast<off_t> (next), SEEK_SET);
            }

            MZoneSettings stored {};
            const std::size_t storedBytes = platform::readFile (&stored, 1, sizeof (stored), file);
            const auto after = filePosition (file);

            zoneDemand.clear();
            const bool opens = embeddedSamples ? MZone::measureMemory (inForce, {}, file, samplePosition, &stored, storedBytes, zoneDemand)
                                               : MZone::measureMemory (inForce, fixSamplePath (sampleName, path), nullptr, 0, &stored,
                                                                       storedBytes, zoneDemand);
            fseeko (file, static_cast<off_t> (after), SEEK_SET);
            if (! opens)
                continue; // a missing sample holds nothing unless a folder request finds it

            for (const auto& block : zoneDemand)
                if ((block.key.empty() || counted.insert (block.key).second) && ! demand.reserve (block.bytes))
                    return false;
            ranges.push_back ({ stored.keyLow, stored.keyHigh, stored.velocityLow, stored.velocityHigh });
        }
        if (! demand.reserve (zoneMapBytes (ranges)))
            return false;
    }
    return true;
}

void MInstrumentReader::readSettings()
{
    {
        // Other threads read the settings while the file is read: the block is
        // read aside and published word by word. A short file leaves the rest
        // of the block as it was.
        MInstrumentSettings block;
        loadSettingsBlock (block, instrument.getSettings());
        const auto got = platform::readFile (&block, 1, sizeof (block), file);
        (void) got;
        limitInstrumentSettings (block);
        storeSettingsBlock (instrument.editSettings(), block);
    }
    // The text field after the block is not used.
    readFileString (file, maximumStringField);
}

bool MInstrumentReader::readImageAndLayout()
{
    // Sizes and counts are checked against what the file can still hold
    // before anything is allocated for them. A negative image size is
    // corrupt: no image, and the fields after it are read in place. An image
    // that runs past the end means the file was cut inside it: nothing after
    // it exists to be read.
    const std::int32_t imageBytes = readValue<std::int32_t> (file, 0);
    if (imageBytes > 0 && imageBytes <= bytesLeft())
    {
        instrument.image.reset (new std::uint8_t[static_cast<std::size_t> (imageBytes)]());
        instrument.imageSize = imageBytes;
        constexpr std::int32_t step = 1 << 20;
        for (std::int32_t done = 0; done < imageBytes;)
        {
            if (cancelled())
                return cancelLoad (nullptr);
            const auto wanted = static_cast<std::size_t> (std::min (step, imageBytes - done));
            if (platform::readFile (instrument.image.get() + done, 1, wanted, file) != wanted)
                break; // cannot happen within the size checked above; the zeros stay
            done += static_cast<std::int32_t> (wanted);
        }
    }
    else if (imageBytes > 0)
    {
        fseeko (file, 0, SEEK_END);
    }

    instrument.setLayout (readFileString (file, maximumLayoutText, cancelled));
    if (cancelled())
        return cancelLoad (nullptr);

    const std::int32_t stringCount = readValue<std::int32_t> (file, 0);
    for (std::int32_t i = 0; i < stringCount && bytesLeft() > 0; ++i)
    {
        if (cancelled())
            return cancelLoad (nullptr);
        readFileString (file, maximumStringField);
    }
    return true;
}

bool MInstrumentReader::readGroups()
{
    sampleWidth = instrument.getSettings().sixteenBit != 0 ? 2 : 4;

    const std::int32_t groupCount = readValue<std::int32_t> (file, 0);

    // A group record needs at least its name's NUL, its settings and its zone
    // count; a file that ends early gets no further groups or zones.
    for (std::int32_t i = 0; i < groupCount && bytesLeft() > 0; ++i)
        if (! readGroup (i, groupCount))
            return false;
    return true;
}

bool MInstrumentReader::readGroup (std::int32_t i, std::int32_t groupCount)
{
    if (cancelled())
        return cancelLoad (nullptr);
    MGroup* group = instrument.addGroup (readFileString (file, maximumStringField));
    readWhatIsThere (file, &group->settings, sizeof (group->settings)); // defaults stay where the file ran out
    limitGroupSettings (group->settings);
    const std::int32_t zoneCount = readValue<std::int32_t> (file, 0);

    for (std::int32_t j = 0; j < zoneCount && bytesLeft() > 0; ++j)
        if (! readZone (group, i, groupCount, j, zoneCount))
            return false;

    group->updateZones();
    if (group->settings.active == 1)
        instrument.activateGroup (group);
    return true;
}

bool MInstrumentReader::readZone (MGroup* group, std::int32_t i, std::int32_t groupCount, std::int32_t j,
                                  std::int32_t zoneCount)
{
    if (cancelled())
        return cancelLoad (nullptr);
    const std::string sampleName = readFileString (file, maximumStringField);
    const std::string samplePath = fixSamplePath (sampleName, path);
    MZone* zone = openZone (sampleName, samplePath);

    if (overBudget (zone))
        return false;
    // A cancelled read leaves the zone unopened, not missing: no
    // folder is asked for.
    if (loadMemory.isCancelled())
        return cancelLoad (zone);

    if (auto* delegate = instrument.getDelegate())
    {
        const float fraction = static_cast<float> (i) / static_cast<float> (groupCount)
                             + static_cast<float> (j) / (static_cast<float> (zoneCount) * static_cast<float> (groupCount));
        // External zones read so far stay.
        if (! delegate->loadingProgress (fraction, group->name, sampleName))
            return cancelLoad (zone);
    }

    if (zone->isLoaded())
        return keepZone (group, zone, embedded);

    delete zone;
    return findMissingSample (group, sampleName, samplePath);
}

// The zone for one sample name: embedded files read it from the instrument
// file, where a name seen before shares the first occurrence's block.
MZone* MInstrumentReader::openZone (const std::string& sampleName, const std::string& samplePath)
{
    MZone* zone;

    if (embedded)
    {
        const auto place = placeEmbeddedSample (file, sampleName, embeddedPositions, sampleWidth, totalSize);
        const std::int64_t samplePosition = place.sample;
        const std::int64_t next = place.next;

        zone = new MZone (&instrument, {}, file, samplePosition, &loadMemory);
        fseeko (file, static_cast<off_t> (next), SEEK_SET);
    }
    else
    {
        if (instrument.getSettings().streaming != 0 && getOpenSampleFileCount() > maximumOpenSampleFiles)
            instrument.purgeUnusedSamples();
        zone = new MZone (&instrument, samplePath, nullptr, 0, &loadMemory);
    }
    return zone;
}

// An opened zone takes its settings from the file and joins the group. A
// zone that reads the instrument file moves its position while it
// validates: the records go on where its settings ended.
bool MInstrumentReader::keepZone (MGroup* group, MZone* zone, bool readsInstrumentFile)
{
    readZoneSettings (zone->settings);
    const auto after = filePosition (file);
    zone->validateLoop (&loadMemory);
    if (readsInstrumentFile)
        fseeko (file, static_cast<off_t> (after), SEEK_SET);
    if (overBudget (zone))
        return false;
    if (loadMemory.isCancelled())
        return cancelLoad (zone);
    return addCounted (group, zone);
}

// A sample that did not open: the delegate may name a folder that holds it.
// After three unanswered requests the load stops asking.
bool MInstrumentReader::findMissingSample (MGroup* group, const std::string& sampleName, const std::string& samplePath)
{
    // An empty name, or one that is not UTF-8 text, is no path anyone
    // could find a folder for.
    MZoneSettings dropped {};
    auto* const delegate = instrument.getDelegate();
    if (delegate == nullptr || failedRequests >= 3 || sampleName.empty()
        || platform::utf16Length (sampleName) < 0)
    {
        readZoneSettings (dropped);
        return true;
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
        return true;
    }

    auto* retry = new MZone (&instrument, answer, nullptr, 0, &loadMemory);
    if (overBudget (retry))
        return false;
    if (loadMemory.isCancelled())
        return cancelLoad (retry);
    if (retry->isLoaded())
        return keepZone (group, retry, false);

    readZoneSettings (dropped);
    delete retry;
    ++failedRequests;
    return true;
}

void MInstrumentReader::finish()
{
    // Embedded sound files read from the instrument file for as long as the
    // instrument holds them.
    if (embedded)
    {
        instrument.instrumentFile = file;
        closer.file = nullptr;
    }

    if (instrument.getActiveGroups().empty())
        instrument.activateGroup (instrument.getGroup (0));
    instrument.selectedGroup = instrument.getGroup (0);
    instrument.applySettings();
    instrument.complete = true;
}

void MInstrumentReader::readZoneSettings (MZoneSettings& target)
{
    readWhatIsThere (file, &target, sizeof (target)); // zeros stay where the file ran out
    limitZoneSettings (target);
}

std::int64_t MInstrumentReader::bytesLeft() const
{
    return totalSize - filePosition (file);
}

// Embedded zones read from the file that is closed on return: none of them
// may stay.
bool MInstrumentReader::cancelLoad (MZone* pending)
{
    delete pending;
    if (embedded)
        instrument.clear();
    return false;
}

// Zones that name one sample share its frames; a file whose memory would
// exceed the budget is refused whole, and what it took so far is freed.
bool MInstrumentReader::overBudget (MZone* pending)
{
    if (! loadMemory.isOverBudget())
        return false;
    delete pending;
    instrument.clear();
    return true;
}

bool MInstrumentReader::addCounted (MGroup* group, MZone* zone)
{
    const auto mapBefore = group->getZoneMapBytes();
    group->addZone (zone);
    const auto mapAfter = group->getZoneMapBytes();
    if (mapAfter > mapBefore)
        loadMemory.reserve (mapAfter - mapBefore);
    return ! overBudget (nullptr);
}

bool MInstrument::loadFile (const std::string& path, const std::function<void()>& beforeReplacing)
{
    MInstrumentReader reader (*this, path);
    return reader.read (beforeReplacing);
}

int MInstrument::readFileHeader (const std::string& path, std::string& text, bool wantVendor)
{
    return MInstrumentReader::readHeader (path, text, wantVendor);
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
