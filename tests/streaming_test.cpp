// Streaming voices: preload, buffer halves and their refills.
#include "engine/instrument/Group.h"
#include "engine/instrument/Instrument.h"
#include "engine/instrument/SoundFile.h"
#include "engine/voices/StreamingVoice.h"
#include "engine/voices/VoiceMath.h"
#include "engine/instrument/Zone.h"
#include "platform/ThreadWatch.h"
#include "tests/BackgroundLoop.h"
#include "tests/realtime/RealtimeCounters.h"
#include "tools/testkit/WaveWriter.h"
#include "tests/Eventually.h"
#include "tools/testkit/stall/StalledReads.h"
#include "tests/VoicePool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace
{
constexpr int halfLength = 256;

// A mono 16-bit ramp whose every frame is distinct: frame i holds i - 8000.
std::vector<std::int32_t> ramp (int frames)
{
    std::vector<std::int32_t> samples;
    for (int i = 0; i < frames; ++i)
        samples.push_back (i - 8000);
    return samples;
}

float expected (std::int64_t frame)
{
    return static_cast<float> (frame - 8000) / 32768.0f;
}

std::string writeRamp (const std::string& name, int frames, std::vector<testkit::SampleLoop> loops = {})
{
    const auto dir = std::filesystem::path (::testing::TempDir()) / ("zsp-streaming-" + std::to_string (::getpid()));
    std::filesystem::create_directories (dir);
    const auto path = (dir / name).string();
    testkit::WaveWriter writer;
    writer.format (1, 16, 44100).pcm (ramp (frames));
    if (! loops.empty())
        writer.sampler (60, loops);
    EXPECT_TRUE (writer.write (path));
    return path;
}

// An instrument whose pool streams with short halves, holding one zone.
struct StreamingFixture
{
    MInstrument instrument;
    MZone* zone = nullptr;

    explicit StreamingFixture (const std::string& samplePath, int loopMode = 0)
    {
        instrument.editSettings().streaming = 1;
        instrument.editSettings().sixteenBit = 1;
        instrument.editSettings().streamLength = halfLength;
        instrument.editSettings().voiceCount = 2;
        rebuildVoicePool (instrument);

        zone = new MZone (&instrument, samplePath);
        zone->settings.keyHigh = 127;
        zone->settings.velocityHigh = 127;
        zone->settings.rootKey = 60;
        zone->settings.loopMode = loopMode;
        zone->settings.endFrame = zone->getNumFrames();
        if (loopMode == 2)
        {
            zone->settings.loopStart = zone->getSoundFile()->getLoopStart();
            zone->settings.loopEnd = zone->getSoundFile()->getLoopEnd();
        }
        zone->validateLoop();
        instrument.getGroup (0)->addZone (zone);

        // The process's streaming thread skips a suspended instrument, so
        // the tests serve the requests themselves, at known moments.
        instrument.setSuspended (true);
    }

    MDSVoice& voice() { return *static_cast<MDSVoice*> (instrument.getVoice (0)); }

    // Serves what the voice asked for, as the streaming thread does.
    void serve() { voice().serviceRefill(); }

    float next()
    {
        float left = 0, right = 0;
        voice().interpolate (0.0, left, right);
        return left;
    }
};

// A client that holds the streaming thread inside its pass until opened.
class GateClient : public ZSEThreadClient
{
public:
    GateClient() { registerStreamClient (this); }

    ~GateClient() override
    {
        open();
        unregisterStreamClient (this);
    }

    void run() override
    {
        std::unique_lock<std::mutex> lock (mutex);
        entered = true;
        changed.notify_all();
        changed.wait (lock, [this] { return opened; });
    }

    bool waitUntilEntered()
    {
        std::unique_lock<std::mutex> lock (mutex);
        return changed.wait_for (lock, std::chrono::seconds (60), [this] { return entered; });
    }

    void open()
    {
        {
            std::lock_guard<std::mutex> lock (mutex);
            opened = true;
        }
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool opened = false;
};

// Stereo 16-bit noise with a silent tail: past its last frame a memory zone
// repeats that frame while a stream reads silence, so the tail keeps the
// kernels' look-ahead at the end out of the comparison.
std::string writeStereoNoise (const std::string& name, int frames)
{
    const auto dir = std::filesystem::path (::testing::TempDir()) / ("zsp-streaming-" + std::to_string (::getpid()));
    std::filesystem::create_directories (dir);
    const auto path = (dir / name).string();

    std::vector<std::int32_t> samples;
    std::uint32_t state = 12345;
    for (int i = 0; i < frames; ++i)
    {
        for (int channel = 0; channel < 2; ++channel)
        {
            state = state * 1664525u + 1013904223u;
            const bool tail = i >= frames - 16;
            samples.push_back (tail ? 0 : static_cast<std::int32_t> (state >> 16) - 32768);
        }
    }
    EXPECT_TRUE (testkit::WaveWriter().format (2, 16, 44100).pcm (samples).write (path));
    return path;
}

int pendingRefills (const MInstrument& instrument)
{
    if (! instrument.poolIsStreaming())
        return 0;
    int pending = 0;
    for (int i = 0; i < instrument.getNumVoices(); ++i)
        pending += static_cast<MDSVoice*> (instrument.getVoice (i))->getPendingRefills();
    return pending;
}

std::uint64_t underrunFrames (const MInstrument& instrument)
{
    std::uint64_t frames = 0;
    for (int i = 0; i < instrument.getNumVoices(); ++i)
        frames += static_cast<MDSVoice*> (instrument.getVoice (i))->getUnderrunFrames();
    return frames;
}

bool anyVoicePlaying (const MInstrument& instrument)
{
    for (int i = 0; i < instrument.getNumVoices(); ++i)
        if (instrument.getVoice (i)->isPlaying())
            return true;
    return false;
}

// An instrument with one zone over every key, root key 60.
MZone* setUpInstrument (MInstrument& instrument, const std::string& samplePath, int streaming, int sixteenBit, int streamLength, int interpolation)
{
    instrument.editSettings().streaming = streaming;
    instrument.editSettings().sixteenBit = sixteenBit;
    instrument.editSettings().streamLength = streamLength;
    instrument.editSettings().voiceCount = 4;
    instrument.editSettings().interpolation = interpolation;
    rebuildVoicePool (instrument);

    auto* zone = new MZone (&instrument, samplePath);
    zone->settings.rootKey = 60;
    zone->settings.keyHigh = 127;
    zone->settings.velocityHigh = 127;
    zone->validateLoop();
    EXPECT_TRUE (instrument.getGroup (0)->addZone (zone));
    return zone;
}

std::vector<float> renderBlock (MInstrument& instrument, int frames)
{
    std::vector<float> left (static_cast<std::size_t> (frames)), right (left.size());
    float* channels[] = { left.data(), right.data() };
    instrument.render (channels, 2, frames);
    left.insert (left.end(), right.begin(), right.end());
    return left;
}
} // namespace

TEST (StreamingVoice, PlaysThePreloadThenTheHalvesInOrder)
{
    StreamingFixture f (writeRamp ("ramp.wav", 4000));
    ASSERT_TRUE (f.zone->isLoaded());
    ASSERT_TRUE (f.voice().start (f.zone, 60, 127, 0));
    EXPECT_EQ (f.voice().getPendingRefills(), 1); // both halves, once
    f.serve();
    EXPECT_EQ (f.voice().getPendingRefills(), 0);

    for (int k = 0; k < 5 * halfLength; ++k)
    {
        ASSERT_FLOAT_EQ (f.next(), expected (k)) << "stream frame " << k;
        if (k == halfLength - 1)
        {
            // From the preload to half 0: nothing to refill yet.
            EXPECT_EQ (f.voice().getCurrentHalf(), 0);
            EXPECT_EQ (f.voice().getPendingRefills(), 0);
        }
        if (k == 2 * halfLength - 1)
        {
            // From half 0 to half 1: half 0 is asked for again.
            EXPECT_EQ (f.voice().getCurrentHalf(), 1);
            EXPECT_EQ (f.voice().getPendingRefills(), 1);
            f.serve();
        }
        if (k == 3 * halfLength - 1 || k == 4 * halfLength - 1)
            f.serve();
    }
}

TEST (StreamingVoice, RequestsAreServedInOrderWhenTheThreadFallsBehind)
{
    // The start's request for both halves and the later request for half 0
    // are both kept: the thread serves them in order at its next pass.
    StreamingFixture f (writeRamp ("late.wav", 4000));
    ASSERT_TRUE (f.voice().start (f.zone, 60, 127, 0));
    for (int k = 0; k < 2 * halfLength; ++k)
        f.next();
    EXPECT_EQ (f.voice().getPendingRefills(), 2);

    f.serve();
    EXPECT_EQ (f.voice().getPendingRefills(), 0);
    for (int k = 2 * halfLength; k < 3 * halfLength; ++k)
        ASSERT_FLOAT_EQ (f.next(), expected (k)) << "stream frame " << k;
}

TEST (StreamingVoice, LoopEndInsideThePreloadStartsReadingInsideTheLoop)
{
    // Loop 100..200 (end exclusive) lies inside the first half's preload.
    StreamingFixture f (writeRamp ("loop.wav", 1000, { { 100, 199 } }), 2);
    ASSERT_TRUE (f.voice().start (f.zone, 60, 127, 0));
    f.serve();

    const auto loopStart = static_cast<std::int64_t> (f.zone->settings.loopStart);
    const auto loopEnd = static_cast<std::int64_t> (f.zone->settings.loopEnd);
    ASSERT_GT (loopEnd, loopStart);
    for (int k = 0; k < 3 * halfLength; ++k)
    {
        std::int64_t frame = k;
        if (frame >= loopEnd)
            frame = loopStart + (frame - loopEnd) % (loopEnd - loopStart);
        ASSERT_FLOAT_EQ (f.next(), expected (frame)) << "stream frame " << k;
        if ((k + 1) % halfLength == 0)
            f.serve();
    }
}

TEST (StreamingVoice, LegatoRetriggerKeepsTheStream)
{
    StreamingFixture f (writeRamp ("legato.wav", 4000));
    ASSERT_TRUE (f.voice().start (f.zone, 60, 127, 0));
    f.serve();
    for (int k = 0; k < 300; ++k)
        f.next();
    const double position = f.voice().getStreamPosition();

    ASSERT_TRUE (f.voice().isPlaying());
    f.voice().start (f.zone, 62, 127, 0);
    EXPECT_EQ (f.voice().getStreamPosition(), position);
    EXPECT_EQ (f.voice().getPendingRefills(), 0);
}

TEST (StreamingVoice, RefillFollowsThePoolNotTheLiveSetting)
{
    // A plain pool must never be served as streaming voices, whatever the
    // streaming field says now.
    MInstrument instrument;
    instrument.editSettings().streaming = 0;
    instrument.editSettings().voiceCount = 4;
    rebuildVoicePool (instrument);
    instrument.editSettings().streaming = 1;
    instrument.run();
    EXPECT_FALSE (instrument.poolIsStreaming());

    // A streaming pool is skipped while a load owns the structure.
    StreamingFixture f (writeRamp ("busy.wav", 2000));
    f.instrument.setSuspended (false);
    {
        MInstrument::ScopedStructureChange change (f.instrument);
        ASSERT_TRUE (f.voice().start (f.zone, 60, 127, 0));
        f.instrument.run();
        EXPECT_EQ (f.voice().getPendingRefills(), 1);
    }
    f.instrument.run();
    EXPECT_EQ (f.voice().getPendingRefills(), 0);
}

TEST (StreamingVoice, CountsFramesPlayedFromAHalfNotYetRefilled)
{
    StreamingFixture f (writeRamp ("underrun.wav", 4000));
    ASSERT_TRUE (f.voice().start (f.zone, 60, 127, 0));

    // The preload is always there.
    for (int k = 0; k < halfLength; ++k)
        ASSERT_FLOAT_EQ (f.next(), expected (k)) << "stream frame " << k;
    EXPECT_EQ (f.voice().getUnderrunFrames(), 0u);

    // Half 0 was never filled: it plays silence, and each frame counts.
    for (int k = halfLength; k < halfLength + 10; ++k)
        ASSERT_FLOAT_EQ (f.next(), 0.0f) << "stream frame " << k;
    EXPECT_EQ (f.voice().getUnderrunFrames(), 10u);

    f.serve();
    for (int k = halfLength + 10; k < 3 * halfLength; ++k)
        ASSERT_FLOAT_EQ (f.next(), expected (k)) << "stream frame " << k;
    EXPECT_EQ (f.voice().getUnderrunFrames(), 10u);

    // Back in half 0, whose refill was asked for on leaving it and not served:
    // the frames of the earlier pass, which the thread may be overwriting, are
    // not played; silence is.
    for (int k = 3 * halfLength; k < 3 * halfLength + 5; ++k)
        ASSERT_FLOAT_EQ (f.next(), 0.0f) << "stream frame " << k;
    EXPECT_EQ (f.voice().getUnderrunFrames(), 15u);

    f.serve();
    for (int k = 3 * halfLength + 5; k < 4 * halfLength; ++k)
        ASSERT_FLOAT_EQ (f.next(), expected (k)) << "stream frame " << k;
    EXPECT_EQ (f.voice().getUnderrunFrames(), 15u);
    EXPECT_EQ (f.instrument.getOfflineWaits(), 0u); // real time never waits
}

TEST (StreamingVoice, ReadsAcrossAHalfEdgeWaitForTheOtherHalf)
{
    // A fifth up puts positions between frames: near the preload's end the
    // kernels read the first frames of half 0, which is not filled yet.
    StreamingFixture f (writeRamp ("edge.wav", 4000));
    ASSERT_TRUE (f.voice().start (f.zone, 67, 127, 0));

    std::uint64_t acrossTheEdge = 0;
    while (f.voice().getStreamPosition() < halfLength)
    {
        const double x = f.voice().getStreamPosition();
        const float heard = f.next();
        if (x >= halfLength - 2 && x != std::floor (x))
        {
            EXPECT_EQ (heard, 0.0f) << x;
            ++acrossTheEdge;
        }
        else
        {
            EXPECT_NE (heard, 0.0f) << x;
        }
    }
    EXPECT_GT (acrossTheEdge, 0u);
    EXPECT_EQ (f.voice().getUnderrunFrames(), acrossTheEdge);
}

TEST (StreamingVoice, AHalfLeftWhileItsRefillIsAwaitedGivesNoEdgeFrame)
{
    // Cubic kernels a fifth up read, at a half's first frame, the last frame
    // of the half just left. A half left while its refill was still awaited
    // may be being written by the streaming thread: the kernel gets silence
    // there, not the half's old frames.
    StreamingFixture f (writeRamp ("edge-refill.wav", 8000));
    f.instrument.editSettings().interpolation = 1;
    ASSERT_TRUE (f.voice().start (f.zone, 67, 127, 0));
    f.serve(); // halves 0 and 1 hold stream frames [H, 2H) and [2H, 3H)

    // Through both halves; their refills are asked for and not served, so
    // the second pass through half 0 is silent, and it is left for half 1.
    while (f.voice().getStreamPosition() < 4 * halfLength)
        f.next();
    ASSERT_EQ (f.voice().getCurrentHalf(), 1);
    f.serve(); // half 1 now holds [4H, 5H)

    const double x = f.voice().getStreamPosition();
    ASSERT_LT (x, 4 * halfLength + 1.0); // the half's first frame
    const auto fraction = static_cast<float> (x - std::floor (x));
    const std::int64_t first = 4 * halfLength;
    const float heard = f.next();
    EXPECT_EQ (heard, interpolateSample (fraction, 0.0f, expected (first), expected (first + 1), expected (first + 2), 1));
    // What the half's old last frame would have given.
    EXPECT_NE (heard, interpolateSample (fraction, expected (2 * halfLength - 1), expected (first), expected (first + 1),
                                         expected (first + 2), 1));
}

TEST (StreamingVoice, PlaysAsAMemoryVoiceDoesThroughTheRender)
{
    // The same sample and note from disk and from memory, through MIDI and
    // the render, in blocks that cross many half boundaries: bit for bit,
    // edge frames included.
    struct Case
    {
        const char* name;
        int note;
        int interpolation;
        int sixteenBit;
    };
    const Case cases[] = {
        { "root key, linear", 60, 0, 1 },
        { "+7 semitones, cubic", 67, 1, 1 },
        { "+7 semitones, optimal", 67, 2, 1 },
        { "+7 semitones, optimal, float storage", 67, 2, 0 },
    };
    constexpr int streamLength = 4096;
    constexpr int blockFrames = 256;
    const auto path = writeStereoNoise ("noise.wav", 7 * streamLength + 1000);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        MInstrument streamed, inMemory;
        MZone* streamedZone = setUpInstrument (streamed, path, 1, c.sixteenBit, streamLength, c.interpolation);
        setUpInstrument (inMemory, path, 0, c.sixteenBit, streamLength, c.interpolation);
        ASSERT_TRUE (streamed.poolIsStreaming());
        ASSERT_FALSE (inMemory.poolIsStreaming());
        ASSERT_EQ (streamedZone->getMemoryFrames(), static_cast<std::uint64_t> (streamLength)); // the rest comes from disk

        streamed.queueMidiEvent (0x90, 0, c.note, 100, 10);
        inMemory.queueMidiEvent (0x90, 0, c.note, 100, 10);

        float loudest = 0.0f;
        int sounding = 0;
        for (int block = 0; block < 200 && (block == 0 || anyVoicePlaying (inMemory) || anyVoicePlaying (streamed)); ++block)
        {
            const auto fromDisk = renderBlock (streamed, blockFrames);
            const auto fromMemory = renderBlock (inMemory, blockFrames);
            for (std::size_t i = 0; i < fromDisk.size(); ++i)
            {
                ASSERT_EQ (fromDisk[i], fromMemory[i]) << "block " << block << " sample " << i;
                loudest = std::max (loudest, std::fabs (fromMemory[i]));
            }
            sounding += anyVoicePlaying (inMemory) ? 1 : 0;

            // The streaming thread serves what the block asked for before the
            // next one plays: each refill is needed a whole half later.
            ASSERT_TRUE (eventually ([&] { return pendingRefills (streamed) == 0; })) << "block " << block;
        }
        EXPECT_FALSE (anyVoicePlaying (streamed));
        EXPECT_GT (loudest, 0.1f);
        EXPECT_GT (sounding * blockFrames, 4 * streamLength); // several refills of each half
        EXPECT_EQ (underrunFrames (streamed), 0u);
    }
    std::filesystem::remove (path);
}

