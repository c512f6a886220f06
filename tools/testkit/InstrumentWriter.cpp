/*
 * Serializes an InstrumentWriter description into instrument-file bytes and, for tests, into files
 * on disk, plus the helpers those bytes need: WAVE files and embedded blocks for samples, PNG
 * images and memory-block text for layouts. bytes() writes the header fields in a fixed order,
 * then each group and its zones, and records each field's offset as it goes. write() first puts
 * each external sample's WAVE file beside the instrument, then the instrument itself. The PNG
 * helpers build chunks with CRC-32 and a zlib stream of stored deflate blocks with an Adler-32
 * trailer.
 */
#include "tools/testkit/InstrumentWriter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <type_traits>

namespace testkit
{

namespace
{
template <typename Block>
void appendRaw (Bytes& out, const Block& block)
{
    // Copies the object's memory as it is, padding included, so the stored layout follows the
    // compiler's layout of the settings structs.
    static_assert (std::is_trivially_copyable<Block>::value, "raw blocks only");
    const auto* bytes = reinterpret_cast<const std::uint8_t*> (&block);
    out.insert (out.end(), bytes, bytes + sizeof (Block));
}

void appendString (Bytes& out, const std::string& s)
{
    out.insert (out.end(), s.begin(), s.end());
    // Each string is stored NUL-terminated: "ab" becomes three bytes.
    out.push_back (0);
}

void appendI32 (Bytes& out, std::int32_t value)
{
    appendLE32 (out, static_cast<std::uint32_t> (value));
}

std::int32_t toInteger (float x, double scale, double low, double high)
{
    // Rounds, then clamps into the target range: with scale 32767, x = -1.5 gives -49150.5,
    // rounded to -49151 and clamped to -32768.
    const double v = std::round (static_cast<double> (x) * scale);
    return static_cast<std::int32_t> (std::clamp (v, low, high));
}

std::string toNative (const std::string& name)
{
    std::string result (name);
    // Lets sample names use either separator; only forward slashes are kept for the filesystem.
    std::replace (result.begin(), result.end(), '\\', '/');
    return result;
}
} // namespace

//==============================================================================
std::uint64_t Sample::numFrames() const
{
    // Integer division drops a trailing partial frame: 5 stereo values give 2 frames; no channels
    // gives 0.
    return channels > 0 ? frames.size() / static_cast<std::size_t> (channels) : 0;
}

std::shared_ptr<const Sample> monoSample (std::vector<float> frames, int sampleRate)
{
    auto s = std::make_shared<Sample>();
    s->channels = 1;
    s->sampleRate = sampleRate;
    s->frames = std::move (frames);
    return s;
}

std::shared_ptr<const Sample> stereoSample (std::vector<float> interleaved, int sampleRate)
{
    auto s = std::make_shared<Sample>();
    s->channels = 2;
    s->sampleRate = sampleRate;
    s->frames = std::move (interleaved);
    return s;
}

MInstrumentSettings defaultInstrumentSettings()
{
    return makeDefaultSettings();
}

MGroupSettings defaultGroupSettings()
{
    MGroupSettings g;
    // Zeroes every field and any padding first, so raw bytes written by appendRaw are the same on
    // every run.
    std::memset (&g, 0, sizeof (g));
    g.triggerController = 1;
    g.attackScale = g.decayScale = g.sustainScale = g.releaseScale = 1.0f;
    g.keyHigh = 127;
    g.velocityHigh = 127;
    return g;
}

MZoneSettings zoneSettings (int rootKey, int keyLow, int keyHigh, std::uint64_t frames)
{
    MZoneSettings z;
    std::memset (&z, 0, sizeof (z));
    z.rootKey = rootKey;
    z.keyLow = keyLow;
    z.keyHigh = keyHigh;
    z.velocityLow = 0;
    z.velocityHigh = 127;
    z.loopMode = 0;
    z.startFrame = 0;
    // endFrame is the last frame inclusive: 100 frames give 99; zero frames give 0.
    z.endFrame = frames > 0 ? frames - 1 : 0;
    z.loopStart = 0;
    z.loopEnd = z.endFrame;
    z.release = 100.0f;
    return z;
}

ZoneRecord& GroupRecord::addZone (const std::string& sampleName, std::shared_ptr<const Sample> sample, const MZoneSettings& zone)
{
    ZoneRecord record;
    record.sampleName = sampleName;
    record.sample = std::move (sample);
    record.settings = zone;
    zones.push_back (std::move (record));
    return zones.back();
}

GroupRecord& InstrumentWriter::addGroup (const std::string& groupName)
{
    GroupRecord group;
    group.name = groupName;
    groups.push_back (std::move (group));
    return groups.back();
}

//==============================================================================
Bytes InstrumentWriter::bytes (FieldOffsets* offsets) const
{
    FieldOffsets at;
    Bytes out;

    // The magic is padded with zero bytes or cut to exactly four bytes: "ZS" becomes 'Z','S',0,0.
    for (std::size_t i = 0; i < 4; ++i)
        out.push_back (static_cast<std::uint8_t> (i < magic.size() ? magic[i] : 0));
    at.version = out.size();
    appendI32 (out, version);
    at.embedded = out.size();
    out.push_back (embedded ? 1 : 0);
    at.name = out.size();
    appendString (out, name);
    at.vendor = out.size();
    appendString (out, vendor);
    at.settings = out.size();
    appendRaw (out, settings);
    at.text = out.size();
    appendString (out, text);
    at.imageSize = out.size();
    // An override field replaces only the stored count; the image bytes that follow are always the
    // real ones, so a test can make the two disagree.
    appendI32 (out, imageSizeField.value_or (static_cast<std::int32_t> (image.size())));
    at.image = out.size();
    out.insert (out.end(), image.begin(), image.end());
    at.layout = out.size();
    appendString (out, layout);
    at.stringCount = out.size();
    appendI32 (out, stringCountField.value_or (static_cast<std::int32_t> (strings.size())));
    for (const auto& s : strings)
        appendString (out, s);
    at.groupCount = out.size();
    appendI32 (out, groupCountField.value_or (static_cast<std::int32_t> (groups.size())));

    // The reader takes the sample width from the file's own value of the pair.
    const bool sixteenBit = settings.fileSixteenBit != 0;
    std::set<std::string> storedNames;

    for (const auto& group : groups)
    {
        at.groups.push_back (out.size());
        appendString (out, group.name);
        appendRaw (out, group.settings);
        at.zoneCounts.push_back (out.size());
        appendI32 (out, group.zoneCountField.value_or (static_cast<std::int32_t> (group.zones.size())));

        at.zones.emplace_back();
        at.blocks.emplace_back();
        at.zoneSettings.emplace_back();
        for (const auto& zone : group.zones)
        {
            at.zones.back().push_back (out.size());
            appendString (out, zone.sampleName);

            // Stays none for external files and for a repeated name without a raw block, so
            // FieldOffsets::blocks holds one entry for each zone.
            std::size_t blockAt = FieldOffsets::none;
            if (embedded)
            {
                // A name stored before refers to that block; an empty name never does.
                const bool repeated = ! zone.sampleName.empty() && storedNames.count (zone.sampleName) != 0;
                // A raw block wins even over a repeated name, so a test can put bytes where the
                // reader expects none.
                if (zone.rawBlock.has_value())
                {
                    blockAt = out.size();
                    out.insert (out.end(), zone.rawBlock->begin(), zone.rawBlock->end());
                }
                else if (! repeated)
                {
                    blockAt = out.size();
                    const Bytes block = zone.sample != nullptr ? embeddedSampleBlock (*zone.sample, sixteenBit)
                                                               : embeddedBlock (sixteenBit ? 2 : 4, 44100, 1, 0, {});
                    out.insert (out.end(), block.begin(), block.end());
                }
                // Recorded whichever branch stored bytes, so a name that first came with a raw
                // block also counts as stored.
                if (! zone.sampleName.empty())
                    storedNames.insert (zone.sampleName);
            }
            at.blocks.back().push_back (blockAt);

            at.zoneSettings.back().push_back (out.size());
            appendRaw (out, zone.settings);
        }
    }

    // Offsets are handed out only at the end; the byte layout is the same whether or not the
    // caller asks for them.
    if (offsets != nullptr)
        *offsets = std::move (at);
    return out;
}

bool InstrumentWriter::write (const std::string& nativePath) const
{
    namespace fs = std::filesystem;
    std::error_code error;

    if (! embedded)
    {
        const fs::path folder = fs::path (nativePath).parent_path();
        std::set<fs::path> written;
        for (const auto& group : groups)
        {
            for (const auto& zone : group.zones)
            {
                // Zones without a sample or name get no WAVE file; the reader then finds the
                // sample missing.
                if (zone.sample == nullptr || zone.sampleName.empty())
                    continue;
                const fs::path name (toNative (zone.sampleName));
                // Normalising makes "a/../x.wav" and "x.wav" one target, so the set writes it
                // once.
                const fs::path target = (name.is_absolute() ? name : folder / name).lexically_normal();
                if (! written.insert (target).second)
                    continue;
                // A failure here is not checked; the writeBytes that follows reports it.
                fs::create_directories (target.parent_path(), error);
                if (! writeBytes (target.string(), waveFile (*zone.sample)))
                    return false;
            }
        }
    }

    const fs::path folder = fs::path (nativePath).parent_path();
    // A bare file name has an empty parent, which is not created.
    if (! folder.empty())
        fs::create_directories (folder, error);
    return writeBytes (nativePath, bytes());
}

//==============================================================================
Bytes waveFile (const Sample& sample)
{
    const int bits = sample.bitsPerSample;
    std::vector<std::int32_t> values;
    values.reserve (sample.frames.size());
    for (const float x : sample.frames)
    {
        // 8-bit WAVE data is unsigned: 0.0 becomes 128, -1.0 becomes 1 and 1.0 becomes 255.
        if (bits <= 8)
            values.push_back (toInteger (x, 127.0, -128.0, 127.0) + 128);
        else if (bits <= 16)
            values.push_back (toInteger (x, 32767.0, -32768.0, 32767.0));
        else
            values.push_back (toInteger (x, 8388607.0, -8388608.0, 8388607.0));
    }

    WaveWriter wave;
    wave.format (sample.channels, bits, sample.sampleRate).pcm (values);
    // A smpl chunk is written when either value is set; a loop with no unity note uses key 60.
    if (sample.unityNote.has_value() || sample.loop.has_value())
    {
        std::vector<SampleLoop> loops;
        if (sample.loop.has_value())
            loops.push_back (*sample.loop);
        wave.sampler (sample.unityNote.value_or (60), loops);
    }
    return wave.bytes();
}

Bytes embeddedSampleBlock (const Sample& sample, bool sixteenBit)
{
    Bytes payload;
    if (sixteenBit)
    {
        std::vector<std::int32_t> values;
        values.reserve (sample.frames.size());
        for (const float x : sample.frames)
            values.push_back (toInteger (x, 32767.0, -32768.0, 32767.0));
        // Sixteen-bit payloads are rounded and clamped like the WAVE data; float payloads keep the
        // frames unchanged.
        payload = packPcm (values, 2);
    }
    else
    {
        payload = packFloats (sample.frames);
    }
    return embeddedBlock (sixteenBit ? 2 : 4, sample.sampleRate, sample.channels,
                          static_cast<std::int64_t> (sample.numFrames()), payload);
}

//==============================================================================
namespace
{
std::uint32_t crc32 (const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0)
{
    // Built once, on the first call; a function-local static is initialised once even when threads
    // race.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t {};
        for (std::uint32_t n = 0; n < 256; ++n)
        {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();

    // Inverting on entry undoes the final inversion, so passing an earlier result as crc continues
    // the checksum over more bytes.
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

void appendBE32 (Bytes& out, std::uint32_t value)
{
    for (int i = 3; i >= 0; --i)
        out.push_back (static_cast<std::uint8_t> (value >> (8 * i)));
}

void appendChunk (Bytes& out, const char* type, const Bytes& data)
{
    // The length counts only the data; the CRC covers the type and the data, read back from out
    // once both are in.
    appendBE32 (out, static_cast<std::uint32_t> (data.size()));
    const std::size_t typeAt = out.size();
    out.insert (out.end(), type, type + 4);
    out.insert (out.end(), data.begin(), data.end());
    appendBE32 (out, crc32 (out.data() + typeAt, 4 + data.size()));
}

// A zlib stream of stored (uncompressed) deflate blocks.
Bytes zlibStored (const Bytes& raw)
{
    Bytes out { 0x78, 0x01 };
    std::size_t pos = 0;
    // A do-while so that empty input still writes one final, empty block.
    do
    {
        // Stored blocks hold at most 65535 bytes: 70000 bytes become a block of 65535 and a last
        // block of 4465.
        const std::size_t length = std::min<std::size_t> (raw.size() - pos, 65535);
        const bool last = pos + length == raw.size();
        out.push_back (last ? 1 : 0);
        appendLE16 (out, static_cast<std::uint16_t> (length));
        // Each block's length is followed by its one's complement, as stored deflate blocks need.
        appendLE16 (out, static_cast<std::uint16_t> (~length));
        out.insert (out.end(), raw.begin() + static_cast<std::ptrdiff_t> (pos),
                    raw.begin() + static_cast<std::ptrdiff_t> (pos + length));
        pos += length;
    } while (pos < raw.size());

    std::uint32_t a = 1, b = 0;
    for (const std::uint8_t byte : raw)
    {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    // The Adler-32 of the uncompressed data, high sum first, big-endian.
    appendBE32 (out, (b << 16) | a);
    return out;
}
} // namespace

Bytes pngImage (int width, int height, const std::vector<std::uint32_t>& argb)
{
    // Bad dimensions or a pixel count other than width times height give empty bytes.
    if (width <= 0 || height <= 0 || argb.size() != static_cast<std::size_t> (width) * static_cast<std::size_t> (height))
        return {};

    std::map<std::uint32_t, std::uint8_t> palette;
    bool opaque = true;
    for (const std::uint32_t pixel : argb)
    {
        opaque = opaque && (pixel >> 24) == 0xff;
        // The map stops growing at 257 entries, enough to tell that the image has too many colours
        // for a palette without counting them all.
        if (palette.size() <= 256 && palette.count (pixel) == 0)
            palette.emplace (pixel, static_cast<std::uint8_t> (palette.size()));
    }
    // When indexed, the cast indexes given above are replaced below by indexes in sorted order.
    const bool indexed = palette.size() <= 256;
    if (indexed)
    {
        // Entries in the order of first appearance would also do; sorted keeps it simple.
        std::uint8_t index = 0;
        // The map is ordered by ARGB value: pixels 0xff00ff00 and 0xffff0000 get indexes 0 and 1.
        for (auto& entry : palette)
            entry.second = index++;
    }

    // PNG colour types 3, 2 and 6: indexed, RGB and RGBA, with 1, 3 or 4 bytes per pixel.
    const int colourType = indexed ? 3 : opaque ? 2 : 6;
    const int bytesPerPixel = indexed ? 1 : opaque ? 3 : 4;

    Bytes raw;
    raw.reserve (static_cast<std::size_t> (height) * (1 + static_cast<std::size_t> (width) * static_cast<std::size_t> (bytesPerPixel)));
    for (int y = 0; y < height; ++y)
    {
        // Each row starts with its filter type byte; 0 leaves the pixel bytes as they are.
        raw.push_back (0); // no filter
        for (int x = 0; x < width; ++x)
        {
            const std::uint32_t p = argb[static_cast<std::size_t> (y) * static_cast<std::size_t> (width) + static_cast<std::size_t> (x)];
            if (indexed)
            {
                raw.push_back (palette[p]);
                continue;
            }
            // ARGB is reordered to the PNG byte order R, G, B, then alpha only when some pixel is
            // not fully opaque.
            raw.push_back (static_cast<std::uint8_t> (p >> 16));
            raw.push_back (static_cast<std::uint8_t> (p >> 8));
            raw.push_back (static_cast<std::uint8_t> (p));
            if (! opaque)
                raw.push_back (static_cast<std::uint8_t> (p >> 24));
        }
    }

    Bytes out { 0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a };

    Bytes header;
    appendBE32 (header, static_cast<std::uint32_t> (width));
    appendBE32 (header, static_cast<std::uint32_t> (height));
    // Bit depth 8, then the colour type and zero compression, filter and interlace methods.
    header.insert (header.end(), { 8, static_cast<std::uint8_t> (colourType), 0, 0, 0 });
    appendChunk (out, "IHDR", header);

    if (indexed)
    {
        Bytes colours (palette.size() * 3), alphas (palette.size());
        for (const auto& [pixel, index] : palette)
        {
            colours[index * 3u] = static_cast<std::uint8_t> (pixel >> 16);
            colours[index * 3u + 1] = static_cast<std::uint8_t> (pixel >> 8);
            colours[index * 3u + 2] = static_cast<std::uint8_t> (pixel);
            alphas[index] = static_cast<std::uint8_t> (pixel >> 24);
        }
        appendChunk (out, "PLTE", colours);
        // Transparency is written for every palette entry, opaque ones included, only when some
        // pixel has alpha below 0xff.
        if (! opaque)
            appendChunk (out, "tRNS", alphas);
    }

    appendChunk (out, "IDAT", zlibStored (raw));
    appendChunk (out, "IEND", {});
    return out;
}

std::string memoryBlockText (const Bytes& data, int lineLength)
{
    static const char characters[] = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";

    // The size prefix counts bytes and does not count toward the line length.
    std::string out = std::to_string (data.size()) + ".";
    const std::size_t bits = data.size() * 8;
    int onLine = 0;
    for (std::size_t bit = 0; bit < bits; bit += 6)
    {
        unsigned value = 0;
        for (unsigned k = 0; k < 6; ++k)
        {
            const std::size_t b = bit + k;
            // Bits are taken least significant first across byte boundaries; bits past the end
            // read as zero. One byte with all bits set gives 63 then 3, so the text is "1.+C".
            if (b < bits && ((data[b / 8] >> (b % 8)) & 1) != 0)
                value |= 1u << k;
        }
        // A break is inserted before a character once a line is full, so the text never ends with
        // a newline.
        if (lineLength > 0 && onLine == lineLength)
        {
            out.push_back ('\n');
            onLine = 0;
        }
        out.push_back (characters[value]);
        ++onLine;
    }
    return out;
}

} // namespace testkit
