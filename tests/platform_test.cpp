/*
 * Exercises the platform layer: the bounded Semaphore and Thread, and the replaceable millisecond
 * clock. It also tests the file functions that resolve engine paths whatever the case or
 * separator, refuse anything but a regular file, and limit path length in UTF-16 units. Each file
 * test works in its own fresh folder under the test temp directory, named with the process id so
 * concurrent runs do not collide. walkFiles is checked against folder loops, several links to one
 * folder, undecodable names, dangling links and its depth and entry limits, and unsupportedHere
 * lets a case be left out where the system cannot build it. On POSIX the fileswap helpers also
 * race other file kinds against a regular file under one name.
 */
#include "platform/Platform.h"
#include "tests/FileSwap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#ifdef _WIN32
 #define WIN32_LEAN_AND_MEAN
 #define NOMINMAX
 #include <windows.h>
 #include <process.h>
 #include <winioctl.h>
#else
 #include <sys/resource.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace
{
#ifdef _WIN32
// Native separator, used where a test builds a path by hand to compare with what walkFiles
// reports.
constexpr char separator = '\\';
int processId() { return ::_getpid(); }
#else
constexpr char separator = '/';
int processId() { return ::getpid(); }
#endif

// Removes anything left by an earlier run with the same pid before creating the folder, so every
// test starts empty.
fs::path freshDirectory (const std::string& name)
{
    auto dir = fs::path (::testing::TempDir()) / ("zsp-platform-" + name + "-" + std::to_string (processId()));
    fs::remove_all (dir);
    fs::create_directories (dir);
    return dir;
}

// Paths the tests spell in UTF-8 (MinGW's std::filesystem reads a plain
// string in the ANSI code page).
fs::path utf8Path (const std::string& path)
{
    return fs::u8path (path);
}

void writeFile (const std::string& path, const std::string& content);

// Creates missing parent folders first, and binary mode writes the content bytes unchanged.
void writeFile (const fs::path& path, const std::string& content)
{
    fs::create_directories (path.parent_path());
    // The temporary stream is flushed and closed at the end of this statement; a failed write is
    // not reported.
    std::ofstream (path, std::ios::binary) << content;
}

#ifdef _WIN32
// A junction (a mount-point reparse point) at link, to the folder target.
bool makeJunction (const fs::path& link, const fs::path& target)
{
    std::error_code error;
    if (! fs::create_directory (link, error))
        return false;
    // The NT namespace prefix that a mount point's substitute name needs, followed by the absolute
    // target path.
    const std::wstring substitute = L"\\??\\" + fs::absolute (target).wstring();
    const auto nameBytes = static_cast<WORD> (substitute.size() * sizeof (wchar_t));
    // Mount-point data: the substitute name, its NUL, then an empty print name and its NUL.
    std::vector<BYTE> buffer (8 + 8 + nameBytes + 2 * sizeof (wchar_t), 0);
    // The first 8 bytes are the reparse header: the tag, the length of the data after the header,
    // and a reserved word left zero. The four WORDs after the header give offsets and lengths
    // within the path buffer, which starts at byte 16.
    auto* header = buffer.data();
    *reinterpret_cast<DWORD*> (header) = IO_REPARSE_TAG_MOUNT_POINT;
    *reinterpret_cast<WORD*> (header + 4) = static_cast<WORD> (buffer.size() - 8);
    auto* data = header + 8;
    reinterpret_cast<WORD*> (data)[0] = 0;                                       // substitute offset
    reinterpret_cast<WORD*> (data)[1] = nameBytes;                               // substitute length
    reinterpret_cast<WORD*> (data)[2] = static_cast<WORD> (nameBytes + sizeof (wchar_t)); // print offset
    reinterpret_cast<WORD*> (data)[3] = 0;                                       // print length
    // Only the substitute name is copied; the zero-filled buffer already holds both terminators
    // and the empty print name.
    std::memcpy (data + 8, substitute.data(), nameBytes);

    // The link is created as an empty folder first. Opening a folder needs
    // FILE_FLAG_BACKUP_SEMANTICS, and FILE_FLAG_OPEN_REPARSE_POINT opens the link itself rather
    // than what it points to.
    const HANDLE handle = ::CreateFileW (link.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    DWORD returned = 0;
    // The handle is closed whatever the result, and callers pass the returned flag to linkOrNote.
    const bool made = ::DeviceIoControl (handle, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD> (buffer.size()),
                                         nullptr, 0, &returned, nullptr) != 0;
    ::CloseHandle (handle);
    return made;
}
#endif

void writeFile (const std::string& path, const std::string& content)
{
    // Goes through utf8Path, so a string built from UTF-8 bytes names the same file on every
    // platform.
    writeFile (utf8Path (path), content);
}

// Set when this system cannot make what a case needs (Wine 8 makes neither
// links nor junctions, nor names with an unpaired surrogate); such a case is
// left out, and says so.
bool unsupportedHere = false;

#ifdef _WIN32
// A failed link or junction marks the current case as left out instead of failing the test.
void linkOrNote (bool made)
{
    if (! made)
        unsupportedHere = true;
}

void directoryLink (const fs::path& target, const fs::path& link)
{
    // Failure is reported through error_code rather than thrown, so linkOrNote can record it.
    std::error_code error;
    fs::create_directory_symlink (target, link, error);
    linkOrNote (! error);
}

void fileLink (const fs::path& target, const fs::path& link)
{
    std::error_code error;
    fs::create_symlink (target, link, error);
    linkOrNote (! error);
}
#else
// On POSIX the throwing overloads are used, so a link that cannot be made fails the test.
void directoryLink (const fs::path& target, const fs::path& link) { fs::create_directory_symlink (target, link); }
void fileLink (const fs::path& target, const fs::path& link) { fs::create_symlink (target, link); }
#endif

// Reads to end of file in 64-byte chunks and then closes the file, so callers must not close it
// again.
std::string readAll (FILE* file)
{
    std::string content;
    char buffer[64];
    size_t n;
    while ((n = std::fread (buffer, 1, sizeof (buffer), file)) > 0)
        content.append (buffer, n);
    std::fclose (file);
    return content;
}
} // namespace

TEST (PlatformSemaphore, CountsUpToItsMaximumAndNoFurther)
{
    // Starts at count 0 with a maximum of 3.
    platform::Semaphore semaphore (0, 3);
    // waitFor(0) returns at once, and false while the count is zero.
    EXPECT_FALSE (semaphore.waitFor (0));
    EXPECT_TRUE (semaphore.release());
    EXPECT_TRUE (semaphore.release());
    EXPECT_TRUE (semaphore.release());
    // A release at the maximum is refused and the count stays at 3; wait then takes one.
    EXPECT_FALSE (semaphore.release());
    EXPECT_EQ (semaphore.count(), 3);
    semaphore.wait();
    EXPECT_EQ (semaphore.count(), 2);
}

TEST (PlatformSemaphore, WakesAWaitingThread)
{
    platform::Semaphore semaphore (0, 999);
    std::atomic<int> woken { 0 };
    // The thread function takes a single void*, so the semaphore and flag travel in one context
    // struct that outlives the thread.
    struct Context { platform::Semaphore* s; std::atomic<int>* w; } context { &semaphore, &woken };

    platform::Thread thread;
    ASSERT_TRUE (thread.start ([] (void* p) {
        auto* c = static_cast<Context*> (p);
        c->s->wait();
        c->w->store (1);
    }, &context));
    // A thread object already running a function refuses a second start.
    EXPECT_FALSE (thread.start ([] (void*) {}, nullptr)); // one function per thread object
    semaphore.release();
    thread.join();
    EXPECT_EQ (woken.load(), 1);
    EXPECT_FALSE (thread.isRunning());
}

TEST (PlatformClock, CanBeSubstitutedAndRestored)
{
    const auto before = platform::timeGetTime();
    // A captureless lambda stands in for the clock. Passing nullptr restores the real clock, which
    // must not read earlier than the first reading.
    platform::setClockForTesting ([]() -> std::uint32_t { return 4242; });
    EXPECT_EQ (platform::timeGetTime(), 4242u);
    platform::setClockForTesting (nullptr);
    EXPECT_GE (platform::timeGetTime(), before);
}

TEST (PlatformFiles, OpensEnginePathsWhateverTheCaseOrSeparator)
{
    const auto dir = freshDirectory ("open");
    // The file on disk has mixed case, so the cases below reach it through other spellings.
    writeFile (dir / "Samples" / "Kick Drum.WAV", "kick");
#ifdef _WIN32
    // A named pipe and a device: an open would wait for a writer or read
    // for good.
    const std::string pipe = "\\\\.\\pipe\\zsp-platform-" + std::to_string (processId());
    const HANDLE pipeHandle = ::CreateNamedPipeA (pipe.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
    ASSERT_NE (pipeHandle, INVALID_HANDLE_VALUE);
    const std::string device = "NUL";
#else
    // The FIFO is made as Samples/pipe.wav but named below in other case, so it is reached only
    // through the case-insensitive lookup.
    ASSERT_EQ (::mkfifo ((dir / "Samples" / "pipe.wav").c_str(), 0600), 0);
    const std::string pipe = dir.string() + "/samples/PIPE.wav";
    const std::string device = "/dev/null";
#endif
    const std::string base = dir.string();

    struct Case { std::string path; const char* expected; };
    // The backslash paths come from toEnginePath on the base. Each expected value is the file's
    // content, or nullptr where the open must fail.
    const Case cases[] = {
        { base + "/Samples/Kick Drum.WAV", "kick" },
        { platform::toEnginePath (base) + "\\Samples\\Kick Drum.WAV", "kick" },
        { base + "/samples/kick drum.wav", "kick" },
        { platform::toEnginePath (base) + "\\SAMPLES\\kick DRUM.wav", "kick" },
        { base + "/Samples/Snare.wav", nullptr },
        { base + "/Nope/Kick Drum.WAV", nullptr },
        { base + "/Samples", nullptr },          // a folder is not a file
        { device, nullptr }, // nor is a device
        { pipe, nullptr },   // and a FIFO would block the open
        { "", nullptr },
    };

    for (const auto& c : cases)
    {
        FILE* file = platform::openFileUtf8 (c.path);
        if (c.expected == nullptr)
        {
            EXPECT_EQ (file, nullptr) << c.path;
            // An unexpected success is closed so the handle does not carry into later cases.
            if (file != nullptr)
                std::fclose (file);
        }
        else
        {
            ASSERT_NE (file, nullptr) << c.path;
            EXPECT_EQ (readAll (file), c.expected);
        }
    }
#ifdef _WIN32
    ::CloseHandle (pipeHandle);
#endif
}

TEST (PlatformFiles, ReadsASmallRegularFileWholeOrRefusesIt)
{
    const auto dir = freshDirectory ("small");
    writeFile (dir / "four.xml", "1234");
    writeFile (dir / "empty.xml", "");
    const std::string base = dir.string() + separator;
#ifdef _WIN32
    const std::string pipe = "\\\\.\\pipe\\zsp-small-" + std::to_string (processId());
    const HANDLE pipeHandle = ::CreateNamedPipeA (pipe.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
    ASSERT_NE (pipeHandle, INVALID_HANDLE_VALUE);
    const std::string device = "NUL";
#else
    ASSERT_EQ (::mkfifo ((dir / "pipe.xml").c_str(), 0600), 0);
    const std::string pipe = base + "pipe.xml";
    // /dev/zero would read without end, so it shows a device is refused before any read.
    const std::string device = "/dev/zero";
#endif

    struct Case { std::string path; std::size_t limit; platform::ReadResult result; const char* bytes; };
    // A file exactly at the limit is read, while one byte over is refused rather than cut short.
    // An empty file is read with limit 0. A missing file or folder is reported as missing, while a
    // folder, device or pipe is refused.
    const Case cases[] = {
        // Neither waits for a writer nor reads without end.
        { pipe, 100, platform::ReadResult::refused, "" },
        { device, 100, platform::ReadResult::refused, "" },
        { base + "four.xml", 4, platform::ReadResult::read, "1234" },
        { base + "four.xml", 3, platform::ReadResult::refused, "" },
        { base + "empty.xml", 0, platform::ReadResult::read, "" },
        { base + "none.xml", 100, platform::ReadResult::missing, "" },
        { base + "nofolder" + separator + "none.xml", 100, platform::ReadResult::missing, "" },
        { dir.string(), 100, platform::ReadResult::refused, "" },
        { "", 100, platform::ReadResult::missing, "" },
    };
    for (const auto& c : cases)
    {
        // Starting from non-empty output shows that every refused or missing result leaves bytes
        // empty.
        std::string bytes = "left over";
        EXPECT_EQ (platform::readSmallFile (c.path, c.limit, bytes), c.result) << c.path << " " << c.limit;
        EXPECT_EQ (bytes, c.bytes) << c.path << " " << c.limit;
    }
#ifdef _WIN32
    ::CloseHandle (pipeHandle);
#endif
}

#ifndef _WIN32
TEST (PlatformFiles, OnlyTheRegularFileThatWasCheckedIsReadWhateverIsSwappedIn)
{
    const auto dir = freshDirectory ("swapped");
    const std::string content = "the regular file";
    // SwappedPath starts with a regular file holding content at file.wav.
    fileswap::SwappedPath swapped ((dir / "file.wav").string(), content);
    ASSERT_TRUE (swapped.isValid());

    const std::string refused = "(refused)", missing = "(missing)";
    // A failed open maps to "(refused)", so it can be told apart from any content read.
    const auto openedBy = [&] (const std::string& path) {
        FILE* file = platform::openFileUtf8 (path);
        return file == nullptr ? refused : readAll (file);
    };
    struct Reader { const char* name; std::function<std::string()> read; };
    // Each reader reaches the path a different way: directly, through the engine spelling, through
    // a differently cased name, or through readSmallFile.
    const Reader readers[] = {
        { "openFileUtf8", [&] { return openedBy (swapped.path()); } },
        { "openFileUtf8, engine path", [&] { return openedBy (platform::toEnginePath (swapped.path())); } },
        { "openFileUtf8, found ignoring case", [&] { return openedBy ((dir / "FILE.Wav").string()); } },
        { "readSmallFile", [&] {
              std::string bytes;
              const auto result = platform::readSmallFile (swapped.path(), 1000, bytes);
              // readSmallFile's three results map to the content, "(missing)" or "(refused)".
              return result == platform::ReadResult::read ? bytes : result == platform::ReadResult::missing ? missing : refused;
          } },
    };

    for (const auto& reader : readers)
        for (const auto& c : fileswap::cases())
        {
            SCOPED_TRACE (std::string (reader.name) + ": " + fileswap::describe (c));
            std::string got;
            {
                // Arms one swap case for this block; it is disarmed when the block ends, before
                // the next case.
                const fileswap::ScopedCase armed (swapped, c);
                // The second function is what finishesWithoutBlocking is given to release a reader
                // stuck on a FIFO.
                fileswap::finishesWithoutBlocking ([&] { got = reader.read(); }, [&] { swapped.releaseFifoReaders(); });
            }
            // Refused as a file that cannot be read, not one that is missing.
            EXPECT_EQ (got, c.read ? content : refused);
        }
}

TEST (PlatformFiles, AFifoRenamedInAndOutDuringOpensNeverHoldsThem)
{
    // Another process swaps the name between a regular file and a FIFO as
    // fast as it can.
    const auto dir = freshDirectory ("renames");
    const std::string content = "the regular file";
    fileswap::SwappedPath swapped ((dir / "file.wav").string(), content);
    ASSERT_TRUE (swapped.isValid());
    // The race starts from a regular file.
    ASSERT_TRUE (swapped.put (fileswap::Kind::regular));

    // The flipping runs until stop is called below.
    fileswap::Flipping flipping (swapped);
    std::vector<std::string> wrong;
    fileswap::finishesWithoutBlocking (
        [&] {
            // Up to 50000 opens run. A failed open is accepted, but any open that succeeds must
            // read exactly the regular file's content.
            for (int i = 0; i < 50000 && ! flipping.stopRequested(); ++i)
                if (FILE* file = platform::openFileUtf8 (swapped.path()))
                    if (auto got = readAll (file); got != content)
                        wrong.push_back (got);
        },
        [&] {
            // Ends the loop early and frees any open held on a FIFO.
            flipping.requestStop();
            swapped.releaseFifoReaders();
        });
    // Stops the flipping before the result is checked.
    flipping.stop();
    EXPECT_TRUE (wrong.empty()) << wrong.size() << " opens read something else than the regular file";
}
#endif

TEST (PlatformFiles, PathsBeyond255Utf16UnitsOrInvalidUtf8Fail)
{
    const auto dir = freshDirectory ("long");
    // Two-byte UTF-8 characters are one UTF-16 unit each; folders of 40
    // such characters keep every component within the file system's limit.
    std::string base = dir.string() + "/";
    // Each folder component is 40 two-byte UTF-8 characters plus a slash, which is 41 UTF-16
    // units.
    const std::string folder = [] { std::string f; for (int i = 0; i < 40; ++i) f += "\xC3\xA9"; return f + "/"; }();
    // Folders are added while the total stays under 200 units, which leaves room to pad with
    // single-unit characters.
    while (platform::utf16Length (base + folder) < 200)
        base += folder;
    std::string name;
    // Pads the file name one unit at a time until the whole path is exactly 255 units.
    while (platform::utf16Length (base + name + ".wav") < 255)
        name += "e";
    ASSERT_EQ (platform::utf16Length (base + name + ".wav"), 255);
    writeFile (base + name + ".wav", "x");
    // The 256-unit path can still be written through std::filesystem; only openFileUtf8 refuses
    // it.
    writeFile (base + name + "e.wav", "y");

    FILE* file = platform::openFileUtf8 (base + name + ".wav");
    ASSERT_NE (file, nullptr);
    std::fclose (file);
    EXPECT_EQ (platform::openFileUtf8 (base + name + "e.wav"), nullptr);

    // A four-byte character counts as two units. The next two inputs are rejected by utf16Length
    // with -1.
    EXPECT_EQ (platform::utf16Length ("\xF0\x9F\x8E\xB9"), 2); // outside the basic plane
    EXPECT_EQ (platform::utf16Length ("\xC3"), -1);
    EXPECT_EQ (platform::utf16Length ("\xC0\xAF"), -1);
    // A path that utf16Length would reject makes openFileUtf8 return nullptr instead of opening
    // anything.
    EXPECT_EQ (platform::openFileUtf8 (base + "\xFF.wav"), nullptr);
}

TEST (PlatformFiles, DirectoryAndExistenceTests)
{
    const auto dir = freshDirectory ("dirs");
    writeFile (dir / "a.zse", "z");
    EXPECT_TRUE (platform::isDirectory (dir.string()));
    // isDirectory accepts the engine spelling of a folder as well.
    EXPECT_TRUE (platform::isDirectory (platform::toEnginePath (dir.string())));
    EXPECT_FALSE (platform::isDirectory ((dir / "a.zse").string()));
    EXPECT_FALSE (platform::isDirectory (""));
    // Two paths joined by ';' are taken as one path, not as a list, so the result is false.
    EXPECT_FALSE (platform::isDirectory (dir.string() + ";" + dir.string()));
    EXPECT_TRUE (platform::pathExists ((dir / "a.zse").string()));
    EXPECT_FALSE (platform::pathExists ((dir / "b.zse").string()));
}

TEST (PlatformProcess, ModulePathAndOpenFileLimit)
{
    // The address of a function in this binary yields the path of the module that holds it.
    const auto path = platform::modulePathContaining (reinterpret_cast<const void*> (&platform::raiseOpenFileLimit));
    ASSERT_FALSE (path.empty());
#ifdef _WIN32
    // A full path with its drive, naming this executable.
    ASSERT_GE (path.size(), 3u);
    // In a drive path, the characters at positions 1 and 2 are the colon and backslash.
    EXPECT_EQ (path.substr (1, 2), ":\\") << path;
    EXPECT_EQ (fs::path (path).filename().string(), "zsp_tests.exe") << path;

    // The C runtime's stream table is the limit: raised, never lowered.
    const int now = platform::raiseOpenFileLimit (2048);
    // The returned limit may be above 2048.
    EXPECT_GE (now, 2048);
    EXPECT_EQ (platform::raiseOpenFileLimit (16), now);
#else
    EXPECT_EQ (path.front(), '/');

    rlimit before {};
    ASSERT_EQ (getrlimit (RLIMIT_NOFILE, &before), 0);
    const int now = platform::raiseOpenFileLimit (2048);
    // The soft limit cannot exceed the hard limit, so the expected minimum is min(2048, rlim_max).
    EXPECT_GE (now, static_cast<int> (std::min<rlim_t> (2048, before.rlim_max)));
    // Asking for less never lowers it.
    EXPECT_EQ (platform::raiseOpenFileLimit (16), now);
#endif
}

TEST (PlatformFiles, WalksEachFolderOnceWithinItsLimits)
{
    using Build = void (*) (const fs::path&);
    // build makes the case's folder content. expected lists the file names the walk must report,
    // sorted, and complete is the value walkFiles must return.
    struct Case
    {
        const char* what;
        Build build;
        platform::WalkLimits limits;
        std::vector<std::string> expected; // file names, sorted
        bool complete;
    };

    // The default limits, for cases that are not about limits.
    const platform::WalkLimits defaults;
    const Case cases[] = {
        { "two links to the folder itself",
          [] (const fs::path& d) {
              writeFile (d / "kit.zse", "z");
              // A relative link target resolves from the link's folder, so "." loops back to d,
              // and ".." in sub/up loops from sub to d.
              directoryLink (".", d / "a");
              directoryLink (".", d / "b");
          },
          defaults, { "kit.zse" }, true },
        { "a link from a subfolder back to its parent",
          [] (const fs::path& d) {
              writeFile (d / "sub/kit.zse", "z");
              directoryLink ("..", d / "sub/up");
          },
          defaults, { "kit.zse" }, true },
        { "two links to one folder outside: walked once",
          [] (const fs::path& d) {
              // The target sits beside the walked folder, so its file is reached only through the
              // links. It is reported once although two links lead there.
              const fs::path outside (d.string() + "-outside");
              fs::remove_all (outside);
              writeFile (outside / "kick.wav", "w");
              directoryLink (outside, d / "one");
              directoryLink (outside, d / "two");
          },
          defaults, { "kick.wav" }, true },
#ifdef _WIN32
        // Junctions are Windows' own folder links, and loop as symbolic links do.
        { "junctions to the folder itself and back to a parent",
          [] (const fs::path& d) {
              writeFile (d / "sub/kit.zse", "z");
              // linkOrNote leaves the case out if a junction cannot be made.
              linkOrNote (makeJunction (d / "self", d));
              linkOrNote (makeJunction (d / "sub/up", d));
          },
          defaults, { "kit.zse" }, true },
        { "a junction and a link to one folder outside: walked once",
          [] (const fs::path& d) {
              const fs::path outside (d.string() + "-outside");
              fs::remove_all (outside);
              writeFile (outside / "kick.wav", "w");
              linkOrNote (makeJunction (d / "one", outside));
              directoryLink (outside, d / "two");
          },
          defaults, { "kick.wav" }, true },
        { "names that are not UTF-16 are skipped",
          [] (const fs::path& d) {
              writeFile (d / fs::path (std::wstring (L"bad\xD800.zse")), "z");
              // If the file system would not create the name with the unpaired surrogate, the case
              // is left out.
              linkOrNote (fs::exists (d / fs::path (std::wstring (L"bad\xD800.zse"))));
              writeFile (d / fs::path (std::wstring (L"good\u00e9.zse")), "z");
          },
          defaults, { "good\xc3\xa9.zse" }, true },
        // Windows file systems hold no FIFOs.
        { "links and junctions that lead nowhere",
          [] (const fs::path& d) {
              writeFile (d / "file.wav", "w");
              fs::create_directory (d / "gone");
              linkOrNote (makeJunction (d / "nowhere", d / "gone"));
              // A junction whose folder is then removed and a symlink to a file that never existed
              // must both be skipped.
              fileLink (d / "gone.wav", d / "dangling");
              fs::remove (d / "gone");
          },
          defaults, { "file.wav" }, true },
#else
        { "names that are not UTF-8 are skipped",
          [] (const fs::path& d) {
              // Names that are not valid UTF-8 are skipped, and so is everything under such a
              // folder, so deep.zse is never seen.
              writeFile (d / "bad\x80.zse", "z");
              writeFile (d / "bad\xff" / "deep.zse", "z");
              writeFile (d / "good\xc3\xa9.zse", "z");
          },
          defaults, { "good\xc3\xa9.zse" }, true },
        { "links that lead nowhere, fifos",
          [] (const fs::path& d) {
              writeFile (d / "file.wav", "w");
              fileLink (d / "gone", d / "dangling");
              // The FIFO must not be reported, so the walk never hands it on to be opened.
              ASSERT_EQ (::mkfifo ((d / "pipe.wav").c_str(), 0600), 0);
          },
          defaults, { "file.wav" }, true },
#endif
        { "folders deeper than the depth limit",
          [] (const fs::path& d) {
              // With the depth limit at 1, the top level and one folder down are reported, but not
              // two down.
              writeFile (d / "0.wav", "w");
              writeFile (d / "a/1.wav", "w");
              writeFile (d / "a/b/2.wav", "w");
          },
          { 1, 1000 }, { "0.wav", "1.wav" }, true },
        { "more entries than the entry limit",
          [] (const fs::path& d) {
              // Ten files against an entry limit of 4: the walk stops early, returns false and
              // reports at most 4 names.
              for (int i = 0; i < 10; ++i)
                  writeFile (d / (std::to_string (i) + ".wav"), "w");
          },
          { 32, 4 }, {}, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto dir = freshDirectory ("walk");
        // Reset for each case, so only this case's build can mark it left out.
        unsupportedHere = false;
        c.build (dir);
        if (unsupportedHere)
        {
            // A left-out case is printed and recorded as a test property, and its folders are
            // removed, rather than failing.
            std::printf ("left out, this system cannot make what it needs: %s\n", c.what);
            RecordProperty (std::string ("left out: ") + c.what, "not possible on this system");
            fs::remove_all (dir);
            fs::remove_all (dir.string() + "-outside");
            continue;
        }

        std::vector<std::string> seen;
        const bool complete = platform::walkFiles (dir.string(), [&] (const std::string& path, const std::string& name) {
            // Every reported path lies under the walked folder and ends in the reported name.
            EXPECT_EQ (path.rfind (dir.string() + separator, 0), 0u) << path;
            EXPECT_EQ (fs::u8path (path).filename().u8string(), name);
            seen.push_back (name);
            // Returning true keeps the walk going.
            return true;
        }, nullptr, c.limits);

        EXPECT_EQ (complete, c.complete);
        // The order is not fixed, so names are sorted before comparing; an incomplete walk is only
        // checked against its bound.
        if (c.complete)
        {
            std::sort (seen.begin(), seen.end());
            EXPECT_EQ (seen, c.expected);
        }
        else
        {
            EXPECT_LE (seen.size(), 4u);
        }
        fs::remove_all (dir);
        fs::remove_all (dir.string() + "-outside");
    }

    // The visitor and the cancel flag both end a walk.
    const auto dir = freshDirectory ("walk-stop");
    writeFile (dir / "a.wav", "w");
    writeFile (dir / "b.wav", "w");
    int visits = 0;
    // The visitor returns false on its first call, which ends the walk with false after one visit.
    EXPECT_FALSE (platform::walkFiles (dir.string(), [&] (const std::string&, const std::string&) { return ++visits < 1; }));
    EXPECT_EQ (visits, 1);
    // A cancel flag already set ends the walk before any visit, even though the visitor would
    // continue.
    const std::atomic<bool> cancel { true };
    visits = 0;
    EXPECT_FALSE (platform::walkFiles (dir.string(), [&] (const std::string&, const std::string&) { return ++visits > 0; }, &cancel));
    EXPECT_EQ (visits, 0);
}

TEST (PlatformFiles, TheRootAndTheHomeFolderAreTooBroadToSearch)
{
#ifdef _WIN32
    // The user's profile folder stands for the home folder.
    const char* home = std::getenv ("USERPROFILE");
#else
    const char* home = std::getenv ("HOME");
#endif
    ASSERT_NE (home, nullptr);
    // Makes sure home/samples exists, so both it and "samples/.." resolve.
    fs::create_directories (fs::path (home) / "samples");
    // The canonical form gives the real home path, whose root and parent the cases below use.
    const fs::path homePath = fs::canonical (home);
    const auto elsewhere = freshDirectory ("broad");

    struct Case { std::string folder; bool tooBroad; };
    // A root in any spelling, the home folder, a path that resolves back to it, and its parent are
    // all too broad. A folder inside home, an ordinary folder and a missing folder are not.
    const Case cases[] = {
#ifdef _WIN32
        { "C:\\", true },
        { "c:/", true },
        { homePath.root_path().string(), true },
        { (homePath / "samples").string() + "/..", true },
        { platform::toEnginePath (homePath.string()), true },
#else
        { "/", true },
#endif
        { "\\", true },
        { homePath.string(), true },
        { homePath.string() + "/samples/..", true },
        { homePath.parent_path().string(), true },
        { (homePath / "samples").string(), false },
        { elsewhere.string(), false },
        { (elsewhere / "missing").string(), false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (platform::isTooBroadToSearch (c.folder), c.tooBroad) << c.folder;
}

TEST (PlatformSemaphore, NoWakeUpIsLostBetweenManyThreads)
{
    // Producers release (retrying at the maximum) while consumers wait; every
    // successful release is taken once. A lost wake-up leaves a consumer
    // asleep for good, and the test's time limit ends it.
    constexpr int maximum = 3;
    // 3 producers × 20000 gives 60000 releases, taken by 2 consumers at 30000 each.
    constexpr int producers = 3, consumers = 2, perProducer = 20000;
    platform::Semaphore semaphore (0, maximum);
    std::atomic<int> taken { 0 };
    std::atomic<int> aboveMaximum { 0 };

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back ([&] {
            for (int i = 0; i < perProducer; ++i)
            {
                // release fails at the maximum, so a producer yields and retries until a consumer
                // has taken one.
                while (! semaphore.release())
                    std::this_thread::yield();
                // The count is read after each release; any reading above 3 means the maximum was
                // overshot.
                if (semaphore.count() > maximum)
                    ++aboveMaximum;
            }
        });
    for (int c = 0; c < consumers; ++c)
        threads.emplace_back ([&] {
            for (int i = 0; i < producers * perProducer / consumers; ++i)
            {
                // Consumers alternate blocking waits with polled waitFor(1000) calls, so both ways
                // of waiting take part.
                if (i % 2 == 0)
                    semaphore.wait();
                else
                    while (! semaphore.waitFor (1000)) {}
                ++taken;
            }
        });
    for (auto& t : threads)
        t.join();

    // Every release was taken exactly once, which leaves the count at 0, so a further waitFor(1)
    // times out.
    EXPECT_EQ (taken.load(), producers * perProducer);
    EXPECT_EQ (semaphore.count(), 0);
    EXPECT_EQ (aboveMaximum.load(), 0);
    EXPECT_FALSE (semaphore.waitFor (1));
}
