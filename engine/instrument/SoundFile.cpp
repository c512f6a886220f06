/*
 * Reads sample frames from RIFF WAVE files and from sample blocks stored inside an instrument
 * file, and delivers them as 16-bit integers or as floats. parseWaveHeader walks the chunks to
 * fill the Header that MWaveFile keeps, while MEmbeddedSoundFile reads a fixed header at a
 * position in a stream the caller passes in. Both describe their data as a FrameLayout and hand it
 * to readFrames, which either reads straight into the caller's buffer or converts in bounded
 * steps. openSampleFiles counts the streams MWaveFile holds open, and writeRaw copies any sound
 * file into the embedded block layout that MEmbeddedSoundFile::open reads back.
 */
#include "engine/instrument/SoundFile.h"

#include "platform/Platform.h"
#include "platform/ThreadWatch.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>


// 16-bit and float data are read straight from the file into the caller's
// buffer, which assumes the file's little-endian byte order.
static_assert (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "sample readers assume a little-endian host");

namespace
{
// Counts MWaveFile streams now open: open and ensureOpen add one, and close subtracts one only
// when fileIsOpen was set, so each stream is counted once.
std::atomic<int> openSampleFiles { 0 };

// Conversions run through a buffer of at most this much file data per step.
constexpr std::uint64_t conversionStepBytes = 264600;

// Puts the low byte first, whatever the host's own byte order.
std::uint16_t readLE16 (const std::uint8_t* p) { return static_cast<std::uint16_t> (p[0] | (p[1] << 8)); }

std::uint32_t readLE32 (const std::uint8_t* p)
{
    return static_cast<std::uint32_t> (p[0]) | (static_cast<std::uint32_t> (p[1]) << 8)
         | (static_cast<std::uint32_t> (p[2]) << 16) | (static_cast<std::uint32_t> (p[3]) << 24);
}

// The memcpy turns the bit pattern into a two's complement value without a signed shift, so four
// bytes of 0xFF read as -1.
std::int32_t readLEInt32 (const std::uint8_t* p)
{
    const std::uint32_t u = readLE32 (p);
    std::int32_t s;
    std::memcpy (&s, &u, sizeof s);
    return s;
}

// The first four bytes give the low word and the next four the high word.
std::int64_t readLEInt64 (const std::uint8_t* p)
{
    const std::uint64_t u = static_cast<std::uint64_t> (readLE32 (p)) | (static_cast<std::uint64_t> (readLE32 (p + 4)) << 32);
    std::int64_t s;
    std::memcpy (&s, &u, sizeof s);
    return s;
}

// Stores the least significant byte first, the inverse of readLE32.
void writeLE32 (std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t> (v >> (8 * i));
}

void writeLE64 (std::uint8_t* p, std::uint64_t v)
{
    writeLE32 (p, static_cast<std::uint32_t> (v));
    writeLE32 (p + 4, static_cast<std::uint32_t> (v >> 32));
}

// Leaves the stream at its end, so callers must seek before reading; a failed seek gives -1.
std::int64_t fileSize (FILE* file)
{
    if (fseeko (file, 0, SEEK_END) != 0)
        return -1;
    return ftello (file);
}

// True only when the seek succeeds and every byte arrives; a short read at the end of the file
// counts as failure.
bool readAt (FILE* file, std::int64_t position, void* destination, std::size_t bytes)
{
    return fseeko (file, position, SEEK_SET) == 0 && platform::readFile (destination, 1, bytes, file) == bytes;
}

//==============================================================================
enum class Encoding { unsigned8, signed16, signed24, signed32, float32 };

// Where a run of interleaved frames lies in a file and how its samples are stored.
struct FrameLayout
{
    FILE* file;
    // The run's bounds are byte positions in the file, checked against the stream's current
    // position.
    std::int64_t begin;           // first byte of frame 0
    std::int64_t end;             // one past the last whole frame
    std::uint64_t frameBytes;     // may exceed channels x sampleBytes (padded frames)
    int channels;
    // Width of one sample; channel c of a frame starts c * sampleBytes into it.
    int sampleBytes;
    Encoding encoding;
};

// Gives a signed value centred on zero for every integer encoding; 8-bit data is unsigned with 128
// as zero. float32 gives 0 here, because floats are decoded by decodeFloat instead.
std::int32_t decodeInteger (const std::uint8_t* p, Encoding encoding)
{
    switch (encoding)
    {
        case Encoding::unsigned8: return static_cast<std::int32_t> (p[0]) - 128;
        case Encoding::signed16:  return static_cast<std::int16_t> (readLE16 (p));
        case Encoding::signed24:
        {
            std::int32_t v = static_cast<std::int32_t> (p[0] | (p[1] << 8) | (p[2] << 16));
            // Sign-extends 24 bits: bytes 00 00 80 give 0x800000, which becomes -8388608.
            return (v & 0x800000) != 0 ? v - 0x1000000 : v;
        }
        case Encoding::signed32:  return readLEInt32 (p);
        case Encoding::float32:   break;
    }
    return 0;
}

// A sample that is not a finite number would stay in every filter and
// effect it reaches: it reads as silence.
float finiteOrZero (float f)
{
    return std::isfinite (f) ? f : 0.0f;
}

float decodeFloat (const std::uint8_t* p)
{
    // The four bytes are taken as the float's bit pattern.
    const std::uint32_t u = readLE32 (p);
    float f;
    std::memcpy (&f, &u, sizeof f);
    return finiteOrZero (f);
}

void convertSample (const std::uint8_t* p, Encoding encoding, std::int16_t& out)
{
    if (encoding == Encoding::float32)
    {
        // Scales by 32768 and truncates towards zero; 1.0 gives 32768, which the clamp holds at
        // 32767, and -1.0 gives -32768.
        const double scaled = std::trunc (static_cast<double> (decodeFloat (p)) * 32768.0);
        out = static_cast<std::int16_t> (std::clamp (scaled, -32768.0, 32767.0));
        return;
    }

    const std::int32_t s = decodeInteger (p, encoding);
    switch (encoding)
    {
        // The centred value runs from -128 to 127, so this gives -32768 to 32512.
        case Encoding::unsigned8: out = static_cast<std::int16_t> (s * 256); break;
        case Encoding::signed16:  out = static_cast<std::int16_t> (s); break;
        case Encoding::signed24:  out = static_cast<std::int16_t> (s / 256); break;   // truncates towards 0
        // Keeps the top 16 bits, truncating towards zero as in the 24-bit case.
        case Encoding::signed32:  out = static_cast<std::int16_t> (s / 65536); break;
        case Encoding::float32:   break;
    }
}

void convertSample (const std::uint8_t* p, Encoding encoding, float& out)
{
    if (encoding == Encoding::float32)
    {
        out = decodeFloat (p);
        return;
    }

    const double s = decodeInteger (p, encoding);
    switch (encoding)
    {
        // Each width is divided by its full-scale value, so the most negative sample maps to -1.0;
        // a 16-bit 16384 gives 0.5.
        case Encoding::unsigned8: out = static_cast<float> (s / 128.0); break;
        case Encoding::signed16:  out = static_cast<float> (s / 32768.0); break;
        case Encoding::signed24:  out = static_cast<float> (s / 8388608.0); break;
        case Encoding::signed32:  out = static_cast<float> (s / 2147483648.0); break;
        case Encoding::float32:   break;
    }
}

// Reads up to `frames` frames from the stream's current position, never past
// the end of the run: bytes after it belong to other chunks or blocks.
template <typename Sample>
std::uint64_t readFrames (const FrameLayout& layout, Sample* destination, std::uint64_t frames)
{
    // A zero frame size would divide by zero when the frames left are counted.
    if (layout.file == nullptr || destination == nullptr || frames == 0 || layout.frameBytes == 0)
        return 0;

    // Reading starts wherever the stream stands, so callers seek first with seekToFrame; a
    // position outside the run reads nothing.
    const std::int64_t position = ftello (layout.file);
    if (position < layout.begin || position >= layout.end)
        return 0;

    // Only whole frames count: 10 bytes left with 4-byte frames allow 2 frames.
    const std::uint64_t todo = std::min (frames, static_cast<std::uint64_t> (layout.end - position) / layout.frameBytes);
    if (todo == 0)
        return 0;

    const auto channels = static_cast<std::uint64_t> (layout.channels);
    constexpr bool destinationIsFloat = std::is_same<Sample, float>::value;
    const Encoding straight = destinationIsFloat ? Encoding::float32 : Encoding::signed16;

    // When the stored encoding already matches the destination and frames carry no padding, the
    // frames go straight into the caller's buffer with no copy.
    if (layout.encoding == straight && layout.frameBytes == channels * sizeof (Sample))
    {
        const std::uint64_t got = platform::readFile (destination, static_cast<std::size_t> (layout.frameBytes),
                                              static_cast<std::size_t> (todo), layout.file);
        // Floats read straight still pass through finiteOrZero, as converted ones do in
        // decodeFloat.
        if constexpr (destinationIsFloat)
            for (std::uint64_t i = 0; i < got * channels; ++i)
                destination[i] = finiteOrZero (destination[i]);
        return got;
    }

    // With 4-byte frames a step is 66150 frames; a frame larger than conversionStepBytes is still
    // read one frame per step.
    const std::uint64_t stepFrames = std::max<std::uint64_t> (1, conversionStepBytes / layout.frameBytes);
    // The buffer never holds more than the frames this call needs.
    std::vector<std::uint8_t> buffer (static_cast<std::size_t> (std::min (stepFrames, todo) * layout.frameBytes));

    std::uint64_t done = 0;
    while (done < todo)
    {
        const std::uint64_t wanted = std::min (stepFrames, todo - done);
        const std::size_t got = platform::readFile (buffer.data(), static_cast<std::size_t> (layout.frameBytes),
                                            static_cast<std::size_t> (wanted), layout.file);

        Sample* out = destination + done * channels;
        for (std::size_t f = 0; f < got; ++f)
        {
            const std::uint8_t* frame = buffer.data() + f * layout.frameBytes;
            for (int c = 0; c < layout.channels; ++c)
                convertSample (frame + c * layout.sampleBytes, layout.encoding, *out++);
        }

        done += got;
        // A short read ends the loop, and done counts only the frames actually converted.
        if (got < wanted)
            break;
    }
    return done;
}

//==============================================================================
bool chunkIdIs (const std::uint8_t* id, const char* name) { return std::memcmp (id, name, 4) == 0; }

// "fmt ": integer PCM, one or two channels, a usable rate and frame size.
bool parseFormat (FILE* file, std::int64_t payload, std::uint64_t bytesPresent, MWaveFile::Header& header)
{
    // Only the first 16 bytes of "fmt " are used; a tag other than 1 is rejected, so float WAVE
    // data never gets this far.
    std::uint8_t b[16];
    if (bytesPresent < sizeof b || ! readAt (file, payload, b, sizeof b))
        return false;

    const std::uint16_t tag = readLE16 (b);
    const std::uint16_t channels = readLE16 (b + 2);
    const std::uint32_t rate = readLE32 (b + 4);
    const std::uint16_t blockAlign = readLE16 (b + 12);
    const std::uint16_t bits = readLE16 (b + 14);

    if (tag != 1 || channels < 1 || channels > 2)
        return false;
    // The rate must fit header.sampleRate, an int32_t.
    if (rate == 0 || rate > static_cast<std::uint32_t> (std::numeric_limits<std::int32_t>::max()))
        return false;
    if (bits == 0 || bits > 32)
        return false;

    // Samples sit in whole bytes (a 20-bit sample fills three).
    const int sampleBytes = (bits + 7) / 8;
    // Stereo 24-bit gives sampleBytes 3 and minimumFrame 6; a blockAlign of 8 means padded frames,
    // one of 4 is rejected, and 0 falls back to 6.
    const std::uint64_t minimumFrame = static_cast<std::uint64_t> (channels) * static_cast<std::uint64_t> (sampleBytes);
    const std::uint64_t frameBytes = blockAlign != 0 ? blockAlign : minimumFrame;
    if (frameBytes < minimumFrame)
        return false;

    header.channels = channels;
    header.sampleRate = static_cast<std::int32_t> (rate);
    header.bytesPerSample = sampleBytes;
    header.bytesPerFrame = frameBytes;
    return true;
}

// "smpl": root note and the first loop. A loop count is not trusted beyond
// the bytes the chunk holds; only the first loop is read.
void parseSampler (FILE* file, std::int64_t payload, std::uint64_t bytesPresent, MWaveFile::Header& header)
{
    // The fixed part ends with the loop count at offset 28; each loop record is 24 bytes, with
    // start and end at 8 and 12 within it.
    constexpr std::uint64_t fixedBytes = 36, loopBytes = 24;
    std::uint8_t b[fixedBytes];
    if (bytesPresent < fixedBytes || ! readAt (file, payload, b, sizeof b))
        return;

    // A chunk shorter than its fixed part returns earlier and leaves the header untouched.
    header.hasSamplerChunk = true;
    header.rootNote = b[12];
    // Loop fields are reset first, so a later "smpl" chunk without a readable loop clears any loop
    // an earlier one set.
    header.hasLoop = false;
    header.loopStart = 0;
    header.loopEnd = 0;

    std::uint8_t loop[loopBytes];
    if (readLE32 (b + 28) != 0 && bytesPresent >= fixedBytes + loopBytes
        && readAt (file, payload + static_cast<std::int64_t> (fixedBytes), loop, sizeof loop))
    {
        header.hasLoop = true;
        header.loopStart = readLEInt32 (loop + 8);
        header.loopEnd = readLEInt32 (loop + 12);
    }
}

// Walks the RIFF chunks. Every size is limited to the bytes the file holds, so
// a hostile header can neither move the walk backwards nor promise data that
// is not there.
bool parseWaveHeader (FILE* file, MWaveFile::Header& header)
{
    const std::int64_t size = fileSize (file);
    std::uint8_t riff[12];
    if (size < 12 || ! readAt (file, 0, riff, sizeof riff))
        return false;
    if (! chunkIdIs (riff, "RIFF") || ! chunkIdIs (riff + 8, "WAVE"))
        return false;

    // A RIFF size of 4 or less leaves no room for chunks after "WAVE"; the header is accepted with
    // no format or data.
    header.riffSize = readLE32 (riff + 4);
    if (header.riffSize <= 4)
        return true;

    // The walk stops at the declared RIFF end or the file's end, whichever comes first.
    const std::int64_t end = std::min (static_cast<std::int64_t> (header.riffSize) + 8, size);
    bool haveFormat = false, haveData = false;
    std::int64_t dataOffset = 0;
    std::uint64_t dataBytes = 0;

    // The loop ends once fewer than 8 bytes remain for a chunk header.
    for (std::int64_t position = 12; end - position >= 8;)
    {
        std::uint8_t chunk[8];
        if (! readAt (file, position, chunk, sizeof chunk))
            break;

        const std::uint64_t declared = readLE32 (chunk + 4);
        const std::int64_t payload = position + 8;
        // Clips the declared size to the bytes after the payload start: 1000 declared with 600
        // remaining gives 600.
        const std::uint64_t present = std::min (declared, static_cast<std::uint64_t> (size - payload));

        if (chunkIdIs (chunk, "fmt "))
        {
            // A rejected format chunk fails the whole file, not just the chunk.
            if (! parseFormat (file, payload, present, header))
                return false;
            haveFormat = true;
        }
        else if (chunkIdIs (chunk, "data"))
        {
            // A later "data" chunk replaces an earlier one.
            haveData = true;
            dataOffset = payload;
            dataBytes = present;
        }
        else if (chunkIdIs (chunk, "smpl"))
        {
            parseSampler (file, payload, present, header);
        }
        // "cue ", "inst" and any other chunk are skipped by their size.

        if (declared > present)
            break; // the chunk runs past the end of the file; nothing follows it

        // Chunks are padded to even sizes, so a 7-byte chunk advances 8 + 8 = 16 bytes; every step
        // moves forward by at least 8.
        position = payload + static_cast<std::int64_t> (declared + (declared & 1));
    }

    if (haveData)
    {
        // The frame size comes from "fmt ", which may follow "data".
        if (! haveFormat)
            return false;
        header.dataOffset = dataOffset;
        // A trailing partial frame is dropped: 1000 data bytes in 6-byte frames give 166 frames.
        header.frameCount = dataBytes / header.bytesPerFrame;
    }
    return true;
}

// parseFormat allows 1 to 4 bytes per sample, so the default case covers 4.
Encoding encodingForBytes (int bytesPerSample)
{
    switch (bytesPerSample)
    {
        case 1:  return Encoding::unsigned8;
        case 2:  return Encoding::signed16;
        case 3:  return Encoding::signed24;
        default: return Encoding::signed32;
    }
}
} // namespace

