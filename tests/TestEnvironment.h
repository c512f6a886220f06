// Environment and temporary folders for tests, the same on Linux and Windows.
// The plug-in keeps its settings under $XDG_CONFIG_HOME (else $HOME/.config)
// on Linux and under %APPDATA% on Windows; useHome points either at
// <home>/.config, so a test finds the file in the same place on both.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#ifdef _WIN32
 #include <stdlib.h>
#endif

namespace testenv
{
inline void set (const char* name, const char* value)
{
#ifdef _WIN32
    ::_putenv_s (name, value); // an empty value removes the variable
#else
    ::setenv (name, value, 1);
#endif
}

inline void unset (const char* name)
{
#ifdef _WIN32
    ::_putenv_s (name, "");
#else
    ::unsetenv (name);
#endif
}

// The variable that names the settings folder itself.
#ifdef _WIN32
constexpr const char* settingsFolderVariable = "APPDATA";
#else
constexpr const char* settingsFolderVariable = "XDG_CONFIG_HOME";
#endif

inline void useHome (const std::string& home)
{
    set ("HOME", home.c_str());
#ifdef _WIN32
    set ("USERPROFILE", home.c_str());
    set (settingsFolderVariable, (std::filesystem::path (home) / ".config").string().c_str());
#else
    unset (settingsFolderVariable);
#endif
}

// A new, empty folder in the temporary folder; empty when none could be made.
inline std::string makeTemporaryFolder (const std::string& prefix)
{
    std::error_code error;
    const auto root = std::filesystem::temp_directory_path (error);
    if (error)
        return {};
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const auto candidate = root / (prefix + "-" + std::to_string (random()));
        if (std::filesystem::create_directory (candidate, error))
            return candidate.string();
    }
    return {};
}
} // namespace testenv
