// The built plug-in libraries loaded, used and unloaded again and again, as
// a host scanning plug-ins or opening projects does: whatever kernel objects
// a library makes while it is loaded are gone once it is unloaded.
#include "pluginterfaces/vst2.x/aeffectx.h"
#include "tests/TestEnvironment.h"
#include <pluginterfaces/base/ipluginbase.h>

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
 #define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
 #define NOMINMAX
#endif
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace
{
using PluginMain = AEffect* (*) (audioMasterCallback);

VstIntPtr hostCallback (AEffect*, VstInt32 opcode, VstInt32, VstIntPtr, void*, float)
{
    return opcode == audioMasterVersion ? 2400 : 0;
}

HMODULE load (const char* utf8Path)
{
    const int units = ::MultiByteToWideChar (CP_UTF8, 0, utf8Path, -1, nullptr, 0);
    std::wstring wide (static_cast<std::size_t> (units > 0 ? units : 1), L'\0');
    ::MultiByteToWideChar (CP_UTF8, 0, utf8Path, -1, wide.data(), units);
    return ::LoadLibraryW (wide.c_str());
}

// One instance of the VST2 library: made, given a block, closed; the
// library loaded before and unloaded after.
bool vst2Round()
{
    const HMODULE library = load (ZSP_VST2_PATH);
    if (library == nullptr)
        return false;
    bool ok = false;
    if (auto main = reinterpret_cast<PluginMain> (reinterpret_cast<void*> (::GetProcAddress (library, "VSTPluginMain"))))
    {
        // The demo's two instruments are its programs.
        if (AEffect* effect = main (&hostCallback); effect != nullptr && effect->numPrograms >= 2)
        {
            auto dispatch = [effect] (int opcode, VstIntPtr value = 0, float opt = 0.0f) {
                return effect->dispatcher (effect, opcode, 0, value, nullptr, opt);
            };
            dispatch (effOpen);
            dispatch (effSetSampleRate, 0, 48000.0f);
            dispatch (effSetBlockSize, 256);
            dispatch (effMainsChanged, 1);
            std::vector<std::vector<float>> storage (32, std::vector<float> (256));
            std::vector<float*> outputs;
            for (auto& channel : storage)
                outputs.push_back (channel.data());
            effect->processReplacing (effect, nullptr, outputs.data(), 256);
            dispatch (effMainsChanged, 0);
            dispatch (effClose);
            ok = true;
        }
    }
    return ::FreeLibrary (library) && ok;
}

// The same for the VST3 library, through its factory as a host drives it.
bool vst3Round()
{
    const HMODULE library = load (ZSP_VST3_MODULE);
    if (library == nullptr)
        return false;
    auto symbol = [library] (const char* name) { return reinterpret_cast<void*> (::GetProcAddress (library, name)); };
    auto init = reinterpret_cast<bool (*)()> (symbol ("InitDll"));
    auto exit = reinterpret_cast<bool (*)()> (symbol ("ExitDll"));
    auto getFactory = reinterpret_cast<Steinberg::IPluginFactory* (*)()> (symbol ("GetPluginFactory"));
    bool ok = false;
    if (init != nullptr && exit != nullptr && getFactory != nullptr && init())
    {
        if (auto* factory = getFactory())
        {
            for (int i = 0; i < factory->countClasses(); ++i)
            {
                Steinberg::PClassInfo info;
                if (factory->getClassInfo (i, &info) != Steinberg::kResultOk || std::string (info.category) != "Audio Module Class")
                    continue;
                // IComponent's interface identifier (COM byte order on Windows).
                static const Steinberg::TUID componentInterface = INLINE_UID (0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
                void* object = nullptr;
                if (factory->createInstance (info.cid, componentInterface, &object) == Steinberg::kResultOk && object != nullptr)
                {
                    // IComponent derives from IPluginBase alone.
                    auto* component = static_cast<Steinberg::IPluginBase*> (object);
                    component->initialize (nullptr);
                    component->terminate();
                    component->release();
                    ok = true;
                }
                break;
            }
            factory->release();
        }
        exit();
    }
    return ::FreeLibrary (library) && ok;
}

// Keeps every library that loading the plug-in brings in loaded for good,
// as in a host, which has them loaded anyway: the rounds then measure the
// plug-in library alone, not the system's libraries loaded and unloaded
// with it.
bool pinLibrariesLoadedWith (const char* utf8Path)
{
    const HMODULE plugin = load (utf8Path);
    if (plugin == nullptr)
        return false;
    HMODULE modules[1024];
    DWORD bytes = 0;
    const bool listed = ::EnumProcessModules (::GetCurrentProcess(), modules, sizeof (modules), &bytes) != 0;
    if (listed)
    {
        for (DWORD i = 0; i < bytes / sizeof (HMODULE) && i < 1024; ++i)
        {
            wchar_t path[MAX_PATH * 4];
            if (modules[i] != plugin && ::GetModuleFileNameW (modules[i], path, MAX_PATH * 4) > 0)
                ::LoadLibraryW (path);
        }
    }
    ::FreeLibrary (plugin);
    return listed;
}

// The process's open handles and their kinds. Probed one value after the
// other: GetProcessHandleCount answers 0 under Wine, and the kinds of the
// handles that stay name what left them.
std::map<std::uintptr_t, std::string> openHandles()
{
    using QueryObject = LONG (NTAPI*) (HANDLE, int, void*, ULONG, ULONG*);
    static const auto query = reinterpret_cast<QueryObject> (
        reinterpret_cast<void*> (::GetProcAddress (::GetModuleHandleW (L"ntdll.dll"), "NtQueryObject")));

    std::map<std::uintptr_t, std::string> handles;
    for (std::uintptr_t value = 4; value < (1u << 16); value += 4)
    {
        const auto handle = reinterpret_cast<HANDLE> (value);
        DWORD flags = 0;
        if (! ::GetHandleInformation (handle, &flags))
            continue;
        std::string kind = "?";
        alignas (8) unsigned char buffer[512] = {};
        // ObjectTypeInformation (2) begins with the type's name as a UNICODE_STRING.
        struct Name { USHORT length, maximum; PWSTR text; };
        if (query != nullptr && query (handle, 2, buffer, sizeof (buffer), nullptr) >= 0)
        {
            const auto* name = reinterpret_cast<const Name*> (buffer);
            if (name->text != nullptr)
                kind.assign (name->text, name->text + name->length / 2);
        }
        handles.emplace (value, kind);
    }
    return handles;
}
} // namespace

TEST (ModuleHandles, LoadingAndUnloadingLeavesNoHandlesBehind)
{
    // Each instance finds the demo instruments and starts loading the first,
    // so that the loader and the streaming service run too.
    const auto home = testenv::makeTemporaryFolder ("zsp-module-handles");
    ASSERT_FALSE (home.empty());
    const std::string settingsFolder = home + "\\AppData";
    ASSERT_TRUE (::CreateDirectoryA (settingsFolder.c_str(), nullptr));
    ASSERT_TRUE (::CreateDirectoryA ((settingsFolder + "\\Zarvel Sampler Player").c_str(), nullptr));
    {
        std::ofstream settings (settingsFolder + "\\Zarvel Sampler Player\\pluginsettings.xml");
        settings << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                 << "<VALUE name=\"Sonnerac:QK71 Beatloom.instruments\" val=\"" << ZSP_DEMO_DIR << "\"/>\n</PROPERTIES>\n";
        ASSERT_TRUE (settings.good());
    }
    testenv::set (testenv::settingsFolderVariable, settingsFolder.c_str());

    struct Case
    {
        const char* what;
        const char* library;
        std::function<bool()> round;
    };
    const Case cases[] = { { "VST2", ZSP_VST2_PATH, vst2Round }, { "VST3", ZSP_VST3_MODULE, vst3Round } };
    constexpr int rounds = 12;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // What Windows and the C runtime make once per process for the
        // first library that uses them stays: two rounds first.
        ASSERT_TRUE (pinLibrariesLoadedWith (c.library));
        ASSERT_TRUE (c.round());
        ASSERT_TRUE (c.round());
        const auto before = openHandles();
        for (int i = 0; i < rounds; ++i)
            ASSERT_TRUE (c.round());
        const auto after = openHandles();

        // A handle left per round would make `rounds` of one kind.
        std::map<std::string, int> added;
        for (const auto& [value, kind] : after)
            if (before.count (value) == 0)
                ++added[kind];
        for (const auto& [kind, count] : added)
            EXPECT_LT (count, rounds / 2) << count << " more handles of kind " << kind << " after " << rounds << " rounds";
        std::printf ("%s: %zu handles before, %zu after %d rounds\n", c.what, before.size(), after.size(), rounds);
    }
}
