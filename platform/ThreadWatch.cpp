#include "platform/ThreadWatch.h"

#include "platform/Platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace platform
{
namespace
{
// Only threads that read files set it; any thread may ask. Made when the
// library loads and never destroyed, like the flag below.
ThreadSlot* const attachedWatches = new ThreadSlot;

// Made when the library loads, so that asking never initialises anything;
// never destroyed, since a let-go thread may still set it at exit.
ThreadFlag* const letGoThreads = new ThreadFlag;

ThreadFlag& letGoFlag()
{
    return *letGoThreads;
}
} // namespace

void ThreadWatch::attachToThisThread()
{
    attachedWatches->set (this);
}

void ThreadWatch::change (const std::function<void()>& what)
{
    {
        const std::lock_guard<Monitor> guard (monitor);
        what();
    }
    monitor.notifyAll();
}

bool ThreadWatch::waitOrLetGo (const std::function<bool()>& done, bool mayLetGo, const std::function<void()>& whenLetGo)
{
    const std::lock_guard<Monitor> guard (monitor);
    while (! (done() || (mayLetGo && reads > 0)))
        monitor.wait();
    if (done())
        return false;
    if (whenLetGo)
        whenLetGo();
    letGo.store (true, std::memory_order_release);
    pinOwnModule();
    return true;
}

bool ThreadWatch::letGoIfReading (const std::function<bool()>& allowed, const std::function<void()>& whenLetGo)
{
    const std::lock_guard<Monitor> guard (monitor);
    if (reads == 0 || letGo.load (std::memory_order_acquire) || ! allowed())
        return false;
    if (whenLetGo)
        whenLetGo();
    letGo.store (true, std::memory_order_release);
    pinOwnModule();
    return true;
}

void ThreadWatch::readBegins()
{
    enteringRead();
    {
        const std::lock_guard<Monitor> guard (monitor);
        ++reads;
    }
    monitor.notifyAll();
}

void ThreadWatch::readEnds()
{
    {
        const std::lock_guard<Monitor> guard (monitor);
        --reads;
        if (letGo.load (std::memory_order_acquire))
            letGoFlag().set (true);
    }
    monitor.notifyAll();
    leftRead();
}

bool isThreadLetGo()
{
    return letGoFlag().get();
}

std::size_t readFile (void* destination, std::size_t size, std::size_t count, FILE* file)
{
    auto* const watch = static_cast<ThreadWatch*> (attachedWatches->get());
    if (watch == nullptr)
        return std::fread (destination, size, count, file);

    watch->readBegins();
    const std::size_t got = std::fread (destination, size, count, file);
    watch->readEnds();
    return got;
}

void pinOwnModule()
{
    static std::once_flag pinned;
    std::call_once (pinned, [] {
        const void* const here = reinterpret_cast<const void*> (&pinOwnModule);
#ifdef _WIN32
        HMODULE module = nullptr;
        ::GetModuleHandleExW (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                              static_cast<LPCWSTR> (here), &module);
#else
        // A reference that is never given back: no dlclose can unmap the code.
        Dl_info info {};
        if (::dladdr (here, &info) != 0 && info.dli_fname != nullptr)
            ::dlopen (info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
#endif
    });
}
} // namespace platform
