/*
 * Implements the platform layer on Linux over POSIX and Linux system calls: futex wait and wake, a
 * pthread key as a per-thread slot, mutex and condition wrappers, a millisecond clock, and file
 * and folder services. Engine paths use backslashes and are turned into native slash paths before
 * any system call. Files open through openRegularFile, which checks the opened descriptor itself
 * and reports each step to an observer a test may install. openFileUtf8 searches each path
 * component without regard to case when the name is missing. walkFiles lists each folder
 * completely before descending into it, within entry and depth limits and a cancel flag.
 */
#include "platform/Platform.h"
#include "platform/AddressWait.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <pwd.h>
#include <set>
#include <spawn.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform
{

//==============================================================================
namespace
{
// The header's static_assert makes the atomic's storage a plain int, which is the word the kernel
// watches.
int* futexWord (std::atomic<int>& value)
{
    return reinterpret_cast<int*> (&value);
}
} // namespace

// The futex sleeps only if the word still holds 0 when the kernel looks, so a wake that lands
// between the caller's check and this call is not lost. The timeout is relative: 1.5 s becomes
// 1500000000 ns, that is tv_sec 1 and tv_nsec 500000000. Errors and interruptions simply return.
void waitWhileZero (std::atomic<int>& word, const std::chrono::steady_clock::duration* left)
{
    timespec timeout {};
    if (left != nullptr)
    {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds> (*left).count();
        timeout.tv_sec = static_cast<time_t> (ns / 1000000000);
        timeout.tv_nsec = static_cast<long> (ns % 1000000000);
    }
    ::syscall (SYS_futex, futexWord (word), FUTEX_WAIT_PRIVATE, 0, left != nullptr ? &timeout : nullptr, nullptr, 0);
}

// Wakes at most one sleeper; the private flag suits a word used within this process only.
void wakeOne (std::atomic<int>& word)
{
    ::syscall (SYS_futex, futexWord (word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

static_assert (sizeof (pthread_key_t) <= sizeof (unsigned long), "ThreadSlot keeps the key");

// When key creation fails, valid stays false: set then does nothing and get returns null. No
// destructor is registered, so stored values are not freed at thread exit.
ThreadSlot::ThreadSlot()
{
    pthread_key_t made {};
    valid = ::pthread_key_create (&made, nullptr) == 0;
    key = static_cast<unsigned long> (made);
}

ThreadSlot::~ThreadSlot()
{
    if (valid)
        ::pthread_key_delete (static_cast<pthread_key_t> (key));
}

void ThreadSlot::set (void* value)
{
    if (valid)
        ::pthread_setspecific (static_cast<pthread_key_t> (key), value);
}

void* ThreadSlot::get() const
{
    return valid ? ::pthread_getspecific (static_cast<pthread_key_t> (key)) : nullptr;
}

//==============================================================================
void Monitor::lock()      { m.lock(); }
void Monitor::unlock()    { m.unlock(); }
void Monitor::notifyAll() { c.notify_all(); }
void Monitor::wait()
{
    // The caller holds the lock and keeps holding it after the wait.
    std::unique_lock<std::mutex> held (m, std::adopt_lock);
    c.wait (held);
    // Drops ownership without unlocking, so the caller still holds the mutex afterwards. A wait
    // may end without a notify, so callers check their condition again.
    held.release();
}

void SharedMutex::lock()            { m.lock(); }
bool SharedMutex::try_lock()        { return m.try_lock(); }
void SharedMutex::unlock()          { m.unlock(); }
bool SharedMutex::try_lock_shared() { return m.try_lock_shared(); }
void SharedMutex::unlock_shared()   { m.unlock_shared(); }

//==============================================================================
std::uint32_t systemClock()
{
    using namespace std::chrono;
    // The origin is taken on the first call, which therefore returns 0; the 32-bit count wraps
    // after about 49.7 days.
    static const auto origin = steady_clock::now();
    return static_cast<std::uint32_t> (duration_cast<milliseconds> (steady_clock::now() - origin).count());
}

//==============================================================================
std::string toNativePath (const std::string& enginePath)
{
    std::string result (enginePath);
    for (auto& c : result)
        if (c == '\\')
            c = '/';
    return result;
}

std::string toEnginePath (const std::string& nativePath)
{
    std::string result (nativePath);
    for (auto& c : result)
        if (c == '/')
            c = '\\';
    return result;
}

namespace
{
bool exists (const std::string& nativePath)
{
    struct stat info;
    return ::stat (nativePath.c_str(), &info) == 0;
}

// Resolves each component of the path in turn, taking the exact name when it
// exists and otherwise the first directory entry equal to it without regard
// to case. Returns an empty string when some component has no match.
std::string resolveIgnoringCase (const std::string& nativePath)
{
    if (nativePath.empty())
        return {};

    // An absolute path keeps its leading slash, and its components start after it.
    std::string resolved = nativePath[0] == '/' ? "/" : "";
    std::size_t position = nativePath[0] == '/' ? 1 : 0;

    // The <= runs one last pass for the text after the final slash; for "a/b/" that pass sees an
    // empty component and adds nothing.
    while (position <= nativePath.size())
    {
        auto next = nativePath.find ('/', position);
        if (next == std::string::npos)
            next = nativePath.size();

        const std::string component = nativePath.substr (position, next - position);
        position = next + 1;

        // Empty components from doubled slashes are dropped, while . and .. are copied as they
        // stand, unresolved.
        if (component.empty() || component == "." || component == "..")
        {
            if (! component.empty())
                resolved += component + (next < nativePath.size() ? "/" : "");
            continue;
        }

        std::string candidate = resolved + component;

        if (! exists (candidate))
        {
            DIR* directory = ::opendir (resolved.empty() ? "." : resolved.c_str());
            if (directory == nullptr)
                return {};

            bool found = false;
            // Entries come in directory order, so when several names differ only in case, the
            // first one listed wins.
            while (auto* entry = ::readdir (directory))
            {
                if (::strcasecmp (entry->d_name, component.c_str()) == 0)
                {
                    candidate = resolved + entry->d_name;
                    found = true;
                    break;
                }
            }
            ::closedir (directory);

            if (! found)
                return {};
        }

        resolved = candidate;
        // A slash follows each component that was not the last, so a trailing slash in the input
        // is kept.
        if (next < nativePath.size())
            resolved += "/";
    }

    return resolved;
}
} // namespace

namespace
{
// Null unless a test installs an observer.
std::atomic<OpenObserver> openObserver { nullptr };

void observe (OpenStep step, const std::string& path)
{
    if (const auto observer = openObserver.load (std::memory_order_acquire))
        observer (step, path);
}

// Owns one descriptor and closes it on scope exit unless release hands it on.
struct Descriptor
{
    int fd = -1;
    explicit Descriptor (int opened) : fd (opened) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close (fd);
    }
    Descriptor (const Descriptor&) = delete;
    Descriptor& operator= (const Descriptor&) = delete;
    int release() { return std::exchange (fd, -1); }
};

// Opens a regular file for reading and checks it through the descriptor, so
// the check and the reads are about one file whatever the name names by
// then. The open does not wait (a FIFO without a writer would hold it, a
// device may), and a terminal does not become the process's. -1 when
// refused; missing is set when nothing has that name.
int openRegularFile (const std::string& nativePath, struct stat& info, bool& missing)
{
    missing = false;
    // O_CLOEXEC keeps the descriptor out of processes spawned later, such as the one
    // openWebAddress starts.
    Descriptor opened (::open (nativePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (opened.fd < 0)
    {
        // Only a name that does not exist counts as missing; permission and other errors refuse
        // the file without the case search.
        missing = errno == ENOENT || errno == ENOTDIR;
        return -1;
    }
    observe (OpenStep::opened, nativePath);

    // The checks use the descriptor, not the name. A directory, FIFO or device is refused, and
    // Descriptor closes it.
    if (::fstat (opened.fd, &info) != 0 || ! S_ISREG (info.st_mode))
        return -1;
    // Reads of a regular file then behave as on any descriptor.
    const int flags = ::fcntl (opened.fd, F_GETFL);
    if (flags == -1 || ::fcntl (opened.fd, F_SETFL, flags & ~O_NONBLOCK) == -1)
        return -1;
    observe (OpenStep::checked, nativePath);
    return opened.release();
}
} // namespace

void setOpenObserverForTesting (OpenObserver observer)
{
    openObserver.store (observer, std::memory_order_release);
}

FILE* openFileUtf8 (const std::string& path)
{
    // Lengths of 0 or less, or over 255 UTF-16 units, are refused before any system call.
    const int units = utf16Length (path);
    if (units <= 0 || units > 255)
        return nullptr;

    const std::string native = toNativePath (path);

    // A name that exists is taken as it stands, whatever it names; one that
    // does not is looked for ignoring case.
    struct stat info;
    bool missing = false;
    int fd = openRegularFile (native, info, missing);
    if (fd < 0 && missing)
    {
        const std::string candidate = resolveIgnoringCase (native);
        // An empty result means some component has no match; an unchanged one names the same file
        // that already failed.
        if (candidate.empty() || candidate == native)
            return nullptr;
        fd = openRegularFile (candidate, info, missing);
    }
    if (fd < 0)
        return nullptr;

    // On success the FILE owns the descriptor; on failure the descriptor is closed here.
    FILE* file = ::fdopen (fd, "rb");
    if (file == nullptr)
        ::close (fd);
    return file;
}

ReadResult readSmallFile (const std::string& nativePath, std::size_t limit, std::string& bytes)
{
    // bytes is cleared first and assigned only at the end, so every failure leaves it empty.
    bytes.clear();
    if (nativePath.empty())
        return ReadResult::missing;

    struct stat info;
    bool missing = false;
    Descriptor file (openRegularFile (nativePath, info, missing));
    if (file.fd < 0)
        return missing ? ReadResult::missing : ReadResult::refused;
    // The size check comes before any read: with a limit of 1000, a 1200-byte file is refused
    // unread.
    if (info.st_size < 0 || static_cast<std::uint64_t> (info.st_size) > limit)
        return ReadResult::refused;

    // The file may grow after the check: a read past the limit refuses it.
    std::string content;
    char buffer[16384];
    for (;;)
    {
        const ssize_t got = ::read (file.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return ReadResult::refused;
        if (got == 0)
            break;
        // With a limit of 20000, a first read of 16384 bytes passes, but a second full read would
        // make 32768, so the file is refused.
        if (content.size() + static_cast<std::size_t> (got) > limit)
            return ReadResult::refused;
        content.append (buffer, static_cast<std::size_t> (got));
    }
    bytes = std::move (content);
    return ReadResult::read;
}

std::string modulePathContaining (const void* address)
{
    Dl_info info {};
    if (::dladdr (address, &info) == 0 || info.dli_fname == nullptr)
        return {};

    std::string path (info.dli_fname);
    // A relative name from the loader is made absolute against the current folder; if realpath
    // fails, the relative name is returned.
    if (! path.empty() && path[0] != '/')
    {
        if (char* absolute = ::realpath (path.c_str(), nullptr))
        {
            path = absolute;
            std::free (absolute);
        }
    }
    return path;
}

// Takes an engine path and follows links, so a link to a folder counts as a folder.
bool isDirectory (const std::string& path)
{
    if (path.empty())
        return false;

    struct stat info;
    return ::stat (toNativePath (path).c_str(), &info) == 0 && S_ISDIR (info.st_mode);
}

bool pathExists (const std::string& path)
{
    return ! path.empty() && exists (toNativePath (path));
}

//==============================================================================
namespace
{
// State shared by every level of one walk: the entry count and the visited folders persist across
// the recursion, so the limits apply to the walk as a whole.
struct Walk
{
    const WalkVisitor& visit;
    const std::atomic<bool>* cancel;
    const WalkLimits& limits;
    long entries = 0;
    // Folders by device and inode; a folder reached again through a link or a loop is skipped.
    std::set<std::pair<dev_t, ino_t>> visited;

    // False when the walk is to end.
    bool folder (const std::string& path, int depth)
    {
        // Names first, then the walk into them: no directory stays open
        // while the tree below it is walked.
        // Entries the directory reports as regular files need no stat of
        // their own; links and unknown types are looked at.
        std::vector<std::pair<std::string, bool>> names;
        if (DIR* directory = ::opendir (path.c_str()))
        {
            bool ended = false;
            while (auto* entry = ::readdir (directory))
            {
                // A folder of many entries on a slow disk takes long to list.
                if (cancel != nullptr && cancel->load (std::memory_order_relaxed))
                {
                    ended = true;
                    break;
                }
                const char* name = entry->d_name;
                if (std::strcmp (name, ".") == 0 || std::strcmp (name, "..") == 0)
                    continue;
                // Every listed entry counts toward the limit, even one skipped for its name; going
                // over ends the whole walk with false.
                if (++entries > limits.maximumEntries)
                {
                    ended = true;
                    break;
                }
                // Names that utf16Length rejects with a negative length are left out.
                if (utf16Length (name) >= 0)
                    names.emplace_back (name, entry->d_type == DT_REG);
            }
            ::closedir (directory);
            if (ended)
                return false;
        }

        for (const auto& [name, regular] : names)
        {
            if (cancel != nullptr && cancel->load (std::memory_order_relaxed))
                return false;

            const std::string child = path == "/" ? "/" + name : path + "/" + name;
            if (regular)
            {
                if (! visit (child, name))
                    return false;
                continue;
            }

            struct stat info;
            // Entries that cannot be stat'ed, such as dangling links, are skipped. stat follows
            // links, so a link to a file or folder is treated as its target.
            if (::stat (child.c_str(), &info) != 0)
                continue;

            if (S_ISDIR (info.st_mode))
            {
                // The start folder is depth 0, so with maximumDepth 0 only its own files are
                // visited.
                if (depth >= limits.maximumDepth)
                    continue;
                if (! visited.insert ({ info.st_dev, info.st_ino }).second)
                    continue;
                if (! folder (child, depth + 1))
                    return false;
            }
            else if (S_ISREG (info.st_mode))
            {
                if (! visit (child, name))
                    return false;
            }
        }
        return true;
    }
};

std::string canonicalPath (const std::string& nativePath)
{
    std::string result;
    if (char* resolved = ::realpath (nativePath.c_str(), nullptr))
    {
        result = resolved;
        std::free (resolved);
    }
    return result;
}

std::string homeFolderAsGiven()
{
    const char* home = std::getenv ("HOME");
    // An unset or empty HOME falls back to the user database entry.
    if (home == nullptr || *home == 0)
        if (const passwd* entry = ::getpwuid (::getuid()))
            home = entry->pw_dir;
    return home != nullptr ? std::string (home) : std::string();
}

std::string homeFolder()
{
    const auto home = homeFolderAsGiven();
    return home.empty() ? home : canonicalPath (home);
}
} // namespace

bool walkFiles (const std::string& folder, const WalkVisitor& visit, const std::atomic<bool>* cancel,
                const WalkLimits& limits)
{
    // An empty folder, a missing visitor or a path that is not a folder gives true with nothing
    // visited; false means the walk ended early.
    if (folder.empty() || ! visit)
        return true;

    std::string native = toNativePath (folder);
    // Trailing slashes are removed, but a lone / stays.
    while (native.size() > 1 && native.back() == '/')
        native.pop_back();

    struct stat info;
    if (::stat (native.c_str(), &info) != 0 || ! S_ISDIR (info.st_mode))
        return true;

    Walk walk { visit, cancel, limits };
    // The start folder is marked so that a link back to it is not walked again.
    walk.visited.insert ({ info.st_dev, info.st_ino });
    return walk.folder (native, 0);
}

bool isTooBroadToSearch (const std::string& folder)
{
    const std::string canonical = canonicalPath (toNativePath (folder));
    if (canonical.empty())
        return false;
    if (canonical == "/")
        return true;

    const std::string home = homeFolder();
    // Too broad means the home folder itself or any ancestor of it. With home /home/u, /home
    // matches because the next character of home is /, while /home/u/Music and /home/us do not.
    return ! home.empty()
        && (home == canonical || (home.size() > canonical.size() && home.compare (0, canonical.size(), canonical) == 0
                                  && home[canonical.size()] == '/'));
}

// Raises the soft limit toward wanted, at most to the hard limit, and returns the soft limit in
// force; -1 only when the limit cannot be read. A wanted of 0 or less just reports the current
// limit.
int raiseOpenFileLimit (int wanted)
{
    rlimit limit {};
    if (::getrlimit (RLIMIT_NOFILE, &limit) != 0)
        return -1;

    if (wanted > 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < static_cast<rlim_t> (wanted))
    {
        rlimit raised = limit;
        raised.rlim_cur = static_cast<rlim_t> (wanted);
        if (limit.rlim_max != RLIM_INFINITY && raised.rlim_cur > limit.rlim_max)
            raised.rlim_cur = limit.rlim_max;

        // If the raise fails, the old limit is reported.
        if (::setrlimit (RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }

    // An unlimited limit, or one larger than an int, reads as the largest int.
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 0x7fffffff ? 0x7fffffff
                                                                          : static_cast<int> (limit.rlim_cur);
}

//==============================================================================
std::uint64_t physicalMemoryBytes()
{
    const long pages = ::sysconf (_SC_PHYS_PAGES);
    const long pageSize = ::sysconf (_SC_PAGE_SIZE);
    return pages > 0 && pageSize > 0 ? static_cast<std::uint64_t> (pages) * static_cast<std::uint64_t> (pageSize) : 0;
}

std::string openFileIdentity (FILE* file)
{
    struct stat info {};
    if (file == nullptr || ::fstat (::fileno (file), &info) != 0)
        return {};
    // Device, inode, size and change time, so a change to the size or ctime gives a different
    // string. Empty for a null file or a failed fstat.
    return std::to_string (info.st_dev) + ":" + std::to_string (info.st_ino) + ":" + std::to_string (info.st_size) + ":"
         + std::to_string (info.st_ctim.tv_sec) + "." + std::to_string (info.st_ctim.tv_nsec);
}

// Follows links; size is written only for a regular file.
PathKind pathKind (const std::string& nativePath, std::int64_t* size)
{
    struct stat info {};
    if (nativePath.empty() || ::stat (nativePath.c_str(), &info) != 0)
        return PathKind::missing;
    if (S_ISDIR (info.st_mode))
        return PathKind::directory;
    if (! S_ISREG (info.st_mode))
        return PathKind::other;
    if (size != nullptr)
        *size = static_cast<std::int64_t> (info.st_size);
    return PathKind::regularFile;
}

std::string userSettingsFolder()
{
    const char* xdg = std::getenv ("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME counts only when it is absolute. Otherwise an absolute home gives
    // home/.config, and anything else gives an empty string.
    if (xdg != nullptr && xdg[0] == '/')
        return xdg;
    const auto home = homeFolderAsGiven();
    return home.empty() || home[0] != '/' ? std::string() : home + "/.config";
}

bool windowsCanBeShown()
{
    return true;
}

bool openWebAddress (const std::string& address)
{
    // posix_spawnp takes the argument array as it is: no shell sees the address.
    char program[] = "xdg-open";
    char* const arguments[] = { program, const_cast<char*> (address.c_str()), nullptr };
    pid_t child = 0;
    // The program is found through PATH and gets this process's environment. The result is false
    // only when the spawn itself fails; xdg-open's exit status is never looked at.
    if (::posix_spawnp (&child, program, nullptr, nullptr, arguments, environ) != 0)
        return false;
    // xdg-open hands over to the browser and ends; reap it off this thread.
    std::thread ([child] {
        int status = 0;
        ::waitpid (child, &status, 0);
    }).detach();
    return true;
}

} // namespace platform
