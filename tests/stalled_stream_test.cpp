// Offline renders whose streamed sample stops answering: the render ends,
// the waiting it costs is bounded, the voices on other files play on, and
// the stream plays again once its disk answers.
#include "engine/instrument/Group.h"
#include "engine/instrument/Instrument.h"
#include "engine/instrument/Zone.h"
#include "engine/voices/StreamingVoice.h"
#include "tests/Eventually.h"
#include "tests/VoicePool.h"
#include "tools/testkit/TempFolder.h"
#include "tools/testkit/WaveWriter.h"
#include "tools/testkit/stall/StalledReads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
namespace
{
namespace stall = testkit::stalledreads;

constexpr int halfLength = 4096;
constexpr int blockFrames = 512;
constexpr int numChannels = 6; // the main pair, the stalled voices' pair, the other voices' pair
constexpr int stalledVoices = 64;
constexpr int firstStalledKey = 20;
constexpr int stalledRootKey = firstStalledKey + stalledVoices / 2;
constexpr int otherKeys[] = { 100, 103, 107, 110 };

// 16-bit noise; a silent tail keeps a stream's reads past the end out of
// the comparisons.
std::vector<std::int32_t> noise (int frames, int channels, std::uint32_t seed)
{
    std::vector<std::int32_t> samples;
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
        {
            seed = seed * 1664525u + 1013904223u;
            samples.push_back (i >= frames - 16 ? 0 : static_cast<std::int32_t> (seed >> 16) - 32768);
        }
    return samples;
}

using Block = std::vector<std::vector<float>>;

// An instrument that streams in halves of 4096 frames. Its first group
// (output pair 1) plays the stalled file on 64 keys, through one zone or
// through a zone per key; its second group (pair 2) plays another file on
// a few high keys, whose notes end within the preload and the two halves
// that the start's request fills.
struct Rig
{
    MInstrument instrument;
    std::vector<MZone*> stalledZones;

    Rig (const std::string& stalledPath, const std::string& otherPath, bool zonePerKey)
    {
        auto& settings = instrument.editSettings();
        settings.streaming = 1;
        settings.sixteenBit = 1;
        settings.streamLength = halfLength;
        settings.voiceCount = stalledVoices + 8;
        rebuildVoicePool (instrument);

        MGroup* stalledGroup = instrument.getGroup (0);
        stalledGroup->settings.outputPair = 1;
        for (int z = 0; z < (zonePerKey ? stalledVoices : 1); ++z)
        {
            auto* zone = new MZone (&instrument, stalledPath);
            zone->settings.rootKey = stalledRootKey;
            zone->settings.keyLow = zonePerKey ? firstStalledKey + z : firstStalledKey;
            zone->settings.keyHigh = zonePerKey ? firstStalledKey + z : firstStalledKey + stalledVoices - 1;
            zone->settings.velocityHigh = 127;
            zone->validateLoop();
            EXPECT_TRUE (stalledGroup->addZone (zone));
            stalledZones.push_back (zone);
        }

        MGroup* otherGroup = instrument.addGroup ("other");
        otherGroup->settings.outputPair = 2;
        instrument.activateGroup (otherGroup);
        auto* zone = new MZone (&instrument, otherPath);
        zone->settings.rootKey = otherKeys[0];
        zone->settings.keyLow = otherKeys[0];
        zone->settings.keyHigh = 127;
        zone->settings.velocityHigh = 127;
        zone->validateLoop();
        EXPECT_TRUE (otherGroup->addZone (zone));

        instrument.setRenderingOffline (true);
    }

    Block render()
    {
        Block out (numChannels, std::vector<float> (blockFrames));
        float* channels[numChannels];
        for (int c = 0; c < numChannels; ++c)
            channels[c] = out[static_cast<std::size_t> (c)].data();
        instrument.render (channels, numChannels, blockFrames);
        return out;
    }

    int pendingRefills() const
    {
        int pending = 0;
        for (int v = 0; v < instrument.getNumVoices(); ++v)
            pending += static_cast<MDSVoice*> (instrument.getVoice (v))->getPendingRefills();
        return pending;
    }

    MRenderEngine& engine() { return instrument.getRenderEngine(); }
};

struct ReleaseAtEnd
{
    ~ReleaseAtEnd() { stall::release(); }
};

// Plays `blocks` blocks on a thread of their own. When they have not all
// been rendered after a minute (waiting per half, they would take hours),
// the stall is released so that the render can end, and the result says so.
bool renderWithWatchdog (Rig& rig, int blocks, std::vector<Block>& out)
{
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::thread audio ([&] {
        for (int b = 0; b < blocks; ++b)
            out.push_back (rig.render());
        const std::lock_guard<std::mutex> guard (lock);
        done = true;
        finished.notify_all();
    });
    bool inTime = false;
    {
        std::unique_lock<std::mutex> guard (lock);
        inTime = finished.wait_for (guard, std::chrono::seconds (60), [&] { return done; });
    }
    if (! inTime)
        stall::release();
    audio.join();
    return inTime;
}

// Starts the other voices and lets the streaming thread fill their halves,
// then starts the 64 voices on the stalled file: blocks[0] and blocks[1].
void startNotes (Rig& rig, std::vector<Block>& blocks)
{
    for (int key : otherKeys)
        rig.instrument.queueMidiEvent (0x90, 0, key, 100, 0);
    blocks.push_back (rig.render());
    ASSERT_TRUE (eventually ([&] { return rig.pendingRefills() == 0; }));
    for (int k = 0; k < stalledVoices; ++k)
        rig.instrument.queueMidiEvent (0x90, 0, firstStalledKey + k, 100, k);
    blocks.push_back (rig.render());
}

std::vector<float> pair (const std::vector<Block>& blocks, int pairIndex, int channel)
{
    std::vector<float> samples;
    for (const auto& block : blocks)
    {
        const auto& c = block[static_cast<std::size_t> (2 * pairIndex + channel)];
        samples.insert (samples.end(), c.begin(), c.end());
    }
    return samples;
}
} // namespace

