// Waits for something another thread does. The limit only keeps a broken
// build from hanging; a working one is done long before.
#pragma once

#include <chrono>
#include <thread>

template <typename Condition>
bool eventually (Condition done)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    while (! done())
    {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for (std::chrono::microseconds (200));
    }
    return true;
}
