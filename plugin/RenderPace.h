#pragma once

#include <array>
#include <cstdint>

// Tells whether a host renders well ahead of the wall clock: an export by a
// host that never says it renders offline. Audio thread only; no allocation,
// no lock, a fixed ring of time buckets.
//
// Ahead: over the last two seconds the host asked for more than three seconds
// of audio, and over about the last quarter of a second for clearly more
// audio than time (a quarter more). The second condition ends the guess as
// soon as the host slows to real time, instead of when the fast part has left
// the two-second window.
//
// Times are in the platform clock's wrapping milliseconds.
class CRenderPace
{
public:
    static constexpr std::uint32_t windowMs = 2000;
    static constexpr double aheadAudioSeconds = 3.0;
    static constexpr std::uint32_t recentWindowMs = 250;
    static constexpr double recentPaceFactor = 1.25;
    static constexpr std::uint32_t bucketMs = 25;
    static constexpr int numBuckets = 96; // 2.4 s: the window and some to spare

    // A block of numSamples at sampleRate begins at nowMs. Returns whether
    // the host renders ahead of the wall clock, this block counted.
    bool blockStarted (std::uint32_t nowMs, int numSamples, double sampleRate) noexcept;

    // The block that began last has been rendered; waitedMs of it went to
    // waiting for the streaming thread. That time is ours, not the host's,
    // and is left out of the pace: our own waits (a starved streaming thread)
    // must not end the guess that makes us wait.
    void blockEnded (double waitedMs) noexcept;

    bool isAhead() const noexcept { return ahead; }
    void reset() noexcept;

private:
    struct Bucket
    {
        std::uint32_t startMs = 0;
        std::int64_t samples = 0;
    };

    double audioSecondsSince (std::uint32_t hostNow, std::uint32_t spanMs) const noexcept;
    bool recentlyAhead (std::uint32_t hostNow, int blockSamples) const noexcept;

    std::array<Bucket, numBuckets> buckets {};
    int newest = -1; // -1: no bucket yet
    double countedRate = 0.0;
    // The host's clock: wall time less the time we spent waiting.
    std::uint32_t heldUpMs = 0;
    double heldUpFraction = 0.0;
    bool ahead = false;
};
