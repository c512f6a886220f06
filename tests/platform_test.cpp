#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include <sys/resource.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace
{
fs::path freshDirectory (const std::string& name)
{
    auto dir = fs::path (::testing::TempDir()) / ("zsp-platform-" + name + "-" + std::to_string (::getpid()));
    fs::remove_all (dir);
    fs::create_directories (dir);
    return dir;
}

void writeFile (const fs::path& path, const std::string& content)
{
    fs::create_directories (path.parent_path());
    std::ofstream (path, std::ios::binary) << content;
}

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
    platform::Semaphore semaphore (0, 3);
    EXPECT_FALSE (semaphore.waitFor (0));
    EXPECT_TRUE (semaphore.release());
    EXPECT_TRUE (semaphore.release());
    EXPECT_TRUE (semaphore.release());
    EXPECT_FALSE (semaphore.release());
    EXPECT_EQ (semaphore.count(), 3);
    semaphore.wait();
    EXPECT_EQ (semaphore.count(), 2);
}

TEST (PlatformSemaphore, WakesAWaitingThread)
{
    platform::Semaphore semaphore (0, 999);
    std::atomic<int> woken { 0 };
    struct Context { platform::Semaphore* s; std::atomic<int>* w; } context { &semaphore, &woken };

    platform::Thread thread;
    ASSERT_TRUE (thread.start ([] (void* p) {
        auto* c = static_cast<Context*> (p);
        c->s->wait();
        c->w->store (1);
    }, &context));
    EXPECT_FALSE (thread.start ([] (void*) {}, nullptr)); // one function per thread object
    semaphore.release();
    thread.join();
    EXPECT_EQ (woken.load(), 1);
    EXPECT_FALSE (thread.isRunning());
}

TEST (PlatformClock, CanBeSubstitutedAndRestored)
{
    const auto before = platform::timeGetTime();
    platform::setClockForTesting ([]() -> std::uint32_t { return 4242; });
    EXPECT_EQ (platform::timeGetTime(), 4242u);
    platform::setClockForTesting (nullptr);
    EXPECT_GE (platform::timeGetTime(), before);
}

TEST (PlatformFiles, OpensEnginePathsWhateverTheCaseOrSeparator)
{
    const auto dir = freshDirectory ("open");
    writeFile (dir / "Samples" / "Kick Drum.WAV", "kick");
    ASSERT_EQ (::mkfifo ((dir / "Samples" / "pipe.wav").c_str(), 0600), 0);
    const std::string base = dir.string();

    struct Case { std::string path; const char* expected; };
    const Case cases[] = {
        { base + "/Samples/Kick Drum.WAV", "kick" },
        { platform::toEnginePath (base) + "\\Samples\\Kick Drum.WAV", "kick" },
        { base + "/samples/kick drum.wav", "kick" },
        { platform::toEnginePath (base) + "\\SAMPLES\\kick DRUM.wav", "kick" },
        { base + "/Samples/Snare.wav", nullptr },
        { base + "/Nope/Kick Drum.WAV", nullptr },
        { base + "/Samples", nullptr },          // a folder is not a file
        { "/dev/null", nullptr },                // nor is a device
        { base + "/samples/PIPE.wav", nullptr }, // and a FIFO would block the open
        { "", nullptr },
    };

    for (const auto& c : cases)
    {
        FILE* file = platform::openFileUtf8 (c.path);
        if (c.expected == nullptr)
        {
            EXPECT_EQ (file, nullptr) << c.path;
            if (file != nullptr)
                std::fclose (file);
        }
        else
        {
            ASSERT_NE (file, nullptr) << c.path;
            EXPECT_EQ (readAll (file), c.expected);
        }
    }
}

