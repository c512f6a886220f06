#include "engine/voices/StreamingService.h"

#include "platform/Platform.h"
#include "platform/ThreadWatch.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

float pitchTable[pitchTableSize];
float gainTable[gainTableSize];

// Streaming threads ("workers") take the wake-ups of one semaphore and serve
// the clients in passes, without holding the client lock while a client
// runs: registering and unregistering never wait for a disk. A client is
// served by one worker at a time; a wake-up that finds it served makes its
// worker run it again. Normally one worker serves; when every worker is
// inside a file read, the one entering its read starts another, so a read
// that never returns holds only the client it reads for.
namespace
{
struct Worker : platform::ThreadWatch
{
    platform::Thread thread;
    std::atomic<bool> quit { false };
    // Under the watch's lock (set with the client lock held too).
    ZSEThreadClient* current = nullptr;
    bool ended = false;
    // Given by the unregistering owner when it lets this worker go; dropped
    // by the worker as it leaves.
    std::shared_ptr<void> keepAlive;

protected:
    void enteringRead() override;
    void leftRead() override;
};

struct Entry
{
    ZSEThreadClient* client = nullptr;
    Worker* servedBy = nullptr; // the worker inside its run()
    bool again = false;         // a pass found it served: run it once more
    bool leaving = false;       // being unregistered: not run again
};

struct Service
{
    // Guards the clients, the workers and the count of free ones; never held
    // while a client runs.
    platform::StdMutex clientLock;
    std::vector<Entry> clients;
    std::vector<std::shared_ptr<Worker>> workers;
    int freeWorkers = 0; // workers not inside a read
    int workersLetGo = 0;
    platform::StdMutex userLock; // start and stop come from construction and destruction
    int userCount = 0;
    std::atomic<bool> running { false }; // releases count only while workers run
    // Lives as long as the service: the audio thread releases it without
    // checking whether it exists.
    platform::Semaphore semaphore { 0, 999 };

    // exit() with an instance still alive destroys the service while its
    // workers wait on the semaphore: wake them and let them leave. Where
    // static destructors may not wait for a thread (Windows: the loader
    // lock), they are told to leave and let go.
    ~Service() { stopWorkers (platform::staticDestructorsMayJoin); }

    bool startWorker(); // under clientLock
    void stopWorkers (bool waitForThem);
    std::vector<Entry>::iterator find (ZSEThreadClient* client)
    {
        return std::find_if (clients.begin(), clients.end(), [client] (const Entry& e) { return e.client == client; });
    }
};

Service& service()
{
    static Service instance;
    return instance;
}

void Worker::enteringRead()
{
    // A worker let go no longer counts (it left the count when let go).
    if (isLetGo())
        return;
    auto& s = service();
    const std::lock_guard<std::mutex> guard (s.clientLock);
    if (--s.freeWorkers <= 0 && s.running.load (std::memory_order_acquire))
        s.startWorker();
}

void Worker::leftRead()
{
    auto& s = service();
    const std::lock_guard<std::mutex> guard (s.clientLock);
    // A worker let go no longer counts.
    if (! isLetGo())
        ++s.freeWorkers;
}

// Serves every client not served elsewhere; false when the worker was let
// go meanwhile (it then touches no client again).
bool servePass (Service& s, Worker& w)
{
    std::unique_lock<std::mutex> guard (s.clientLock);
    for (std::size_t i = 0; i < s.clients.size(); ++i)
    {
        Entry& entry = s.clients[i];
        if (entry.leaving)
            continue;
        if (entry.servedBy != nullptr)
        {
            entry.again = true;
            continue;
        }
        ZSEThreadClient* const client = entry.client;
        entry.servedBy = &w;
        w.change ([&] { w.current = client; });

        for (;;)
        {
            guard.unlock();
            client->run();
            guard.lock();
            if (w.isLetGo())
            {
                // Its owner took it off the list while this read.
                w.change ([&] { w.current = nullptr; });
                return false;
            }
            // Still listed: its unregistering waits for this worker.
            const auto it = s.find (client);
            i = static_cast<std::size_t> (it - s.clients.begin());
            if (! it->again || it->leaving)
            {
                it->again = false;
                it->servedBy = nullptr;
                break;
            }
            it->again = false;
        }
        w.change ([&] { w.current = nullptr; });
    }
    return true;
}

void workerMain (void* context)
{
    std::shared_ptr<Worker> self;
    {
        const std::unique_ptr<std::shared_ptr<Worker>> given (static_cast<std::shared_ptr<Worker>*> (context));
        self = *given;
    }
    self->attachToThisThread();

    auto& s = service();
    bool serving = true;
    while (serving && ! self->quit.load (std::memory_order_acquire))
    {
        // Idle until woken: a stop sets every worker's flag before its first
        // wake-up, so whichever one this takes shows the flag.
        s.semaphore.wait();
        if (self->quit.load (std::memory_order_acquire))
            break;
        serving = servePass (s, *self);
    }

    // A worker let go holds what its owner kept alive for it: released here,
    // outside every lock (it may end an instrument).
    std::shared_ptr<void> kept;
    self->change ([&] {
        kept = std::move (self->keepAlive);
        self->ended = true;
    });
}

bool Service::startWorker()
{
    auto worker = std::make_shared<Worker>();
    auto context = std::make_unique<std::shared_ptr<Worker>> (worker);
    if (! worker->thread.start (&workerMain, context.get()))
        return false;
    context.release(); // the thread owns it now
    workers.push_back (std::move (worker));
    ++freeWorkers;
    return true;
}

void Service::stopWorkers (bool waitForThem)
{
    std::vector<std::shared_ptr<Worker>> stopping;
    {
        const std::lock_guard<std::mutex> guard (clientLock);
        running.store (false, std::memory_order_release);
        stopping.swap (workers);
        freeWorkers = 0;
    }
    // Every flag before any wake-up: a worker woken by a wake-up meant for
    // another must see its own flag, or it waits again and one stays asleep.
    for (auto& worker : stopping)
        worker->quit.store (true, std::memory_order_release);
    // The count only stays at its maximum while workers have wake-ups left
    // to take, so a failed release still lets each see its flag.
    for (std::size_t i = 0; i < stopping.size(); ++i)
        semaphore.release();
    for (auto& worker : stopping)
    {
        // Every client has left by now (or the process ends): a worker still
        // inside a read is let go rather than waited for.
        auto& w = *worker;
        if (waitForThem && ! w.waitOrLetGo ([&w] { return w.ended; }, true))
            w.thread.join();
        else
            w.thread.detach();
    }
}
} // namespace

