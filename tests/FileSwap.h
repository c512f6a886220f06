// Files that change under a reader: one path at which a regular file, a FIFO,
// a UNIX socket or a character device is put by an atomic rename, before an
// open or at a step of it (through the platform layer's open observer), and
// a guard that fails a test whose call blocks instead of letting it hang.
// Linux only: the other kinds of file are POSIX ones.
#pragma once

#ifndef _WIN32

#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fileswap
{
enum class Kind { regular, fifo, socket, device };

inline const char* describe (Kind kind)
{
    switch (kind)
    {
        case Kind::regular: return "regular file";
        case Kind::fifo:    return "FIFO";
        case Kind::socket:  return "UNIX socket";
        case Kind::device:  return "character device";
    }
    return "?";
}

constexpr Kind otherKinds[] = { Kind::fifo, Kind::socket, Kind::device };

class SwappedPath
{
public:
    // The kinds are kept beside the path, in "<path>.kinds", and put in place
    // as new links to them, so each put is one rename.
    SwappedPath (const std::string& path, const std::string& regularContent)
        : target (path), kept (path + ".kinds")
    {
        std::error_code ignored;
        std::filesystem::remove_all (kept, ignored);
        ::mkdir (kept.c_str(), 0700);
        if (FILE* file = std::fopen ((kept + "/regular").c_str(), "wb"))
        {
            std::fwrite (regularContent.data(), 1, regularContent.size(), file);
            std::fclose (file);
        }
        made = ::mkfifo ((kept + "/fifo").c_str(), 0600) == 0;

        // Bound through the folder's descriptor: a socket's path has room for
        // about a hundred bytes only.
        folder = ::open (kept.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        listener = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf (address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/socket", folder);
        made = made && folder >= 0 && listener >= 0
            && ::bind (listener, reinterpret_cast<const sockaddr*> (&address), sizeof address) == 0;
        // Nobody may make a device node: a link to one is opened as the node is.
        made = made && ::symlink ("/dev/zero", (kept + "/device").c_str()) == 0;
    }

    ~SwappedPath()
    {
        if (listener >= 0)
            ::close (listener);
        if (folder >= 0)
            ::close (folder);
        std::error_code ignored;
        std::filesystem::remove_all (kept, ignored);
        ::unlink (target.c_str());
    }

    SwappedPath (const SwappedPath&) = delete;
    SwappedPath& operator= (const SwappedPath&) = delete;

    bool isValid() const { return made; }
    const std::string& path() const { return target; }

    // Replaces whatever is at the path in one step.
    bool put (Kind kind)
    {
        const std::string source = kept + "/" + name (kind);
        const std::string step = kept + "/next" + std::to_string (++puts);
        const bool linked = kind == Kind::device ? ::symlink ("/dev/zero", step.c_str()) == 0
                                                 : ::link (source.c_str(), step.c_str()) == 0;
        const bool renamed = linked && ::rename (step.c_str(), target.c_str()) == 0;
        // A rename onto another link of the same file leaves both names.
        ::unlink (step.c_str());
        return renamed;
    }

    // A reader waiting in the open of the FIFO goes on once a writer opened
    // it; with the writer gone again it then reads an empty file.
    void releaseFifoReaders() const
    {
        const int writer = ::open ((kept + "/fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0)
            ::close (writer);
    }

private:
    static const char* name (Kind kind)
    {
        switch (kind)
        {
            case Kind::regular: return "regular";
            case Kind::fifo:    return "fifo";
            case Kind::socket:  return "socket";
            case Kind::device:  return "device";
        }
        return "";
    }

    const std::string target, kept;
    int folder = -1, listener = -1;
    int puts = 0;
    bool made = false;
};

// Another process's atomic renames as fast as it can: on a thread of its
// own the path turns into a FIFO and back into the regular file, until
// stopped. A check by name followed by an open by name would sooner or later
// open the FIFO and wait for a writer for good.
class Flipping
{
public:
    explicit Flipping (SwappedPath& swappedPath) : path (swappedPath), flipper ([this] {
        while (! stopped.load())
        {
            path.put (Kind::fifo);
            path.put (Kind::regular);
        }
    }) {}

    ~Flipping() { stop(); }

    // Stops the flips without waiting for them (a watchdog may call it).
    void requestStop() { stopped = true; }
    bool stopRequested() const { return stopped.load(); }

    // Stops the flips and waits until the thread has ended.
    void stop()
    {
        stopped = true;
        if (flipper.joinable())
            flipper.join();
    }

private:
    SwappedPath& path;
    std::atomic<bool> stopped { false };
    std::thread flipper; // last: it starts once the rest is made
};

// When the path changes in relation to a checked open of it.
enum class Step { beforeOpen, opened, checked };

inline const char* describe (Step step)
{
    switch (step)
    {
        case Step::beforeOpen: return "before the open";
        case Step::opened:     return "between the open and the check";
        case Step::checked:    return "after the check";
    }
    return "?";
}

// For one scope: the first open of the path that reaches the step puts the
// kind there. At beforeOpen the kind is put at once.
class ScopedSwap
{
public:
    ScopedSwap (SwappedPath& swapped, Step step, Kind kind)
    {
        state().fired.store (false);
        if (step == Step::beforeOpen)
        {
            EXPECT_TRUE (swapped.put (kind));
            return;
        }
        state().path = &swapped;
        state().step = step == Step::opened ? platform::OpenStep::opened : platform::OpenStep::checked;
        state().kind = kind;
        platform::setOpenObserverForTesting (&observe);
    }

    // Whether an open reached the step and the kind was put.
    bool fired() const { return state().fired.load(); }

    ~ScopedSwap()
    {
        platform::setOpenObserverForTesting (nullptr);
        state().path = nullptr;
    }

    ScopedSwap (const ScopedSwap&) = delete;
    ScopedSwap& operator= (const ScopedSwap&) = delete;

private:
    struct State
    {
        SwappedPath* path = nullptr;
        platform::OpenStep step = platform::OpenStep::opened;
        Kind kind = Kind::regular;
        std::atomic<bool> fired { false };
    };

    static State& state()
    {
        static State shared;
        return shared;
    }

    static void observe (platform::OpenStep step, const std::string& path)
    {
        auto& s = state();
        if (s.path != nullptr && step == s.step && path == s.path->path() && ! s.fired.exchange (true))
        {
            EXPECT_TRUE (s.path->put (s.kind));
        }
    }
};

// Runs the call on a thread of its own. A call still running after a wait
// far longer than any open takes has blocked: the test fails, release is run
// until the call returns, and false is returned. No test hangs.
inline bool finishesWithoutBlocking (const std::function<void()>& call, const std::function<void()>& release)
{
    std::promise<void> done;
    auto finished = done.get_future();
    std::thread worker ([&] {
        call();
        done.set_value();
    });
    bool blocked = finished.wait_for (std::chrono::seconds (30)) != std::future_status::ready;
    if (blocked)
    {
        ADD_FAILURE() << "the call blocked";
        while (finished.wait_for (std::chrono::milliseconds (50)) != std::future_status::ready)
            release();
    }
    worker.join();
    return ! blocked;
}

// The cases every reader of outside files is tried with: a row puts `before`
// at the path, then `during` at the step; read says whether the regular
// file's content is to be read (else the reader refuses, as for a missing file).
struct Case
{
    Step step;
    Kind before, during;
    bool read;
};

inline std::vector<Case> cases()
{
    std::vector<Case> all { { Step::beforeOpen, Kind::regular, Kind::regular, true } };
    for (const Kind other : otherKinds)
    {
        all.push_back ({ Step::beforeOpen, Kind::regular, other, false });
        // The handle was the regular file's when checked, and stays so.
        all.push_back ({ Step::opened, Kind::regular, other, true });
        // What was opened is checked, not what the name names by then.
        all.push_back ({ Step::opened, other, Kind::regular, false });
        all.push_back ({ Step::checked, Kind::regular, other, true });
    }
    return all;
}

inline std::string describe (const Case& c)
{
    return std::string (describe (c.before)) + ", then a " + describe (c.during) + " " + describe (c.step);
}

// Puts the case's first kind in place and arms its swap.
struct ScopedCase
{
    ScopedCase (SwappedPath& swapped, const Case& c)
        : first (putFirst (swapped, c.before)), swap (swapped, c.step, c.during),
          reachesStep (c.step != Step::beforeOpen && c.before != Kind::socket) {}

    // Every open reaches each step but that a socket cannot be opened.
    ~ScopedCase() { EXPECT_EQ (swap.fired(), reachesStep) << "the swap was not made as the case says"; }

    static bool putFirst (SwappedPath& swapped, Kind kind)
    {
        const bool put = swapped.put (kind);
        EXPECT_TRUE (put) << describe (kind) << ": " << std::strerror (errno);
        return put;
    }

    bool first;
    ScopedSwap swap;
    bool reachesStep;
};
} // namespace fileswap

#endif
