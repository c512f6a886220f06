/*
 * On Linux, exports its own fread, which first checks one process-wide Stall record and, when the
 * stream's file matches the blocked device and inode, waits on its condition variable before
 * calling the next fread in lookup order. block() sets the target and starts counting, release()
 * wakes every waiter, and the counters let a test see how many reads are held. Other platforms get
 * stubs that report the stall unavailable and never block.
 */
#include "tools/testkit/stall/StalledReads.h"

#if defined(__linux__)

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <dlfcn.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/types.h>

namespace
{
// The mutex guards every field. The condition variable is notified both when a read starts waiting
// and when release() lets them go, and generation lets a waiter tell whether a release or a new
// block() has happened since it began.
struct Stall
{
    std::mutex lock;
    std::condition_variable changed;
    bool active = false;
    dev_t device = 0;
    ino_t inode = 0;
    int waiting = 0;
    int stalled = 0;
    unsigned generation = 0;
};

// Never destroyed: a read may still be waiting while the program exits.
Stall& stall()
{
    static Stall* const instance = new Stall;
    return *instance;
}

bool matches (FILE* stream, const Stall& s)
{
    struct stat info;
    return stream != nullptr && ::fstat (::fileno (stream), &info) == 0 && info.st_dev == s.device
        && info.st_ino == s.inode;
}

void waitIfStalled (FILE* stream)
{
    auto& s = stall();
    std::unique_lock<std::mutex> guard (s.lock);
    // Streams that are null or cannot be fstat'ed never wait, and the check runs under the lock.
    if (! s.active || ! matches (stream, s))
        return;

    // The wait ends once the stall is cleared or the generation has moved on from this snapshot.
    const unsigned generation = s.generation;
    ++s.waiting;
    ++s.stalled;
    // Wakes waitForStalledReads so it can see the new stalled count.
    s.changed.notify_all();
    s.changed.wait (guard, [&] { return ! s.active || s.generation != generation; });
    --s.waiting;
    s.changed.notify_all();
}

using ReadFunction = size_t (*) (void*, size_t, size_t, FILE*);

ReadFunction realRead()
{
    // RTLD_NEXT finds the fread that comes after this one in lookup order. It is resolved once,
    // and the result is null when no such fread exists, which available() checks.
    static const auto function = reinterpret_cast<ReadFunction> (::dlsym (RTLD_NEXT, "fread"));
    return function;
}
} // namespace

extern "C" __attribute__ ((visibility ("default"))) size_t fread (void* destination, size_t size, size_t count, FILE* stream)
{
    // The check comes before the real read, so a held read has not consumed any data yet.
    waitIfStalled (stream);
    return realRead() (destination, size, count, stream);
}

namespace testkit::stalledreads
{
bool available()
{
    // Ours only when the program exports it, so that loaded libraries bind here too.
    auto* bound = reinterpret_cast<void*> (::dlsym (RTLD_DEFAULT, "fread"));
    return bound == reinterpret_cast<void*> (&::fread) && realRead() != nullptr;
}

bool block (const std::string& nativePath)
{
    struct stat info;
    // stat follows symbolic links, so a link blocks the file it points to.
    if (! available() || ::stat (nativePath.c_str(), &info) != 0)
        return false;

    auto& s = stall();
    const std::lock_guard<std::mutex> guard (s.lock);
    s.active = true;
    s.device = info.st_dev;
    s.inode = info.st_ino;
    // Only stalled restarts; waiting keeps counting reads that are still held.
    s.stalled = 0;
    ++s.generation;
    return true;
}

void release()
{
    auto& s = stall();
    const std::lock_guard<std::mutex> guard (s.lock);
    s.active = false;
    // Clearing active and bumping generation both satisfy the waiters' predicate, and notify_all
    // wakes every one of them.
    ++s.generation;
    s.changed.notify_all();
}

int waitingReads()
{
    auto& s = stall();
    const std::lock_guard<std::mutex> guard (s.lock);
    return s.waiting;
}

int stalledReads()
{
    auto& s = stall();
    const std::lock_guard<std::mutex> guard (s.lock);
    return s.stalled;
}

bool waitForStalledReads (int count, int milliseconds)
{
    auto& s = stall();
    std::unique_lock<std::mutex> guard (s.lock);
    // Returns at once when the count has already been reached, which includes any count of zero or
    // less; otherwise it re-checks on each notification until the timeout.
    return s.changed.wait_for (guard, std::chrono::milliseconds (milliseconds), [&] { return s.stalled >= count; });
}
} // namespace testkit::stalledreads

#else

namespace testkit::stalledreads
{
bool available() { return false; }
bool block (const std::string&) { return false; }
void release() {}
int waitingReads() { return 0; }
int stalledReads() { return 0; }
bool waitForStalledReads (int, int) { return false; }
} // namespace testkit::stalledreads

#endif
