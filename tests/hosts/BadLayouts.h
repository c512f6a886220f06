// Instruments whose layout text gives no front panel, and what a host sees of
// that: the plug-in's alert window among the X screen's top-level windows.
// Include it after gtest: Xlib's macros (None, Bool, Status) break gtest's code.
#pragma once

#include "tools/testkit/InstrumentWriter.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace badlayouts
{
struct Case
{
    const char* name;
    std::string layout;
    const char* alertTitle;
};

// A text that does not parse, and a document whose root is not a player (its
// size is not taken: the panel keeps the size it had, 600 x 250 at first).
inline const std::vector<Case>& cases()
{
    static const std::vector<Case> all {
        { "empty layout text", "", "Layout XML Format Error" },
        { "root that is not a player", "<panel width=\"300\" height=\"200\"/>", "Zarvel Sampler Player" },
    };
    return all;
}

constexpr int failedPanelWidth = 600, failedPanelHeight = 250;

// One group with a short held tone in memory, and the given layout text.
inline bool writeInstrument (const std::string& path, const std::string& layout)
{
    testkit::InstrumentWriter w;
    w.name = "Bad Layout";
    w.embedded = true;
    w.settings.streaming = w.settings.fileStreaming = 0;
    w.layout = layout;
    auto& group = w.addGroup ("Only");
    std::vector<float> frames (4410, 0.25f);
    const auto zone = testkit::zoneSettings (60, 0, 127, frames.size());
    group.addZone ("tone.wav", testkit::monoSample (std::move (frames)), zone);
    return w.write (path);
}

// The process that made the window, as its _NET_WM_PID says; 0 when unknown.
inline long windowProcess (Display* display, Window window)
{
    const Atom pidAtom = XInternAtom (display, "_NET_WM_PID", True);
    if (pidAtom == None)
        return 0;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty (display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) == Success
        && data != nullptr)
    {
        if (type == XA_CARDINAL && format == 32 && items == 1)
            pid = static_cast<long> (*reinterpret_cast<unsigned long*> (data));
        XFree (data);
    }
    return pid;
}

// A mapped top-level window of this process whose title is the given text
// (other test processes share the screen); 0 when there is none.
inline Window findTitledWindow (Display* display, const char* title)
{
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree (display, DefaultRootWindow (display), &root, &parent, &children, &count) == 0)
        return 0;
    Window found = 0;
    for (unsigned int i = 0; i < count && found == 0; ++i)
    {
        XWindowAttributes attributes {};
        if (XGetWindowAttributes (display, children[i], &attributes) == 0 || attributes.map_state != IsViewable
            || windowProcess (display, children[i]) != static_cast<long> (::getpid()))
            continue;
        // The title's raw bytes: JUCE stores it as UTF-8, which XFetchName refuses.
        XTextProperty name {};
        if (XGetWMName (display, children[i], &name) != 0 && name.value != nullptr)
        {
            if (std::string (reinterpret_cast<const char*> (name.value), name.nitems) == title)
                found = children[i];
            XFree (name.value);
        }
    }
    if (children != nullptr)
        XFree (children);
    return found;
}

// Ends the process with a message when it is not disarmed in time: a host
// whose call into the plug-in never returns cannot fail a test otherwise.
class HangGuard
{
public:
    HangGuard (const char* what, std::chrono::seconds limit)
        : watcher ([this, what, limit] {
              std::unique_lock<std::mutex> lock (mutex);
              if (! wake.wait_for (lock, limit, [this] { return disarmed; }))
              {
                  std::fprintf (stderr, "hung: %s did not return within %lld s\n", what,
                                static_cast<long long> (limit.count()));
                  std::fflush (stderr);
                  std::_Exit (3);
              }
          })
    {
    }
    ~HangGuard() { disarm(); }

    void disarm()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            disarmed = true;
        }
        wake.notify_all();
        if (watcher.joinable())
            watcher.join();
    }

private:
    std::mutex mutex;
    std::condition_variable wake;
    bool disarmed = false;
    std::thread watcher;
};
} // namespace badlayouts
