#include "engine/voices/StreamingService.h"

#include "platform/Platform.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

float pitchTable[pitchTableSize];
float gainTable[gainTableSize];

namespace
{
struct Service
{
    platform::StdMutex clientLock;
    std::vector<ZSEThreadClient*> clients;
    platform::StdMutex userLock; // start and stop come from construction and destruction
    int userCount = 0;
    std::atomic<bool> quit { false };
    std::atomic<bool> running { false }; // releases count only while the thread runs
    // Lives as long as the service: the audio thread releases it without
    // checking whether it exists.
    platform::Semaphore semaphore { 0, 999 };
    platform::Thread thread;

    // exit() with an instance still alive destroys the service while its
    // thread waits on the semaphore: wake it and let it leave before the
    // thread member joins it. Where static destructors may not wait for a
    // thread (Windows: the loader lock), it is told to leave and let go.
    ~Service() { stopThread (platform::staticDestructorsMayJoin); }

    void stopThread (bool waitForIt = true)
    {
        running.store (false, std::memory_order_release);
        if (! thread.isRunning())
            return;
        quit.store (true, std::memory_order_release);
        // The count only stays at its maximum while the thread has wake-ups
        // left to take, so a failed release still lets it see the flag.
        semaphore.release();
        if (waitForIt)
            thread.join();
        else
            thread.detach();
    }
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
        s.semaphore.wait();
        if (s.quit.load (std::memory_order_acquire))
            break;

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
    // Wake-ups left from the last thread's life are not for this one.
    while (s.semaphore.waitFor (0)) {}
    s.thread.start (&streamThreadMain, nullptr);
    s.running.store (s.thread.isRunning(), std::memory_order_release);

    for (int c = -2400; c <= 2400; ++c)
        pitchTable[c + 2400] = std::pow (2.0f, static_cast<float> (c) / 1200.0f);

    for (int d = -6000; d <= 0; ++d)
        gainTable[d + 6000] = std::pow (10.0f, static_cast<float> (d) / 2000.0f);
}

void stopStreamThread()
{
    auto& s = service();
    std::lock_guard<std::mutex> guard (s.userLock);
    if (--s.userCount > 0)
        return;

    s.userCount = 0;
    s.stopThread();
}

bool releaseStreamSemaphore()
{
    // False once the last instrument has stopped the service.
    auto& s = service();
    return s.running.load (std::memory_order_acquire) && s.semaphore.release();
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
