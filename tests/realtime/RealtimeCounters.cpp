/*
 * Replaces the C library's allocation, lock, wait, sleep, input/output and syscall entry points
 * for the whole test executable. Each replacement bumps a process-wide atomic counter, but only
 * when the calling thread has set its thread-local flag; it then forwards to the next definition,
 * found through dlsym(RTLD_NEXT), or for allocation to glibc's __libc_ entry points.
 * ScopedRealtimeCounting zeroes all the counters and sets the flag, counts() reads the counters,
 * and the destructor clears the flag. watchMutex is independent of the flag and counts lock calls
 * on one mutex from every thread. In sanitizer builds, allocations are counted through the
 * runtime's malloc hook instead.
 */
#include "RealtimeCounters.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <initializer_list>
#include <dlfcn.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

// The looked-up pointers drop the declarations' attributes (nothrow, nonnull).
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace
{
// Per-thread switch. The counters are shared, but only threads with this flag set add to them.
thread_local bool counting = false;
// Relaxed increments: the totals are read only after the counted work has finished on the same
// thread.
std::atomic<long> allocations { 0 }, lockWaits { 0 }, waits { 0 }, systemCalls { 0 }, futexWakes { 0 };
// Lock calls on this one mutex are counted from any thread, whether or not it is counting.
std::atomic<const void*> watchedMutex { nullptr };
std::atomic<long> watchedCalls { 0 };

void count (std::atomic<long>& counter)
{
    if (counting)
        counter.fetch_add (1, std::memory_order_relaxed);
}

// The next definition of a function after this executable's: the C library's
// (or a sanitizer runtime's, which then calls the C library's). Looked up on
// first use without a guarded static: the guard itself may wait on a futex,
// which would come back here.
template <typename Function>
Function next (std::atomic<Function>& cached, const char* name)
{
    // If two threads meet the first use together, both do the same lookup and store the same
    // pointer.
    Function f = cached.load (std::memory_order_acquire);
    if (f == nullptr)
    {
        // RTLD_NEXT finds the next definition in the search order after this object, not this
        // replacement.
        f = reinterpret_cast<Function> (::dlsym (RTLD_NEXT, name));
        cached.store (f, std::memory_order_release);
    }
    return f;
}

// Defines `real` for the enclosing function. The atomic is constant-initialised, so its static
// needs no guard.
#define ZSP_NEXT(name)                                            \
    static std::atomic<decltype (&::name)> cached##name { nullptr }; \
    const auto real = next (cached##name, #name)

} // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes own malloc; their allocation hook sees every one.
extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*) (const volatile void*, std::size_t), void (*) (const volatile void*));

namespace
{
void mallocHook (const volatile void*, std::size_t) { count (allocations); }
void freeHook (const volatile void*) {} // the runtime takes the hooks only in pairs
// Installed during static initialisation, before any test runs.
[[maybe_unused]] const int mallocHookInstalled = __sanitizer_install_malloc_and_free_hooks (&mallocHook, &freeHook);
} // namespace
#endif

namespace rtcheck
{
ScopedRealtimeCounting::ScopedRealtimeCounting()
{
    // Every counter is global, so constructing a scope on one thread also resets counts that
    // another thread's scope has gathered.
    for (auto* counter : { &allocations, &lockWaits, &waits, &systemCalls, &futexWakes })
        counter->store (0);
    counting = true;
}

ScopedRealtimeCounting::~ScopedRealtimeCounting()
{
    counting = false;
}

Counts ScopedRealtimeCounting::counts() const
{
    Counts c;
    c.allocations = allocations.load();
    c.lockWaits = lockWaits.load();
    c.waits = waits.load();
    c.systemCalls = systemCalls.load();
    c.futexWakes = futexWakes.load();
    return c;
}

// The call count is zeroed first, then the mutex is set, so a new watch starts from 0.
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
#if ! (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__))
// Every allocation (operator new ends in malloc too), forwarded to glibc's
// own entry points: no lookup, so nothing allocates while resolving.
void* __libc_malloc (std::size_t);
void* __libc_calloc (std::size_t, std::size_t);
void* __libc_realloc (void*, std::size_t);

// No dlsym lookup here: a lookup could itself allocate and re-enter malloc.
__attribute__ ((visibility ("default"))) void* malloc (std::size_t size) noexcept
{
    count (allocations);
    return __libc_malloc (size);
}

__attribute__ ((visibility ("default"))) void* calloc (std::size_t n, std::size_t size) noexcept
{
    count (allocations);
    return __libc_calloc (n, size);
}

__attribute__ ((visibility ("default"))) void* realloc (void* p, std::size_t size) noexcept
{
    count (allocations);
    return __libc_realloc (p, size);
}
#endif

// Each call counts as a lock wait, contended or not.
int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    ZSP_NEXT (pthread_mutex_lock);
    count (lockWaits);
    if (mutex == watchedMutex.load (std::memory_order_relaxed))
        watchedCalls.fetch_add (1);
    return real (mutex);
}

