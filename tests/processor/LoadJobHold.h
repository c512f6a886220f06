#pragma once

#include "plugin/Processor.h"

#include <condition_variable>
#include <memory>
#include <mutex>

// Holds the processor's load jobs at their start until release, before they
// read anything: a load that fails its checks (and so never takes the
// structure) cannot end while held. Made while no job is queued.
class LoadJobHold
{
public:
    explicit LoadJobHold (CZSP& processor) : gate (std::make_shared<Gate>())
    {
        processor.setLoadJobHook ([gate = gate] (const juce::String&) {
            std::unique_lock<std::mutex> lock (gate->mutex);
            gate->changed.wait (lock, [&] { return gate->open; });
        });
    }

    ~LoadJobHold()
    {
        {
            const std::lock_guard<std::mutex> lock (gate->mutex);
            gate->open = true;
        }
        gate->changed.notify_all();
    }

    LoadJobHold (const LoadJobHold&) = delete;
    LoadJobHold& operator= (const LoadJobHold&) = delete;

private:
    struct Gate
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
    };
    std::shared_ptr<Gate> gate;
};
