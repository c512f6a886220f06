// The built VST2 library's editor, opened in an X window of a dlopen host
// (effEditOpen, effEditIdle, effEditClose), with the demo instruments and
// with instruments whose layout gives no panel.
#include "pluginterfaces/vst2.x/aeffectx.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

// After gtest, like the X11 headers above: Xlib's macros would break gtest's code.
#include "tests/hosts/BadLayouts.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
VstIntPtr hostCallback (AEffect*, VstInt32 opcode, VstInt32, VstIntPtr, void*, float)
{
    switch (opcode)
    {
        case audioMasterVersion: return 2400;
        case audioMasterGetSampleRate: return 48000;
        case audioMasterGetBlockSize: return 256;
        default: return 0;
    }
}

using PluginMain = AEffect* (*) (audioMasterCallback);

// A home of its own whose settings file names an instruments folder (the
// demo instruments' by default).
struct DemoHome
{
    std::string home;
    std::string previous = std::getenv ("HOME") != nullptr ? std::getenv ("HOME") : "";

    explicit DemoHome (const std::string& instrumentsFolder = ZSP_DEMO_DIR)
    {
        char path[] = "/tmp/zsp-vst2-editor-XXXXXX";
        if (::mkdtemp (path) == nullptr)
            return;
        home = path;
        const auto folder = std::filesystem::path (home) / ".config" / "Zarvel Sampler Player";
        std::filesystem::create_directories (folder);
        std::ofstream (folder / "pluginsettings.xml")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
            << "  <VALUE name=\"Sonnerac:QK71 Beatloom.instruments\" val=\"" << instrumentsFolder << "\"/>\n</PROPERTIES>\n";
        ::setenv ("HOME", home.c_str(), 1);
        ::unsetenv ("XDG_CONFIG_HOME"); // the plug-in's settings: $HOME/.config
    }
    ~DemoHome()
    {
        ::setenv ("HOME", previous.c_str(), 1);
        if (! home.empty())
            std::filesystem::remove_all (home);
    }
};

int countChildren (Display* display, Window window)
{
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree (display, window, &root, &parent, &children, &count) == 0)
        return 0;
    if (children != nullptr)
        XFree (children);
    return static_cast<int> (count);
}
} // namespace

TEST (Vst2Editor, OpensInAnXWindowAtThePanelsSize)
{
    DemoHome demoHome;
    ASSERT_FALSE (demoHome.home.empty());

    // Xvfb runs no window manager, so window-manager atoms are missing and
    // JUCE's queries of them fail; Xlib's default handler would end the
    // process on such an error. A host keeps running.
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    Display* display = XOpenDisplay (nullptr);
    ASSERT_NE (display, nullptr) << "needs a display (run under xvfb-run)";

    void* library = dlopen (ZSP_VST2_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (library, nullptr) << dlerror();
    auto main = reinterpret_cast<PluginMain> (dlsym (library, "VSTPluginMain"));
    ASSERT_NE (main, nullptr);
    AEffect* effect = main (&hostCallback);
    ASSERT_NE (effect, nullptr);

    auto dispatch = [effect] (int opcode, int index = 0, VstIntPtr value = 0, void* ptr = nullptr, float opt = 0.0f)
    { return effect->dispatcher (effect, opcode, index, value, ptr, opt); };

    dispatch (effOpen);
    dispatch (effSetSampleRate, 0, 0, nullptr, 48000.0f);
    dispatch (effSetBlockSize, 0, 256);
    dispatch (effMainsChanged, 0, 1);

    std::vector<std::vector<float>> storage (32, std::vector<float> (256, 0.0f));
    std::vector<float*> outputs;
    for (auto& channel : storage)
        outputs.push_back (channel.data());

    for (int round = 0; round < 3; ++round)
    {
        const Window window = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 800, 400, 0, 0, 0);
        XMapWindow (display, window);
        XSync (display, False);

        ASSERT_EQ (dispatch (effEditOpen, 0, 0, reinterpret_cast<void*> (window)), 1) << round;

        // The instrument loads in the background; its completion reaches the
        // editor through the host's idle calls. The demo panel is 720 x 300.
        ERect* rect = nullptr;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
        int width = 0, height = 0;
        while (std::chrono::steady_clock::now() < deadline)
        {
            dispatch (effEditIdle);
            effect->processReplacing (effect, nullptr, outputs.data(), 256);
            rect = nullptr;
            dispatch (effEditGetRect, 0, 0, &rect);
            if (rect != nullptr)
            {
                width = rect->right - rect->left;
                height = rect->bottom - rect->top;
                if (width == 720 && height == 300)
                    break;
            }
            XSync (display, False);
        }
        EXPECT_EQ (width, 720) << round;
        EXPECT_EQ (height, 300) << round;
        EXPECT_GE (countChildren (display, window), 1) << round;

        dispatch (effEditClose);
        dispatch (effEditIdle);
        XDestroyWindow (display, window);
        XSync (display, False);
    }

    dispatch (effMainsChanged, 0, 0);
    dispatch (effClose);
    XCloseDisplay (display);
    EXPECT_EQ (dlclose (library), 0);
}

