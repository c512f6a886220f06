/*
 * Checks web addresses from instrument files against a scheme, a host start and a character
 * whitelist, and opens only those that pass, through a replaceable launcher or else the platform's
 * own opener. open always runs isSafeToOpen first; setLauncher replaces the single process-wide
 * launcher, and an empty one sends addresses back to the platform call.
 */
#include "editor/WebAddress.h"

#include "platform/Platform.h"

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
    return launcher ? launcher (address) : platform::openWebAddress (address.toStdString());
}
} // namespace webaddress