void registerStreamClient (ZSEThreadClient* client)
{
    auto& s = service();
    const std::lock_guard<std::mutex> guard (s.clientLock);
    s.clients.push_back ({ client });
}

void unregisterStreamClient (ZSEThreadClient* client, std::shared_ptr<void> keepAlive)
{
    auto& s = service();
    std::unique_lock<std::mutex> guard (s.clientLock);
    for (;;)
    {
        auto it = s.find (client);
        if (it == s.clients.end())
            return;
        it->leaving = true;
        if (it->servedBy == nullptr)
        {
            s.clients.erase (it);
            return;
        }

        Worker& w = *it->servedBy;
        std::shared_ptr<Worker> worker;
        for (auto& candidate : s.workers)
            if (candidate.get() == &w)
                worker = candidate;
        guard.unlock();
        const bool letGo = w.waitOrLetGo ([&w, client] { return w.current != client; }, keepAlive != nullptr,
                                          [&w, &keepAlive] { w.keepAlive = keepAlive; });
        guard.lock();
        if (! letGo)
            continue; // it left the client's run(): taken off on the next round

        s.clients.erase (s.find (client));
        s.workers.erase (std::remove (s.workers.begin(), s.workers.end(), worker), s.workers.end());
        ++s.workersLetGo;
        w.thread.detach();
        // The others get the wake-ups the stuck one took.
        if (s.freeWorkers <= 0 && s.running.load (std::memory_order_acquire))
            s.startWorker();
        s.semaphore.release();
        return;
    }
}

void startStreamThread()
{
    auto& s = service();
    const std::lock_guard<std::mutex> guard (s.userLock);
    if (++s.userCount != 1)
        return;

    // Wake-ups left from the last workers' life are not for these.
    while (s.semaphore.waitFor (0)) {}
    {
        const std::lock_guard<std::mutex> clients (s.clientLock);
        s.running.store (s.startWorker(), std::memory_order_release);
    }

    for (int c = -2400; c <= 2400; ++c)
        pitchTable[c + 2400] = std::pow (2.0f, static_cast<float> (c) / 1200.0f);

    for (int d = -6000; d <= 0; ++d)
        gainTable[d + 6000] = std::pow (10.0f, static_cast<float> (d) / 2000.0f);
}

void stopStreamThread()
{
    auto& s = service();
    const std::lock_guard<std::mutex> guard (s.userLock);
    if (--s.userCount > 0)
        return;

    s.userCount = 0;
    s.stopWorkers (true);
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
    const std::lock_guard<std::mutex> guard (s.userLock);
    return s.userCount;
}

bool isStreamThreadRunning()
{
    auto& s = service();
    const std::lock_guard<std::mutex> guard (s.clientLock);
    return ! s.workers.empty();
}

int getStreamWorkerCount()
{
    auto& s = service();
    const std::lock_guard<std::mutex> guard (s.clientLock);
    return static_cast<int> (s.workers.size());
}

int getStreamWorkersLetGo()
{
    auto& s = service();
    const std::lock_guard<std::mutex> guard (s.clientLock);
    return s.workersLetGo;
}
