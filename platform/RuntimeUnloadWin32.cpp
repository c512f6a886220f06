// Linked into each Windows plug-in library (not into programs): returns what
// the statically linked thread runtime (winpthreads) made in the library but
// never frees when the library is unloaded, so that a host that loads and
// unloads the plug-in again and again keeps no handles from it.
//
// - For a thread the runtime did not start (the host's, which loads the
//   library and runs its static constructors), it keeps a duplicate of the
//   thread's handle and an event; it gives them back when that thread ends
//   while the library is loaded, and not at all at an unload.
// - Condition variables it makes for its own locks (the lock of its thread
//   keys, taken as the C++ runtime's exception data is first used) hold two
//   semaphores each and are never destroyed.
//
// The last function to run at an unload ends both as the thread's end
// would. The link wraps pthread_cond_init and pthread_cond_destroy for the
// record of conditions (plugin/CMakeLists.txt).
#include <pthread.h>

#ifndef WIN32_LEAN_AND_MEAN
 #define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>

extern "C"
{
int __real_pthread_cond_init (pthread_cond_t* condition, const pthread_condattr_t* attributes);
int __real_pthread_cond_destroy (pthread_cond_t* condition);
int __wrap_pthread_cond_init (pthread_cond_t* condition, const pthread_condattr_t* attributes);
int __wrap_pthread_cond_destroy (pthread_cond_t* condition);

// winpthreads' own end-of-thread step, run for the host's threads only
// when they end while the library is loaded.
extern PIMAGE_TLS_CALLBACK __xl_f;
}

namespace
{
// Conditions made and not destroyed yet. A fixed table: it is used while
// the C runtime is being set up and torn down. One that does not fit is
// simply not returned at the unload.
constexpr int tableSize = 256;
pthread_cond_t* liveConditions[tableSize];
SRWLOCK tableLock = SRWLOCK_INIT;

void remember (pthread_cond_t* condition)
{
    AcquireSRWLockExclusive (&tableLock);
    for (auto& slot : liveConditions)
        if (slot == nullptr)
        {
            slot = condition;
            break;
        }
    ReleaseSRWLockExclusive (&tableLock);
}

void forget (pthread_cond_t* condition)
{
    AcquireSRWLockExclusive (&tableLock);
    for (auto& slot : liveConditions)
        if (slot == condition)
            slot = nullptr;
    ReleaseSRWLockExclusive (&tableLock);
}

// Runs after every other function the library registered for its unload,
// static destructors included: it is registered before any of them.
void returnRuntimeObjects()
{
    for (auto& slot : liveConditions)
        if (slot != nullptr)
        {
            __real_pthread_cond_destroy (slot);
            slot = nullptr;
        }
    if (__xl_f != nullptr)
        __xl_f (nullptr, DLL_THREAD_DETACH, nullptr);
}

__attribute__ ((constructor (101))) void registerFirst()
{
    std::atexit (returnRuntimeObjects);
}
} // namespace

extern "C" int __wrap_pthread_cond_init (pthread_cond_t* condition, const pthread_condattr_t* attributes)
{
    const int result = __real_pthread_cond_init (condition, attributes);
    if (result == 0)
        remember (condition);
    return result;
}

extern "C" int __wrap_pthread_cond_destroy (pthread_cond_t* condition)
{
    forget (condition);
    return __real_pthread_cond_destroy (condition);
}
