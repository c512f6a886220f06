#pragma once

#include <string>

// Callbacks from the engine to the processor. Each runs on the thread that
// caused it; the engine never queues them. groupStateChanged and
// parametersApplied also run on the audio thread (MIDI group triggers,
// controllers, parameter changes inside the process call): they must not
// block, allocate or call into the system.
class ZSEDelegate
{
public:
    // After each zone was opened during a load; false cancels the load.
    virtual bool loadingProgress (float fraction, const std::string& groupName, const std::string& sampleName) = 0;

    // The active groups changed.
    virtual void groupStateChanged() = 0;

    // A sample could not be opened. The buffer (512 bytes, zero-filled) gets a
    // NUL-terminated UTF-8 path to try instead, or stays empty.
    virtual void requestFolderLocation (const std::string& failedPath, char* buffer) = 0;

    // End of every settings application.
    virtual void parametersApplied() = 0;

    // Asked on the loading thread between the steps of a load, and between
    // the bounded steps of each large read; true ends the load as a false
    // loadingProgress does. Lock-free: it is asked often.
    virtual bool loadingCancelled() { return false; }

protected:
    ~ZSEDelegate() = default;
};

constexpr int folderRequestBufferSize = 512;
