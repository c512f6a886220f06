#include "editor/WebAddress.h"

#include <spawn.h>
#include <thread>
#include <sys/wait.h>

extern char** environ;

namespace webaddress
{
namespace
{
bool isAllowedCharacter (juce::juce_wchar c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // No quotes, brackets of a shell, "$", "`", "\\", "|", "<", ">", blanks or controls.
    return juce::CharPointer_ASCII ("-._~%/?#[]@!&+,;=:").indexOf (c) >= 0;
}

bool launchWithXdgOpen (const juce::String& address)
{
    // posix_spawnp takes the argument array as it is: no shell sees the address.
    const std::string argument = address.toStdString();
    char program[] = "xdg-open";
    char* const arguments[] = { program, const_cast<char*> (argument.c_str()), nullptr };
    pid_t child = 0;
    if (posix_spawnp (&child, program, nullptr, nullptr, arguments, environ) != 0)
        return false;
    // xdg-open hands over to the browser and ends; reap it off this thread.
    std::thread ([child] {
        int status = 0;
        ::waitpid (child, &status, 0);
    }).detach();
    return true;
}

Launcher& currentLauncher()
{
    static Launcher launcher;
    return launcher;
}
} // namespace

bool isSafeToOpen (const juce::String& address)
{
    if (address.length() > maxLength)
        return false;

    int hostStart = 0;
    if (address.startsWithIgnoreCase ("http://"))
        hostStart = 7;
    else if (address.startsWithIgnoreCase ("https://"))
        hostStart = 8;
    else
        return false;

    if (hostStart >= address.length() || address[hostStart] == '/' || address[hostStart] == '?' || address[hostStart] == '#')
        return false;

    for (auto p = address.getCharPointer(); ! p.isEmpty(); ++p)
        if (! isAllowedCharacter (*p))
            return false;
    return true;
}

void setLauncher (Launcher launcher)
{
    currentLauncher() = std::move (launcher);
}

bool open (const juce::String& address)
{
    if (! isSafeToOpen (address))
        return false;
    const auto& launcher = currentLauncher();
    return launcher ? launcher (address) : launchWithXdgOpen (address);
}
} // namespace webaddress