// JUCE's VST2 wrapper builds the editor in effEditOpen on the host's thread,
// which it makes the plug-in's message thread for as long as the editor is
// open: the layout's message is posted there and arrives with the host's
// idle calls.
TEST (Vst2EditorLayoutErrors, EditorOpensAndTheMessageFollows)
{
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    Display* display = XOpenDisplay (nullptr);
    ASSERT_NE (display, nullptr) << "needs a display (run under xvfb-run)";
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    ASSERT_TRUE (XTestQueryExtension (display, &eventBase, &errorBase, &major, &minor));

    void* library = dlopen (ZSP_VST2_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (library, nullptr) << dlerror();
    auto main = reinterpret_cast<PluginMain> (dlsym (library, "VSTPluginMain"));
    ASSERT_NE (main, nullptr);

    for (const auto& c : badlayouts::cases())
    {
        SCOPED_TRACE (c.name);
        char path[] = "/tmp/zsp-vst2-layout-XXXXXX";
        ASSERT_NE (::mkdtemp (path), nullptr);
        const struct Folder
        {
            std::string folder;
            ~Folder() { std::filesystem::remove_all (folder); }
        } instruments { path };
        const auto file = (std::filesystem::path (instruments.folder) / "Bad Layout.zse").string();
        ASSERT_TRUE (badlayouts::writeInstrument (file, c.layout));
        DemoHome home (instruments.folder);

        AEffect* effect = main (&hostCallback);
        ASSERT_NE (effect, nullptr);
        auto dispatch = [effect] (int opcode, int index = 0, VstIntPtr value = 0, void* ptr = nullptr, float opt = 0.0f)
        { return effect->dispatcher (effect, opcode, index, value, ptr, opt); };
        dispatch (effOpen);
        dispatch (effSetSampleRate, 0, 0, nullptr, 48000.0f);
        dispatch (effSetBlockSize, 0, 256);
        dispatch (effMainsChanged, 0, 1);

        // Loaded once a save names it (the state starts with the path): the
        // editor is built from it at once.
        auto savedPath = [&] {
            void* chunk = nullptr;
            const auto size = dispatch (effGetChunk, 0, 0, &chunk);
            const auto* bytes = static_cast<const char*> (chunk);
            return size > 0 && bytes != nullptr ? std::string (bytes, strnlen (bytes, static_cast<std::size_t> (size))) : std::string();
        };
        const auto loadDeadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
        while (savedPath() != file && std::chrono::steady_clock::now() < loadDeadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        EXPECT_EQ (savedPath(), file);

        const Window window = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 800, 400, 0, 0, 0);
        XMapWindow (display, window);
        XSync (display, False);
        {
            const badlayouts::HangGuard guard ("effEditOpen", std::chrono::seconds (60));
            EXPECT_EQ (dispatch (effEditOpen, 0, 0, reinterpret_cast<void*> (window)), 1);
        }

        // The message follows, and the panel is the one a failed layout leaves.
        auto idleUntil = [&] (const std::function<bool()>& condition, int seconds) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (seconds);
            while (! condition() && std::chrono::steady_clock::now() < deadline)
            {
                dispatch (effEditIdle);
                XSync (display, False);
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
            }
            return condition();
        };
        Window alert = 0;
        EXPECT_TRUE (idleUntil ([&] { return (alert = badlayouts::findTitledWindow (display, c.alertTitle)) != 0; }, 10));
        int width = 0, height = 0;
        EXPECT_TRUE (idleUntil ([&] {
            ERect* rect = nullptr;
            dispatch (effEditGetRect, 0, 0, &rect);
            if (rect != nullptr)
            {
                width = rect->right - rect->left;
                height = rect->bottom - rect->top;
            }
            return width == badlayouts::failedPanelWidth && height == badlayouts::failedPanelHeight;
        }, 10)) << width << " x " << height;

        // Its one button takes Return; Xvfb has no window manager to give it the keyboard.
        for (int attempt = 0; attempt < 3 && alert != 0 && badlayouts::findTitledWindow (display, c.alertTitle) != 0; ++attempt)
        {
            XSetInputFocus (display, alert, RevertToParent, CurrentTime);
            const auto code = XKeysymToKeycode (display, XK_Return);
            XTestFakeKeyEvent (display, code, True, CurrentTime);
            XTestFakeKeyEvent (display, code, False, CurrentTime);
            XSync (display, False);
            idleUntil ([&] { return badlayouts::findTitledWindow (display, c.alertTitle) == 0; }, 3);
        }
        EXPECT_EQ (badlayouts::findTitledWindow (display, c.alertTitle), 0u);

        dispatch (effEditClose);
        dispatch (effEditIdle);
        XDestroyWindow (display, window);
        XSync (display, False);
        dispatch (effMainsChanged, 0, 0);
        dispatch (effClose);
    }

    XCloseDisplay (display);
    EXPECT_EQ (dlclose (library), 0);
}