int pthread_mutex_timedlock (pthread_mutex_t* mutex, const timespec* time)
{
    ZSP_NEXT (pthread_mutex_timedlock);
    count (lockWaits);
    return real (mutex, time);
}

int pthread_rwlock_rdlock (pthread_rwlock_t* lock)
{
    ZSP_NEXT (pthread_rwlock_rdlock);
    count (lockWaits);
    return real (lock);
}

int pthread_rwlock_wrlock (pthread_rwlock_t* lock)
{
    ZSP_NEXT (pthread_rwlock_wrlock);
    count (lockWaits);
    return real (lock);
}

int pthread_cond_wait (pthread_cond_t* condition, pthread_mutex_t* mutex)
{
    ZSP_NEXT (pthread_cond_wait);
    count (waits);
    return real (condition, mutex);
}

int pthread_cond_timedwait (pthread_cond_t* condition, pthread_mutex_t* mutex, const timespec* time)
{
    ZSP_NEXT (pthread_cond_timedwait);
    count (waits);
    return real (condition, mutex, time);
}

int sem_wait (sem_t* semaphore)
{
    ZSP_NEXT (sem_wait);
    count (waits);
    return real (semaphore);
}

int sem_timedwait (sem_t* semaphore, const timespec* time)
{
    ZSP_NEXT (sem_timedwait);
    count (waits);
    return real (semaphore, time);
}

int nanosleep (const timespec* time, timespec* left)
{
    ZSP_NEXT (nanosleep);
    count (waits);
    return real (time, left);
}

int clock_nanosleep (clockid_t clock, int flags, const timespec* time, timespec* left)
{
    ZSP_NEXT (clock_nanosleep);
    count (waits);
    return real (clock, flags, time, left);
}

int usleep (useconds_t microseconds)
{
    ZSP_NEXT (usleep);
    count (waits);
    return real (microseconds);
}

// The input/output entry points count as system calls.
ssize_t write (int fd, const void* data, std::size_t size)
{
    ZSP_NEXT (write);
    count (systemCalls);
    return real (fd, data, size);
}

ssize_t read (int fd, void* data, std::size_t size)
{
    ZSP_NEXT (read);
    count (systemCalls);
    return real (fd, data, size);
}

ssize_t writev (int fd, const iovec* vectors, int n)
{
    ZSP_NEXT (writev);
    count (systemCalls);
    return real (fd, vectors, n);
}

ssize_t send (int fd, const void* data, std::size_t size, int flags)
{
    ZSP_NEXT (send);
    count (systemCalls);
    return real (fd, data, size, flags);
}

ssize_t sendmsg (int fd, const msghdr* message, int flags)
{
    ZSP_NEXT (sendmsg);
    count (systemCalls);
    return real (fd, message, flags);
}

int poll (pollfd* fds, nfds_t n, int timeout)
{
    ZSP_NEXT (poll);
    count (systemCalls);
    return real (fds, n, timeout);
}

// Reads six long arguments, the most a Linux system call takes, and passes all six on, because a
// va_list cannot be forwarded.
long syscall (long number, ...)
{
    using Syscall = long (*) (long, ...);
    static std::atomic<Syscall> cached { nullptr };
    const auto real = next (cached, "syscall");
    va_list arguments;
    va_start (arguments, number);
    long a[6];
    for (auto& argument : a)
        argument = va_arg (arguments, long);
    va_end (arguments);

    if (number == SYS_futex)
    {
        // a[1] is the futex operation. FUTEX_CMD_MASK strips the private and clock flags, so
        // FUTEX_WAKE | FUTEX_PRIVATE_FLAG still counts as a wake.
        const int operation = static_cast<int> (a[1]) & FUTEX_CMD_MASK;
        if (operation == FUTEX_WAKE)
            count (futexWakes);
        else if (operation == FUTEX_WAIT || operation == FUTEX_WAIT_BITSET)
            count (waits);
        else
            count (systemCalls);
    }
    else
    {
        count (systemCalls);
    }
    return real (number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
} // extern "C"
