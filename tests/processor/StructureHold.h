#pragma once

#include "engine/instrument/Instrument.h"

#include <condition_variable>
#include <mutex>
#include <thread>

// Holds the engine's structure on another thread, so the loader's next job
// waits until release: a restore at its start, a load once the file has
// passed its checks (LoadJobHold holds a load before them).
class StructureHold
{
public:
    explicit StructureHold (MInstrument& engine)
        : thread ([this, &engine] {
              MInstrument::ScopedStructureChange change (engine);
              std::unique_lock<std::mutex> lock (mutex);
              held = true;
              changed.notify_all();
              changed.wait (lock, [this] { return released; });
          })
    {
        std::unique_lock<std::mutex> lock (mutex);
        changed.wait (lock, [this] { return held; });
    }

    ~StructureHold()
    {
        {
            std::lock_guard<std::mutex> lock (mutex);
            released = true;
        }
        changed.notify_all();
        thread.join();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, released = false;
    std::thread thread;
};
