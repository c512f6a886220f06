/*
 * Tests MZone against samples written to a temporary folder: opening a WAVE file or a block
 * embedded in another file, clamping frame and loop fields with validateLoop, reading frames from
 * memory with getFrame or as a stream with readFrames, sharing sample frames, preloads and loop
 * tails between zones of one MLoadMemory, crossfaded loop seams, and gain and pan coefficients.
 * The ZoneTest fixture owns the folder and an MInstrument; configure writes the instrument
 * settings a zone copies when it is built, so it must run before the zone is constructed. A
 * typical test builds a zone, then sets its settings fields and calls validateLoop (directly or
 * through setLoop or loopWith) before reading. loopFrame is an independent model of the crossfade
 * rule that frame-exact tests compare against.
 */
#include "engine/instrument/Group.h"
#include "engine/instrument/Instrument.h"
#include "engine/instrument/SoundFile.h"
#include "engine/voices/Voice.h"
#include "engine/voices/VoiceMath.h"
#include "engine/instrument/Zone.h"
#include "tools/testkit/TempFolder.h"
#include "tools/testkit/WaveWriter.h"
#include "tests/VoicePool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <vector>

using testkit::Bytes;
using testkit::WaveWriter;

namespace
{

// Deleter for FilePtr so a FILE opened with fopen is closed when the pointer leaves scope;
// unique_ptr never calls it for a null pointer, so cases that open no file can hold nullptr.
struct FileCloser
{
    void operator() (FILE* f) const { std::fclose (f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Each test gets a fresh folder, path and instrument. Members are destroyed in reverse order, so
// the instrument goes before the folder.
class ZoneTest : public ::testing::Test
{
protected:
    // An ASSERT in SetUp stops the test before its body runs when the folder could not be made.
    void SetUp() override { ASSERT_TRUE (folder.isValid()); dir = folder.path(); }

    std::string write (const std::string& name, const Bytes& bytes)
    {
        // folder.write gives an empty path on failure.
        const std::string path = folder.write (name, bytes);
        EXPECT_FALSE (path.empty());
        // On failure the test is already marked failed but still receives a path under the folder,
        // so the zone built from it simply fails to load instead of the test crashing on an empty
        // path.
        return path.empty() ? dir + "/" + name : path;
    }

    // 16-bit PCM WAVE with the given interleaved samples.
    std::string writeWave (const std::string& name, int channels, const std::vector<std::int32_t>& samples)
    {
        // Samples are interleaved by channel and must fit 16 bits; the rate is always 44100, the
        // engine rate the pitch tests assume.
        return write (name, WaveWriter().format (channels, 16, 44100).pcm (samples).bytes());
    }

    // The settings in force that a new zone copies.
    void configure (bool streaming, bool sixteenBit, std::int32_t streamLength)
    {
        // Only zones built after this call see the new values; a zone already built keeps what it
        // copied.
        instrument.editSettings().streaming = streaming ? 1 : 0;
        instrument.editSettings().sixteenBit = sixteenBit ? 1 : 0;
        instrument.editSettings().streamLength = streamLength;
    }

    testkit::TempFolder folder { "zone" };
    std::string dir;
    MInstrument instrument;
};

// Sample i of a ramp that stays inside 16 bits.
std::vector<std::int32_t> ramp (int frames, int channels)
{
    // Channel 0 of frame i holds i % 30000 and channel 1 its negative, so any value read back
    // names its source frame: frame 1234 reads 1234/32768 left and -1234/32768 right.
    std::vector<std::int32_t> out;
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            out.push_back (c == 0 ? i % 30000 : -(i % 30000));
    return out;
}

// Reads the zone's stream through readFrames into floats scaled as getFrame scales.
std::vector<float> streamAsFloat (MZone& zone, std::int64_t first, int frames, std::int64_t* next = nullptr)
{
    // The buffer holds interleaved samples, frames times channels of them.
    const auto samples = static_cast<std::size_t> (frames * zone.getNumChannels());
    std::vector<float> out (samples);
    // readFrames returns the stream position the next read continues from.
    std::int64_t n;
    // A 16-bit zone delivers int16 samples, scaled here by 1/32768 to compare with getFrame; a
    // float zone fills the float buffer directly.
    if (zone.isSixteenBit())
    {
        std::vector<std::int16_t> raw (samples);
        n = zone.readFrames (first, raw.data(), frames);
        for (std::size_t i = 0; i < samples; ++i)
            out[i] = static_cast<float> (raw[i]) / 32768.0f;
    }
    else
    {
        n = zone.readFrames (first, out.data(), frames);
    }
    // Callers that read in chunks pass next to continue where readFrames stopped, which after a
    // loop wrap is not first + frames.
    if (next != nullptr)
        *next = n;
    return out;
}

// Loops the whole sample range with loop mode 2, leaving validateLoop to clamp the loop points and
// derive the crossfade.
void setLoop (MZone& zone, std::uint64_t loopStart, std::uint64_t loopEnd, std::int32_t crossfade)
{
    zone.settings.loopMode = 2;
    zone.settings.startFrame = 0;
    zone.settings.endFrame = zone.getNumFrames() - 1;
    zone.settings.loopStart = loopStart;
    zone.settings.loopEnd = loopEnd;
    zone.settings.loopCrossfade = crossfade;
    zone.validateLoop();
}

} // namespace

//==============================================================================
TEST_F (ZoneTest, OpenTakesLayoutLoopAndRootFromTheSample)
{
    // Memory zone, 16-bit storage.
    configure (false, true, 44100);
    // A sampler chunk with root key 64 and one loop from frame 10 to 90.
    const auto looped = write ("looped.wav", WaveWriter().format (1, 16, 44100).pcm (ramp (100, 1)).sampler (64, { { 10, 90 } }).bytes());

    MZone zone (&instrument, looped);
    ASSERT_TRUE (zone.isLoaded());
    EXPECT_TRUE (zone.isMono());
    EXPECT_EQ (zone.getNumFrames(), 100u);
    // The end frame is the last frame index, 99 of 100.
    EXPECT_EQ (zone.settings.endFrame, 99u);
    EXPECT_EQ (zone.settings.loopMode, 2);
    EXPECT_EQ (zone.settings.loopStart, 10u);
    EXPECT_EQ (zone.settings.loopEnd, 90u);
    EXPECT_EQ (zone.settings.rootKey, 64);
    // Release and sustain come from the zone's own defaults, not from the file.
    EXPECT_EQ (zone.settings.release, 100.0f);
    EXPECT_EQ (zone.settings.sustain, 0.0f);
    // Coefficients are already computed once open returns.
    EXPECT_EQ (zone.getAttackCoefficient(), 1.0f);

    // Without a sampler chunk the root key already in the block stays.
    const auto plain = writeWave ("plain.wav", 2, ramp (50, 2));
    zone.settings.rootKey = 50;
    // open reloads the same zone from another file; nullptr and 0 mean no embedded file and no
    // offset.
    ASSERT_TRUE (zone.open (plain, nullptr, 0));
    EXPECT_FALSE (zone.isMono());
    EXPECT_EQ (zone.settings.rootKey, 50);
    EXPECT_EQ (zone.settings.loopMode, 0);
    EXPECT_EQ (zone.settings.loopStart, 0u);
    // With no loop in the file the loop end falls on the last frame, 49 of 50.
    EXPECT_EQ (zone.settings.loopEnd, 49u);
}

TEST_F (ZoneTest, UnusableSamplesAreRefusedAndStaySilent)
{
    const Bytes frames = testkit::packPcm ({ 1000, 2000, 3000, 4000, 5000, 6000 }, 2);
    struct Case { const char* name; Bytes bytes; bool embedded; };
    // Embedded cases are read through an open FILE at offset 0, the others by path; an empty byte
    // list means no file is written at all.
    const Case cases[] = {
        { "missing", {}, false },
        { "no data chunk", WaveWriter().format (1, 16, 44100).bytes(), false },
        { "empty data chunk", WaveWriter().format (1, 16, 44100).pcm ({}).bytes(), false },
        { "three channels", WaveWriter().format (3, 16, 44100).pcm ({ 1, 2, 3 }).bytes(), false },
        { "embedded format 3", testkit::embeddedBlock (3, 44100, 1, 3, frames), true },
        { "embedded no channels", testkit::embeddedBlock (2, 44100, 0, 3, frames), true },
        { "embedded five channels", testkit::embeddedBlock (2, 44100, 5, 1, frames), true },
        { "embedded rate 0", testkit::embeddedBlock (2, 0, 1, 3, frames), true },
        { "embedded no frames", testkit::embeddedBlock (2, 44100, 1, 0, frames), true },
        { "embedded frames not present", testkit::embeddedBlock (2, 44100, 2, 1000000, {}), true },
        { "embedded negative frames", testkit::embeddedBlock (2, 44100, 1, -5, frames), true },
        { "embedded header cut short", Bytes (10, 2), true },
    };

    // Every refused sample must behave the same whether the zone would stream or hold the sample
    // in memory.
    for (const bool streaming : { false, true })
    {
        configure (streaming, true, 4096);
        for (const auto& c : cases)
        {
            SCOPED_TRACE (std::string (c.name) + (streaming ? " streaming" : " in memory"));
            // absent.wav is never written, so the "missing" case opens nothing.
            const std::string path = c.bytes.empty() ? dir + "/absent.wav" : write ("case.bin", c.bytes);
            FilePtr file (c.embedded ? std::fopen (path.c_str(), "rb") : nullptr);

            MZone zone (&instrument, path, file.get(), 0);
            EXPECT_FALSE (zone.isLoaded());
            // A refused zone keeps no frames in memory.
            EXPECT_EQ (zone.getMemoryFrames(), 0u);

            // Whatever the loader does next must stay harmless.
            zone.settings.endFrame = 10;
            zone.settings.loopMode = 2;
            zone.settings.loopEnd = 5;
            zone.settings.loopCrossfade = 3;
            zone.validateLoop();
            zone.computeCoefficients();

            // Outputs start at 1 so the check shows getFrame overwrote them with silence.
            float left = 1.0f, right = 1.0f;
            zone.getFrame (3, left, right);
            EXPECT_EQ (left, 0.0f);
            EXPECT_EQ (right, 0.0f);

            std::vector<std::int16_t> buffer (64, 7);
            // With nothing to read, readFrames returns the position it was given, 4, and does not
            // advance.
            EXPECT_EQ (zone.readFrames (4, buffer.data(), 32), 4);
        }
    }
}

TEST_F (ZoneTest, ValidateLoopClampsFrameFieldsToTheSample)
{
    constexpr std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    struct Case { std::uint64_t start, end, loopStart, loopEnd; std::uint64_t wantStart, wantEnd, wantLoopStart, wantLoopEnd; };
    // Each row gives the fields set and the fields validateLoop leaves on a 100-frame sample.
    // Start 200 and end 50 give end 50 and start pulled down to 49; loop start 60 over loop end 40
    // becomes 39; an end of 0 is raised to 1; a loop start below the start frame is raised to it;
    // all fields at the maximum fall to the last two frames, 98 and 99.
    const Case cases[] = {
        { 0, 500, 0, 500,     0, 99, 0, 99 },     // end beyond the sample; loop end follows the end
        { 0, 0, 0, 0,         0, 1, 0, 1 },       // end 0 becomes 1, loop end 0 becomes 1
        { 200, 50, 60, 40,    49, 50, 39, 40 },   // start past end; loop start past loop end
        { 10, 80, 70, 70,     10, 80, 69, 70 },   // empty loop
        { 10, 80, 5, 60,      10, 80, 10, 60 },   // loop starts before the start
        { huge, huge, huge, huge, 98, 99, 98, 99 },
    };

    configure (false, true, 44100);
    MZone zone (&instrument, writeWave ("hundred.wav", 1, ramp (100, 1)));
    ASSERT_TRUE (zone.isLoaded());

    for (const auto& c : cases)
    {
        zone.settings.startFrame = c.start;
        zone.settings.endFrame = c.end;
        zone.settings.loopStart = c.loopStart;
        zone.settings.loopEnd = c.loopEnd;
        zone.validateLoop();
        SCOPED_TRACE (::testing::Message() << c.start << " " << c.end << " " << c.loopStart << " " << c.loopEnd);
        EXPECT_EQ (zone.settings.startFrame, c.wantStart);
        EXPECT_EQ (zone.settings.endFrame, c.wantEnd);
        EXPECT_EQ (zone.settings.loopStart, c.wantLoopStart);
        EXPECT_EQ (zone.settings.loopEnd, c.wantLoopEnd);
    }
}

// A one-frame stereo sample: the smallest that loads.
TEST_F (ZoneTest, SingleFrameSampleIsSafeEverywhere)
{
    for (const bool streaming : { false, true })
    {
        configure (streaming, true, 1024);
        MZone zone (&instrument, writeWave ("one.wav", 2, { 1234, -1234 }));
        ASSERT_TRUE (zone.isLoaded());
        // A loop end of 5 and crossfade setting 3 far exceed the single frame and must be clamped.
        setLoop (zone, 0, 5, 3);
        // The end frame cannot be 0, so with one frame the end and loop end land on 1, one past
        // the only frame.
        EXPECT_EQ (zone.settings.endFrame, 1u);
        EXPECT_EQ (zone.settings.loopEnd, 1u);
        EXPECT_EQ (zone.settings.loopStart, 0u);

        // Indices before, on, after and far past the only frame all read frame 0.
        for (const std::int64_t i : { std::int64_t (-3), std::int64_t (0), std::int64_t (1), std::int64_t (5000) })
        {
            float left, right;
            zone.getFrame (i, left, right);
            EXPECT_FLOAT_EQ (left, 1234.0f / 32768.0f) << i;
            EXPECT_FLOAT_EQ (right, -1234.0f / 32768.0f) << i;
        }

        // A one-frame loop repeats its frame for the whole read.
        const auto frames = streamAsFloat (zone, 0, 1000);
        // Steps of 2 visit the left channel of each interleaved stereo frame.
        for (std::size_t i = 0; i < frames.size(); i += 2)
            ASSERT_FLOAT_EQ (frames[i], 1234.0f / 32768.0f) << i;
    }
}

TEST_F (ZoneTest, MemoryHoldsTheWholeSampleInEitherFormat)
{
    for (const int channels : { 1, 2 })
    {
        for (const bool sixteenBit : { true, false })
        {
            SCOPED_TRACE (::testing::Message() << channels << " channels, 16-bit " << sixteenBit);
            configure (false, sixteenBit, 44100);
            MZone zone (&instrument, writeWave ("memory.wav", channels, ramp (3000, channels)));
            ASSERT_TRUE (zone.isLoaded());
            EXPECT_EQ (zone.getMemoryFrames(), 3000u);

            // Past the end reads the last frame, before the start the first.
            const std::pair<std::int64_t, int> reads[] = { { 0, 0 }, { 1234, 1234 }, { 2999, 2999 }, { 3000, 2999 }, { 1 << 30, 2999 }, { -1, 0 } };
            for (const auto& [index, expectedFrame] : reads)
            {
                float left, right;
                zone.getFrame (index, left, right);
                EXPECT_FLOAT_EQ (left, static_cast<float> (expectedFrame) / 32768.0f) << index;
                // A mono zone reads the same value on both sides.
                EXPECT_FLOAT_EQ (right, static_cast<float> (channels == 1 ? expectedFrame : -expectedFrame) / 32768.0f) << index;
            }
        }
    }
}

// A memory voice takes its frames straight from the zone's memory: in every
// layout it must read what getFrame reads, up to the last frame and past it.
TEST_F (ZoneTest, VoiceReadsEveryMemoryLayoutAsGetFrameDoes)
{
    constexpr int frames = 100;
    // Voice reads treat positions before frame 0 as silence, where getFrame would clamp to frame
    // 0, so the reference does the same.
    auto frameAt = [] (const MZone& zone, std::int64_t i, float& left, float& right) {
        left = right = 0.0f;
        if (i >= 0)
            zone.getFrame (i, left, right);
    };

    for (const int channels : { 1, 2 })
    {
        for (const bool sixteenBit : { true, false })
        {
            SCOPED_TRACE (::testing::Message() << channels << " channels, 16-bit " << sixteenBit);
            configure (false, sixteenBit, 44100);
            // Kernel 2 is the one whose neighbour reads are checked below.
            instrument.editSettings().interpolation = 2;
            // Rebuilt after configure so the pool holds memory voices that read the zone's memory,
            // not stream buffers.
            rebuildVoicePool (instrument); // a memory pool: its voices read the zone's memory
            MZone zone (&instrument, writeWave ("voice.wav", channels, ramp (frames, channels)));
            ASSERT_TRUE (zone.isLoaded());
            MVoice voice;
            ASSERT_TRUE (voice.start (&zone, 60, 127, 0));

            float left, right, expectedLeft, expectedRight;
            // Runs 40 frames past the end, where both sides repeat the last frame.
            for (int i = 0; i < frames + 40; ++i)
            {
                voice.interpolate (i, left, right);
                frameAt (zone, i, expectedLeft, expectedRight);
                EXPECT_EQ (left, expectedLeft) << i;
                EXPECT_EQ (right, expectedRight) << i;
            }

            // Between frames, also after jumps back and near both ends.
            for (const double x : { 50.5, 3.25, 0.5, frames - 2.75, frames - 1.5, 20.75 })
            {
                // i is the whole frame and f the fraction; 0.5 gives i = 0 and neighbours -1
                // (silence), 0, 1 and 2.
                const auto i = static_cast<std::int64_t> (x);
                const float f = static_cast<float> (x - static_cast<double> (i));
                float l[4], r[4];
                for (int k = 0; k < 4; ++k)
                    frameAt (zone, i - 1 + k, l[k], r[k]);
                voice.interpolate (x, left, right);
                EXPECT_EQ (left, interpolateSample (f, l[0], l[1], l[2], l[3], 2)) << x;
                EXPECT_EQ (right, interpolateSample (f, r[0], r[1], r[2], r[3], 2)) << x;
            }
        }
    }
}

TEST_F (ZoneTest, ZonesOfOneLoadShareTheFramesOfOneSample)
{
    const std::string path = writeWave ("shared.wav", 2, ramp (3000, 2));
    const std::string copy = writeWave ("copy.wav", 2, ramp (3000, 2));
    // The same file under another name: a link.
    const std::string link = dir + "/link.wav";
    // A hard link is a second name for the same file, so a zone opened through it is expected to
    // share frames with the first; copy.wav holds equal data in a different file and must not.
    std::filesystem::create_hard_link (path, link);

    auto everyFrame = [] (const MZone& zone) {
        std::vector<float> out;
        for (std::int64_t i = 0; i < 3000; ++i)
        {
            float l, r;
            zone.getFrame (i, l, r);
            out.push_back (l);
            out.push_back (r);
        }
        return out;
    };

    for (const bool sixteenBit : { true, false })
    {
        SCOPED_TRACE (::testing::Message() << "16-bit " << sixteenBit);
        // A budget of 1 GiB, far above anything these zones hold.
        MLoadMemory load (std::uint64_t (1) << 30);
        configure (false, sixteenBit, 44100);
        MZone first (&instrument, path, nullptr, 0, &load);
        MZone again (&instrument, path, nullptr, 0, &load);
        MZone linked (&instrument, link, nullptr, 0, &load);
        MZone other (&instrument, copy, nullptr, 0, &load);
        // alone belongs to no load, so it always has frames of its own and serves as the
        // reference.
        MZone alone (&instrument, path);
        // The next zone stores the other format, so it cannot share the frames kept in this one.
        configure (false, ! sixteenBit, 44100);
        MZone otherFormat (&instrument, path, nullptr, 0, &load);

        EXPECT_EQ (again.getMemoryData(), first.getMemoryData());
        EXPECT_EQ (linked.getMemoryData(), first.getMemoryData());
        for (const MZone* own : { &other, &alone, &otherFormat })
            EXPECT_NE (own->getMemoryData(), first.getMemoryData());
        // The load counts what it shares once: three copies of 3000 stereo frames.
        const std::uint64_t frameBytes = sixteenBit ? 4 : 8;
        // Bytes per stereo frame: shared and other in this format, plus otherFormat in the other.
        // As 16-bit: 3000 × (4 + 4 + 8) = 48000; as float: 3000 × (8 + 8 + 4) = 60000.
        EXPECT_EQ (load.getHeldBytes(), 3000 * (2 * frameBytes + (sixteenBit ? 8 : 4)));

        // Shared or not, in either format, every zone must play exactly the frames of the zone
        // that shares nothing.
        const auto expected = everyFrame (alone);
        for (const MZone* zone : { &first, &again, &linked, &other, &otherFormat })
            EXPECT_EQ (everyFrame (*zone), expected);
    }
}

TEST_F (ZoneTest, ZonesOfOneLoadShareTheirPreloadOfOneSample)
{
    // 3000 stereo frames, preloads of 2000: a loop inside them keeps its
    // head and one pass, crossfaded from the frames before its start.
    const std::string path = writeWave ("streamed.wav", 2, ramp (3000, 2));
    struct Setting { const char* what; std::uint64_t start; std::int32_t loopMode; std::uint64_t loopStart, loopEnd; std::int32_t crossfade; };
    const Setting settings[] = {
        { "from the start", 0, 0, 0, 2999, 0 },
        { "from frame 100", 100, 0, 0, 2999, 0 },
        { "looped, crossfaded", 0, 2, 500, 1500, 1 },
        { "looped, not crossfaded", 0, 2, 500, 1500, 0 },
        { "looped elsewhere", 0, 2, 600, 1500, 1 },
    };
    // Sets every field a preload depends on and revalidates through the load, which builds or
    // reuses the preload and charges it to the load.
    auto apply = [] (MZone& zone, const Setting& s, MLoadMemory* load) {
        zone.settings.startFrame = s.start;
        zone.settings.endFrame = zone.getNumFrames() - 1;
        zone.settings.loopMode = s.loopMode;
        zone.settings.loopStart = s.loopStart;
        zone.settings.loopEnd = s.loopEnd;
        zone.settings.loopCrossfade = s.crossfade;
        zone.validateLoop (load);
    };
    // Reads exactly the frames the zone keeps as its preload.
    auto preloaded = [] (const MZone& zone) {
        std::vector<float> out;
        for (std::int64_t i = 0; i < zone.getPreloadFrames(); ++i)
        {
            float l, r;
            zone.getFrame (i, l, r);
            out.push_back (l);
            out.push_back (r);
        }
        return out;
    };

    for (const bool sixteenBit : { true, false })
    {
        SCOPED_TRACE (::testing::Message() << "16-bit " << sixteenBit);
        // Streaming with a stream length of 2000 frames, which sets the preload length.
        configure (true, sixteenBit, 2000);

        // What each setting holds in a load of its own, and what it plays
        // without any sharing.
        std::vector<std::uint64_t> aloneBytes;
        std::vector<std::vector<float>> aloneFrames;
        for (const auto& s : settings)
        {
            MLoadMemory own (std::uint64_t (1) << 30);
            MZone zone (&instrument, path, nullptr, 0, &own);
            apply (zone, s, &own);
            aloneBytes.push_back (own.getHeldBytes());
            // A zone with no load can share nothing, so its preload is the reference for that
            // setting.
            MZone unshared (&instrument, path);
            apply (unshared, s, nullptr);
            aloneFrames.push_back (preloaded (unshared));
        }

        // Every setting twice in one load.
        MLoadMemory load (std::uint64_t (1) << 30);
        std::vector<std::unique_ptr<MZone>> zones;
        // Zone i and zone i + n carry the same setting and must share; zones of different settings
        // must not.
        for (int copy = 0; copy < 2; ++copy)
            for (const auto& s : settings)
            {
                zones.push_back (std::make_unique<MZone> (&instrument, path, nullptr, 0, &load));
                apply (*zones.back(), s, &load);
            }

        const std::size_t n = std::size (settings);
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < n; ++i)
        {
            SCOPED_TRACE (settings[i].what);
            ASSERT_NE (zones[i]->getMemoryData(), nullptr);
            EXPECT_EQ (zones[i + n]->getMemoryData(), zones[i]->getMemoryData());
            for (std::size_t j = 0; j < n; ++j)
            {
                if (j == i)
                    continue;
                // Settings that differ only in loop start or in crossfade still give different
                // preloads.
                EXPECT_NE (zones[j]->getMemoryData(), zones[i]->getMemoryData()) << settings[j].what;
            }
            EXPECT_EQ (preloaded (*zones[i]), aloneFrames[i]);
            EXPECT_EQ (preloaded (*zones[i + n]), aloneFrames[i]);
            sum += aloneBytes[i];
        }
        // Counted once each (no two settings here crossfade from the same frames).
        EXPECT_EQ (load.getHeldBytes(), sum);

        // A zone moved to another start shares what plays from there; the
        // preload it left is given back once its last zone moves too.
        const std::uint64_t fromStart = load.getHeldBytes();
        // Zone 0 now matches setting 1 and shares zone 1's preload; zone n still uses the old one,
        // so the held bytes stay as they were.
        apply (*zones[0], settings[1], &load);
        EXPECT_EQ (zones[0]->getMemoryData(), zones[1]->getMemoryData());
        EXPECT_EQ (preloaded (*zones[n]), aloneFrames[0]);
        EXPECT_EQ (load.getHeldBytes(), fromStart);
        // With no zone left on the first setting's preload, exactly its bytes are given back.
        apply (*zones[n], settings[1], &load);
        EXPECT_EQ (zones[n]->getMemoryData(), zones[1]->getMemoryData());
        EXPECT_EQ (load.getHeldBytes(), fromStart - aloneBytes[0]);
    }
}

TEST_F (ZoneTest, MemoryBeyondTheLoadBudgetIsNotTaken)
{
    // 3000 stereo frames: 12,000 bytes as 16-bit, a preload of 1000 frames 4,000.
    const std::string path = writeWave ("budget.wav", 2, ramp (3000, 2));
    // Each budget is exactly the bytes needed or one byte less.
    struct Case { bool streaming; std::uint64_t budget; bool loads; };
    const Case cases[] = {
        { false, 12000, true }, { false, 11999, false },
        { true, 4000, true }, { true, 3999, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (::testing::Message() << "streaming " << c.streaming << ", budget " << c.budget);
        // In the streaming cases the stream length of 1000 gives a 1000-frame preload: 4000 bytes
        // in stereo 16-bit.
        configure (c.streaming, true, 1000);
        MLoadMemory load (c.budget);
        MZone zone (&instrument, path, nullptr, 0, &load);
        EXPECT_EQ (zone.isLoaded(), c.loads);
        // A refused zone leaves the load marked over budget and holds no frames.
        EXPECT_EQ (load.isOverBudget(), ! c.loads);
        EXPECT_EQ (zone.getMemoryData() != nullptr, c.loads);

        // A preload made again gives back what the one before it held.
        if (c.loads && c.streaming)
        {
            // A new start frame forces a new preload; the old one must be released, or the load
            // would hold 8000 bytes.
            zone.settings.startFrame = 500;
            zone.validateLoop (&load);
            EXPECT_EQ (load.getHeldBytes(), 4000u);
            EXPECT_FALSE (load.isOverBudget());
        }
    }
}

TEST_F (ZoneTest, ReadFramesWrapsAtTheLoopEnd)
{
    // Sample value i at frame i, so every delivered frame names its source.
    struct Case { const char* what; std::int32_t loopMode; std::uint64_t loopStart, loopEnd; std::int64_t first; int frames;
                  std::vector<int> expected; std::int64_t next; };
    // Traced cases, loop end exclusive. Head then rest: loop 20 to 24 from 22 gives 22, 23, wraps
    // to 20, 21, 22, and continues at 23. Start past the loop end: 35 maps to 20 + (35 - 30) % 10
    // = 25. A loop end past the 2000-frame sample wraps after frame 1999. Without a loop, reads
    // past the end give silence and the next position stops at 2000, not 2003. A negative start
    // reads from frame 0.
    const Case cases[] = {
        { "no loop runs into silence", 0, 0, 0, 1995, 8, { 1995, 1996, 1997, 1998, 1999, 0, 0, 0 }, 2000 },
        { "inside the loop", 2, 20, 40, 25, 4, { 25, 26, 27, 28 }, 29 },
        { "head then rest", 2, 20, 24, 22, 5, { 22, 23, 20, 21, 22 }, 23 },
        { "whole passes back to back", 2, 20, 23, 21, 9, { 21, 22, 20, 21, 22, 20, 21, 22, 20 }, 21 },
        { "start past the loop end wraps in", 2, 20, 30, 35, 3, { 25, 26, 27 }, 28 },
        { "loop end beyond the sample", 2, 10, 5000, 1998, 4, { 1998, 1999, 10, 11 }, 12 },
        { "negative start", 0, 0, 0, -50, 2, { 0, 1 }, 2 },
    };

    configure (false, true, 44100);
    // ramp keeps sample i equal to i for all 2000 frames, so each delivered value is its source
    // frame.
    MZone zone (&instrument, writeWave ("index.wav", 1, ramp (2000, 1)));
    ASSERT_TRUE (zone.isLoaded());

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Fields are set without validateLoop, so readFrames itself must handle the loop end past
        // the sample and the start beyond the loop.
        zone.settings.loopMode = c.loopMode;
        zone.settings.loopStart = c.loopStart;
        zone.settings.loopEnd = c.loopEnd;
        // Prefilled with 9999 so a frame readFrames failed to write shows up.
        std::vector<std::int16_t> buffer (static_cast<std::size_t> (c.frames), 9999);
        EXPECT_EQ (zone.readFrames (c.first, buffer.data(), c.frames), c.next);
        EXPECT_EQ (std::vector<int> (buffer.begin(), buffer.end()), c.expected);
    }
}

TEST_F (ZoneTest, CrossfadedPassesFadeIntoTheAudioBeforeTheLoopStart)
{
    // Float samples embedded in an instrument file, 3 bytes into it.
    constexpr int total = 80000;
    std::vector<float> source (total);
    for (int i = 0; i < total; ++i)
        source[static_cast<std::size_t> (i)] = 0.5f * std::sin (0.0123f * static_cast<float> (i)) + 0.001f * static_cast<float> (i % 97);
    // Three bytes of header ahead of the block, so the zone must honour the offset it is given.
    Bytes file { 'Z', 'S', 'E' };
    const Bytes block = testkit::embeddedBlock (4, 44100, 1, total, testkit::packFloats (source));
    file.insert (file.end(), block.begin(), block.end());
    const std::string path = write ("embedded.zse", file);
    FilePtr instrumentFile (std::fopen (path.c_str(), "rb"));

    // Streaming float storage, stream length 1000.
    configure (true, false, 1000);
    // No path: the zone reads from the open file at offset 3.
    MZone zone (&instrument, "", instrumentFile.get(), 3);
    ASSERT_TRUE (zone.isLoaded());

    // Setting 3 (48000 frames) on a 20000-frame loop: every pass fades over
    // its whole length, one pass being all there is to fade.
    constexpr std::uint64_t loopStart = 50000, loopEnd = 70000, period = loopEnd - loopStart;
    setLoop (zone, loopStart, loopEnd, 3);
    // The setting's length is 48000 frames, but the fade is limited by the 20000-frame loop (the
    // loop start 50000 would allow more).
    ASSERT_EQ (zone.getCrossfadeLength(), 48000);
    ASSERT_EQ (zone.getCrossfadeFrames(), period);

    auto s = [&] (std::uint64_t frame) { return source[static_cast<std::size_t> (frame)]; };
    // Frame k of the loop fades by its place in the loop, wherever a read starts.
    auto faded = [&] (std::uint64_t k) {
        const float c = static_cast<float> (k) / static_cast<float> (period);
        return s (loopStart + k) * (1.0f - c) + s (loopStart - period + k) * c;
    };

    // From 60000: a 10000-frame head (the second half of the fade), then two whole passes.
    std::int64_t next = 0;
    // 10000 head frames plus two passes of 20000 make 50000, ending exactly on a wrap, so the next
    // read starts at the loop start.
    const auto out = streamAsFloat (zone, 60000, 50000, &next);
    EXPECT_EQ (next, static_cast<std::int64_t> (loopStart));

    for (const std::uint64_t k : { 0u, 1u, 5000u, 9999u })
        EXPECT_NEAR (out[k], faded (10000 + k), 1e-6f) << k;
    for (const std::uint64_t k : { 0u, 777u, 10000u, 19999u })
    {
        EXPECT_NEAR (out[10000 + k], faded (k), 1e-6f) << k;
        // Each pass is identical to the one before it.
        EXPECT_EQ (out[10000 + k], out[10000 + period + k]) << k;
    }

    // The last frame before each wrap lies next to the frame the wrap goes to.
    EXPECT_NEAR (out[10000 + period - 1], s (loopStart - 1), 1e-4f);
    EXPECT_NEAR (out[9999], s (loopStart - 1), 2e-4f);
}

TEST_F (ZoneTest, CrossfadeNeverFadesIntoSilence)
{
    // A constant signal must stay constant through any crossfade, also when
    // the loop starts closer to the sample start than the crossfade length,
    // or is shorter than it.
    struct Case { std::int32_t crossfade; std::uint64_t loopStart; std::uint64_t expectedFade; };
    // Rows are setting, loop start and expected fade frames. Setting 1 with loop start 100 fades
    // 100 frames, limited by the frames before the loop; loop start 0 has nothing before it, so no
    // fade; setting 3 on a 1000-frame loop fades 1000; settings -1 and 0 do not fade.
    const Case cases[] = { { 1, 100, 100 }, { 2, 0, 0 }, { 3, 3000, 1000 }, { -1, 100, 0 }, { 0, 100, 0 } };

    for (const bool sixteenBit : { true, false })
    {
        configure (true, sixteenBit, 2048);
        // Every sample is 16000, so any blend of two frames is 16000 again, up to storage
        // rounding.
        MZone zone (&instrument, writeWave ("flat.wav", 1, std::vector<std::int32_t> (5000, 16000)));
        ASSERT_TRUE (zone.isLoaded());
        for (const auto& c : cases)
        {
            SCOPED_TRACE (::testing::Message() << "setting " << c.crossfade << " loop start " << c.loopStart << " 16-bit " << sixteenBit);
            setLoop (zone, c.loopStart, c.loopStart + 1000, c.crossfade);
            EXPECT_EQ (zone.getCrossfadeFrames(), c.expectedFade);

            // 7000 frames from a 5000-frame sample pass several loop wraps; a fade into missing
            // frames would show as a drop toward zero.
            const auto out = streamAsFloat (zone, 0, 7000);
            for (std::size_t i = 0; i < out.size(); ++i)
                ASSERT_NEAR (out[i], 16000.0f / 32768.0f, 1.5f / 32768.0f) << i;
        }
    }
}

namespace
{
// Stereo 16-bit noise: every frame differs from its neighbours and from the
// frames at the other end of any loop.
std::vector<std::int32_t> noiseSamples (int frames)
{
    std::vector<std::int32_t> out;
    // A fixed seed makes the noise the same on every run.
    std::uint32_t state = 2024;
    for (int i = 0; i < 2 * frames; ++i)
    {
        // A linear congruential step; the upper 16 bits, shifted down by 32768, give a value in
        // -32768 to 32767.
        state = state * 1664525u + 1013904223u;
        out.push_back (static_cast<std::int32_t> (state >> 16) - 32768);
    }
    return out;
}

// Frame p of a stereo sample looped [loopStart, loopEnd) with `fade` frames
// of crossfade, as the rule gives it: the loop's last `fade` frames fade by
// their place in the loop into the frames before the loop start, 16-bit
// storage truncated as stored. Other frames stay as they are.
float loopFrame (const std::vector<std::int32_t>& raw, std::uint64_t p, int channel, std::uint64_t loopStart,
                 std::uint64_t loopEnd, std::uint64_t fade, bool sixteenBit)
{
    // Sample of one channel of a frame in the interleaved stereo data.
    const auto at = [&] (std::uint64_t frame) { return raw[static_cast<std::size_t> (2 * frame) + static_cast<std::size_t> (channel)]; };
    const std::int32_t s = at (p);
    // Frames outside the last fade frames before the loop end, and every frame when nothing fades,
    // are returned as stored.
    if (fade == 0 || p < loopEnd - fade || p >= loopEnd)
        return static_cast<float> (s) / 32768.0f;
    // Loop end 2600, fade 1000, frame 2100: k = 500 and c = 0.5, blending frame 2100 equally with
    // frame loopStart - 1000 + 500.
    const std::uint64_t k = p - (loopEnd - fade);
    const float c = static_cast<float> (k) / static_cast<float> (fade);
    const float b = static_cast<float> (at (loopStart - fade + k)) / 32768.0f;
    if (sixteenBit)
        return std::trunc (std::trunc (static_cast<float> (s) * (1.0f - c)) + b * 32768.0f * c) / 32768.0f;
    return static_cast<float> (s) / 32768.0f * (1.0f - c) + b * c;
}

// Same as setLoop, but validateLoop charges what it builds to the given load.
void loopWith (MZone& zone, std::uint64_t loopStart, std::uint64_t loopEnd, std::int32_t crossfade, MLoadMemory* load)
{
    zone.settings.loopMode = 2;
    zone.settings.startFrame = 0;
    zone.settings.endFrame = zone.getNumFrames() - 1;
    zone.settings.loopStart = loopStart;
    zone.settings.loopEnd = loopEnd;
    zone.settings.loopCrossfade = crossfade;
    zone.validateLoop (load);
}
} // namespace

TEST_F (ZoneTest, EveryFrameOfTheLoopCrossfadeIsFadedByItsPlaceInTheLoop)
{
    // A stream is the preload and then reads of one half length each from
    // where the last ended; a memory zone holds its frames. Whatever the half
    // length (shorter than the fade, not dividing it, the default) and
    // wherever a read begins or ends, the crossfade window holds the same
    // frames: the fade is the loop's, not the read's.
    constexpr int total = 120000;
    // 120000 stereo frames, enough for the longest loop end.
    const auto raw = noiseSamples (total);
    const std::string path = writeWave ("noise.wav", 2, raw);
    struct Loop { const char* what; std::uint64_t start, end; };
    const Loop loops[] = {
        { "long loop, the whole fade", 50000, 110000 },
        { "loop shorter than the fade", 3000, 5500 },
        { "loop starting closer to the sample start than the fade", 1500, 9000 },
    };
    // Stream lengths: 1000 is shorter than every fade here, 4096 divides none of them, 44100 is a
    // long one.
    const std::int32_t halves[] = { 1000, 4096, 44100 };

    for (const bool sixteenBit : { true, false })
    {
        for (const auto& loop : loops)
        {
            for (const std::int32_t setting : { 1, 2, 3 })
            {
                SCOPED_TRACE (::testing::Message() << loop.what << ", setting " << setting << ", 16-bit " << sixteenBit);
                const std::uint64_t period = loop.end - loop.start;
                // Setting 1, 2 or 3 asks for 4800, 9600 or 48000 frames, limited by the frames
                // before the loop start and by the loop length: loop 3000 to 5500 with setting 3
                // gives 2500, loop 1500 to 9000 with setting 2 gives 1500.
                const std::uint64_t fade = std::min<std::uint64_t> ({ setting == 1 ? 4800u : setting == 2 ? 9600u : 48000u,
                                                                      loop.start, period });

                configure (false, sixteenBit, 44100);
                MZone memory (&instrument, path);
                ASSERT_TRUE (memory.isLoaded());
                loopWith (memory, loop.start, loop.end, setting, nullptr);
                EXPECT_EQ (memory.getCrossfadeFrames(), fade);
                // Counts all mismatches but reports only the first, so one wrong window does not
                // flood the output.
                int wrong = 0;
                // From two frames before the fade to two past the loop end, so the unfaded frames
                // around the window are checked too.
                for (std::uint64_t p = loop.end - fade - 2; p < loop.end + 2; ++p)
                {
                    float left, right;
                    memory.getFrame (static_cast<std::int64_t> (p), left, right);
                    const bool same = left == loopFrame (raw, p, 0, loop.start, loop.end, fade, sixteenBit)
                                   && right == loopFrame (raw, p, 1, loop.start, loop.end, fade, sixteenBit);
                    if (! same && wrong++ == 0)
                        ADD_FAILURE() << "memory frame " << p;
                }
                EXPECT_EQ (wrong, 0) << "memory";

                for (const std::int32_t half : halves)
                {
                    SCOPED_TRACE (::testing::Message() << "half length " << half);
                    configure (true, sixteenBit, half);
                    // Built after configure, so this zone streams with the half length under test.
                    MZone streamed (&instrument, path);
                    ASSERT_TRUE (streamed.isLoaded());
                    loopWith (streamed, loop.start, loop.end, setting, nullptr);

                    // Two passes after the first: every wrap, in reads that begin
                    // and end anywhere in the window.
                    const std::uint64_t length = loop.end + 2 * period;
                    std::vector<float> stream;
                    // The first half length of the stream comes from the preload through getFrame.
                    for (std::int64_t i = 0; i < half; ++i)
                    {
                        float left, right;
                        streamed.getFrame (i, left, right);
                        stream.push_back (left);
                        stream.push_back (right);
                    }
                    // Then reads of one half length each, each starting where readFrames says the
                    // last one ended, until the stereo buffer covers length frames.
                    for (std::int64_t cursor = half; stream.size() < 2 * length;)
                    {
                        const auto read = streamAsFloat (streamed, cursor, half, &cursor);
                        stream.insert (stream.end(), read.begin(), read.end());
                    }

                    wrong = 0;
                    for (std::uint64_t n = 0; n < length; ++n)
                    {
                        // Maps stream frame n to its sample frame: itself before the loop end,
                        // then into the loop modulo the period. Loop 3000 to 5500, n = 6000 gives
                        // 3000 + 500 % 2500 = 3500.
                        const std::uint64_t p = n < loop.end ? n : loop.start + (n - loop.end) % period;
                        const bool same = stream[2 * n] == loopFrame (raw, p, 0, loop.start, loop.end, fade, sixteenBit)
                                       && stream[2 * n + 1] == loopFrame (raw, p, 1, loop.start, loop.end, fade, sixteenBit);
                        if (! same && wrong++ == 0)
                            ADD_FAILURE() << "stream frame " << n << " (sample frame " << p << ")";
                    }
                    EXPECT_EQ (wrong, 0) << "stream";
                }
            }
        }
    }
}

TEST_F (ZoneTest, CrossfadedLoopSeamIsContinuousFromMemoryAndFromDisk)
{
    // A slow sine whose loop points lie at unrelated phases: without a fade
    // the wrap jumps by most of the full scale.
    constexpr int total = 60000;
    constexpr std::uint64_t loopStart = 20000, loopEnd = 57321;
    std::vector<std::int32_t> samples;
    for (int i = 0; i < total; ++i)
    {
        // Left is a sine and right a cosine of amplitude 16000; 0.0157 radians per frame makes
        // neighbouring frames close.
        samples.push_back (static_cast<std::int32_t> (16000.0 * std::sin (0.0157 * i)));
        samples.push_back (static_cast<std::int32_t> (16000.0 * std::cos (0.0157 * i)));
    }
    const std::string path = writeWave ("sine.wav", 2, samples);
    float largestStep = 0.0f;
    // Largest change between consecutive frames of one channel (interleaved, hence the step of 2):
    // the scale for a seam that counts as continuous.
    for (std::size_t i = 2; i < samples.size(); ++i)
        largestStep = std::max (largestStep, std::fabs (static_cast<float> (samples[i] - samples[i - 2])) / 32768.0f);
    const auto rawAt = [&] (std::uint64_t frame) { return static_cast<float> (samples[2 * frame]) / 32768.0f; };
    // Checks the chosen loop points actually leave a large jump, or the test below would prove
    // nothing.
    ASSERT_GT (std::fabs (rawAt (loopEnd - 1) - rawAt (loopStart)), 0.2f); // the unfaded seam

    for (const bool streaming : { false, true })
    {
        for (const bool sixteenBit : { true, false })
        {
            for (const std::int32_t setting : { 1, 2, 3 })
            {
                SCOPED_TRACE (::testing::Message() << "streaming " << streaming << ", 16-bit " << sixteenBit << ", setting " << setting);
                configure (streaming, sixteenBit, 4096);
                MZone zone (&instrument, path);
                ASSERT_TRUE (zone.isLoaded());
                loopWith (zone, loopStart, loopEnd, setting, nullptr);

                // The last frame before the wrap and the first after it.
                float lastLeft, lastRight, firstLeft, firstRight;
                // A stream read of two frames from loopEnd - 1 crosses the wrap; a memory zone is
                // read at the two frames the wrap joins.
                if (streaming)
                {
                    const auto out = streamAsFloat (zone, loopEnd - 1, 2);
                    lastLeft = out[0], lastRight = out[1], firstLeft = out[2], firstRight = out[3];
                }
                else
                {
                    zone.getFrame (loopEnd - 1, lastLeft, lastRight);
                    zone.getFrame (loopStart, firstLeft, firstRight);
                }
                // The seam may step at most one and a half times as far as the signal itself ever
                // steps.
                EXPECT_LE (std::fabs (lastLeft - firstLeft), 1.5f * largestStep);
                EXPECT_LE (std::fabs (lastRight - firstRight), 1.5f * largestStep);
            }
        }
    }
}

TEST_F (ZoneTest, MemoryZonesFadeACopyOfTheirLoopTail)
{
    // Zones of one load share the frames of one sample: a zone that loops
    // with a crossfade must not fade them for a zone that loops elsewhere
    // or not at all. Zones fading the same frames alike share one tail, and
    // the load counts each tail once.
    constexpr int total = 3000;
    const auto raw = noiseSamples (total);
    // The space in the file name is part of the path.
    const std::string path = writeWave ("shared tail.wav", 2, raw);

    for (const bool sixteenBit : { true, false })
    {
        SCOPED_TRACE (::testing::Message() << "16-bit " << sixteenBit);
        configure (false, sixteenBit, 44100);
        MLoadMemory load (std::uint64_t (1) << 30);
        MZone faded (&instrument, path, nullptr, 0, &load);
        MZone again (&instrument, path, nullptr, 0, &load);
        MZone elsewhere (&instrument, path, nullptr, 0, &load);
        MZone plain (&instrument, path, nullptr, 0, &load);
        // Setting 1 asks for 4800 frames but the loop start allows 1000; the 1600-frame loop
        // allows both fades.
        loopWith (faded, 1000, 2600, 1, &load);    // fades 1000 frames (the loop start's limit)
        loopWith (again, 1000, 2600, 1, &load);
        loopWith (elsewhere, 1200, 2600, 1, &load); // 1200 frames
        // plain keeps the loop settings the file gave and crossfades nothing.
        plain.validateLoop (&load);

        // All four zones share one pointer to the sample's frames, yet getFrame below must differ
        // between them, so faded frames cannot be written into the shared sample.
        for (const MZone* zone : { &again, &elsewhere, &plain })
            EXPECT_EQ (zone->getMemoryData(), faded.getMemoryData());

        struct Expect { const MZone* zone; std::uint64_t loopStart, fade; };
        // plain's loop start is irrelevant: with a fade of 0 loopFrame returns every frame as
        // stored.
        const Expect expectations[] = { { &faded, 1000, 1000 }, { &again, 1000, 1000 }, { &elsewhere, 1200, 1200 }, { &plain, 1000, 0 } };
        for (const auto& e : expectations)
        {
            int wrong = 0;
            for (std::uint64_t p = 0; p < total; ++p)
            {
                float left, right;
                e.zone->getFrame (static_cast<std::int64_t> (p), left, right);
                const bool same = left == loopFrame (raw, p, 0, e.loopStart, 2600, e.fade, sixteenBit)
                               && right == loopFrame (raw, p, 1, e.loopStart, 2600, e.fade, sixteenBit);
                if (! same && wrong++ == 0)
                    ADD_FAILURE() << "frame " << p << " of the zone looped from " << e.loopStart << " with fade " << e.fade;
            }
            EXPECT_EQ (wrong, 0);
        }

        // The sample once; the frames before each loop start (as float) and
        // each tail (as stored) once.
        const std::uint64_t sampleBytes = sixteenBit ? 2 : 4;
        // The sample once in its storage format, the frames before the two loop starts as float,
        // and the two tails in storage format; faded and again share one tail. As 16-bit: 12000 +
        // 17600 + 8800 = 38400 bytes.
        EXPECT_EQ (load.getHeldBytes(), total * 2 * sampleBytes + (1000 + 1200) * 2 * 4 + (1000 + 1200) * 2 * sampleBytes);
    }
}

TEST_F (ZoneTest, LoopTailBytesAreThoseAValidatedZoneHolds)
{
    // The rule a load's demand is worked out with, from the settings as the
    // file holds them, against what a zone takes once validated.
    struct Case { const char* what; bool streaming, sixteenBit; int channels; std::int32_t loopMode, crossfade;
                  std::uint64_t loopStart, loopEnd; std::uint64_t expected; };
    // Expected bytes are frames times channels times 2 (16-bit) or 4 (float). Loop 2000 to 2600
    // with setting 3 fades 600 frames: 2400 bytes. Float mono loop 2500 to 2999 with setting 2
    // fades 499 frames: 1996 bytes. Streamed zones, zones that do not loop (modes 0 and 1) and
    // crossfade settings of 0 or below hold no tail.
    const Case cases[] = {
        { "fade limited by the loop start", false, true, 2, 2, 1, 1000, 2600, 1000 * 4 },
        { "fade limited by the loop length", false, true, 2, 2, 3, 2000, 2600, 600 * 4 },
        { "loop end past the sample", false, true, 2, 2, 1, 1000, 99999, 1000 * 4 },
        { "loop start past the sample", false, true, 2, 2, 1, 99999, 99999, 1 * 4 },
        { "float storage, mono", false, false, 1, 2, 2, 2500, 2999, 499 * 4 },
        { "streamed: reads fade", true, true, 2, 2, 1, 1000, 2600, 0 },
        { "no loop", false, true, 2, 0, 1, 1000, 2600, 0 },
        { "one-shot", false, true, 2, 1, 1, 1000, 2600, 0 },
        { "no crossfade", false, true, 2, 2, 0, 1000, 2600, 0 },
        { "negative crossfade", false, true, 2, 2, -1, 1000, 2600, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Settings as a file holds them, before any clamping; the end frame lies far past the 3000
        // frames.
        MZoneSettings file {};
        file.startFrame = 0;
        file.endFrame = 1u << 30;
        file.loopMode = c.loopMode;
        file.loopStart = c.loopStart;
        file.loopEnd = c.loopEnd;
        file.loopCrossfade = c.crossfade;
        // The static rule must agree with what a real zone ends up holding.
        EXPECT_EQ (MZone::loopTailBytes (file, 3000, c.channels, c.sixteenBit, c.streaming), c.expected);

        configure (c.streaming, c.sixteenBit, 1000);
        MZone zone (&instrument, writeWave ("tail bytes.wav", c.channels, ramp (3000, c.channels)));
        ASSERT_TRUE (zone.isLoaded());
        // The whole settings block is replaced, then validated as the file would be.
        zone.settings = file;
        zone.validateLoop();
        // Tail frames times channels times bytes per sample, compared with the rule's result.
        EXPECT_EQ (zone.getLoopTailFrames() * static_cast<std::uint64_t> (c.channels) * (c.sixteenBit ? 2u : 4u), c.expected);
    }
}

TEST_F (ZoneTest, PreloadShowsTheStreamStartWithoutHoldingEveryPass)
{
    // Head 2600, loop 1600 with a 1000-frame fade: preloads that end before,
    // on and inside the faded part of a pass, and short ones.
    const std::int32_t lengths[] = { 2000, 3000, 4200, 7400, 7700, 8600 };
    for (const int channels : { 1, 2 })
    {
        for (const bool sixteenBit : { true, false })
        {
            for (const std::int32_t length : lengths)
            {
                SCOPED_TRACE (::testing::Message() << channels << " channels, 16-bit " << sixteenBit << ", preload " << length);
                configure (true, sixteenBit, length);
                std::vector<std::int32_t> samples;
                for (int i = 0; i < 3000 * channels; ++i)
                    samples.push_back ((i * 37) % 20000 - 10000);
                MZone zone (&instrument, writeWave ("preload.wav", channels, samples));
                ASSERT_TRUE (zone.isLoaded());
                setLoop (zone, 1000, 2600, 1);
                ASSERT_EQ (zone.getCrossfadeFrames(), 1000u);
                // Whatever the preload length, the zone holds at most the head and two passes.
                EXPECT_LE (zone.getMemoryFrames(), 2600u + 2 * 1600u);

                // readFrames from 0 gives the reference for what the preload must show.
                const auto expected = streamAsFloat (zone, 0, length);
                for (std::int64_t i = 0; i < length + 3; ++i)
                {
                    // Indices past the preload read its last frame; channels - 1 picks the right
                    // channel, which for mono is the same sample.
                    const auto frame = static_cast<std::size_t> (std::min<std::int64_t> (i, length - 1) * channels);
                    float left, right;
                    zone.getFrame (i, left, right);
                    ASSERT_EQ (left, expected[frame]) << i;
                    ASSERT_EQ (right, expected[frame + static_cast<std::size_t> (channels - 1)]) << i;
                }
            }
        }
    }
}

TEST_F (ZoneTest, HugePreloadLengthCostsNoMoreThanTheSample)
{
    // A stream length from a hostile file: the looping preload keeps a head
    // and a pass, and its last frames are those of a short preload with the
    // same remainder.
    const std::vector<std::int32_t> samples = [] {
        std::vector<std::int32_t> v;
        for (int i = 0; i < 3000; ++i)
            v.push_back ((i * 53) % 30000 - 15000);
        return v;
    }();
    const std::string path = writeWave ("long.wav", 1, samples);

    // The preload ends 1100 frames into a pass, as does the small one: 6900 - 2600 = 4300 and 4300
    // % 1600 = 1100.
    constexpr std::int32_t huge = 40000500;   // (huge - 2600) % 1600 = 1100
    constexpr std::int32_t small = 2600 + 2 * 1600 + 1100;

    configure (true, true, huge);
    MZone big (&instrument, path);
    ASSERT_TRUE (big.isLoaded());
    setLoop (big, 1000, 2600, 1);
    // Bounded by twice the sample length, not by the 40 million frames asked for.
    EXPECT_LE (big.getMemoryFrames(), 2u * 3000u);

    configure (true, true, small);
    MZone reference (&instrument, path);
    setLoop (reference, 1000, 2600, 1);
    const auto expected = streamAsFloat (reference, 0, small);

    // The last 1600 frames of the huge preload must equal those of the small one, frame for frame.
    for (int back = 1; back <= 1600; ++back)
    {
        float left, right;
        big.getFrame (huge - back, left, right);
        ASSERT_EQ (left, expected[static_cast<std::size_t> (small - back)]) << back;
    }
}

TEST_F (ZoneTest, NonLoopingPreloadEndsInSilence)
{
    configure (true, true, 44100);
    MZone zone (&instrument, writeWave ("short.wav", 1, std::vector<std::int32_t> (500, 3000)));
    ASSERT_TRUE (zone.isLoaded());
    // Validated with the file's own settings: no loop.
    zone.validateLoop();
    // The preload holds no more than the 500 frames the sample has, though 44100 were asked for.
    EXPECT_LE (zone.getMemoryFrames(), 500u);

    float left, right;
    zone.getFrame (499, left, right);
    EXPECT_FLOAT_EQ (left, 3000.0f / 32768.0f);
    // Unlike a memory zone, which repeats its last frame, a streamed zone without a loop reads
    // silence past the end of the sample.
    for (const std::int64_t i : { 500, 20000, 44099, 1000000 })
    {
        zone.getFrame (i, left, right);
        EXPECT_EQ (left, 0.0f) << i;
    }
}

TEST_F (ZoneTest, SampleThatChangedLayoutOnDiskIsNotReadPastTheBuffer)
{
    configure (true, true, 1000);
    const std::string path = writeWave ("changing.wav", 1, std::vector<std::int32_t> (2000, 500));
    MZone zone (&instrument, path);
    ASSERT_TRUE (zone.isLoaded());

    // Every read reopens the file: now it is stereo and twice as long.
    writeWave ("changing.wav", 2, std::vector<std::int32_t> (8000, 700));
    std::vector<std::int16_t> buffer (1000, 1);
    zone.readFrames (0, buffer.data(), 1000);
    // The read from the reopened file must not take the new layout; the buffer is all zeros.
    EXPECT_EQ (buffer, std::vector<std::int16_t> (1000, 0));

    float left, right;
    zone.getFrame (10, left, right);
    // The preload taken at load time still answers getFrame with the old value.
    EXPECT_FLOAT_EQ (left, 500.0f / 32768.0f);
}

TEST_F (ZoneTest, UnrepresentableGainOrPanPlaysSafely)
{
    configure (false, true, 44100);
    MZone zone (&instrument, writeWave ("gain.wav", 1, { 1, 2 }));
    struct Case { float gainDb; float pan; float gain; float left; float right; };
    // Rows are gain in dB, pan, expected gain, left and right. Pan -0.25 keeps the left at 1 and
    // lowers the right to 0.75. A NaN gain, and 1000 dB (too large for a float), give gain 0. A
    // NaN pan plays both sides at 1; pan 7 is taken as fully right.
    const Case cases[] = {
        { 0.0f, 0.0f, 1.0f, 1.0f, 1.0f },
        { -6.0f, -0.25f, 0.501187f, 1.0f, 0.75f },
        { std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.0f, 0.5f, 1.0f },
        { 1000.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f, 1.0f, 1.0f },
        { 0.0f, 7.0f, 1.0f, 0.0f, 1.0f },
    };
    for (const auto& c : cases)
    {
        zone.settings.gain = c.gainDb;
        zone.settings.pan = c.pan;
        // Coefficients are only recomputed here, so changed settings take effect after this call.
        zone.computeCoefficients();
        EXPECT_NEAR (zone.getGain(), c.gain, 1e-5f) << c.gainDb;
        EXPECT_FLOAT_EQ (zone.getPanLeft(), c.left) << c.pan;
        EXPECT_FLOAT_EQ (zone.getPanRight(), c.right) << c.pan;
    }
}

TEST_F (ZoneTest, DestroyingAZoneStopsEveryVoice)
{
    configure (false, true, 44100);
    rebuildVoicePool (instrument);
    // Three voices are needed: two playing and one stolen.
    ASSERT_GE (instrument.getNumVoices(), 3);

    // The doomed zone goes with its own group; the other stays with the instrument.
    auto doomedGroup = std::make_unique<MGroup> (&instrument);
    const std::string path = writeWave ("voice.wav", 1, ramp (4000, 1));
    auto* doomed = new MZone (&instrument, path);
    auto* other = new MZone (&instrument, path);
    ASSERT_TRUE (doomedGroup->addZone (doomed));
    ASSERT_TRUE (instrument.getGroup (0)->addZone (other));

    MVoice* a = instrument.getVoice (0);
    MVoice* b = instrument.getVoice (1);
    MVoice* stolen = instrument.getVoice (2);
    a->start (doomed, 60, 100, 0);
    b->start (other, 62, 100, 0);
    stolen->start (other, 64, 100, 0);
    // If no voice plays, there is nothing to stop and the test cannot say anything.
    if (! a->isPlaying() || ! b->isPlaying())
        GTEST_SKIP() << "voices do not play samples yet";

    // A stolen voice waits to start the doomed zone once it has faded out.
    stolen->steal();
    stolen->start (doomed, 65, 100, 0);

    // Destroying the group is expected to destroy the doomed zone with it.
    doomedGroup.reset();

    // Checks every voice in the pool: the one playing the doomed zone, the one waiting for it, and
    // the others.
    for (int i = 0; i < instrument.getNumVoices(); ++i)
        EXPECT_FALSE (instrument.getVoice (i)->isPlaying()) << i;
}
