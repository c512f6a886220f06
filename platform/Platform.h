// The operating-system services the engine and the processor use: threads,
// locks, a semaphore, a millisecond clock, file open with Windows-style
// paths, the plug-in file's own path, folder walks, the open-file limit and
// a few facts about the machine. Platform.cpp implements them for Linux,
// PlatformWin32.cpp for Windows.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

namespace platform
{

// A std::mutex that gives back what the thread runtime made for it. MinGW's
// std::mutex never destroys its native mutex, and winpthreads makes an event
// for one the first time a thread has to wait for it: each object freed with
// a lock that was once contended would leave a handle behind. Use it for
// every lock in an object the plug-in frees; it works wherever a std::mutex
// does (lock guards, condition variables).
class StdMutex : public std::mutex
{
public:
    StdMutex() = default;
#ifdef _WIN32
    ~StdMutex();
#endif
};

// A lock with one condition to wait on. Windows: the system's own slim lock
// and condition variable. A wait on a std::condition_variable there runs
// through the thread runtime (winpthreads), which keeps books of the
// threads it meets behind one lock of its own; met by two threads at once
// (one ending, one joining), that lock makes an event that is never given
// back. Lock it with std::lock_guard; wait() may return without a
// notification, so callers test their state in a loop.
class Monitor
{
public:
    Monitor() = default;
    Monitor (const Monitor&) = delete;
    Monitor& operator= (const Monitor&) = delete;
    void lock();
    void unlock();
    void wait();
    void notifyAll();
private:
#ifdef _WIN32
    void* srwLock = nullptr;   // an SRWLOCK: one pointer, all zero when unlocked
    void* condition = nullptr; // a CONDITION_VARIABLE: one pointer, all zero when made
#else
    std::mutex m;
    std::condition_variable c;
#endif
};

// Unnamed mutex, created unowned; lock waits without time-out.
class Mutex
{
public:
    void lock() { m.lock(); }
    bool tryLock() { return m.try_lock(); }
    void unlock() { m.unlock(); }

private:
    StdMutex m;
};

// Reader-writer lock whose try_lock_shared and unlock_shared never block, so
// the audio thread may read under it. Linux: std::shared_mutex (glibc's takes
// no inner lock for these). Windows: a slim reader-writer lock; winpthreads'
// rwlock, behind std::shared_mutex there, locks an inner mutex on every call.
class SharedMutex
{
public:
    SharedMutex() = default;
    SharedMutex (const SharedMutex&) = delete;
    SharedMutex& operator= (const SharedMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();
    bool try_lock_shared();
    void unlock_shared();

private:
#ifdef _WIN32
    void* srwLock = nullptr; // an SRWLOCK: one pointer, all zero when unlocked
#else
    std::shared_mutex m;
#endif
};

// A pointer of the calling thread's own. Reading it never allocates or
// locks, so the audio thread may: MinGW's thread_local allocates on a
// thread's first use of each variable and takes a process-wide lock (whose
// event, made when two threads first meet there, is never given back).
// Setting it may allocate.
class ThreadSlot
{
public:
    ThreadSlot();
    ~ThreadSlot();
    ThreadSlot (const ThreadSlot&) = delete;
    ThreadSlot& operator= (const ThreadSlot&) = delete;

    void set (void* value);
    void* get() const;

private:
    unsigned long key = 0; // a TLS index (Windows) or pthread key (Linux)
    bool valid = false;
};

// A flag of the calling thread's own, read as a ThreadSlot is.
class ThreadFlag
{
public:
    void set (bool value) { slot.set (value ? this : nullptr); }
    bool get() const { return slot.get() != nullptr; }

private:
    ThreadSlot slot;
};

// Counting semaphore with a maximum count; a release that would pass the
// maximum fails and changes nothing. A release never blocks and takes no
// lock: it raises an atomic count and, only when a thread is waiting, wakes
// one through the kernel (a futex wake, which never sleeps), so the audio
// thread may release. Waits sleep in the kernel until the count is above 0.
class Semaphore
{
public:
    Semaphore (int initialCount, int maximumCount);
    bool release();           // false when the count is already at its maximum
    void wait();              // blocks until the count is above 0, then lowers it
    bool waitFor (int milliseconds);
    int count() const;

private:
    bool tryTake();

