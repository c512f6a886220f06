// The Windows build links statically, so the counters sit between the
// callers and the C runtime's and winpthreads' entry points through the
// linker's --wrap (see tests/CMakeLists.txt) instead of a lookup of the next
// definition. What goes straight to a DLL import (file reads and writes, the
// Win32 waits) cannot be wrapped: system calls and futex wakes stay 0 here,
// and the tests that need them run on Linux.
#include "RealtimeCounters.h"

#ifndef WIN32_LEAN_AND_MEAN
 #define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <initializer_list>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>

namespace
{
// Whether this thread counts. Not thread_local: MinGW emulates that with
// storage it allocates on first use, which would come back into malloc.
std::atomic<DWORD> countingSlot { TLS_OUT_OF_INDEXES };

DWORD slot()
{
    DWORD index = countingSlot.load (std::memory_order_acquire);
    if (index != TLS_OUT_OF_INDEXES)
        return index;
    DWORD made = ::TlsAlloc();
    if (! countingSlot.compare_exchange_strong (index, made))
        ::TlsFree (made);
    return countingSlot.load (std::memory_order_acquire);
}

bool isCounting()
{
    return ::TlsGetValue (slot()) != nullptr;
}

std::atomic<long> allocations { 0 }, lockWaits { 0 }, waits { 0 };
std::atomic<const void*> watchedMutex { nullptr };
std::atomic<long> watchedCalls { 0 };

void count (std::atomic<long>& counter)
{
    if (isCounting())
        counter.fetch_add (1, std::memory_order_relaxed);
}
} // namespace

namespace rtcheck
{
ScopedRealtimeCounting::ScopedRealtimeCounting()
{
    for (auto* counter : { &allocations, &lockWaits, &waits })
        counter->store (0);
    ::TlsSetValue (slot(), reinterpret_cast<void*> (1));
}

ScopedRealtimeCounting::~ScopedRealtimeCounting()
{
    ::TlsSetValue (slot(), nullptr);
}

Counts ScopedRealtimeCounting::counts() const
{
    Counts c;
    c.allocations = allocations.load();
    c.lockWaits = lockWaits.load();
    c.waits = waits.load();
    return c;
}

void watchMutex (const void* mutex)
{
    watchedCalls.store (0);
    watchedMutex.store (mutex);
}

long watchedMutexLockCalls()
{
    return watchedCalls.load();
}
} // namespace rtcheck

//==============================================================================
extern "C"
{
void* __real_malloc (std::size_t);
void* __real_calloc (std::size_t, std::size_t);
void* __real_realloc (void*, std::size_t);
int __real_pthread_mutex_lock (pthread_mutex_t*);
int __real_pthread_mutex_timedlock (pthread_mutex_t*, const timespec*);
int __real_pthread_cond_wait (pthread_cond_t*, pthread_mutex_t*);
int __real_pthread_cond_timedwait (pthread_cond_t*, pthread_mutex_t*, const timespec*);
int __real_sem_wait (sem_t*);
int __real_sem_timedwait (sem_t*, const timespec*);
int __real_nanosleep (const timespec*, timespec*);

// Every allocation: operator new in the static C++ runtime ends in malloc.
void* __wrap_malloc (std::size_t size)
{
    count (allocations);
    return __real_malloc (size);
}

void* __wrap_calloc (std::size_t count_, std::size_t size)
{
    count (allocations);
    return __real_calloc (count_, size);
}

void* __wrap_realloc (void* pointer, std::size_t size)
{
    count (allocations);
    return __real_realloc (pointer, size);
}

// std::mutex locks through winpthreads.
int __wrap_pthread_mutex_lock (pthread_mutex_t* mutex)
{
    count (lockWaits);
    if (mutex == watchedMutex.load (std::memory_order_relaxed))
        watchedCalls.fetch_add (1);
    return __real_pthread_mutex_lock (mutex);
}

int __wrap_pthread_mutex_timedlock (pthread_mutex_t* mutex, const timespec* time)
{
    count (lockWaits);
    return __real_pthread_mutex_timedlock (mutex, time);
}

int __wrap_pthread_cond_wait (pthread_cond_t* condition, pthread_mutex_t* mutex)
{
    count (waits);
    return __real_pthread_cond_wait (condition, mutex);
}

int __wrap_pthread_cond_timedwait (pthread_cond_t* condition, pthread_mutex_t* mutex, const timespec* time)
{
    count (waits);
    return __real_pthread_cond_timedwait (condition, mutex, time);
}

int __wrap_sem_wait (sem_t* semaphore)
{
    count (waits);
    return __real_sem_wait (semaphore);
}

int __wrap_sem_timedwait (sem_t* semaphore, const timespec* time)
{
    count (waits);
    return __real_sem_timedwait (semaphore, time);
}

// std::this_thread::sleep_for.
int __wrap_nanosleep (const timespec* time, timespec* left)
{
    count (waits);
    return __real_nanosleep (time, left);
}
}