TEST (StreamingVoice, PlaysACrossfadedLoopAsAMemoryVoiceDoes)
{
    // A looped note through MIDI and the render, from disk and from memory:
    // bit for bit over several wraps, at every crossfade setting, with half
    // lengths shorter than the fade, not dividing it, and the default, and
    // every interpolation. The loops end well before the sample does, and the
    // audio after the loop end (noise) differs from the loop start's, so a
    // memory voice that read past the loop end, or played the loop end
    // unfaded, would be heard.
    struct Loop
    {
        const char* what;
        std::uint64_t start, end;
    };
    const Loop loops[] = {
        { "long loop, the whole fade", 50000, 110000 },
        // Shorter than every fade, wrapping inside the preload and inside halves.
        { "short loop", 3000, 5500 },
    };
    constexpr int blockFrames = 512;
    const auto path = writeStereoNoise ("looped noise.wav", 120000);

    for (const auto& loop : loops)
    {
        for (const int crossfade : { 0, 1, 2, 3 })
        {
            for (const int streamLength : { 1000, 4096, 7000, 44100 })
            {
                for (const int interpolation : { 0, 1, 2 })
                {
                    for (const int sixteenBit : { 1, 0 })
                    {
                        // Float storage once per setting and loop: its fade has no rounding.
                        if (sixteenBit == 0 && (interpolation != 2 || streamLength != 4096))
                            continue;
                        SCOPED_TRACE (::testing::Message() << loop.what << ", crossfade " << crossfade << ", half length "
                                                           << streamLength << ", interpolation " << interpolation << ", 16-bit " << sixteenBit);
                        MInstrument streamed, inMemory;
                        MZone* zones[] = { setUpInstrument (streamed, path, 1, sixteenBit, streamLength, interpolation),
                                           setUpInstrument (inMemory, path, 0, sixteenBit, streamLength, interpolation) };
                        for (MZone* zone : zones)
                        {
                            zone->settings.loopMode = 2;
                            zone->settings.loopStart = loop.start;
                            zone->settings.loopEnd = loop.end;
                            zone->settings.loopCrossfade = crossfade;
                            zone->validateLoop();
                        }
                        ASSERT_TRUE (streamed.poolIsStreaming());
                        ASSERT_FALSE (inMemory.poolIsStreaming());

                        // A fifth up: fractional positions, so every kernel reads
                        // its points across each wrap.
                        streamed.queueMidiEvent (0x90, 0, 67, 100, 10);
                        inMemory.queueMidiEvent (0x90, 0, 67, 100, 10);

                        // The first pass and two more.
                        const double outputFrames = static_cast<double> (loop.end + 2 * (loop.end - loop.start)) / 1.4983 + 2 * blockFrames;
                        float loudest = 0.0f;
                        for (int block = 0; block * blockFrames < outputFrames; ++block)
                        {
                            const auto fromDisk = renderBlock (streamed, blockFrames);
                            const auto fromMemory = renderBlock (inMemory, blockFrames);
                            for (std::size_t i = 0; i < fromDisk.size(); ++i)
                            {
                                ASSERT_EQ (fromDisk[i], fromMemory[i]) << "block " << block << " sample " << i;
                                loudest = std::max (loudest, std::fabs (fromMemory[i]));
                            }
                            ASSERT_TRUE (eventually ([&] { return pendingRefills (streamed) == 0; })) << "block " << block;
                        }
                        EXPECT_TRUE (anyVoicePlaying (inMemory));
                        EXPECT_GT (loudest, 0.1f);
                        EXPECT_EQ (underrunFrames (streamed), 0u);
                    }
                }
            }
        }
    }
    std::filesystem::remove (path);
}

