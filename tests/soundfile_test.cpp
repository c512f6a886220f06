/*
 * Exercises the sound file readers: MWaveFile, which parses RIFF/WAVE files, and
 * MEmbeddedSoundFile, which reads a sample block at a given offset inside an already open
 * instrument file. Each test builds bytes with testkit::WaveWriter or testkit::embeddedBlock and
 * writes them into the fixture's temporary folder. It then opens them and checks header fields,
 * frame counts, loop data and the int16 and float conversions. Full reads go through readAllInt16
 * and readAllFloat, which seek to frame 0 and use buffers sized to exactly frames times channels.
 * Several tests also track getOpenSampleFileCount, a process-wide count that open, close,
 * ensureOpen, writeRaw and destructors must leave balanced.
 */
#include "engine/instrument/SoundFile.h"
#include "platform/Platform.h"
#include "tools/testkit/TempFolder.h"
#include "tools/testkit/WaveWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

using testkit::Bytes;
using testkit::WaveWriter;

namespace
{

// Gives each test a TempFolder named "soundfile". SetUp stops the test if the folder is not valid,
// and dir keeps its path for building names of files that are never written.
class SoundFileTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE (folder.isValid()); dir = folder.path(); }

    // A failed write is recorded as a test failure but still returns dir/name, so the caller's
    // later open fails on an ordinary path instead of being handed an empty one.
    std::string write (const std::string& name, const Bytes& bytes)
    {
        const std::string path = folder.write (name, bytes);
        EXPECT_FALSE (path.empty());
        return path.empty() ? dir + "/" + name : path;
    }

    testkit::TempFolder folder { "soundfile" };
    std::string dir;
};

// readInt16 must report every frame. The vector is then trimmed to what was actually read, so a
// short read also shows up as a size mismatch in the caller's comparison. The channel count is
// cast to 64 bits so the product is computed in 64 bits.
std::vector<std::int16_t> readAllInt16 (MSoundFile& file)
{
    std::vector<std::int16_t> out (file.getNumFrames() * static_cast<std::uint64_t> (file.getNumChannels()));
    file.seekToFrame (0);
    const std::uint64_t frames = file.readInt16 (out.data(), file.getNumFrames());
    EXPECT_EQ (frames, file.getNumFrames());
    out.resize (frames * static_cast<std::uint64_t> (file.getNumChannels()));
    return out;
}

// Float counterpart of readAllInt16, with the same exact sizing and trimming.
std::vector<float> readAllFloat (MSoundFile& file)
{
    std::vector<float> out (file.getNumFrames() * static_cast<std::uint64_t> (file.getNumChannels()));
    file.seekToFrame (0);
    const std::uint64_t frames = file.readFloat (out.data(), file.getNumFrames());
    EXPECT_EQ (frames, file.getNumFrames());
    out.resize (frames * static_cast<std::uint64_t> (file.getNumChannels()));
    return out;
}

// Steps by 1000 from -4000: 8 samples give -4000, -3000 … 3000, all in 16-bit range.
// OpenFileCountFollowsOpenCloseAndReopen relies on sample 1 being -3000.
std::vector<std::int32_t> ramp16 (int samples)
{
    std::vector<std::int32_t> out;
    for (int i = 0; i < samples; ++i)
        out.push_back (i * 1000 - 4000);
    return out;
}