//==============================================================================
FILE* openFileUtf8 (const std::string& path)
{
    // Delegates to the platform layer, which takes the path as UTF-8.
    return platform::openFileUtf8 (path);
}

int getOpenSampleFileCount()
{
    return openSampleFiles.load();
}

//==============================================================================
std::string MSoundFile::getShortName()
{
    // Only a backslash counts as a separator; an empty path leaves shortName as it was.
    const std::string path = getPath();
    const auto separator = path.find_last_of ('\\');
    if (separator != std::string::npos)
        shortName = path.substr (separator + 1);
    else if (! path.empty())
        shortName = path;
    return shortName;
}

bool MSoundFile::writeRaw (FILE* out, int format)
{
    // format is the bytes per stored sample: 2 writes 16-bit integers, 4 writes floats, matching
    // MEmbeddedSoundFile.
    if (out == nullptr || (format != 2 && format != 4))
        return false;

    const bool wasOpen = isOpen();
    // A file opened here is closed again at the end; one already open stays open.
    if (! wasOpen)
        ensureOpen();
    if (! isOpen())
        return false;

    const std::int32_t channels = getNumChannels();
    const std::uint64_t frames = getNumFrames();
    bool ok = channels == 1 || channels == 2;

    if (ok)
    {
        // Format, rate and channels go at offsets 0, 4 and 8 and the frame count at 16; every
        // other header byte stays zero.
        std::uint8_t header[embeddedHeaderSize] = {};
        writeLE32 (header, static_cast<std::uint32_t> (format));
        writeLE32 (header + 4, static_cast<std::uint32_t> (getSampleRate()));
        writeLE32 (header + 8, static_cast<std::uint32_t> (channels));
        writeLE64 (header + 16, frames);
        ok = std::fwrite (header, 1, sizeof header, out) == sizeof header;
    }

    if (ok)
    {
        // Starts from frame 0 wherever earlier reads left the stream.
        seekToFrame (0);
        const auto frameSamples = static_cast<std::uint64_t> (channels);
        // Stereo 16-bit data gives 264600 / 4 = 66150 frames a step.
        const std::uint64_t stepFrames = conversionStepBytes / (frameSamples * static_cast<std::uint64_t> (format));
        std::vector<std::int16_t> shorts (format == 2 ? stepFrames * frameSamples : 0);
        std::vector<float> floats (format == 4 ? stepFrames * frameSamples : 0);

        for (std::uint64_t done = 0; ok && done < frames;)
        {
            const std::uint64_t wanted = std::min (stepFrames, frames - done);
            const std::uint64_t got = format == 2 ? readInt16 (shorts.data(), wanted) : readFloat (floats.data(), wanted);

            // Frames the file no longer holds are written as silence so the
            // block still matches its header.
            const std::size_t first = static_cast<std::size_t> (got * frameSamples);
            const std::size_t count = static_cast<std::size_t> (wanted * frameSamples);
            if (format == 2)
            {
                std::fill (shorts.begin() + static_cast<std::ptrdiff_t> (first), shorts.begin() + static_cast<std::ptrdiff_t> (count), std::int16_t (0));
                ok = std::fwrite (shorts.data(), sizeof (std::int16_t), count, out) == count;
            }
            else
            {
                std::fill (floats.begin() + static_cast<std::ptrdiff_t> (first), floats.begin() + static_cast<std::ptrdiff_t> (count), 0.0f);
                ok = std::fwrite (floats.data(), sizeof (float), count, out) == count;
            }
            // done advances by wanted even after a short read, so exactly frames frames are
            // written.
            done += wanted;
        }
    }

    if (! wasOpen)
        close();
    return ok;
}

