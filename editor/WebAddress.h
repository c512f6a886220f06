#pragma once

#include <juce_core/juce_core.h>

#include <functional>

// Web addresses that instrument files bring (the panel's website, text ids of
// buttons). They come from files anyone may write, so only plain http and
// https addresses are opened, and never through a shell.
namespace webaddress
{
// True for "http://" or "https://" (any case), a host, and nothing but
// unreserved, percent and the delimiters / ? # [ ] @ ! & + , ; = : ~ after it;
// at most maxLength characters.
constexpr int maxLength = 2048;
bool isSafeToOpen (const juce::String& address);

// Starts the browser with the address as its one argument; false when it
// could not be started.
using Launcher = std::function<bool (const juce::String& address)>;

// xdg-open as a child process with an argument array. A launcher given here
// replaces it (null restores it).
void setLauncher (Launcher launcher);

// Opens a safe address; anything else does nothing and gives false.
bool open (const juce::String& address);
} // namespace webaddress