TEST (StreamingVoice, OfflineReadsWaitForTheirHalves)
{
    // A streaming thread that lags far behind the render: offline, every
    // frame is the stream's own, at the root key and a fifth up (whose
    // kernels read across the half edges), and nothing plays as silence.
    struct Case
    {
        const char* name;
        int note;
        int interpolation;
    };
    const Case cases[] = { { "root key, linear", 60, 0 }, { "+7 semitones, cubic", 67, 1 }, { "+7 semitones, optimal", 67, 2 } };
    const auto path = writeRamp ("offline.wav", 8000);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        StreamingFixture f (path);
        f.instrument.editSettings().interpolation = c.interpolation;
        f.instrument.setRenderingOffline (true);
        ASSERT_TRUE (f.voice().start (f.zone, static_cast<std::uint8_t> (c.note), 127, 0));

        BackgroundLoop streamingThread ([&f] (int) {
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
            f.serve();
        });
        while (f.voice().getStreamPosition() < 5 * halfLength)
        {
            const double x = f.voice().getStreamPosition();
            const auto i = static_cast<std::int64_t> (x);
            const auto fraction = static_cast<float> (x - static_cast<double> (i));
            // Before the first frame the kernels read silence.
            const float want = fraction == 0.0f ? expected (i)
                                                : interpolateSample (fraction, i == 0 ? 0.0f : expected (i - 1), expected (i),
                                                                     expected (i + 1), expected (i + 2), c.interpolation);
            ASSERT_EQ (f.next(), want) << "stream position " << x;
        }
        streamingThread.stop();
        EXPECT_EQ (f.voice().getUnderrunFrames(), 0u);
        EXPECT_EQ (f.voice().getTimedOutWaits(), 0u);
        EXPECT_GT (f.instrument.getOfflineWaits(), 0u) << "the render never had to wait: the test proves nothing";
    }
}

