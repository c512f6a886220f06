#pragma once

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

// Keeps every core of the machine busy while it lives: one spinning thread
// per hardware thread, so that whatever else the test waits for (the
// streaming thread, say) competes for the CPU as on a loaded machine.
class BusyCores
{
public:
    BusyCores()
    {
        const unsigned count = std::max (1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < count; ++i)
            threads.emplace_back ([this] {
                volatile unsigned sink = 0;
                while (running.load (std::memory_order_relaxed))
                    for (unsigned k = 0; k < 10000; ++k)
                        sink = sink * 1664525u + 1013904223u;
            });
    }

    ~BusyCores()
    {
        running = false;
        for (auto& thread : threads)
            thread.join();
    }

    BusyCores (const BusyCores&) = delete;
    BusyCores& operator= (const BusyCores&) = delete;

    int size() const { return static_cast<int> (threads.size()); }

private:
    std::atomic<bool> running { true };
    std::vector<std::thread> threads;
};
