// Lets the owner of a worker thread tell a thread that is merely slow from
// one stuck in a read of a disk that no longer answers. The worker marks its
// file reads (readFile); an owner that must go waits, without a time limit,
// until what it waits for is done, except while the worker is inside a read:
// then the worker is let go. A let-go worker never touches its owner again:
// everything it still uses must be kept alive by the worker itself, and the
// plug-in's own library stays loaded (pinOwnModule) until it returns.
#pragma once

#include "platform/Platform.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <mutex>

namespace platform
{
class ThreadWatch
{
public:
    virtual ~ThreadWatch() = default;

    // Worker side. From now on the calling thread's reads count here.
    void attachToThisThread();

    // Worker side: changes what the owner waits for, under the watch's lock,
    // and wakes the owner.
    void change (const std::function<void()>& what);

    // Owner side. Waits until done() holds, all under the watch's lock. When
    // mayLetGo is true and the worker is inside a read before that, the
    // worker is let go instead (whenLetGo runs then, under the same lock, so
    // the worker sees what it sets) and true is returned.
    bool waitOrLetGo (const std::function<bool()>& done, bool mayLetGo, const std::function<void()>& whenLetGo = {});

    // Owner side, never waits: lets the worker go when it is inside a read
    // and allowed() holds (both under the watch's lock, where whenLetGo runs
    // too). True when it was let go.
    bool letGoIfReading (const std::function<bool()>& allowed, const std::function<void()>& whenLetGo = {});

    // True once the owner let the worker go. Any thread.
    bool isLetGo() const { return letGo.load (std::memory_order_acquire); }

    // Worker side, called by the read marks: around each read.
    void readBegins();
    void readEnds();

protected:
    // Called on the worker thread as a read begins and after it ended,
    // outside the watch's lock.
    virtual void enteringRead() {}
    virtual void leftRead() {}

private:
    Monitor monitor; // the watch's lock, and the condition its owner waits on
    int reads = 0;
    std::atomic<bool> letGo { false };
};

// True on a thread whose owner let it go (set by the thread itself when its
// read returns). Never allocates or locks: any thread may ask.
bool isThreadLetGo();

// std::fread, marked as a read for the calling thread's watch, if any.
std::size_t readFile (void* destination, std::size_t size, std::size_t count, FILE* file);

// Keeps the library that holds this code loaded for the process's life.
void pinOwnModule();
} // namespace platform
