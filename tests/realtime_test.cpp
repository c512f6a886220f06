// The rendering thread never allocates, waits for a lock, a condition or a
// sleep, nor makes input/output system calls, whatever the other threads do.
#include "engine/instrument/Group.h"
#include "engine/instrument/Instrument.h"
#include "engine/voices/StreamingVoice.h"
#include "engine/instrument/Zone.h"
#include "tests/realtime/RealtimeCounters.h"
#include "tools/testkit/WaveWriter.h"
#include "tests/VoicePool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
std::string writeTone (const std::string& name, int frames)
{
    const auto dir = std::filesystem::path (::testing::TempDir()) / ("zsp-realtime-" + std::to_string (::getpid()));
    std::filesystem::create_directories (dir);
    const auto path = (dir / name).string();
    std::vector<std::int32_t> samples;
    for (int i = 0; i < frames; ++i)
        samples.push_back ((i * 37) % 20000 - 10000);
    EXPECT_TRUE (testkit::WaveWriter().format (1, 16, 44100).pcm (samples).write (path));
    return path;
}

std::string describe (const rtcheck::Counts& c)
{
    return "allocations " + std::to_string (c.allocations) + ", lock waits " + std::to_string (c.lockWaits)
         + ", waits " + std::to_string (c.waits) + ", system calls " + std::to_string (c.systemCalls);
}
} // namespace

TEST (RealTime, RenderNeverAllocatesWaitsOrCallsTheSystem)
{
    MInstrument instrument;
    instrument.editSettings().streaming = 1;
    instrument.editSettings().sixteenBit = 1;
    instrument.editSettings().streamLength = 512; // short halves: many refills and half switches
    instrument.editSettings().voiceCount = 8;
    rebuildVoicePool (instrument);
    auto* zone = new MZone (&instrument, writeTone ("tone.wav", 30000));
    zone->settings.rootKey = 60;
    zone->settings.keyHigh = 127;
    zone->settings.velocityHigh = 127;
    zone->settings.loopMode = 2;
    zone->settings.loopStart = 1000;
    zone->settings.loopEnd = 29000;
    zone->validateLoop();
    ASSERT_TRUE (instrument.getGroup (0)->addZone (zone));
    instrument.getGroup (0)->settings.zoneChoice = 3; // random choice
    instrument.editSettings().filterType = 1;
    instrument.editSettings().lfoTarget = 3;
    instrument.editSettings().lfoDepth = 0.5f;
    instrument.setSampleRate (44100.0f);
    instrument.applySettings();

    // Other threads at the same time: a loader resetting controllers and
    // applying settings, a message thread queueing events.
    std::atomic<bool> stop { false };
    std::thread loader ([&] {
        for (int i = 0; ! stop.load(); ++i)
        {
            storeSetting (instrument.editSettings().cutoff, (i % 100) / 100.0f);
            instrument.applySettings();
            if (i % 50 == 0)
                instrument.resetControllers();
            std::this_thread::yield();
        }
    });
    std::thread message ([&] {
        for (int i = 0; ! stop.load(); ++i)
        {
            instrument.queueMidiEvent (0xb0, 0, 1, i % 128, -1);
            std::this_thread::yield();
        }
    });

    constexpr int frames = 64;
    std::vector<float> buffer (2 * frames);
    float* channels[] = { buffer.data(), buffer.data() + frames };
    const int controllers[] = { 7, 8, 10, 72, 73, 74, 75, 76, 91 };

    rtcheck::Counts counts;
    {
        const rtcheck::ScopedRealtimeCounting counting;
        for (int block = 0; block < 3000; ++block)
        {
            // What a host's process call brings: notes, controllers, program
            // changes, bends, and parameter changes applied in place.
            const int key = 36 + (block * 7) % 48;
            instrument.queueMidiEvent (0x90, 0, key, 100, block % frames);
            if (block >= 4)
                instrument.queueMidiEvent (0x80, 0, 36 + ((block - 4) * 7) % 48, 0, (block + 9) % frames);
            instrument.queueMidiEvent (0xb0, 0, controllers[block % 9], (block * 13) % 128, (block * 5) % frames);
            instrument.queueMidiEvent (0xe0, 0, 0, (block * 3) % 128, 10);
            if (block % 40 == 0)
                instrument.queueMidiEvent (0xc0, 0, block % 128, 0, 20);
            if (block % 500 == 0)
                instrument.queueMidiEvent (0xb0, 0, 121, 0, 30);
            if (block % 10 == 0)
            {
                storeSetting (instrument.editSettings().lfoShape, block % 5);
                storeSetting (instrument.editSettings().gain, -static_cast<float> (block % 20));
                instrument.applySettings();
            }
            instrument.render (channels, 2, frames);
        }
        counts = counting.counts();
    }

    stop = true;
    loader.join();
    message.join();

    EXPECT_EQ (counts.allocations, 0) << describe (counts);
    EXPECT_EQ (counts.lockWaits, 0) << describe (counts);
    EXPECT_EQ (counts.waits, 0) << describe (counts);
    EXPECT_EQ (counts.systemCalls, 0) << describe (counts);

    // Streaming notes did play and ask for refills, which the streaming
    // thread served. It is woken through futex wakes (which never block)
    // only when it sleeps; on a busy machine it may never sleep.
    std::uint64_t underruns = 0, served = 0;
    for (int i = 0; i < instrument.getNumVoices(); ++i)
    {
        const auto* voice = static_cast<MDSVoice*> (instrument.getVoice (i));
        underruns += voice->getUnderrunFrames();
        served += voice->getServedRequests();
    }
    RecordProperty ("futexWakes", std::to_string (counts.futexWakes));
    RecordProperty ("underrunFrames", std::to_string (underruns));
    EXPECT_GT (served, 0u);
}

TEST (RealTime, CountersSeeWhatTheyCount)
{
    // The interposition works in this executable: each kind is seen.
    std::mutex mutex;
    rtcheck::Counts counts;
    {
        const rtcheck::ScopedRealtimeCounting counting;
        { const std::lock_guard<std::mutex> guard (mutex); }
        auto p = std::make_unique<int> (1);
        std::this_thread::sleep_for (std::chrono::microseconds (1));
#ifndef _WIN32
        ASSERT_EQ (::write (-1, "", 0), -1);
#endif
        counts = counting.counts();
    }
    EXPECT_EQ (counts.lockWaits, 1);
    EXPECT_GE (counts.allocations, 1);
    EXPECT_GE (counts.waits, 1);
#ifndef _WIN32
    // Windows: input and output go straight to DLL imports the counters
    // cannot wrap; the same code is counted on Linux.
    EXPECT_EQ (counts.systemCalls, 1);
#endif
}