    std::atomic<int> current;
    std::atomic<int> waiters { 0 };
    const int maximum;
};

// A joinable thread running one function.
class Thread
{
public:
    using Function = void (*) (void* context);
    ~Thread();
    bool start (Function function, void* context);
    void join();
    // Lets the thread end on its own; the object no longer refers to it.
    void detach();
    bool isRunning() const;

private:
#ifdef _WIN32
    // The system's own thread, not the thread runtime's: winpthreads' books
    // of its threads sit behind one lock whose event, made when a thread
    // ends while another is joined, is never given back.
    void* handle = nullptr;
#else
    std::thread handle;
#endif
};

// Whether a static destructor may wait for a thread to end. Not on Windows:
// a DLL's static destructors run under the loader lock, which an ending
// thread must take, so such a wait never ends; and at process exit the other
// threads are gone already, possibly holding locks the wait would need.
#ifdef _WIN32
constexpr bool staticDestructorsMayJoin = false;
#else
constexpr bool staticDestructorsMayJoin = true;
#endif

// Monotonic milliseconds since an arbitrary start, wrapping at 2^32 like the
// Windows multimedia timer. Tests may substitute the clock.
using ClockFunction = std::uint32_t (*)();
std::uint32_t timeGetTime();
void setClockForTesting (ClockFunction clock); // nullptr restores the real clock
// The real clock, one per system; timeGetTime reads it unless a test
// substituted another.
std::uint32_t systemClock();

// Opens a file named by a UTF-8 path for binary reading. "\" separators become
// "/"; when the exact path does not exist, each component is matched without
// regard to case, as on the file system instruments are authored on. Paths
// longer than 255 UTF-16 units fail as a missing file does.
// Only a regular file is opened, and the open never waits: what is opened is
// checked through its own handle, so a FIFO, socket or device put in place
// of the file at any moment is refused as a missing file is, or the file
// that was checked is the one read.
FILE* openFileUtf8 (const std::string& path);

enum class ReadResult { read, missing, refused };

// Reads a whole regular file of at most limit bytes, opened and checked as
// openFileUtf8 does and read through that one handle. The path is native
// (UTF-8), taken as it stands. missing: nothing by that name; refused: not a
// regular file, larger than the limit, or unreadable. bytes is empty unless read.
ReadResult readSmallFile (const std::string& nativePath, std::size_t limit, std::string& bytes);

// Test seam: called on the opening thread at two steps of every checked open
// above, with the path as it was opened: once the file is open and before it
// is checked, and once it was checked (and is kept). nullptr removes it.
enum class OpenStep { opened, checked };
using OpenObserver = void (*) (OpenStep step, const std::string& path);
void setOpenObserverForTesting (OpenObserver observer);

// The engine's "\" form of a native path and back.
std::string toEnginePath (const std::string& nativePath);
std::string toNativePath (const std::string& enginePath);

// Number of UTF-16 units the UTF-8 text needs; -1 when it is not valid UTF-8.
int utf16Length (const std::string& utf8);

// Full path of the shared object (or executable) containing the address.
std::string modulePathContaining (const void* address);

// True when the path (engine or native form) names an existing directory.
bool isDirectory (const std::string& path);

// True when the path names anything that exists.
bool pathExists (const std::string& path);

// How far a recursive walk of a folder tree may go.
struct WalkLimits
{
    int maximumDepth = 32;           // folder levels below the starting folder
    long maximumEntries = 200000;    // directory entries read in all
};

// Calls visit with the native path and the name of every regular file below
// the folder (engine or native path), depth first in directory order. Links
// are followed, but never into a folder the walk has already been in, so a
// link cycle ends. Entries whose names are not valid UTF-8 are skipped: no
// caller could represent them. visit returns false to end the walk; a set
// cancel flag ends it too. Returns false when visit, cancel or the entry
// limit ended the walk.
using WalkVisitor = std::function<bool (const std::string& path, const std::string& name)>;
bool walkFiles (const std::string& folder, const WalkVisitor& visit, const std::atomic<bool>* cancel = nullptr,
                const WalkLimits& limits = {});

// True for a folder too broad to search as a whole: the root of the file
// system, the user's home folder, or a folder that holds the home folder.
bool isTooBroadToSearch (const std::string& folder);

// Raises the soft limit of open files towards the wanted count (never lowers
// it, never beyond the hard limit). Returns the limit now in force.
int raiseOpenFileLimit (int wanted);

// Bytes of physical memory in the machine; 0 when unknown.
std::uint64_t physicalMemoryBytes();

// Text naming the open file itself (volume, file number, size, change time):
// two spellings of one path give the same text, a file replaced under the
// same name a different one. Empty when the file cannot be asked.
std::string openFileIdentity (FILE* file);

enum class PathKind { missing, regularFile, directory, other };

// What the path (native form, UTF-8) names; size receives a regular file's
// length in bytes.
PathKind pathKind (const std::string& nativePath, std::int64_t* size = nullptr);

// The folder per-user settings go in: XDG_CONFIG_HOME or ~/.config on Linux,
// APPDATA or the user's roaming application-data folder on Windows. Empty
// when there is none.
std::string userSettingsFolder();

// Whether this process can put a window on a screen. On Windows that needs
// a desktop on a visible window station and the DXGI factory through which
// JUCE's windows time their repaints (JUCE does not check that it got one):
// a service has no such desktop, Wine's null driver no such factory. On
// Linux always true: JUCE's list of displays answers there.
bool windowsCanBeShown();

// Hands a checked http(s) address to the user's browser without a shell
// seeing it. False when it could not be handed over.
bool openWebAddress (const std::string& address);

} // namespace platform
