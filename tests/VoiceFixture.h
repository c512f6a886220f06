// Shared fixture for the voice, dispatch and render tests: an instrument with
// a plain (memory) voice pool, small WAVE files in a temporary folder, zones
// built from them, MIDI sent through the queue and blocks rendered.
#pragma once

#include "tools/testkit/TempFolder.h"
#include "engine/instrument/Group.h"
#include "engine/instrument/Instrument.h"
#include "engine/voices/Voice.h"
#include "engine/instrument/Zone.h"
#include "platform/Platform.h"
#include "tools/testkit/WaveWriter.h"
#include "tests/VoicePool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace voicetest
{

inline std::atomic<std::uint32_t> fakeNow { 1000 };
inline std::uint32_t fakeClock() { return fakeNow.load(); }

// Replaces the millisecond clock for the life of the object.
struct FakeClock
{
    explicit FakeClock (std::uint32_t start = 1000)
    {
        fakeNow = start;
        platform::setClockForTesting (&fakeClock);
    }
    ~FakeClock() { platform::setClockForTesting (nullptr); }
    void advance (std::uint32_t ms) { fakeNow += ms; }
};

// Counts the engine's group and settings callbacks.
class CountingDelegate : public ZSEDelegate
{
public:
    bool loadingProgress (float, const std::string&, const std::string&) override { return true; }
    void groupStateChanged() override { ++groupChanges; }
    void requestFolderLocation (const std::string&, char*) override {}
    void parametersApplied() override { ++applied; }
    int groupChanges = 0;
    int applied = 0;
};

class VoiceFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (folder.isValid());
        dir = folder.path();
        usePool (8);
    }

    // Memory voices (zones made afterwards hold their whole sample).
    void usePool (int voiceCount)
    {
        instrument.editSettings().streaming = 0;
        instrument.editSettings().voiceCount = voiceCount;
        rebuildVoicePool (instrument);
    }

    std::string writeWave (const std::string& name, const std::vector<std::int32_t>& samples, int channels = 1, int rate = 44100)
    {
        const std::string path = dir + "/" + name;
        EXPECT_TRUE (testkit::WaveWriter().format (channels, 16, rate).pcm (samples).write (path));
        return path;
    }

    // 16-bit sine; amplitude 16384 is 0.5 in the engine.
    std::string sineWave (const std::string& name, double hz, int frames, int amplitude = 16384)
    {
        std::vector<std::int32_t> samples (static_cast<std::size_t> (frames));
        for (int i = 0; i < frames; ++i)
            samples[static_cast<std::size_t> (i)] = static_cast<std::int32_t> (std::lround (amplitude * std::sin (2.0 * 3.14159265358979323846 * hz * i / 44100.0)));
        return writeWave (name, samples);
    }

    // Constant level: value / 32768 in the engine.
    std::string dcWave (const std::string& name, int value, int frames = 44100)
    {
        return writeWave (name, std::vector<std::int32_t> (static_cast<std::size_t> (frames), value));
    }

    // A zone over every key and velocity, root key 60, no envelope beyond the
    // sample's defaults; `configure` changes its settings before it joins.
    MZone* addZone (MGroup* group, const std::string& path, const std::function<void (MZoneSettings&)>& configure = {})
    {
        auto* zone = new MZone (&instrument, path);
        auto& s = zone->settings;
        s.rootKey = 60;
        s.keyLow = 0;
        s.keyHigh = 127;
        s.velocityLow = 0;
        s.velocityHigh = 127;
        if (configure)
            configure (s);
        zone->validateLoop();
        EXPECT_TRUE (group->addZone (zone));
        return zone;
    }

    MGroup* defaultGroup() { return instrument.getGroup (0); }

    void send (int status, int data1, int data2, int offset = 0)
    {
        instrument.queueMidiEvent (status & 0xf0, status & 0x0f, data1, data2, offset);
    }

    // Renders one block and returns every channel.
    std::vector<std::vector<float>> render (int frames, int channels = 2)
    {
        std::vector<std::vector<float>> out (static_cast<std::size_t> (channels), std::vector<float> (static_cast<std::size_t> (frames)));
        std::vector<float*> pointers;
        for (auto& c : out)
            pointers.push_back (c.data());
        instrument.render (pointers.data(), channels, frames);
        return out;
    }

    std::vector<float> renderLeft (int frames) { return render (frames)[0]; }

    int playingVoices() const
    {
        int count = 0;
        for (int i = 0; i < instrument.getNumVoices(); ++i)
            count += instrument.getVoice (i)->isPlaying() ? 1 : 0;
        return count;
    }

    // The playing voice of a zone, if any.
    MVoice* voiceOf (const MZone* zone) const
    {
        for (int i = 0; i < instrument.getNumVoices(); ++i)
            if (auto* v = instrument.getVoice (i); v->isPlaying() && v->getZone() == zone)
                return v;
        return nullptr;
    }

    testkit::TempFolder folder { "voice" };
    std::string dir;
    MInstrument instrument;
};

inline float peak (const std::vector<float>& samples, std::size_t from = 0)
{
    float p = 0.0f;
    for (std::size_t i = from; i < samples.size(); ++i)
        p = std::max (p, std::fabs (samples[i]));
    return p;
}

inline int zeroCrossings (const std::vector<float>& samples, std::size_t from = 0)
{
    int count = 0;
    for (std::size_t i = from + 1; i < samples.size(); ++i)
        count += (samples[i - 1] < 0.0f) != (samples[i] < 0.0f) ? 1 : 0;
    return count;
}

} // namespace voicetest