TEST (StreamingVoice, AnOfflineWaitForAHalfNeverFilledEndsAtItsLimit)
{
    // Nobody serves, as with a dead disk: the first frame of half 0 waits out
    // the limit, is counted and plays silence; the rest of the half does not
    // wait again. Once a refill arrives the half plays.
    StreamingFixture f (writeRamp ("dead-disk.wav", 4000));
    f.instrument.setRenderingOffline (true);
    ASSERT_TRUE (f.voice().start (f.zone, 60, 127, 0));
    for (int k = 0; k < halfLength; ++k)
        ASSERT_EQ (f.next(), expected (k)) << "stream frame " << k;

    const auto before = std::chrono::steady_clock::now();
    for (int k = halfLength; k < halfLength + 10; ++k)
        ASSERT_EQ (f.next(), 0.0f) << "stream frame " << k;
    EXPECT_GE (std::chrono::steady_clock::now() - before, std::chrono::milliseconds (MDSVoice::offlineWaitLimitMs));
    EXPECT_EQ (f.voice().getTimedOutWaits(), 1u);
    EXPECT_EQ (f.voice().getUnderrunFrames(), 10u);
    EXPECT_EQ (f.instrument.getOfflineWaits(), 1u);
    EXPECT_GE (f.instrument.getOfflineWaitMicroseconds(), 1000u * MDSVoice::offlineWaitLimitMs);

    f.serve();
    for (int k = halfLength + 10; k < 3 * halfLength; ++k)
        ASSERT_EQ (f.next(), expected (k)) << "stream frame " << k;
    EXPECT_EQ (f.voice().getTimedOutWaits(), 1u);
    EXPECT_EQ (f.voice().getUnderrunFrames(), 10u);
    EXPECT_EQ (f.instrument.getOfflineWaits(), 1u);
}

