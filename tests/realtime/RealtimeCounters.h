// What the calling thread does that a real-time thread must not: allocate,
// wait for a lock, a condition, a semaphore or a futex, sleep, or make
// input/output system calls. The test executable interposes the C library's
// entry points for these (malloc through the sanitizer's hook in sanitizer
// builds); each counts only on a thread inside a ScopedRealtimeCounting and
// otherwise passes straight on.
#pragma once

#include <cstdint>

namespace rtcheck
{
struct Counts
{
    long allocations = 0;  // malloc, calloc, realloc (operator new included)
    long lockWaits = 0;    // mutex and rwlock locks that may block (try-locks do not count)
    long waits = 0;        // condition, semaphore and futex waits, sleeps
    long systemCalls = 0;  // read, write, send, poll and any syscall() other than a futex wake
    long futexWakes = 0;   // futex wakes: system calls that never block
};

// Counts on the thread that makes it, until it goes.
class ScopedRealtimeCounting
{
public:
    ScopedRealtimeCounting();
    ~ScopedRealtimeCounting();
    ScopedRealtimeCounting (const ScopedRealtimeCounting&) = delete;
    ScopedRealtimeCounting& operator= (const ScopedRealtimeCounting&) = delete;

    Counts counts() const;
};

// Calls from any thread to lock this mutex (a std::mutex or pthread mutex),
// counted from now on; for tests that must know another thread is about to
// wait for it.
void watchMutex (const void* mutex);
long watchedMutexLockCalls();
} // namespace rtcheck