TEST (StalledStream, AnOfflineRenderOn64VoicesOfAFileThatStopsAnsweringEndsAndRecovers)
{
    ASSERT_TRUE (stall::available());
    testkit::TempFolder folder ("stalled-stream");
    // Four seconds of the stalled file: its voices need a new half every
    // 93 ms at the root key, several in each block at the top.
    const auto stalledPath = folder.path() + "/stalled.wav";
    ASSERT_TRUE (testkit::WaveWriter().format (1, 16, 44100).pcm (noise (4 * 44100, 1, 1)).write (stalledPath));
    const auto otherPath = folder.path() + "/other.wav";
    ASSERT_TRUE (testkit::WaveWriter().format (2, 16, 44100).pcm (noise (3 * halfLength - 200, 2, 2)).write (otherPath));

    constexpr int seconds = 2;
    constexpr int blocks = seconds * 44100 / blockFrames;

    struct Case
    {
        const char* name;
        bool zonePerKey;
    };
    for (const Case c : { Case { "one zone", false }, Case { "a zone per key", true } })
    {
        SCOPED_TRACE (c.name);

        // What nothing stalls sounds like.
        std::vector<Block> reference;
        {
            Rig rig (stalledPath, otherPath, c.zonePerKey);
            startNotes (rig, reference);
            for (int b = 2; b < blocks; ++b)
                reference.push_back (rig.render());
            EXPECT_EQ (rig.engine().getTimedOutWaits(), 0u);
        }
        ASSERT_GT (std::abs (pair (reference, 1, 0).back()) + std::abs (pair (reference, 1, 0)[blocks * blockFrames / 2]), 0.0f)
            << "the stalled voices do not stream for the whole render: the test proves nothing";

        Rig rig (stalledPath, otherPath, c.zonePerKey);
        // Whatever fails, the streaming thread leaves the read before the
        // instrument goes.
        const ReleaseAtEnd releaseAtEnd;
        std::vector<Block> heard;
        ASSERT_TRUE (stall::block (stalledPath));
        startNotes (rig, heard);
        ASSERT_TRUE (stall::waitForStalledReads (1, 60000)) << "the streaming thread never read the stalled file";

        const bool inTime = renderWithWatchdog (rig, blocks - 2, heard);
        EXPECT_TRUE (inTime) << "the render of " << seconds << " s did not end within a minute";

        // Waiting ended once, for the one read that never came back: every
        // later half of the stalled file, whichever zone, played silence
        // without a wait, however many voices asked.
        auto& engine = rig.engine();
        EXPECT_GE (engine.getTimedOutWaits(), 1u);
        EXPECT_LE (engine.getTimedOutWaits(), 2u);
        EXPECT_LE (rig.instrument.getOfflineWaitMicroseconds(), 2u * 1000u * MRenderEngine::blockStallLimitMs + 500000u);
        EXPECT_GE (engine.getStalledHalves(), static_cast<std::uint64_t> (stalledVoices));
        const auto stalledFiles = engine.getStalledFiles();
        ASSERT_EQ (stalledFiles.size(), 1u);
        EXPECT_EQ (stalledFiles[0].path, stalledPath);
        EXPECT_FALSE (stalledFiles[0].embedded);

        // The voices on the other file sound exactly as without the stall.
        for (int channel : { 0, 1 })
            ASSERT_EQ (pair (heard, 2, channel), pair (reference, 2, channel)) << "channel " << channel;

        // The stalled voices play their preload, then silence: the lowest
        // has spent its preload after halfLength / ratio frames.
        const double lowestRatio = std::exp2 (-(stalledRootKey - firstStalledKey) / 12.0);
        const auto silentFrom = static_cast<std::size_t> (blockFrames + stalledVoices + 4 + halfLength / lowestRatio);
        const auto stalledLeft = pair (heard, 1, 0);
        EXPECT_NE (std::vector<float> (stalledLeft.begin(), stalledLeft.begin() + blockFrames * 4),
                   std::vector<float> (static_cast<std::size_t> (blockFrames * 4), 0.0f));
        for (std::size_t i = silentFrom; i < stalledLeft.size(); ++i)
            ASSERT_EQ (stalledLeft[i], 0.0f) << "frame " << i;

        // Released, the read comes back and the stream is waited for again:
        // a new note on it plays exactly as on a file that never stalled.
        const auto timedOut = engine.getTimedOutWaits();
        const auto stalledHalves = engine.getStalledHalves();
        stall::release();
        ASSERT_TRUE (eventually ([&] { return rig.stalledZones[0]->getStreamReads() > 0; }));
        rig.instrument.stopAllVoices();
        ASSERT_TRUE (eventually ([&] { return rig.pendingRefills() == 0; }));
        for (auto* zone : rig.stalledZones)
            EXPECT_FALSE (zone->isStreamStalled());

        Rig fresh (stalledPath, otherPath, c.zonePerKey);
        std::vector<Block> again, expected;
        for (auto* r : { &rig, &fresh })
            r->instrument.queueMidiEvent (0x90, 0, stalledRootKey + 7, 100, 0);
        for (int b = 0; b < 12; ++b)
        {
            again.push_back (rig.render());
            expected.push_back (fresh.render());
        }
        EXPECT_EQ (pair (again, 1, 0), pair (expected, 1, 0));
        EXPECT_EQ (engine.getTimedOutWaits(), timedOut);
        EXPECT_EQ (engine.getStalledHalves(), stalledHalves);
    }
}
#endif