TEST (StreamingVoice, OfflineARequestWaitsForRoomInTheQueue)
{
    // Short notes, each a fresh start, fill the voice's request queue while
    // the streaming thread is behind. Offline, the next start's request
    // waits for room instead of being dropped (which would leave its halves
    // unfilled for good).
    StreamingFixture f (writeRamp ("queue.wav", 4000));
    f.instrument.setRenderingOffline (true);
    for (int n = 0; n < MDSVoice::requestQueueSize; ++n)
    {
        ASSERT_TRUE (f.voice().start (f.zone, 60, 127, 0));
        f.voice().stop();
    }
    ASSERT_EQ (f.voice().getPendingRefills(), MDSVoice::requestQueueSize);

    std::thread streamingThread ([&f] {
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
        f.serve();
    });
    ASSERT_TRUE (f.voice().start (f.zone, 60, 127, 0));
    streamingThread.join();

    f.serve();
    for (int k = 0; k < 3 * halfLength; ++k)
        ASSERT_EQ (f.next(), expected (k)) << "stream frame " << k;
    EXPECT_EQ (f.voice().getTimedOutWaits(), 0u);
    EXPECT_EQ (f.voice().getUnderrunFrames(), 0u);
    EXPECT_EQ (f.instrument.getOfflineWaits(), 1u); // for room, once
}