//==============================================================================
TEST_F (SoundFileTest, ConvertsEveryPcmWidthToInt16AndFloat)
{
    const double max24 = 8388607.0 / 8388608.0;
    // stored holds the raw per-width values handed to WaveWriter::pcm; asInt16 and asFloat are the
    // expected interleaved conversions.
    struct Case
    {
        int bits, channels;
        std::vector<std::int32_t> stored;
        std::vector<std::int16_t> asInt16;
        std::vector<float> asFloat;
    };
    // 8-bit samples are unsigned around 0x80: 0x80 reads as 0, 0x00 as -32768, and 0xFF as
    // (255-128)·256 = 32512, or 127/128 as float. 32-bit drops the low 16 bits, so 65536 becomes 1
    // and -1 becomes 0; the float scale is 2^31. For int32 max, that division rounds to exactly
    // 1.0f in float precision.
    const Case cases[] = {
        { 8, 1, { 0x80, 0x00, 0xFF }, { 0, -32768, 32512 }, { 0.0f, -1.0f, 127.0f / 128.0f } },
        { 8, 2, { 0x80, 0x80, 0x00, 0xFF }, { 0, 0, -32768, 32512 }, { 0.0f, 0.0f, -1.0f, 127.0f / 128.0f } },
        { 16, 2, { 0, 12345, -32768, 32767 }, { 0, 12345, -32768, 32767 },
          { 0.0f, 12345.0f / 32768.0f, -1.0f, 32767.0f / 32768.0f } },
        // Conversion to 16 bits truncates towards zero: -1 and -257 lose their fraction.
        { 24, 1, { 0x7FFFFF, -8388608, -1, 256, -257 }, { 32767, -32768, 0, 1, -1 },
          { float (max24), -1.0f, -1.0f / 8388608.0f, 256.0f / 8388608.0f, -257.0f / 8388608.0f } },
        { 32, 2, { std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(), 65536, -1 },
          { 32767, -32768, 1, 0 }, { 1.0f, -1.0f, 65536.0f / 2147483648.0f, -1.0f / 2147483648.0f } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("bits " + std::to_string (c.bits) + ", channels " + std::to_string (c.channels));
        // Every case rewrites the same file name. The previous case's MWaveFile went out of scope
        // at the end of the loop body, and its destructor closed the file first.
        const auto path = write ("pcm.wav", WaveWriter().format (c.channels, c.bits, 48000).pcm (c.stored).bytes());

        MWaveFile wave;
        ASSERT_TRUE (wave.open (path));
        EXPECT_EQ (wave.getSampleRate(), 48000);
        EXPECT_EQ (wave.getNumChannels(), c.channels);
        EXPECT_EQ (wave.getBytesPerSample(), c.bits / 8);
        EXPECT_EQ (wave.getNumFrames(), c.stored.size() / static_cast<std::size_t> (c.channels));
        EXPECT_FALSE (wave.hasSamplerChunk());

        EXPECT_EQ (readAllInt16 (wave), c.asInt16);
        const auto floats = readAllFloat (wave);
        ASSERT_EQ (floats.size(), c.asFloat.size());
        // Exact float equality is intended: the expected values are exact quotients, so any other
        // scale or rounding shows up.
        for (std::size_t i = 0; i < floats.size(); ++i)
            EXPECT_EQ (floats[i], c.asFloat[i]) << "sample " << i;
    }

    // Checks the constant used in the 24-bit case itself, not the reader.
    EXPECT_NEAR (max24, 0.99999988, 1e-8);
}

TEST_F (SoundFileTest, PaddedFramesAreReadByBlockAlign)
{
    // 16-bit mono in 4-byte frames: the padding must not be read as samples.
    Bytes data;
    // Each sample is followed by two filler bytes that must be skipped.
    for (std::int16_t s : { 100, -200, 300 })
    {
        testkit::appendLE16 (data, static_cast<std::uint16_t> (s));
        data.insert (data.end(), { 0xAA, 0x55 });
    }
    // rawFormat takes tag, channels, rate, block align and bits, as withFormat shows. A block
    // align of 4 is twice the 2-byte sample.
    const auto path = write ("padded.wav", WaveWriter().rawFormat (1, 1, 44100, 4, 16).chunk ("data", data).bytes());

    MWaveFile wave;
    ASSERT_TRUE (wave.open (path));
    // The 12 data bytes are divided by the block align of 4, giving 3 frames; dividing by the
    // 2-byte sample size would give 6.
    EXPECT_EQ (wave.getNumFrames(), 3u);
    EXPECT_EQ (readAllInt16 (wave), (std::vector<std::int16_t> { 100, -200, 300 }));
    EXPECT_EQ (readAllFloat (wave), (std::vector<float> { 100 / 32768.0f, -200 / 32768.0f, 300 / 32768.0f }));
}

TEST_F (SoundFileTest, LargeReadsCrossConversionSteps)
{
    // 70,000 stereo frames are more than one 264,600-byte conversion step for
    // both widths; every frame must come out in place.
    constexpr int frames = 70000;
    for (int bits : { 16, 24 })
    {
        SCOPED_TRACE ("bits " + std::to_string (bits));
        // The full signed range of each width: 2^16 or 2^24.
        const std::int32_t range = bits == 16 ? 65536 : 16777216;
        std::vector<std::int32_t> stored;
        // The term (i·131 + c·7919) mod range, shifted down by half the range, gives both signs
        // and differs between channels, so a swapped or shifted frame is caught.
        for (int i = 0; i < frames; ++i)
            for (int c = 0; c < 2; ++c)
                stored.push_back ((i * 131 + c * 7919) % range - range / 2);

        const auto path = write ("long.wav", WaveWriter().format (2, bits, 44100).pcm (stored).bytes());
        MWaveFile wave;
        ASSERT_TRUE (wave.open (path));
        ASSERT_EQ (wave.getNumFrames(), static_cast<std::uint64_t> (frames));

        const double scale = bits == 16 ? 32768.0 : 8388608.0;
        const auto ints = readAllInt16 (wave);
        const auto floats = readAllFloat (wave);
        ASSERT_EQ (ints.size(), stored.size());
        ASSERT_EQ (floats.size(), stored.size());
        int wrong = 0;
        for (std::size_t i = 0; i < stored.size(); ++i)
        {
            // A 24-bit sample is expected to become int16 by division by 256, which truncates
            // toward zero as in the case table.
            const auto expectedInt = static_cast<std::int16_t> (bits == 16 ? stored[i] : stored[i] / 256);
            // Mismatches are counted instead of asserted one by one, so a failure prints one line
            // rather than 140,000.
            wrong += ints[i] != expectedInt || floats[i] != static_cast<float> (stored[i] / scale);
        }
        EXPECT_EQ (wrong, 0);

        // A read from the middle starts at the requested frame.
        std::vector<float> part (2000);
        // In stereo, frame 44100 starts at interleaved index 88200, so 1000 frames fill indices
        // 88200 to 90199 of the full read.
        wave.seekToFrame (44100);
        ASSERT_EQ (wave.readFloat (part.data(), 1000), 1000u);
        EXPECT_EQ (part[0], floats[88200]);
        EXPECT_EQ (part[1999], floats[90199]);
    }
}

TEST_F (SoundFileTest, ReadsStopAtTheEndOfTheDataChunk)
{
    // Chunks after "data" are common; their bytes must never come out as audio.
    const auto path = write ("trailing.wav", WaveWriter()
                                                 .format (1, 16, 44100)
                                                 .pcm ({ 1, 2, 3, 4, 5 })
                                                 .chunk ("LIST", Bytes (64, 0x7F))
                                                 .sampler (60, { { 1, 4 } })
                                                 .bytes());
    MWaveFile wave;
    ASSERT_TRUE (wave.open (path));
    ASSERT_EQ (wave.getNumFrames(), 5u);
    // The smpl chunk comes after LIST and after data, yet the loop is found, so parsing continues
    // past data.
    EXPECT_TRUE (wave.hasLoop());

    // Open leaves the stream at the first frame.
    std::vector<std::int16_t> buffer (10, -1);
    EXPECT_EQ (wave.readInt16 (buffer.data(), 2), 2u);
    EXPECT_EQ (buffer[0], 1);

    std::fill (buffer.begin(), buffer.end(), -1);
    // From frame 3 only frames 3 and 4 remain, so a request for 10 returns 2. The -1 markers show
    // nothing was written past them.
    wave.seekToFrame (3);
    EXPECT_EQ (wave.readInt16 (buffer.data(), 10), 2u);
    EXPECT_EQ (buffer, (std::vector<std::int16_t> { 4, 5, -1, -1, -1, -1, -1, -1, -1, -1 }));

    wave.seekToFrame (5);
    EXPECT_EQ (wave.readInt16 (buffer.data(), 10), 0u);
    // Even the largest uint64 position must read 0 frames rather than wrap an offset back into the
    // file.
    wave.seekToFrame (std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ (wave.readInt16 (buffer.data(), 10), 0u);
}

TEST_F (SoundFileTest, SamplerChunkGivesRootNoteAndFirstLoop)
{
    struct Case
    {
        const char* name;
        WaveWriter writer;
        bool sampler, loop;
        std::int64_t loopStart, loopEnd;
        int rootNote;
    };
    // The first case writes root 0x13C yet expects 0x3C, so only the low byte counts; of its two
    // loops only the first, 2..6, is reported. smpl may come before or after data. With no loops,
    // start and end read 0; without smpl, the root note reads 0 too.
    const Case cases[] = {
        { "two loops after data", WaveWriter().format (1, 16, 44100).pcm (ramp16 (8)).sampler (0x13C, { { 2, 6 }, { 1, 7 } }),
          true, true, 2, 6, 0x3C },
        { "smpl before data", WaveWriter().format (1, 16, 44100).sampler (72, { { 0, 5 } }).pcm (ramp16 (8)),
          true, true, 0, 5, 72 },
        { "no loops", WaveWriter().format (1, 16, 44100).sampler (48, {}).pcm (ramp16 (8)), true, false, 0, 0, 48 },
        { "no smpl", WaveWriter().format (1, 16, 44100).pcm (ramp16 (8)), false, false, 0, 0, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        MWaveFile wave;
        ASSERT_TRUE (wave.open (write ("smpl.wav", c.writer.bytes())));
        EXPECT_EQ (wave.hasSamplerChunk(), c.sampler);
        EXPECT_EQ (wave.hasLoop(), c.loop);
        EXPECT_EQ (wave.getLoopStart(), c.loopStart);
        EXPECT_EQ (wave.getLoopEnd(), c.loopEnd);
        EXPECT_EQ (wave.getRootNote(), c.rootNote);
        // The smpl chunk never changes the frame count: 8 mono 16-bit samples give 8 frames.
        EXPECT_EQ (wave.getNumFrames(), 8u);
    }
}

TEST_F (SoundFileTest, SkipsCueInstOddListAndUnknownChunks)
{
    // cue, inst, a LIST with an odd 5-byte body and an unknown chunk all come before data. The
    // data chunk and the sample rate must still be found after them.
    const auto path = write ("chunks.wav", WaveWriter()
                                               .format (2, 16, 22050)
                                               .cue (2)
                                               .inst (60)
                                               .chunk ("LIST", Bytes { 'I', 'N', 'F', 'O', 'x' })
                                               .chunk ("junk", Bytes { 9, 9, 9 })
                                               .pcm ({ 10, -10, 20, -20 })
                                               .bytes());
    MWaveFile wave;
    ASSERT_TRUE (wave.open (path));
    EXPECT_EQ (wave.getSampleRate(), 22050);
    EXPECT_EQ (readAllInt16 (wave), (std::vector<std::int16_t> { 10, -10, 20, -20 }));
}

TEST_F (SoundFileTest, TinyRiffSizeOpensWithDefaultsAndNoFrames)
{
    // A RIFF size of 4 covers only the form type, so no chunk lies inside it. Open still succeeds,
    // with default rate and channels and no frames.
    const auto path = write ("tiny.wav", WaveWriter().format (1, 16, 8000).pcm (ramp16 (8)).riffSize (4).bytes());
    MWaveFile wave;
    ASSERT_TRUE (wave.open (path));
    EXPECT_EQ (wave.getSampleRate(), 44100);
    EXPECT_EQ (wave.getNumChannels(), 2);
    EXPECT_EQ (wave.getNumFrames(), 0u);
    // The stored size here is the declared RIFF size of 4, not the file length.
    EXPECT_EQ (wave.getStoredSize(), 4u);

    std::int16_t buffer[4] = {};
    wave.seekToFrame (0);
    EXPECT_EQ (wave.readInt16 (buffer, 2), 0u);
}

TEST_F (SoundFileTest, OpenFileCountFollowsOpenCloseAndReopen)
{
    const auto path = write ("count.wav", WaveWriter().format (1, 16, 44100).pcm (ramp16 (4)).bytes());
    // Format tag 3 is refused by open, as the malformed-file cases also check.
    const auto bad = write ("bad.wav", WaveWriter().rawFormat (3, 1, 44100, 4, 32).floats ({ 0.5f }).bytes());
    // The count is process-wide, so every check is relative to its value here.
    const int base = getOpenSampleFileCount();

    MWaveFile wave;
    EXPECT_FALSE (wave.isOpen());
    ASSERT_TRUE (wave.open (path));
    EXPECT_EQ (getOpenSampleFileCount(), base + 1);
    // Opening an already open object again must keep the count at one for it.
    ASSERT_TRUE (wave.open (path));
    EXPECT_EQ (getOpenSampleFileCount(), base + 1) << "a second open must not count twice";

    // A second close must not decrement the count again.
    wave.close();
    wave.close();
    EXPECT_FALSE (wave.isOpen());
    EXPECT_EQ (getOpenSampleFileCount(), base);

    std::int16_t buffer[4] = {};
    EXPECT_EQ (wave.readInt16 (buffer, 4), 0u) << "a closed file reads nothing";

    // ensureOpen reopens the last opened path and counts it once more.
    wave.ensureOpen();
    EXPECT_TRUE (wave.isOpen());
    EXPECT_EQ (getOpenSampleFileCount(), base + 1);
    wave.seekToFrame (1);
    // From frame 1 of a 4-frame file, a request for 4 returns 3, starting at ramp value -3000.
    EXPECT_EQ (wave.readInt16 (buffer, 4), 3u);
    EXPECT_EQ (buffer[0], -3000);
    // On an open file, ensureOpen leaves the count unchanged.
    wave.ensureOpen();
    EXPECT_EQ (getOpenSampleFileCount(), base + 1);

    {
        MWaveFile other;
        // A missing file and a refused format both fail without counting or leaving the object
        // open.
        EXPECT_FALSE (other.open (dir + "/missing.wav"));
        EXPECT_FALSE (other.open (bad));
        EXPECT_FALSE (other.isOpen());
        EXPECT_EQ (getOpenSampleFileCount(), base + 1);
        ASSERT_TRUE (other.open (path));
        EXPECT_EQ (getOpenSampleFileCount(), base + 2);
    }
    EXPECT_EQ (getOpenSampleFileCount(), base + 1) << "the destructor closes";
    wave.close();
    EXPECT_EQ (getOpenSampleFileCount(), base);
}

TEST_F (SoundFileTest, EnginePathsOpenAndGiveTheShortName)
{
    const auto native = write ("Kick.wav", WaveWriter().format (1, 16, 44100).pcm (ramp16 (4)).bytes());
    MWaveFile wave;
    // getPath returns the engine-form path exactly as passed in, and getShortName gives only the
    // last component.
    const std::string enginePath = platform::toEnginePath (native);
    ASSERT_TRUE (wave.open (enginePath));
    EXPECT_EQ (wave.getPath(), enginePath);
    EXPECT_EQ (wave.getShortName(), "Kick.wav");

    // A bare name has no folder part: the whole name is the short name.
    const auto previous = std::filesystem::current_path();
    // The working directory is process-wide. It is restored before ASSERT_TRUE, because a failing
    // ASSERT returns at once and would leave it changed for later tests.
    std::filesystem::current_path (dir);
    MWaveFile bare;
    const bool opened = bare.open ("Kick.wav");
    std::filesystem::current_path (previous);
    ASSERT_TRUE (opened);
    EXPECT_EQ (bare.getShortName(), "Kick.wav");
}

//==============================================================================
struct BadWaveCase
{
    const char* name;
    Bytes bytes;
    // opens is the expected result of open; frames and loop are only checked when it opens.
    bool opens;
    std::uint64_t frames = 0;
    bool loop = false;
};

// A valid 8-sample 16-bit mono file that the header cases patch byte by byte.
Bytes validMono()
{
    return WaveWriter().format (1, 16, 44100).pcm (ramp16 (8)).bytes();
}

// Lets a case set any fmt field freely, with the same 8 samples of data.
Bytes withFormat (std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t align, std::uint16_t bits)
{
    return WaveWriter().rawFormat (tag, channels, rate, align, bits).pcm (ramp16 (8)).bytes();
}

std::vector<BadWaveCase> badWaveCases()
{
    // Eight samples at 2 bytes each, 16 bytes, used where a data size is declared separately.
    const Bytes sixteenBytes = testkit::packPcm (ramp16 (8), 2);
    Bytes cutHeader = validMono();
    // Ten bytes stop inside the 12-byte RIFF header of id, size and form type.
    cutHeader.resize (10);
    Bytes rifx = validMono();
    // Byte 3 is the last letter of the RIFF id; offset 8, patched next, is the form type.
    rifx[3] = 'X';
    Bytes notWave = validMono();
    std::copy_n ("AVI ", 4, notWave.begin() + 8);
    Bytes trailingScrap = validMono();
    // Appends "LIST" plus one byte, short of a full 8-byte chunk header. Only the low byte of the
    // RIFF size is then patched to cover it, which is enough while the file stays under 256 bytes.
    trailingScrap.insert (trailingScrap.end(), { 'L', 'I', 'S', 'T', 1 });
    trailingScrap[4] = static_cast<std::uint8_t> (trailingScrap.size() - 8);

    // Refused: broken RIFF/WAVE headers, non-PCM tags, channel counts of 0 or 3, sample rate 0 or
    // with its top bit set, bits 0 or 64, and block align below channels × bytes. Accepted cases
    // are clamped. Block align 0 becomes 2·2 = 4, so 16 bytes give 4 frames. A declared data size
    // of 1000 or 0xFFFFFFF0 is cut to the 16 bytes present. Ten stereo bytes give 2 whole frames.
    // A junk size of 0xFFFFFFFF, or a RIFF size ending at 28, leaves data unreachable, giving 0
    // frames.
    return {
        { "empty file", {}, false },
        { "header cut short", cutHeader, false },
        { "RIFX tag", rifx, false },
        { "not WAVE", notWave, false },
        { "float format tag", withFormat (3, 1, 44100, 4, 32), false },
        { "extensible format tag", withFormat (0xFFFE, 1, 44100, 2, 16), false },
        { "no channels", withFormat (1, 0, 44100, 2, 16), false },
        { "three channels", withFormat (1, 3, 44100, 6, 16), false },
        { "sample rate 0", withFormat (1, 1, 0, 2, 16), false },
        { "negative sample rate", withFormat (1, 1, 0x80000000u, 2, 16), false },
        { "bits 0", withFormat (1, 1, 44100, 2, 0), false },
        { "bits and block align 0", withFormat (1, 1, 44100, 0, 0), false },
        { "bits 64", withFormat (1, 1, 44100, 8, 64), false },
        { "block align below a frame", withFormat (1, 2, 44100, 2, 16), false },
        // 14 bytes lack the bit depth; the next chunk's id would supply a plausible 16.
        { "fmt too short", WaveWriter()
                               .chunk ("fmt ", Bytes { 1, 0, 1, 0, 0x44, 0xAC, 0, 0, 0x88, 0x58, 1, 0, 2, 0 })
                               .chunk (std::string ("\x10\0ab", 4), {})
                               .pcm (ramp16 (8))
                               .bytes(), false },
        { "data without fmt", WaveWriter().pcm (ramp16 (8)).bytes(), false },
        { "data before fmt", WaveWriter().pcm (ramp16 (8)).format (1, 16, 44100).bytes(), true, 8 },
        { "block align 0 taken from bits", withFormat (1, 2, 44100, 0, 16), true, 4 },
        { "negative data size", WaveWriter().format (1, 16, 44100).chunk ("data", sixteenBytes, 0xFFFFFFF0u).bytes(), true, 8 },
        { "data shorter than declared", WaveWriter().format (1, 16, 44100).chunk ("data", sixteenBytes, 1000).bytes(), true, 8 },
        { "partial last frame", WaveWriter().format (2, 16, 44100).chunk ("data", Bytes (10, 1)).bytes(), true, 2 },
        { "negative chunk size before data",
          WaveWriter().format (1, 16, 44100).chunk ("junk", Bytes { 1, 2 }, 0xFFFFFFFFu).pcm (ramp16 (8)).bytes(), true, 0 },
        { "RIFF size past the end", WaveWriter().format (1, 16, 44100).pcm (ramp16 (8)).riffSize (0xFFFFFFFFu).bytes(), true, 8 },
        { "RIFF size ends before data", WaveWriter().format (1, 16, 44100).pcm (ramp16 (8)).riffSize (4 + 24).bytes(), true, 0 },
        { "huge cue-point count", WaveWriter().format (1, 16, 44100).cue (1, 0xFFFFFFFFu).pcm (ramp16 (8)).bytes(), true, 8 },
        { "huge loop count", WaveWriter().format (1, 16, 44100).sampler (60, { { 1, 5 } }, 0xFFFFFFFFu).pcm (ramp16 (8)).bytes(),
          true, 8, true },
        { "loop count without loops", WaveWriter().format (1, 16, 44100).sampler (60, {}, 3).pcm (ramp16 (8)).bytes(), true, 8 },
        { "smpl too short", WaveWriter().format (1, 16, 44100).chunk ("smpl", Bytes (20, 0xFF)).pcm (ramp16 (8)).bytes(), true, 8 },
        { "chunk header cut off at the end", trailingScrap, true, 8 },
    };
}

TEST_F (SoundFileTest, MalformedWaveFilesAreRefusedOrClamped)
{
    const int base = getOpenSampleFileCount();
    for (const auto& c : badWaveCases())
    {
        SCOPED_TRACE (c.name);
        const auto path = write ("bad.wav", c.bytes);
        MWaveFile wave;
        ASSERT_EQ (wave.open (path), c.opens);
        EXPECT_EQ (wave.isOpen(), c.opens);
        // The count rises only for a file that opened, and the destructor at the end of each pass
        // brings it back.
        EXPECT_EQ (getOpenSampleFileCount(), base + (c.opens ? 1 : 0));
        if (! c.opens)
            continue;

        EXPECT_EQ (wave.getNumFrames(), c.frames);
        EXPECT_EQ (wave.hasLoop(), c.loop);
        // For these 16-bit cases, frames × channels × 2 bytes must fit in the file, whatever the
        // header declared.
        EXPECT_LE (wave.getNumFrames() * static_cast<std::uint64_t> (wave.getNumChannels()) * 2, c.bytes.size());

        // Exactly sized buffers: any read past the frames present is caught by the sanitizers.
        readAllInt16 (wave);
        readAllFloat (wave);
        std::vector<float> spare (8);
        // The float read above left the position at the last frame.
        EXPECT_EQ (wave.readFloat (spare.data(), 4), 0u) << "nothing after the last frame";
    }
    EXPECT_EQ (getOpenSampleFileCount(), base);
}

TEST_F (SoundFileTest, DataPastTwoGigabytesIsReachable)
{
    // A sparse file with a 3 GB data chunk: frame positions need 64-bit offsets.
    const std::uint32_t dataBytes = 3000000000u;
    // The data chunk declares 3,000,000,000 bytes but has no body. The RIFF size of 36 plus that
    // covers everything after the size field.
    const Bytes head = WaveWriter().format (1, 16, 44100).chunk ("data", {}, dataBytes).riffSize (36 + dataBytes).bytes();
    // 12 bytes of RIFF header, 24 of fmt chunk and 8 of data chunk header.
    ASSERT_EQ (head.size(), 44u);
    const auto path = write ("huge.wav", head);

    // Only the last sample is written; the gap before it stays unwritten in the sparse file.
    FILE* out = std::fopen (path.c_str(), "r+b");
    ASSERT_NE (out, nullptr);
    // 44 + 3,000,000,000 - 2 = 3,000,000,042, past 2^31, so fseeko's off_t carries it rather than
    // fseek's long.
    const std::int64_t lastFrame = static_cast<std::int64_t> (head.size()) + dataBytes - 2;
    ASSERT_EQ (fseeko (out, lastFrame, SEEK_SET), 0);
    const std::uint8_t sample[2] = { 0x39, 0x30 }; // 12345
    ASSERT_EQ (std::fwrite (sample, 1, 2, out), 2u);
    std::fclose (out);

    MWaveFile wave;
    ASSERT_TRUE (wave.open (path));
    // 3,000,000,000 bytes / 2 per mono frame = 1,500,000,000 frames.
    ASSERT_EQ (wave.getNumFrames(), dataBytes / 2);
    wave.seekToFrame (wave.getNumFrames() - 1);
    std::int16_t value[2] = {};
    // From the last frame, a request for 2 returns 1.
    EXPECT_EQ (wave.readInt16 (value, 2), 1u);
    EXPECT_EQ (value[0], 12345);
}

//==============================================================================
class EmbeddedTest : public SoundFileTest
{
protected:
    // files.size() makes each file name unique. The handle stays open, because the block reader
    // uses it, and TearDown closes it.
    FILE* openInstrument (const Bytes& bytes)
    {
        const std::string name = "instrument" + std::to_string (files.size()) + ".zse";
        FILE* file = std::fopen (write (name, bytes).c_str(), "rb");
        EXPECT_NE (file, nullptr);
        files.push_back (file);
        return file;
    }

    // Null entries from a failed fopen are skipped; the failure was already reported.
    void TearDown() override
    {
        for (FILE* f : files)
            if (f != nullptr)
                std::fclose (f);
        SoundFileTest::TearDown();
    }

    // Every FILE* opened by a test, including ones tests push themselves, closed in TearDown.
    std::vector<FILE*> files;
};

TEST_F (EmbeddedTest, ReadsBlocksInBothFormatsWithinTheirBounds)
{
    // Prefix, a 16-bit stereo block, bytes of the next record, a float mono block.
    Bytes file (13, 0xEE);
    // The first block starts after 13 prefix bytes, so offset 13 is not aligned.
    const std::int64_t shortBlock = static_cast<std::int64_t> (file.size());
    // As used here, embeddedBlock takes format, rate, channels, frame count and payload. Format 2
    // holds 16-bit samples and format 4 floats, matching getBytesPerSample.
    const Bytes block16 = testkit::embeddedBlock (2, 48000, 2, 3, testkit::packPcm ({ 100, -100, 16384, -16384, 32767, -32768 }, 2));
    file.insert (file.end(), block16.begin(), block16.end());
    // Forty bytes follow each block, standing for the next record in the instrument file.
    file.insert (file.end(), 40, 0x7F);
    const std::int64_t floatBlock = static_cast<std::int64_t> (file.size());
    const Bytes blockFloat = testkit::embeddedBlock (4, 22050, 1, 5, testkit::packFloats ({ 0.5f, -1.0f, 1.5f, -3.0f, NAN }));
    file.insert (file.end(), blockFloat.begin(), blockFloat.end());
    file.insert (file.end(), 40, 0x7F);
    FILE* instrument = openInstrument (file);

    MEmbeddedSoundFile a;
    // The name argument does not reach getPath, which stays empty.
    ASSERT_TRUE (a.open ("ignored", instrument, shortBlock));
    EXPECT_TRUE (a.isOpen());
    EXPECT_EQ (a.getSampleRate(), 48000);
    EXPECT_EQ (a.getNumChannels(), 2);
    EXPECT_EQ (a.getNumFrames(), 3u);
    EXPECT_EQ (a.getBytesPerSample(), 2);
    // The stored size includes the block header, not just the samples.
    EXPECT_EQ (a.getStoredSize(), block16.size());
    EXPECT_EQ (a.getPath(), "");
    EXPECT_FALSE (a.hasSamplerChunk());
    EXPECT_FALSE (a.hasLoop());
    EXPECT_EQ (a.getRootNote(), 0);

    EXPECT_EQ (readAllInt16 (a), (std::vector<std::int16_t> { 100, -100, 16384, -16384, 32767, -32768 }));
    EXPECT_EQ (readAllFloat (a), (std::vector<float> { 100 / 32768.0f, -100 / 32768.0f, 0.5f, -0.5f, 32767 / 32768.0f, -1.0f }));

    // The instrument file's next bytes are never delivered.
    std::vector<std::int16_t> tail (8, 1);
    // From frame 2 of 3, a request for 4 returns 1; the 1 markers after it stay.
    a.seekToFrame (2);
    EXPECT_EQ (a.readInt16 (tail.data(), 4), 1u);
    EXPECT_EQ (tail, (std::vector<std::int16_t> { 32767, -32768, 1, 1, 1, 1, 1, 1 }));

    MEmbeddedSoundFile b;
    ASSERT_TRUE (b.open ("", instrument, floatBlock));
    EXPECT_EQ (b.getBytesPerSample(), 4);
    EXPECT_EQ (b.getStoredSize(), blockFloat.size());
    const auto floats = readAllFloat (b);
    ASSERT_EQ (floats.size(), 5u);
    EXPECT_EQ (floats[2], 1.5f);
    EXPECT_EQ (floats[4], 0.0f); // NaN reads as silence
    // Float blocks read as 16 bits are scaled, clipped, and NaN becomes silence.
    EXPECT_EQ (readAllInt16 (b), (std::vector<std::int16_t> { 16384, -32768, 32767, -32768, 0 }));

    // Infinities too, in both conversions: they would stay in every filter
    // and effect they reached.
    const Bytes infinite = testkit::embeddedBlock (4, 44100, 2, 2, testkit::packFloats ({ INFINITY, -INFINITY, NAN, 0.25f }));
    MEmbeddedSoundFile c;
    ASSERT_TRUE (c.open ("", openInstrument (infinite), 0));
    EXPECT_EQ (readAllFloat (c), (std::vector<float> { 0.0f, 0.0f, 0.0f, 0.25f }));
    // 0.25·32768 = 8192.
    EXPECT_EQ (readAllInt16 (c), (std::vector<std::int16_t> { 0, 0, 0, 8192 }));

}

TEST_F (EmbeddedTest, MalformedBlocksAreRefusedOrClamped)
{
    const Bytes threeStereoFrames = testkit::packPcm ({ 1, 2, 3, 4, 5, 6 }, 2);
    struct Case
    {
        const char* name;
        Bytes bytes;
        std::int64_t position;
        bool opens;
        std::uint64_t frames = 0;
    };
    // Header plus three stereo 16-bit frames; the other cases vary one field of this block.
    const Bytes valid = testkit::embeddedBlock (2, 44100, 2, 3, threeStereoFrames);
    // The block header is 24 bytes, so 20 bytes cut it short. Refused: a position outside the file
    // or negative, formats 0 and 3, channels 0 or 3, a sample rate of 0 or below, and a negative
    // frame count. A declared count above the payload, even int64 max, is clamped to the 3 frames
    // present. Ten bytes of stereo 16-bit give 2 frames.
    const Case cases[] = {
        { "valid", valid, 0, true, 3 },
        { "position past the end", valid, static_cast<std::int64_t> (valid.size()) + 10, false },
        { "negative position", valid, -1, false },
        { "header cut short", Bytes (valid.begin(), valid.begin() + 20), 0, false },
        { "format 3", testkit::embeddedBlock (3, 44100, 2, 3, threeStereoFrames), 0, false },
        { "format 0", testkit::embeddedBlock (0, 44100, 2, 3, threeStereoFrames), 0, false },
        { "no channels", testkit::embeddedBlock (2, 44100, 0, 3, threeStereoFrames), 0, false },
        { "three channels", testkit::embeddedBlock (2, 44100, 3, 2, threeStereoFrames), 0, false },
        { "sample rate 0", testkit::embeddedBlock (2, 0, 2, 3, threeStereoFrames), 0, false },
        { "negative sample rate", testkit::embeddedBlock (2, -44100, 2, 3, threeStereoFrames), 0, false },
        { "negative frame count", testkit::embeddedBlock (2, 44100, 2, -3, threeStereoFrames), 0, false },
        { "frames past the end of the file", testkit::embeddedBlock (2, 44100, 2, 1000, threeStereoFrames), 0, true, 3 },
        { "huge frame count", testkit::embeddedBlock (2, 44100, 2, std::numeric_limits<std::int64_t>::max(), threeStereoFrames), 0, true, 3 },
        { "partial last frame", testkit::embeddedBlock (2, 44100, 2, 3, Bytes (10, 0)), 0, true, 2 },
        { "empty block", testkit::embeddedBlock (2, 44100, 1, 0, {}), 0, true, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        FILE* instrument = openInstrument (c.bytes);
        MEmbeddedSoundFile block;
        ASSERT_EQ (block.open ("", instrument, c.position), c.opens);
        EXPECT_EQ (block.isOpen(), c.opens);
        if (! c.opens)
        {
            // A block that failed to open still answers a read with 0 frames.
            std::int16_t buffer[4] = {};
            EXPECT_EQ (block.readInt16 (buffer, 2), 0u);
            continue;
        }
        EXPECT_EQ (block.getNumFrames(), c.frames);
        readAllInt16 (block);
        readAllFloat (block);
    }

    MEmbeddedSoundFile noFile;
    // A null instrument file is refused.
    EXPECT_FALSE (noFile.open ("", nullptr, 0));
}

TEST_F (EmbeddedTest, WriteRawRoundTripsThroughAnEmbeddedBlock)
{
    std::vector<std::int32_t> stored;
    // Stepping by 40503 modulo 2^24, shifted down by half, spreads 1000 values over the 24-bit
    // range: 500 stereo frames.
    for (int i = 0; i < 1000; ++i)
        stored.push_back ((i * 40503) % 16777216 - 8388608);
    const auto path = write ("source.wav", WaveWriter().format (2, 24, 96000).pcm (stored).bytes());

    MWaveFile wave;
    ASSERT_TRUE (wave.open (path));
    // The expected data comes from the WAVE reader itself, so the block must reproduce the same
    // conversions.
    const auto expectedInts = readAllInt16 (wave);
    const auto expectedFloats = readAllFloat (wave);
    wave.close();
    // Taken after close, so writeRaw must leave the count where it found it.
    const int base = getOpenSampleFileCount();

    for (int format : { 2, 4 })
    {
        SCOPED_TRACE ("format " + std::to_string (format));
        const std::string rawPath = dir + "/raw" + std::to_string (format) + ".bin";
        FILE* out = std::fopen (rawPath.c_str(), "w+b");
        ASSERT_NE (out, nullptr);
        files.push_back (out);
        // Three prefix bytes make the block start at offset 3, which block.open is given below.
        ASSERT_TRUE (std::fwrite ("pre", 1, 3, out) == 3);
        // The wave was closed above; writeRaw opens it for the copy.
        ASSERT_TRUE (wave.writeRaw (out, format));
        EXPECT_FALSE (wave.isOpen()) << "closed again because writeRaw opened it";
        EXPECT_EQ (getOpenSampleFileCount(), base);
        // C requires a flush or seek between writing and reading on an update stream. The block
        // reader uses this same handle.
        std::fflush (out);

        MEmbeddedSoundFile block;
        ASSERT_TRUE (block.open ("", out, 3));
        EXPECT_EQ (block.getSampleRate(), 96000);
        EXPECT_EQ (block.getNumChannels(), 2);
        EXPECT_EQ (block.getNumFrames(), 500u);
        // 24 header bytes + 500 frames × 2 channels × format bytes: 2024 for format 2, 4024 for
        // format 4.
        EXPECT_EQ (block.getStoredSize(), 24u + 500u * 2u * static_cast<unsigned> (format));
        if (format == 2)
            EXPECT_EQ (readAllInt16 (block), expectedInts);
        else
            EXPECT_EQ (readAllFloat (block), expectedFloats);
    }

    FILE* sink = std::fopen ((dir + "/none.bin").c_str(), "w+b");
    ASSERT_NE (sink, nullptr);
    files.push_back (sink);
    // Format 3 is refused, and the stream position stays at 0, so nothing was written.
    EXPECT_FALSE (wave.writeRaw (sink, 3));
    EXPECT_EQ (ftello (sink), 0);
}

} // namespace
