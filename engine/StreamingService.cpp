/*
 * Runs one shared streaming thread for all instruments, counted by users: the first start creates
 * the semaphore, starts the thread and fills the pitch and gain tables, and the last stop wakes
 * the thread, joins it and drops the semaphore. Each semaphore release makes the thread run every
 * registered client once, under the client lock.
 */
#include "engine/StreamingService.h"

#include "platform/Platform.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

// Entry c + 2400 holds 2^(c / 1200), one entry per cent: index 3600 (c = 1200) gives 2.0.
float pitchTable[pitchTableSize];
// Entry d + 6000 holds 10^(d / 2000), that is d / 100 dB: index 4000 gives 0.1 (-20 dB).
float gainTable[gainTableSize];

namespace
{
struct Service
{
    std::mutex clientLock;
    std::vector<ZSEThreadClient*> clients;
    std::mutex userLock; // start and stop come from construction and destruction
    int userCount = 0;
    std::atomic<bool> quit { false };
    std::unique_ptr<platform::Semaphore> semaphore;
    platform::Thread thread;
};

Service& service()
{
    static Service instance;
    return instance;
}

void streamThreadMain (void*)
{
    auto& s = service();
    while (! s.quit.load (std::memory_order_acquire))
    {
        // After a wake the clients run once more even when quit is set, and the loop ends only
        // after that pass.
        s.semaphore->wait();

        std::lock_guard<std::mutex> guard (s.clientLock);
        for (auto* client : s.clients)
            client->run();
    }
}
} // namespace

void registerStreamClient (ZSEThreadClient* client)
{
    auto& s = service();
    std::lock_guard<std::mutex> guard (s.clientLock);
    s.clients.push_back (client);
}

void unregisterStreamClient (ZSEThreadClient* client)
{
    auto& s = service();
    std::lock_guard<std::mutex> guard (s.clientLock);
    auto it = std::find (s.clients.begin(), s.clients.end(), client);
    if (it != s.clients.end())
        s.clients.erase (it);
}

void startStreamThread()
{
    auto& s = service();
    std::lock_guard<std::mutex> guard (s.userLock);
    if (++s.userCount != 1)
        return;

    s.quit.store (false, std::memory_order_release);
    s.semaphore = std::make_unique<platform::Semaphore> (0, 999);
    s.thread.start (&streamThreadMain, nullptr);

    for (int c = -2400; c <= 2400; ++c)
        pitchTable[c + 2400] = std::pow (2.0f, static_cast<float> (c) / 1200.0f);

    for (int d = -6000; d <= 0; ++d)
        gainTable[d + 6000] = std::pow (10.0f, static_cast<float> (d) / 2000.0f);

    std::srand (static_cast<unsigned> (std::time (nullptr)));
}

void stopStreamThread()
{
    auto& s = service();
    std::lock_guard<std::mutex> guard (s.userLock);
    // A stop without a matching start would push the count below zero; resetting it keeps the next
    // start the first one.
    if (--s.userCount > 0)
        return;

    s.userCount = 0;
    if (! s.thread.isRunning())
        return;

    s.quit.store (true, std::memory_order_release);
    s.semaphore->release();
    // Joined before the reset, so the thread never waits on a freed semaphore.
    s.thread.join();
    s.semaphore.reset();
}

bool releaseStreamSemaphore()
{
    // Only voices of live instruments call this, so the service is running.
    auto& s = service();
    return s.semaphore != nullptr && s.semaphore->release();
}

int getStreamUserCount()
{
    auto& s = service();
    std::lock_guard<std::mutex> guard (s.userLock);
    return s.userCount;
}

bool isStreamThreadRunning()
{
    auto& s = service();
    std::lock_guard<std::mutex> guard (s.userLock);
    return s.thread.isRunning();
}
