// The pace estimator that tells a VST2 export from playback when the host
// does not say which it is, driven by a simulated host and clock.
#include "plugin/RenderPace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSamples = 512;
constexpr double blockMs = blockSamples * 1000.0 / rate;

// A stretch of the host's behaviour: blocks asked for at `speed` times real
// time, each of our renders taking `renderMs`, of which `waitedMs` waiting for
// the streaming thread.
struct Phase
{
    double speed;
    double wallMs;
    double renderMs = 0.0;
    double waitedMs = 0.0;
};

struct Sample
{
    double wallMs;
    bool ahead;
};

// Plays the phases against a fresh estimator, the clock starting at startMs;
// the estimate after each block, by wall time since the start.
std::vector<Sample> play (const std::vector<Phase>& phases, std::uint32_t startMs)
{
    CRenderPace pace;
    std::vector<Sample> samples;
    double t = 0.0, phaseEnd = 0.0;
    for (const auto& phase : phases)
    {
        phaseEnd += phase.wallMs;
        if (phase.speed <= 0.0) // the host asks for nothing meanwhile
            t = phaseEnd;
        while (t < phaseEnd)
        {
            const auto now = static_cast<std::uint32_t> (startMs + static_cast<std::uint64_t> (t));
            samples.push_back ({ t, pace.blockStarted (now, blockSamples, rate) });
            EXPECT_EQ (samples.back().ahead, pace.isAhead());
            pace.blockEnded (phase.waitedMs);
            t += std::max (blockMs / phase.speed, phase.renderMs);
        }
    }
    return samples;
}

// The estimate of the last block that began at or before the time.
bool aheadAt (const std::vector<Sample>& samples, double wallMs)
{
    bool ahead = false;
    for (const auto& s : samples)
        if (s.wallMs <= wallMs)
            ahead = s.ahead;
    return ahead;
}
} // namespace

TEST (RenderPace, CallsAHostAheadOnlyWhenItOutrunsTheClockAndNoLonger)
{
    struct Check
    {
        double wallMs;
        bool ahead;
    };
    struct Case
    {
        const char* name;
        std::vector<Phase> phases;
        std::vector<Check> checks;
        bool neverAhead = false;
        bool staysAheadOnceAhead = false;
        std::uint32_t startMs = 1000;
    };
    const Case cases[] = {
        { "real time", { { 1.0, 10000 } }, {}, true },
        { "1.4 times real time: under 3 s in 2 s", { { 1.4, 10000 } }, {}, true },
        // 3 s of audio after 1875 ms.
        { "1.6 times real time", { { 1.6, 10000 } }, { { 1800, false }, { 1950, true }, { 9990, true } }, false, true },
        // 3 s of audio after 300 ms.
        { "10 times real time", { { 10.0, 5000 } }, { { 250, false }, { 350, true }, { 4990, true } }, false, true },
        { "10 times real time across the clock's wrap", { { 10.0, 5000 } }, { { 250, false }, { 350, true }, { 4990, true } },
          false, true, 0xffffffffu - 1500 },
        // Ends within the quarter second of real-time pace, not when the fast
        // part has left the two-second window.
        { "10 times real time, then real time", { { 10.0, 3000 }, { 1.0, 5000 } },
          { { 2990, true }, { 3350, false }, { 4000, false }, { 7990, false } } },
        { "real time after half a second handed over at once", { { 50.0, 10 }, { 1.0, 10000 } }, {}, true },
        // Our own waits for the streaming thread are not the host slowing
        // down: one long one, or a starved streaming thread holding up every
        // block so that the wall-clock pace is barely real time.
        { "10 times real time with a render held up 400 ms", { { 10.0, 1000 }, { 10.0, 1, 400.0, 400.0 }, { 10.0, 2000 } },
          { { 350, true }, { 1500, true }, { 2990, true } }, false, true },
        { "10 times real time, every block waiting 9 ms", { { 10.0, 1000 }, { 10.0, 4000, 10.0, 9.0 } },
          { { 350, true }, { 4990, true } }, false, true },
        // A render that takes long without waiting is not discounted: a
        // real-time host whose render overran is still a real-time host.
        { "real time with a render that overran 400 ms", { { 1.0, 1000 }, { 1.0, 1, 400.0 }, { 1.0, 3000 } }, {}, true },
        { "real time, every block's render taking most of it", { { 1.0, 5000, 9.0 } }, {}, true },
        { "a host that pauses for a minute and goes on in real time", { { 10.0, 1000 }, { 0.0, 60000 }, { 1.0, 3000 } },
          { { 990, true }, { 61100, false }, { 63990, false } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto samples = play (c.phases, c.startMs);
        ASSERT_FALSE (samples.empty());
        for (const auto& check : c.checks)
            EXPECT_EQ (aheadAt (samples, check.wallMs), check.ahead) << "at " << check.wallMs << " ms";

        // The first block that breaks the case's rule, if any.
        bool wasAhead = false;
        const Sample* broken = nullptr;
        for (const auto& s : samples)
        {
            if ((c.neverAhead && s.ahead) || (c.staysAheadOnceAhead && wasAhead && ! s.ahead))
            {
                broken = &s;
                break;
            }
            wasAhead = wasAhead || s.ahead;
        }
        EXPECT_EQ (broken, nullptr) << (c.neverAhead ? "ahead" : "dropped") << " at " << broken->wallMs << " ms";
    }
}

TEST (RenderPace, StartsOverAtANewSampleRateOrAnUnusableOne)
{
    // Fast at 48 kHz; the first block at another rate counts only itself.
    for (const double newRate : { 96000.0, 0.0, -1.0, std::numeric_limits<double>::quiet_NaN() })
    {
        SCOPED_TRACE (newRate);
        CRenderPace pace;
        std::uint32_t now = 0;
        for (int block = 0; block < 400; ++block, ++now)
            pace.blockStarted (now, blockSamples, rate);
        ASSERT_TRUE (pace.isAhead());
        EXPECT_FALSE (pace.blockStarted (now, blockSamples, newRate));
        EXPECT_FALSE (pace.isAhead());
    }
}