TEST (StreamingService, RunLeavesAMemoryPoolAlone)
{
    // Whatever the live field says, run() never treats plain voices as
    // streaming ones: the pool plays exactly as one that is never run.
    const auto path = writeStereoNoise ("memory.wav", 6000);
    for (const int liveStreaming : { 0, 1 })
    {
        SCOPED_TRACE (liveStreaming);
        MInstrument served, reference;
        setUpInstrument (served, path, 0, 1, 256, 2);
        setUpInstrument (reference, path, 0, 1, 256, 2);
        served.editSettings().streaming = liveStreaming;

        for (auto* instrument : { &served, &reference })
        {
            instrument->queueMidiEvent (0x90, 0, 60, 100, 0);
            instrument->queueMidiEvent (0x90, 0, 64, 100, 0);
        }
        for (int block = 0; block < 30; ++block)
        {
            served.run();
            const auto heard = renderBlock (served, 256);
            served.run();
            ASSERT_EQ (heard, renderBlock (reference, 256)) << "block " << block;
            for (int v = 0; v < served.getNumVoices(); ++v)
                ASSERT_EQ (served.getVoice (v)->isPlaying(), reference.getVoice (v)->isPlaying());
        }
        EXPECT_FALSE (anyVoicePlaying (served));
    }
    std::filesystem::remove (path);
}