//==============================================================================
MWaveFile::~MWaveFile()
{
    close();
}

// The stream and position arguments are ignored; a wave file opens its own stream from the path.
bool MWaveFile::open (const std::string& newPath, FILE*, std::int64_t)
{
    // Opening again must not leak the stream nor count it twice.
    close();
    // Cleared first so a failed open keeps no identity from the file opened before.
    identity.clear();

    FILE* opened = openFileUtf8 (newPath);
    if (opened == nullptr)
        return false;
    path = newPath;

    Header parsed;
    if (! parseWaveHeader (opened, parsed))
    {
        std::fclose (opened);
        return false;
    }

    // Names the file itself, so that different spellings of one path share
    // its frames and a file replaced under the same name does not.
    if (const auto named = platform::openFileIdentity (opened); ! named.empty())
        identity = "wave:" + named;

    header = parsed;
    file = opened;
    fileIsOpen = true;
    ++openSampleFiles;
    // The stream is left at the start of the data chunk.
    seekToFrame (0);
    return true;
}

void MWaveFile::ensureOpen()
{
    // Does nothing when a stream is already open or no path was ever set.
    if (fileIsOpen || path.empty())
        return;

    // Reopened on the streaming thread while voices on the audio thread read
    // the header: the header is only compared, never rewritten. A file whose
    // layout changed on disk is not read.
    FILE* opened = openFileUtf8 (path);
    if (opened == nullptr)
        return;

    Header parsed;
    // The data may have grown, but every other layout field must match the header read at open
    // exactly.
    if (! parseWaveHeader (opened, parsed) || parsed.sampleRate != header.sampleRate || parsed.channels != header.channels
        || parsed.bytesPerSample != header.bytesPerSample || parsed.bytesPerFrame != header.bytesPerFrame
        || parsed.dataOffset != header.dataOffset || parsed.frameCount < header.frameCount)
    {
        std::fclose (opened);
        return;
    }

    file = opened;
    fileIsOpen = true;
    ++openSampleFiles;
    seekToFrame (0);
}

