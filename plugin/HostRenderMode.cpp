/*
 * Asks the VST2 host for its process level at each block and, when it gives none of the defined
 * levels, falls back on the pace measured against the wall clock. The callback is stored once and
 * then published by the atomic flag, which the audio thread checks before each use.
 */
#include "plugin/HostRenderMode.h"

#include "platform/Platform.h"

#include "pluginterfaces/vst2.x/aeffectx.h"

void CHostRenderMode::setHostCallback (HostCallback callback)
{
    // A second callback is ignored, because the audio thread reads hostCallback without a lock
    // once the flag is set.
    if (callback == nullptr || hasHostCallback.load (std::memory_order_acquire))
        return;
    hostCallback = std::move (callback);
    hasHostCallback.store (true, std::memory_order_release);
}

CHostRenderMode::Block CHostRenderMode::blockStarted (int numSamples, double sampleRate) noexcept
{
    Block block;
    if (! hasHostCallback.load (std::memory_order_acquire))
        return block;

    const auto level = hostCallback (audioMasterGetCurrentProcessLevel, 0, 0, nullptr, 0.0f);
    // Only the levels the interface defines count; 0 is "not supported", and
    // anything else says nothing either.
    block.levelKnown = level >= kVstProcessLevelUser && level <= kVstProcessLevelOffline;
    block.offline = level == kVstProcessLevelOffline;

    const bool ahead = pace.blockStarted (platform::timeGetTime(), numSamples, sampleRate);
    // The pace is measured every block, but only decides the result when the level is unknown.
    block.aheadOfClock = ! block.levelKnown && ahead;
    return block;
}

void CHostRenderMode::blockEnded (std::uint64_t waitedMicroseconds) noexcept
{
    // Microseconds become milliseconds here: 2500 waited gives 2.5.
    if (hasHostCallback.load (std::memory_order_acquire))
        pace.blockEnded (static_cast<double> (waitedMicroseconds) / 1000.0);
}