TEST (StreamingService, ReleasesPastTheMaximumFailAndTheRequestWaitsInTheVoice)
{
    StreamingFixture f (writeRamp ("full.wav", 4000));
    f.instrument.setSuspended (false);

    // With the thread held inside a pass nothing lowers the count, so the
    // releases fill the semaphore to its maximum of 999.
    GateClient gate;
    ASSERT_TRUE (releaseStreamSemaphore());
    ASSERT_TRUE (gate.waitUntilEntered());
    for (int i = 0; i < 999; ++i)
        ASSERT_TRUE (releaseStreamSemaphore()) << "release " << i;
    EXPECT_FALSE (releaseStreamSemaphore());
    EXPECT_FALSE (releaseStreamSemaphore());

    // This start's release fails as well; its request stays in the voice and
    // a later wake-up serves it.
    ASSERT_TRUE (f.voice().start (f.zone, 60, 127, 0));
    EXPECT_EQ (f.voice().getPendingRefills(), 1);
    gate.open();
    ASSERT_TRUE (eventually ([&] { return f.voice().getPendingRefills() == 0; }));

    for (int k = 0; k < 2 * halfLength; ++k)
        ASSERT_FLOAT_EQ (f.next(), expected (k)) << "stream frame " << k;
    EXPECT_EQ (f.voice().getUnderrunFrames(), 0u);
}

TEST (StreamingService, DestroyingWhileTheThreadServesIsSafe)
{
    // The streaming thread is held inside a real refill of a playing voice
    // (blocked on the voice's lock, after the instrument's run() took the
    // structure) while another thread destroys the instrument. The
    // destruction waits for the refill to end; nothing is used after it.
    const auto path = writeStereoNoise ("destroyed.wav", 20000);
    GateClient gate; // runs before the instrument in every pass
    auto instrument = std::make_unique<MInstrument>();
    setUpInstrument (*instrument, path, 1, 1, 256, 1);

    instrument->queueMidiEvent (0x90, 0, 60, 100, 0);
    renderBlock (*instrument, 64);
    MDSVoice* playing = nullptr;
    for (int v = 0; v < instrument->getNumVoices(); ++v)
        if (instrument->getVoice (v)->isPlaying())
            playing = static_cast<MDSVoice*> (instrument->getVoice (v));
    ASSERT_NE (playing, nullptr);
    ASSERT_EQ (playing->getPendingRefills(), 1);
    ASSERT_TRUE (gate.waitUntilEntered());

    playing->getMutex().lock();
    rtcheck::watchMutex (&playing->getMutex());
    gate.open();
    ASSERT_TRUE (eventually ([] { return rtcheck::watchedMutexLockCalls() > 0; }));

    MInstrument* const raw = instrument.get();
    std::thread destroyer ([&instrument] { instrument.reset(); });
    ASSERT_TRUE (eventually ([raw] { return raw->isSuspended(); }));
    EXPECT_EQ (playing->getPendingRefills(), 1); // still inside the refill
    playing->getMutex().unlock();
    destroyer.join();
    rtcheck::watchMutex (nullptr);
    EXPECT_EQ (getStreamUserCount(), 0);

    // Many wake-ups while instruments come and go.
    for (int round = 0; round < 20; ++round)
    {
        MInstrument keep;
        auto passing = std::make_unique<MInstrument>();
        for (int i = 0; i < 50; ++i)
            releaseStreamSemaphore();
        passing.reset();
    }
    EXPECT_EQ (getStreamUserCount(), 0);
    std::filesystem::remove (path);
}

#if defined(__linux__)
TEST (StreamingService, ARefillWhoseReadNeverReturnsHoldsOnlyItsOwnInstrument)
{
    namespace stall = testkit::stalledreads;
    ASSERT_TRUE (stall::available());
    const auto stalledPath = writeStereoNoise ("stalled.wav", 20000);
    const auto freePath = writeStereoNoise ("free.wav", 20000);
    auto stuck = std::make_shared<MInstrument>();
    setUpInstrument (*stuck, stalledPath, 1, 1, 256, 1);
    MInstrument other;
    setUpInstrument (other, freePath, 1, 1, 256, 1);
    const int letGoBefore = getStreamWorkersLetGo();

    ASSERT_TRUE (stall::block (stalledPath));
    stuck->queueMidiEvent (0x90, 0, 60, 100, 0);
    renderBlock (*stuck, 64);
    ASSERT_TRUE (stall::waitForStalledReads (1, 10000));

    // Another instrument's refills are served meanwhile, and instruments are
    // made and destroyed.
    other.queueMidiEvent (0x90, 0, 60, 100, 0);
    renderBlock (other, 64);
    ASSERT_TRUE (eventually ([&] { return pendingRefills (other) == 0; })) << "the other instrument was not served";
    for (int round = 0; round < 3; ++round)
        MInstrument passing;

    // Its owner lets it go while the read waits: the worker keeps it alive.
    const std::weak_ptr<MInstrument> kept = stuck;
    stuck->leaveStreaming (stuck);
    stuck.reset();
    EXPECT_EQ (getStreamWorkersLetGo(), letGoBefore + 1);
    EXPECT_FALSE (kept.expired());
    EXPECT_EQ (stall::waitingReads(), 1);

    // The others are still served.
    other.queueMidiEvent (0x80, 0, 60, 0, 0);
    other.queueMidiEvent (0x90, 0, 64, 100, 0);
    renderBlock (other, 64);
    EXPECT_TRUE (eventually ([&] { return pendingRefills (other) == 0; }));

    // The read returns: the worker leaves, and the instrument goes with it.
    stall::release();
    EXPECT_TRUE (eventually ([&] { return kept.expired(); }));
    std::filesystem::remove (stalledPath);
    std::filesystem::remove (freePath);
}
#endif