TEST (PlatformFiles, PathsBeyond255Utf16UnitsOrInvalidUtf8Fail)
{
    const auto dir = freshDirectory ("long");
    // Two-byte UTF-8 characters are one UTF-16 unit each; folders of 40
    // such characters keep every component within the file system's limit.
    std::string base = dir.string() + "/";
    const std::string folder = [] { std::string f; for (int i = 0; i < 40; ++i) f += "\xC3\xA9"; return f + "/"; }();
    while (platform::utf16Length (base + folder) < 200)
        base += folder;
    std::string name;
    while (platform::utf16Length (base + name + ".wav") < 255)
        name += "e";
    ASSERT_EQ (platform::utf16Length (base + name + ".wav"), 255);
    writeFile (base + name + ".wav", "x");
    writeFile (base + name + "e.wav", "y");

    FILE* file = platform::openFileUtf8 (base + name + ".wav");
    ASSERT_NE (file, nullptr);
    std::fclose (file);
    EXPECT_EQ (platform::openFileUtf8 (base + name + "e.wav"), nullptr);

    EXPECT_EQ (platform::utf16Length ("\xF0\x9F\x8E\xB9"), 2); // outside the basic plane
    EXPECT_EQ (platform::utf16Length ("\xC3"), -1);
    EXPECT_EQ (platform::utf16Length ("\xC0\xAF"), -1);
    EXPECT_EQ (platform::openFileUtf8 (base + "\xFF.wav"), nullptr);
}

TEST (PlatformFiles, DirectoryAndExistenceTests)
{
    const auto dir = freshDirectory ("dirs");
    writeFile (dir / "a.zse", "z");
    EXPECT_TRUE (platform::isDirectory (dir.string()));
    EXPECT_TRUE (platform::isDirectory (platform::toEnginePath (dir.string())));
    EXPECT_FALSE (platform::isDirectory ((dir / "a.zse").string()));
    EXPECT_FALSE (platform::isDirectory (""));
    EXPECT_FALSE (platform::isDirectory (dir.string() + ";" + dir.string()));
    EXPECT_TRUE (platform::pathExists ((dir / "a.zse").string()));
    EXPECT_FALSE (platform::pathExists ((dir / "b.zse").string()));
}

TEST (PlatformProcess, ModulePathAndOpenFileLimit)
{
    const auto path = platform::modulePathContaining (reinterpret_cast<const void*> (&platform::raiseOpenFileLimit));
    EXPECT_FALSE (path.empty());
    EXPECT_EQ (path.front(), '/');

    rlimit before {};
    ASSERT_EQ (getrlimit (RLIMIT_NOFILE, &before), 0);
    const int now = platform::raiseOpenFileLimit (2048);
    EXPECT_GE (now, static_cast<int> (std::min<rlim_t> (2048, before.rlim_max)));
    // Asking for less never lowers it.
    EXPECT_EQ (platform::raiseOpenFileLimit (16), now);
}

TEST (PlatformSemaphore, NoWakeUpIsLostBetweenManyThreads)
{
    // Producers release (retrying at the maximum) while consumers wait; every
    // successful release is taken once. A lost wake-up leaves a consumer
    // asleep for good, and the test's time limit ends it.
    constexpr int maximum = 3;
    constexpr int producers = 3, consumers = 2, perProducer = 20000;
    platform::Semaphore semaphore (0, maximum);
    std::atomic<int> taken { 0 };
    std::atomic<int> aboveMaximum { 0 };

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back ([&] {
            for (int i = 0; i < perProducer; ++i)
            {
                while (! semaphore.release())
                    std::this_thread::yield();
                if (semaphore.count() > maximum)
                    ++aboveMaximum;
            }
        });
    for (int c = 0; c < consumers; ++c)
        threads.emplace_back ([&] {
            for (int i = 0; i < producers * perProducer / consumers; ++i)
            {
                if (i % 2 == 0)
                    semaphore.wait();
                else
                    while (! semaphore.waitFor (1000)) {}
                ++taken;
            }
        });
    for (auto& t : threads)
        t.join();

    EXPECT_EQ (taken.load(), producers * perProducer);
    EXPECT_EQ (semaphore.count(), 0);
    EXPECT_EQ (aboveMaximum.load(), 0);
    EXPECT_FALSE (semaphore.waitFor (1));
}
