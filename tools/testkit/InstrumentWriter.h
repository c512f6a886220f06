// Test-only writer of instrument files (".zse"): builds a file from a short
// description of its settings, groups, zones, samples, image and layout text.
// Every count and marker can be overridden and every field's offset is
// reported, so tests can also build malformed files. The product itself never
// writes instrument files.
#pragma once

#include "engine/instrument/Group.h"
#include "engine/instrument/InstrumentSettings.h"
#include "engine/instrument/Zone.h"
#include "tools/testkit/WaveWriter.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testkit
{

// A sound as interleaved frames in -1..1.
struct Sample
{
    int channels = 1;
    int sampleRate = 44100;
    std::vector<float> frames;                // interleaved, channels samples per frame

    // Only for WAVE files: sample width and an optional "smpl" chunk.
    int bitsPerSample = 16;                   // 8, 16 or 24
    std::optional<std::uint32_t> unityNote;   // written as a smpl chunk when set
    std::optional<SampleLoop> loop;           // written into the smpl chunk when set

    std::uint64_t numFrames() const;
};

std::shared_ptr<const Sample> monoSample (std::vector<float> frames, int sampleRate = 44100);
std::shared_ptr<const Sample> stereoSample (std::vector<float> interleaved, int sampleRate = 44100);

// The engine's defaults for a new instrument, and a new group's defaults.
MInstrumentSettings defaultInstrumentSettings();
MGroupSettings defaultGroupSettings();

// A zone that plays a sample of `frames` frames whole, unlooped, at its own
// pitch on `rootKey`, over keys keyLow..keyHigh and every velocity.
MZoneSettings zoneSettings (int rootKey, int keyLow, int keyHigh, std::uint64_t frames);

struct ZoneRecord
{
    std::string sampleName;                   // stored as given (either separator)
    std::shared_ptr<const Sample> sample;     // none: a missing sample (no WAVE file; embedded: an empty block)
    MZoneSettings settings {};

    // Embedded files: these bytes follow the name instead of what the writer
    // would store there (nothing for a repeated name, else the sample's block).
    std::optional<Bytes> rawBlock;
};

struct GroupRecord
{
    std::string name;
    MGroupSettings settings = defaultGroupSettings();
    std::deque<ZoneRecord> zones;                // a deque: references stay valid as zones are added
    std::optional<std::int32_t> zoneCountField; // stored instead of the real count

    ZoneRecord& addZone (const std::string& sampleName, std::shared_ptr<const Sample> sample, const MZoneSettings& zone);
};

// Byte offsets of the fields in the bytes that InstrumentWriter::bytes made.
struct FieldOffsets
{
    static constexpr std::size_t none = static_cast<std::size_t> (-1);

    std::size_t version = none, embedded = none, name = none, vendor = none, settings = none, text = none;
    std::size_t imageSize = none, image = none, layout = none, stringCount = none, groupCount = none;
    std::vector<std::size_t> groups;              // start of each group record (its name)
    std::vector<std::size_t> zoneCounts;          // each group's zone count
    std::vector<std::vector<std::size_t>> zones;  // start of each zone record (its sample name)
    std::vector<std::vector<std::size_t>> blocks; // each zone's embedded block, or none
    std::vector<std::vector<std::size_t>> zoneSettings;
};

class InstrumentWriter
{
public:
    std::string magic = "ZSE ";                 // written as its first four bytes
    std::int32_t version = 200;
    bool embedded = false;
    std::string name = "Test Instrument";
    std::string vendor = "Testkit";
    // Embedded sample data is 16-bit when fileSixteenBit is on, float otherwise.
    MInstrumentSettings settings = defaultInstrumentSettings();
    std::string text;
    Bytes image;
    std::string layout;
    std::vector<std::string> strings;
    std::deque<GroupRecord> groups; // a deque: references stay valid as groups are added

    // Stored instead of the real values when set.
    std::optional<std::int32_t> imageSizeField, stringCountField, groupCountField;

    GroupRecord& addGroup (const std::string& groupName);

    Bytes bytes (FieldOffsets* offsets = nullptr) const;

    // Writes the instrument file at a native path and, for external samples,
    // each named sample's WAVE file where the reader looks for it: the name
    // taken relative to the instrument's folder ("..", "/" and "\" allowed), or
    // as an absolute path. A sample named twice is written once.
    bool write (const std::string& nativePath) const;
};

// The sample as a WAVE file, and as an embedded block (format 2: i16, 4: f32).
Bytes waveFile (const Sample& sample);
Bytes embeddedSampleBlock (const Sample& sample, bool sixteenBit);

// A PNG file of ARGB pixels, row by row from the top: indexed when the image
// has at most 256 colours, else RGB or RGBA. The data is zlib-wrapped but not
// compressed.
Bytes pngImage (int width, int height, const std::vector<std::uint32_t>& argb);

// JUCE's memory-block text form ("<size>." and six bits per character, least
// significant first), as layout texts embed images; broken into lines of
// lineLength characters when lineLength is above 0.
std::string memoryBlockText (const Bytes& data, int lineLength = 0);

} // namespace testkit