void MWaveFile::close()
{
    // The stream and the counter are handled apart, so the counter drops only for a stream open
    // counted.
    if (file != nullptr)
    {
        std::fclose (file);
        file = nullptr;
    }
    if (fileIsOpen)
    {
        fileIsOpen = false;
        --openSampleFiles;
    }
}

void MWaveFile::seekToFrame (std::uint64_t frame)
{
    if (file == nullptr)
        return;
    // Frames past the end clamp to frameCount: asking for frame 1000 of 500 leaves the stream at
    // the end of the data, where reads return 0.
    const std::uint64_t offset = std::min (frame, header.frameCount) * header.bytesPerFrame;
    fseeko (file, header.dataOffset + static_cast<std::int64_t> (offset), SEEK_SET);
}

template <typename Sample>
std::uint64_t MWaveFile::read (Sample* destination, std::uint64_t frames)
{
    // The run ends after frameCount whole frames, so trailing bytes of the data chunk and later
    // chunks are never read.
    const FrameLayout layout { file,
                               header.dataOffset,
                               header.dataOffset + static_cast<std::int64_t> (header.frameCount * header.bytesPerFrame),
                               header.bytesPerFrame,
                               header.channels,
                               header.bytesPerSample,
                               encodingForBytes (header.bytesPerSample) };
    return readFrames (layout, destination, frames);
}

