#pragma once

#include "plugin/RenderPace.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>

// How a VST2 host renders, asked every block: JUCE's VST2 client asks the
// host only when processing resumes and at the first block, so a host that
// starts an export mid-session would stay "real time". A host that does not
// answer (many never do) is judged by its pace instead.
//
// Only JUCE's VST2 client hands over a host callback; without one (the VST3
// client, a processor made without a client) every block reads "unknown,
// real time" and nothing is measured.
class CHostRenderMode
{
public:
    using HostCallback = std::function<juce::VSTCallbackHandler::VstHostCallbackType>;

    // Host thread, once, before the host processes.
    void setHostCallback (HostCallback callback);

    struct Block
    {
        bool levelKnown = false;   // the host answered with a process level
        bool offline = false;      // the host said it renders offline
        bool aheadOfClock = false; // no answer, and the host renders well ahead of the wall clock
    };

    // Audio thread, at the start of each block: asks the host and, when it
    // does not answer, measures its pace.
    Block blockStarted (int numSamples, double sampleRate) noexcept;
    // Audio thread, once the block is rendered, with the time the render
    // spent waiting for the streaming thread.
    void blockEnded (std::uint64_t waitedMicroseconds) noexcept;

private:
    HostCallback hostCallback;
    std::atomic<bool> hasHostCallback { false };
    CRenderPace pace;
};
