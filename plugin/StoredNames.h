// How names stored in instrument files (the instrument's, its groups') show
// as text: the same in the panel's labels, in the menus and in the host's
// program list.
#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace storednames
{
// The bytes up to the first zero byte: valid UTF-8 shows as that text;
// anything else shows each byte as the character of its code (Latin-1), so
// that a name written in an 8-bit code page still reads and no name is lost.
juce::String toText (const std::string& bytes);
} // namespace storednames
