#include "platform/Platform.h"
#include "platform/AddressWait.h"

#ifndef WIN32_LEAN_AND_MEAN
 #define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
 #define NOMINMAX
#endif
#include <windows.h>
#include <pthread.h>
#include <io.h>
#include <process.h>
#include <knownfolders.h>
#include <mmsystem.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace platform
{

//==============================================================================
static_assert (sizeof (SRWLOCK) == sizeof (void*), "SharedMutex holds the SRWLOCK in one pointer");

namespace
{
PSRWLOCK asSrwLock (void*& storage)
{
    return reinterpret_cast<PSRWLOCK> (&storage);
}
} // namespace

StdMutex::~StdMutex()
{
    ::pthread_mutex_destroy (native_handle());
}

static_assert (sizeof (CONDITION_VARIABLE) == sizeof (void*), "Monitor holds the CONDITION_VARIABLE in one pointer");

void Monitor::lock()      { ::AcquireSRWLockExclusive (asSrwLock (srwLock)); }
void Monitor::unlock()    { ::ReleaseSRWLockExclusive (asSrwLock (srwLock)); }
void Monitor::notifyAll() { ::WakeAllConditionVariable (reinterpret_cast<PCONDITION_VARIABLE> (&condition)); }
void Monitor::wait()      { ::SleepConditionVariableSRW (reinterpret_cast<PCONDITION_VARIABLE> (&condition), asSrwLock (srwLock), INFINITE, 0); }

namespace
{
struct ThreadStart
{
    Thread::Function function;
    void* context;
};

unsigned __stdcall threadEntry (void* given)
{
    const std::unique_ptr<ThreadStart> start (static_cast<ThreadStart*> (given));
    start->function (start->context);
    return 0;
}
} // namespace

bool Thread::start (Function function, void* context)
{
    if (handle != nullptr || function == nullptr)
        return false;
    auto start = std::make_unique<ThreadStart> (ThreadStart { function, context });
    const auto made = ::_beginthreadex (nullptr, 0, &threadEntry, start.get(), 0, nullptr);
    if (made == 0)
        return false;
    start.release(); // the thread owns it now
    handle = reinterpret_cast<void*> (made);
    return true;
}

void Thread::join()
{
    if (handle == nullptr)
        return;
    ::WaitForSingleObject (static_cast<HANDLE> (handle), INFINITE);
    ::CloseHandle (static_cast<HANDLE> (handle));
    handle = nullptr;
}

void Thread::detach()
{
    if (handle == nullptr)
        return;
    ::CloseHandle (static_cast<HANDLE> (handle));
    handle = nullptr;
}

bool Thread::isRunning() const
{
    return handle != nullptr;
}

void SharedMutex::lock()            { ::AcquireSRWLockExclusive (asSrwLock (srwLock)); }
bool SharedMutex::try_lock()        { return ::TryAcquireSRWLockExclusive (asSrwLock (srwLock)) != 0; }
void SharedMutex::unlock()          { ::ReleaseSRWLockExclusive (asSrwLock (srwLock)); }
bool SharedMutex::try_lock_shared() { return ::TryAcquireSRWLockShared (asSrwLock (srwLock)) != 0; }
void SharedMutex::unlock_shared()   { ::ReleaseSRWLockShared (asSrwLock (srwLock)); }

//==============================================================================
ThreadSlot::ThreadSlot()
{
    const DWORD index = ::TlsAlloc();
    valid = index != TLS_OUT_OF_INDEXES;
    key = index;
}

ThreadSlot::~ThreadSlot()
{
    if (valid)
        ::TlsFree (key);
}

void ThreadSlot::set (void* value)
{
    if (valid)
        ::TlsSetValue (key, value);
}

void* ThreadSlot::get() const
{
    return valid ? ::TlsGetValue (key) : nullptr;
}

//==============================================================================
void waitWhileZero (std::atomic<int>& word, const std::chrono::steady_clock::duration* left)
{
    DWORD milliseconds = INFINITE;
    if (left != nullptr)
    {
        // Rounded up, so a wait shorter than a millisecond still sleeps.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds> (*left).count();
        milliseconds = static_cast<DWORD> (std::clamp<long long> (ms, 1, INFINITE - 1));
    }
    int zero = 0;
    ::WaitOnAddress (reinterpret_cast<volatile void*> (&word), &zero, sizeof (int), milliseconds);
}

void wakeOne (std::atomic<int>& word)
{
    ::WakeByAddressSingle (reinterpret_cast<void*> (&word));
}

//==============================================================================
std::uint32_t systemClock()
{
    return static_cast<std::uint32_t> (::timeGetTime());
}

//==============================================================================
std::string toNativePath (const std::string& enginePath)
{
    std::string result (enginePath);
    for (auto& c : result)
        if (c == '/')
            c = '\\';
    return result;
}

std::string toEnginePath (const std::string& nativePath)
{
    return toNativePath (nativePath);
}

namespace
{
// UTF-8 to UTF-16; false for text that is not UTF-8.
bool toWide (const std::string& utf8, std::wstring& wide)
{
    wide.clear();
    if (utf8.empty())
        return true;
    const int size = static_cast<int> (std::min<std::size_t> (utf8.size(), 0x7fffffff));
    const int units = ::MultiByteToWideChar (CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    if (units <= 0)
        return false;
    wide.resize (static_cast<std::size_t> (units));
    return ::MultiByteToWideChar (CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, wide.data(), units) == units;
}

// UTF-16 to UTF-8; false for a name with an unpaired surrogate, which no
// caller could represent (as a name that is not UTF-8 on Linux).
bool toUtf8 (const wchar_t* wide, std::size_t length, std::string& utf8)
{
    utf8.clear();
    if (length == 0)
        return true;
    const int size = static_cast<int> (std::min<std::size_t> (length, 0x7fffffff));
    const int bytes = ::WideCharToMultiByte (CP_UTF8, WC_ERR_INVALID_CHARS, wide, size, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0)
        return false;
    utf8.resize (static_cast<std::size_t> (bytes));
    return ::WideCharToMultiByte (CP_UTF8, WC_ERR_INVALID_CHARS, wide, size, utf8.data(), bytes, nullptr, nullptr) == bytes;
}

std::string toUtf8 (const std::wstring& wide)
{
    std::string utf8;
    return toUtf8 (wide.data(), wide.size(), utf8) ? utf8 : std::string();
}

bool startsWith (const std::wstring& text, const wchar_t* prefix)
{
    return text.compare (0, std::wcslen (prefix), prefix) == 0;
}

// Drops the "\\?\" that long-path calls need from a path shown to callers.
std::wstring withoutLongPrefix (std::wstring path)
{
    if (startsWith (path, L"\\\\?\\UNC\\"))
        return L"\\" + path.substr (7);
    if (startsWith (path, L"\\\\?\\"))
        return path.substr (4);
    return path;
}

// The form Win32 calls take: "\" separators, and past the classic 260
// characters the full path behind "\\?\", which lifts that limit.
bool win32Path (const std::string& utf8, std::wstring& wide)
{
    if (utf8.empty() || ! toWide (toNativePath (utf8), wide))
        return false;
    // JUCE spells a drive's root "Z:" (no separator); to Windows that would
    // be the current folder on that drive.
    if (wide.size() == 2 && wide[1] == L':')
        wide += L'\\';
    if (wide.size() < MAX_PATH - 12 || startsWith (wide, L"\\\\?\\"))
        return true;

    const DWORD needed = ::GetFullPathNameW (wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0)
        return false;
    std::wstring full (needed, L'\0');
    const DWORD got = ::GetFullPathNameW (wide.c_str(), needed, full.data(), nullptr);
    if (got == 0 || got >= needed)
        return false;
    full.resize (got);
    wide = startsWith (full, L"\\\\") ? L"\\\\?\\UNC\\" + full.substr (2) : L"\\\\?\\" + full;
    return true;
}

struct HandleCloser
{
    void operator() (HANDLE handle) const { ::CloseHandle (handle); }
};
using ScopedHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// Opens what the path names, following links and junctions, for asking
// about it (no read or write access). Empty when it cannot be opened.
ScopedHandle openForQuery (const std::wstring& path)
{
    const HANDLE handle = ::CreateFileW (path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    return ScopedHandle (handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// A file's identity on its volume: the volume serial and the file index.
using FileKey = std::tuple<DWORD, DWORD, DWORD>;

bool fileKey (HANDLE handle, FileKey& key, BY_HANDLE_FILE_INFORMATION* information = nullptr)
{
    BY_HANDLE_FILE_INFORMATION info {};
    if (! ::GetFileInformationByHandle (handle, &info))
        return false;
    key = { info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow };
    if (information != nullptr)
        *information = info;
    return true;
}

// What a path names, after links and junctions.
PathKind kindOf (const std::wstring& path, std::int64_t* size)
{
    WIN32_FILE_ATTRIBUTE_DATA data {};
    if (! ::GetFileAttributesExW (path.c_str(), GetFileExInfoStandard, &data))
        return PathKind::missing;

    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    {
        // The attributes are the link's own: ask the target.
        const auto handle = openForQuery (path);
        BY_HANDLE_FILE_INFORMATION info {};
        FileKey key;
        if (handle == nullptr || ! fileKey (handle.get(), key, &info))
            return PathKind::missing;
        data.dwFileAttributes = info.dwFileAttributes;
        data.nFileSizeHigh = info.nFileSizeHigh;
        data.nFileSizeLow = info.nFileSizeLow;
    }

    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return PathKind::directory;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0)
        return PathKind::other;
    if (size != nullptr)
        *size = static_cast<std::int64_t> ((static_cast<std::uint64_t> (data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    return PathKind::regularFile;
}
} // namespace

namespace
{
std::atomic<OpenObserver> openObserver { nullptr };

void observe (OpenStep step, const std::string& path)
{
    if (const auto observer = openObserver.load (std::memory_order_acquire))
        observer (step, path);
}

// Opens a file for reading and checks it through the handle: only a file on
// a disk, not a pipe, console or device, which could hold the reads for
// good. Opening never waits here: a pipe without a free instance fails at
// once. The file systems here match names without regard to case already.
// Empty when refused; missing is set when nothing has that name.
ScopedHandle openRegularFile (const std::wstring& wide, const std::string& path, bool& missing)
{
    missing = false;
    const HANDLE handle = ::CreateFileW (wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
    {
        const DWORD error = ::GetLastError();
        missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return nullptr;
    }
    ScopedHandle owned (handle);
    observe (OpenStep::opened, path);

    // The standard information, not GetFileInformationByHandle: that one
    // also asks for the volume's serial number, which under Wine costs more
    // than the rest of the open and the read together (a library scan opens
    // every instrument file).
    FILE_STANDARD_INFO info {};
    if (::GetFileType (handle) != FILE_TYPE_DISK
        || ! ::GetFileInformationByHandleEx (handle, FileStandardInfo, &info, sizeof (info)) || info.Directory)
        return nullptr;
    observe (OpenStep::checked, path);
    return owned;
}
} // namespace

void setOpenObserverForTesting (OpenObserver observer)
{
    openObserver.store (observer, std::memory_order_release);
}

FILE* openFileUtf8 (const std::string& path)
{
    const int units = utf16Length (path);
    if (units <= 0 || units > 255)
        return nullptr;

    std::wstring wide;
    if (! win32Path (path, wide))
        return nullptr;

    bool missing = false;
    auto owned = openRegularFile (wide, path, missing);
    if (owned == nullptr)
        return nullptr;

    const int descriptor = ::_open_osfhandle (reinterpret_cast<intptr_t> (owned.get()), 0x0000 /* _O_RDONLY */ | 0x8000 /* _O_BINARY */);
    if (descriptor < 0)
        return nullptr;
    owned.release(); // the descriptor owns the handle now

    FILE* file = ::_fdopen (descriptor, "rb");
    if (file == nullptr)
        ::_close (descriptor);
    return file;
}

ReadResult readSmallFile (const std::string& nativePath, std::size_t limit, std::string& bytes)
{
    bytes.clear();
    std::wstring wide;
    if (nativePath.empty() || ! win32Path (nativePath, wide))
        return ReadResult::missing;

    bool missing = false;
    const auto file = openRegularFile (wide, nativePath, missing);
    if (file == nullptr)
        return missing ? ReadResult::missing : ReadResult::refused;

    LARGE_INTEGER size {};
    if (! ::GetFileSizeEx (file.get(), &size) || size.QuadPart < 0 || static_cast<std::uint64_t> (size.QuadPart) > limit)
        return ReadResult::refused;

    // The file may grow after the check: a read past the limit refuses it.
    std::string content;
    std::vector<char> buffer (65536);
    for (;;)
    {
        DWORD got = 0;
        if (! ::ReadFile (file.get(), buffer.data(), static_cast<DWORD> (buffer.size()), &got, nullptr))
            return ReadResult::refused;
        if (got == 0)
            break;
        if (content.size() + got > limit)
            return ReadResult::refused;
        content.append (buffer.data(), got);
    }
    bytes = std::move (content);
    return ReadResult::read;
}

std::string modulePathContaining (const void* address)
{
    HMODULE module = nullptr;
    if (! ::GetModuleHandleExW (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                static_cast<LPCWSTR> (address), &module))
        return {};

    // The path may be longer than the classic limit: grow until it fits.
    for (DWORD capacity = MAX_PATH; capacity <= 32768; capacity *= 2)
    {
        std::wstring path (capacity, L'\0');
        const DWORD length = ::GetModuleFileNameW (module, path.data(), capacity);
        if (length == 0)
            return {};
        if (length < capacity)
        {
            path.resize (length);
            return toUtf8 (withoutLongPrefix (path));
        }
    }
    return {};
}

bool isDirectory (const std::string& path)
{
    std::wstring wide;
    return win32Path (path, wide) && kindOf (wide, nullptr) == PathKind::directory;
}

bool pathExists (const std::string& path)
{
    std::wstring wide;
    return win32Path (path, wide) && kindOf (wide, nullptr) != PathKind::missing;
}

PathKind pathKind (const std::string& nativePath, std::int64_t* size)
{
    std::wstring wide;
    return win32Path (nativePath, wide) ? kindOf (wide, size) : PathKind::missing;
}

//==============================================================================
namespace
{
struct Walk
{
    const WalkVisitor& visit;
    const std::atomic<bool>* cancel;
    const WalkLimits& limits;
    long entries = 0;
    std::set<FileKey> visited;

    bool cancelled() const { return cancel != nullptr && cancel->load (std::memory_order_relaxed); }

    // False when the walk is to end.
    bool folder (const std::string& path, int depth)
    {
        struct Entry
        {
            std::string name;
            DWORD attributes;
        };

        // Names first, then the walk into them: no search handle stays
        // open while the tree below it is walked.
        std::vector<Entry> names;
        std::wstring pattern;
        if (! win32Path (path + (path.back() == '\\' ? "*" : "\\*"), pattern))
            return true;

        WIN32_FIND_DATAW data {};
        const HANDLE search = ::FindFirstFileExW (pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                                  FIND_FIRST_EX_LARGE_FETCH);
        if (search != INVALID_HANDLE_VALUE)
        {
            bool ended = false;
            do
            {
                // A folder of many entries on a slow disk takes long to list.
                if (cancelled())
                {
                    ended = true;
                    break;
                }
                const wchar_t* name = data.cFileName;
                if (std::wcscmp (name, L".") == 0 || std::wcscmp (name, L"..") == 0)
                    continue;
                if (++entries > limits.maximumEntries)
                {
                    ended = true;
                    break;
                }
                std::string utf8;
                if (toUtf8 (name, std::wcslen (name), utf8))
                    names.push_back ({ std::move (utf8), data.dwFileAttributes });
            } while (::FindNextFileW (search, &data));
            ::FindClose (search);
            if (ended)
                return false;
        }

        for (const auto& entry : names)
        {
            if (cancelled())
                return false;

            const std::string child = path + (path.back() == '\\' ? "" : "\\") + entry.name;
            const bool link = (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
            if (! link && (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            {
                if ((entry.attributes & FILE_ATTRIBUTE_DEVICE) == 0 && ! visit (child, entry.name))
                    return false;
                continue;
            }

            // Folders, and links and junctions to anything: what they lead
            // to, named by its volume and file index, so that a junction or
            // link cycle ends as on Linux.
            std::wstring wide;
            if (! win32Path (child, wide))
                continue;
            const auto handle = openForQuery (wide);
            BY_HANDLE_FILE_INFORMATION info {};
            FileKey key;
            if (handle == nullptr || ! fileKey (handle.get(), key, &info))
                continue; // a link that leads nowhere

            if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            {
                if (depth >= limits.maximumDepth)
                    continue;
                if (! visited.insert (key).second)
                    continue;
                if (! folder (child, depth + 1))
                    return false;
            }
            else if (! visit (child, entry.name))
            {
                return false;
            }
        }
        return true;
    }
};

// The path with links and junctions resolved and "." and ".." gone, in
// its usual spelling; empty when it does not exist.
std::wstring canonicalPath (const std::wstring& path)
{
    const auto handle = openForQuery (path);
    if (handle == nullptr)
        return {};
    const DWORD needed = ::GetFinalPathNameByHandleW (handle.get(), nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (needed == 0)
        return {};
    std::wstring result (needed, L'\0');
    const DWORD got = ::GetFinalPathNameByHandleW (handle.get(), result.data(), needed, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (got == 0 || got >= needed)
        return {};
    result.resize (got);
    result = withoutLongPrefix (result);
    while (result.size() > 3 && result.back() == L'\\')
        result.pop_back();
    return result;
}

bool absoluteWindowsPath (const std::wstring& path)
{
    return (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') || startsWith (path, L"\\\\");
}

std::wstring knownFolder (REFKNOWNFOLDERID id)
{
    PWSTR path = nullptr;
    std::wstring result;
    if (SUCCEEDED (::SHGetKnownFolderPath (id, KF_FLAG_DONT_VERIFY, nullptr, &path)) && path != nullptr)
        result = path;
    ::CoTaskMemFree (path);
    return result;
}

std::wstring environmentFolder (const wchar_t* name)
{
    const wchar_t* value = ::_wgetenv (name);
    std::wstring result (value != nullptr ? value : L"");
    for (auto& c : result)
        if (c == L'/')
            c = L'\\';
    return absoluteWindowsPath (result) ? result : std::wstring();
}

// The user's profile folder: USERPROFILE as a process may set it for its
// children, else the system's own answer.
std::wstring profileFolder()
{
    auto folder = environmentFolder (L"USERPROFILE");
    if (folder.empty())
        folder = knownFolder (FOLDERID_Profile);
    return folder.empty() ? folder : canonicalPath (folder);
}

bool equalIgnoringCase (const wchar_t* a, int aLength, const wchar_t* b, int bLength)
{
    return ::CompareStringOrdinal (a, aLength, b, bLength, TRUE) == CSTR_EQUAL;
}
} // namespace

bool walkFiles (const std::string& folder, const WalkVisitor& visit, const std::atomic<bool>* cancel,
                const WalkLimits& limits)
{
    if (folder.empty() || ! visit)
        return true;

    std::string native = toNativePath (folder);
    // Keep the "\" of a drive root ("C:\") and of the root ("\").
    while (native.size() > 1 && native.back() == '\\' && ! (native.size() == 3 && native[1] == ':'))
        native.pop_back();

    std::wstring wide;
    if (! win32Path (native, wide))
        return true;
    const auto handle = openForQuery (wide);
    BY_HANDLE_FILE_INFORMATION info {};
    FileKey key;
    if (handle == nullptr || ! fileKey (handle.get(), key, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return true;

    Walk walk { visit, cancel, limits };
    walk.visited.insert (key);
    return walk.folder (native, 0);
}

bool isTooBroadToSearch (const std::string& folder)
{
    std::wstring wide;
    if (! win32Path (folder, wide))
        return false;
    const std::wstring canonical = canonicalPath (wide);
    if (canonical.empty())
        return false;

    // A drive's root ("C:\") or a share's ("\\server\share").
    if (canonical.size() <= 3 && canonical.size() >= 2 && canonical[1] == L':')
        return true;
    if (startsWith (canonical, L"\\\\"))
    {
        const auto server = canonical.find (L'\\', 2);
        if (server != std::wstring::npos && canonical.find (L'\\', server + 1) == std::wstring::npos)
            return true;
    }

    const std::wstring home = profileFolder();
    if (home.empty() || home.size() < canonical.size())
        return false;
    if (home.size() == canonical.size())
        return equalIgnoringCase (home.data(), static_cast<int> (home.size()), canonical.data(), static_cast<int> (canonical.size()));
    return equalIgnoringCase (home.data(), static_cast<int> (canonical.size()), canonical.data(), static_cast<int> (canonical.size()))
        && home[canonical.size()] == L'\\';
}

int raiseOpenFileLimit (int wanted)
{
    // The C runtime's stream table is the limit here (at most 8192);
    // handles themselves are not counted.
    const int now = ::_getmaxstdio();
    if (wanted > now)
        ::_setmaxstdio (std::min (wanted, 8192));
    return ::_getmaxstdio();
}

//==============================================================================
std::uint64_t physicalMemoryBytes()
{
    MEMORYSTATUSEX status {};
    status.dwLength = sizeof (status);
    return ::GlobalMemoryStatusEx (&status) ? static_cast<std::uint64_t> (status.ullTotalPhys) : 0;
}

std::string openFileIdentity (FILE* file)
{
    if (file == nullptr)
        return {};
    const intptr_t osHandle = ::_get_osfhandle (::_fileno (file));
    if (osHandle == -1)
        return {};
    const auto handle = reinterpret_cast<HANDLE> (osHandle);

    // MinGW's stat gives every file the same inode (0): the file index is
    // what tells two files apart.
    BY_HANDLE_FILE_INFORMATION info {};
    FILE_BASIC_INFO basic {};
    if (! ::GetFileInformationByHandle (handle, &info))
        return {};
    std::int64_t changed = (static_cast<std::int64_t> (info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    if (::GetFileInformationByHandleEx (handle, FileBasicInfo, &basic, sizeof (basic)))
        changed = basic.ChangeTime.QuadPart;

    const auto index = (static_cast<std::uint64_t> (info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    const auto size = (static_cast<std::uint64_t> (info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return std::to_string (info.dwVolumeSerialNumber) + ":" + std::to_string (index) + ":" + std::to_string (size) + ":"
         + std::to_string (changed);
}

std::string userSettingsFolder()
{
    auto folder = environmentFolder (L"APPDATA");
    if (folder.empty())
        folder = knownFolder (FOLDERID_RoamingAppData);
    return toUtf8 (folder);
}

bool windowsCanBeShown()
{
    const HWINSTA station = ::GetProcessWindowStation();
    if (station == nullptr || ::GetThreadDesktop (::GetCurrentThreadId()) == nullptr)
        return false;
    USEROBJECTFLAGS flags {};
    if (::GetUserObjectInformationW (station, UOI_FLAGS, &flags, sizeof (flags), nullptr) && (flags.dwFlags & WSF_VISIBLE) == 0)
        return false;

    // Made and released here; dxgi.dll is loaded by name from the system
    // folder only, and unloaded again unless someone else holds it.
    const HMODULE dxgi = ::LoadLibraryExW (L"dxgi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dxgi == nullptr)
        return false;
    using CreateFactory = HRESULT (WINAPI*) (REFIID, void**);
    const auto create = reinterpret_cast<CreateFactory> (reinterpret_cast<void*> (::GetProcAddress (dxgi, "CreateDXGIFactory")));
    static const GUID factoryInterface = { 0x7b7166ec, 0x21c7, 0x44ae, { 0xb2, 0x1a, 0xc9, 0xae, 0x32, 0x1a, 0xe3, 0x69 } };
    IUnknown* factory = nullptr;
    const bool made = create != nullptr && SUCCEEDED (create (factoryInterface, reinterpret_cast<void**> (&factory))) && factory != nullptr;
    if (factory != nullptr)
        factory->Release();
    ::FreeLibrary (dxgi);
    return made;
}

bool openWebAddress (const std::string& address)
{
    std::wstring wide;
    if (address.empty() || ! toWide (address, wide))
        return false;
    // The address goes to the shell's handler for http(s) as one argument.
    const auto result = reinterpret_cast<intptr_t> (::ShellExecuteW (nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32;
}

} // namespace platform
