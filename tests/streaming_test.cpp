// Streaming voices: preload, buffer halves and their refills.
#include "engine/Group.h"
#include "engine/Instrument.h"
#include "engine/SoundFile.h"
#include "engine/StreamingVoice.h"
#include "engine/Zone.h"
#include "tools/testkit/WaveWriter.h"

#include <gtest/gtest.h>

#include <filesystem>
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
        instrument.settings.streaming = 1;
        instrument.settings.sixteenBit = 1;
        instrument.settings.streamLength = halfLength;
        instrument.settings.voiceCount = 2;
        instrument.createVoices();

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
    instrument.settings.streaming = 0;
    instrument.settings.voiceCount = 4;
    instrument.createVoices();
    instrument.settings.streaming = 1;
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