#if defined(__linux__)
// A client that, once armed, reads one byte from its own pipe in its next
// run: its worker stays inside that read until the test writes the byte.
class PipeClient : public ZSEThreadClient
{
public:
    PipeClient()
    {
        int ends[2] = { -1, -1 };
        if (::pipe (ends) == 0)
        {
            input = ::fdopen (ends[0], "rb");
            output = ends[1];
            std::setvbuf (input, nullptr, _IONBF, 0);
        }
        registerStreamClient (this);
    }

    ~PipeClient() override
    {
        // A read still waiting ends at the end of the pipe.
        if (output >= 0)
            ::close (output);
        unregisterStreamClient (this);
        if (input != nullptr)
            std::fclose (input);
    }

    bool isValid() const { return input != nullptr && output >= 0; }
    void arm() { armed.store (true); }
    bool letTheReadReturn() { return ::write (output, "x", 1) == 1; }
    int readsDone() const { return done.load(); }

    void run() override
    {
        if (! armed.exchange (false))
            return;
        char byte = 0;
        platform::readFile (&byte, 1, 1, input);
        done.fetch_add (1);
    }

private:
    FILE* input = nullptr;
    int output = -1;
    std::atomic<bool> armed { false };
    std::atomic<int> done { 0 };
};

TEST (StreamingService, StoppingSeveralWorkersWakesEveryOne)
{
    // Workers are added while every one is inside a read; once the reads
    // return they all wait on the one semaphore. A stop wakes each of them
    // with a wake-up that any of them may take, and joins them all: a
    // worker that takes another's wake-up without seeing its own quit flag
    // waits again, and the stop never returns.
    ASSERT_EQ (getStreamUserCount(), 0);
    constexpr int workers = 4;
    for (int round = 0; round < 50; ++round)
    {
        SCOPED_TRACE (::testing::Message() << "round " << round);
        startStreamThread();
        {
            std::vector<std::unique_ptr<PipeClient>> clients;
            for (int c = 0; c + 1 < workers; ++c)
            {
                clients.push_back (std::make_unique<PipeClient>());
                ASSERT_TRUE (clients.back()->isValid());
                clients.back()->arm();
                ASSERT_TRUE (releaseStreamSemaphore());
                ASSERT_TRUE (eventually ([c] { return getStreamWorkerCount() == c + 2; }))
                    << "no worker was added while " << c + 1 << " were inside a read";
            }
            for (auto& client : clients)
                ASSERT_TRUE (client->letTheReadReturn());
            for (auto& client : clients)
                ASSERT_TRUE (eventually ([&client] { return client->readsDone() == 1; }));
        }
        EXPECT_EQ (getStreamWorkerCount(), workers);

        std::atomic<bool> stopped { false };
        std::thread stopper ([&stopped] {
            stopStreamThread();
            stopped.store (true);
        });
        if (! eventually ([&stopped] { return stopped.load(); }))
        {
            stopper.detach(); // it waits for good: the process keeps it
            FAIL() << "the stop still waits for a worker a minute later: one missed its wake-up";
        }
        stopper.join();
        EXPECT_FALSE (isStreamThreadRunning());
    }
}
#endif

TEST (StreamingServiceDeathTest, ExitWithAnInstrumentAliveReturns)
{
    // exit() runs the service's static destructor while the streaming thread
    // waits on the semaphore; it must wake the thread rather than wait on it.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    EXPECT_EXIT (
        {
#ifndef _WIN32
            ::alarm (60); // a hang ends as a failure, not a stuck run
#endif
            auto alive = std::make_unique<MInstrument>();
            alive.release();
            std::exit (0);
        },
        ::testing::ExitedWithCode (0), "");
}
