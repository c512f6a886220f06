#include "plugin/RenderPace.h"

#include <cmath>

namespace
{
// A difference of wrapping millisecond times; a "negative" one (a time
// before the reference) reads as 0.
std::uint32_t elapsed (std::uint32_t now, std::uint32_t since) noexcept
{
    const std::uint32_t d = now - since;
    return d < 0x80000000u ? d : 0u;
}
} // namespace

void CRenderPace::reset() noexcept
{
    buckets.fill ({});
    newest = -1;
    countedRate = 0.0;
    heldUpMs = 0;
    heldUpFraction = 0.0;
    ahead = false;
}

bool CRenderPace::blockStarted (std::uint32_t nowMs, int numSamples, double sampleRate) noexcept
{
    if (! std::isfinite (sampleRate) || sampleRate <= 0.0 || numSamples < 0)
    {
        reset();
        return false;
    }
    // Samples are counted at one rate; a new rate starts over.
    if (sampleRate != countedRate)
    {
        reset();
        countedRate = sampleRate;
    }

    // Never back in time: the waits are timed by another clock than ours.
    std::uint32_t hostNow = nowMs - heldUpMs;
    if (newest >= 0 && elapsed (hostNow, buckets[(size_t) newest].startMs) == 0)
        hostNow = buckets[(size_t) newest].startMs;
    if (newest < 0 || elapsed (hostNow, buckets[(size_t) newest].startMs) >= bucketMs)
    {
        // After a pause longer than the ring, every bucket is stale.
        if (newest < 0 || elapsed (hostNow, buckets[(size_t) newest].startMs) >= bucketMs * numBuckets)
        {
            buckets.fill ({});
            newest = 0;
        }
        else
        {
            newest = (newest + 1) % numBuckets;
        }
        buckets[(size_t) newest] = { hostNow, 0 };
    }
    buckets[(size_t) newest].samples += numSamples;

    ahead = audioSecondsSince (hostNow, windowMs) > aheadAudioSeconds && recentlyAhead (hostNow, numSamples);
    return ahead;
}

void CRenderPace::blockEnded (double waitedMs) noexcept
{
    if (! std::isfinite (waitedMs) || waitedMs <= 0.0)
        return;
    // Whole milliseconds move the host's clock; wrapping like the clock.
    heldUpFraction += std::fmod (waitedMs, 4294967296.0);
    const double whole = std::floor (heldUpFraction);
    heldUpMs += static_cast<std::uint32_t> (whole);
    heldUpFraction -= whole;
}

double CRenderPace::audioSecondsSince (std::uint32_t hostNow, std::uint32_t spanMs) const noexcept
{
    std::int64_t samples = 0;
    for (const auto& bucket : buckets)
        if (bucket.samples > 0 && hostNow - bucket.startMs < spanMs)
            samples += bucket.samples;
    return static_cast<double> (samples) / countedRate;
}

bool CRenderPace::recentlyAhead (std::uint32_t hostNow, int blockSamples) const noexcept
{
    // From the arrival of a block at least the recent span ago (a bucket
    // starts with a block) to this block's: the audio asked for meanwhile
    // against the time that passed. At real-time pace the two differ by less
    // than a block, whatever the block size.
    std::int64_t samples = -blockSamples;
    std::uint32_t spanMs = 0;
    for (int i = 0; i < numBuckets; ++i)
    {
        const auto& bucket = buckets[(size_t) ((newest - i + numBuckets) % numBuckets)];
        const std::uint32_t age = hostNow - bucket.startMs;
        if (bucket.samples <= 0 || age >= windowMs)
            break;
        samples += bucket.samples;
        spanMs = age;
        if (age >= recentWindowMs)
            break;
    }
    return static_cast<double> (samples) > recentPaceFactor * spanMs / 1000.0 * countedRate;
}