std::uint64_t MWaveFile::readInt16 (std::int16_t* destination, std::uint64_t frames)
{
    return read (destination, frames);
}

std::uint64_t MWaveFile::readFloat (float* destination, std::uint64_t frames)
{
    return read (destination, frames);
}

//==============================================================================
bool MEmbeddedSoundFile::open (const std::string&, FILE* instrumentFile, std::int64_t position)
{
    // Cleared first so a failed open leaves the block closed.
    blockIsOpen = false;
    if (instrumentFile == nullptr || position < 0)
        return false;

    const std::int64_t size = fileSize (instrumentFile);
    std::uint8_t b[embeddedHeaderSize];
    // A block whose header would run past the end of the file is rejected.
    if (size < 0 || size - position < embeddedHeaderSize || ! readAt (instrumentFile, position, b, sizeof b))
        return false;

    Header parsed;
    // Bytes 12 to 15 of the header are not read.
    parsed.format = readLEInt32 (b);
    parsed.sampleRate = readLEInt32 (b + 4);
    parsed.channels = readLEInt32 (b + 8);
    parsed.frameCount = readLEInt64 (b + 16);

    if (parsed.format != 2 && parsed.format != 4)
        return false;
    // The format check before this makes the frame-size division below safe from zero.
    if (parsed.sampleRate <= 0 || parsed.channels < 1 || parsed.channels > 2 || parsed.frameCount < 0)
        return false;

    // A block cut short by the end of the file keeps the frames present.
    const std::int64_t framesPresent = (size - position - embeddedHeaderSize) / (parsed.channels * parsed.format);
    parsed.frameCount = std::min (parsed.frameCount, framesPresent);

    file = instrumentFile;
    blockPosition = position;
    header = parsed;
    blockIsOpen = true;
    return true; // the stream now stands at frame 0
}

std::string MEmbeddedSoundFile::getIdentity() const
{
    if (! blockIsOpen)
        return {};
    // The stream's address and the block position together name the block, so two blocks in one
    // instrument file differ.
    return "embedded:" + std::to_string (reinterpret_cast<std::uintptr_t> (file)) + ":" + std::to_string (blockPosition);
}

std::uint64_t MEmbeddedSoundFile::getStoredSize() const
{
    // Counts the header as well as the frames, giving the bytes the block takes in the instrument
    // file.
    return static_cast<std::uint64_t> (header.frameCount) * static_cast<std::uint64_t> (header.channels * header.format)
         + embeddedHeaderSize;
}

void MEmbeddedSoundFile::seekToFrame (std::uint64_t frame)
{
    if (! blockIsOpen)
        return;
    // Clamps to the frames present, as MWaveFile does.
    const std::uint64_t offset = std::min (frame, getNumFrames()) * static_cast<std::uint64_t> (header.channels * header.format);
    fseeko (file, blockPosition + embeddedHeaderSize + static_cast<std::int64_t> (offset), SEEK_SET);
}

template <typename Sample>
std::uint64_t MEmbeddedSoundFile::read (Sample* destination, std::uint64_t frames)
{
    if (! blockIsOpen)
        return 0;
    const auto frameBytes = static_cast<std::uint64_t> (header.channels * header.format);
    const std::int64_t begin = blockPosition + embeddedHeaderSize;
    const FrameLayout layout { file,
                               begin,
                               begin + static_cast<std::int64_t> (getNumFrames() * frameBytes),
                               frameBytes,
                               header.channels,
                               header.format,
                               header.format == 2 ? Encoding::signed16 : Encoding::float32 };
    return readFrames (layout, destination, frames);
}

std::uint64_t MEmbeddedSoundFile::readInt16 (std::int16_t* destination, std::uint64_t frames)
{
    return read (destination, frames);
}

std::uint64_t MEmbeddedSoundFile::readFloat (float* destination, std::uint64_t frames)
{
    return read (destination, frames);
}
