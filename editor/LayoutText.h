#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <string>

// Reading an instrument's layout text and its attribute values.
namespace layouttext
{

// Limits that keep a hostile text from exhausting the stack or the message
// thread: element nesting, characters, and widgets and images per panel.
constexpr int maxDepth = 32;
constexpr std::size_t maxCharacters = 64u * 1024u * 1024u;
constexpr int maxElements = 4096;

// Each byte is one character 0..255; the text ends at its first zero byte.
juce::String fromBytes (const std::string& bytes);

struct Parsed
{
    std::unique_ptr<juce::XmlElement> root; // null when the text failed to parse
    juce::String error;                     // the reason, when root is null
};

// Parses with JUCE's XML reader after refusing texts that are too large, too
// deeply nested, or declare entities (their expansion has no bound).
Parsed parse (const std::string& bytes);

// atoi's reading: blanks, a sign, digits; the rest ignored; 0 without digits.
// Values beyond int saturate instead of overflowing.
int readInteger (const juce::String& text);
// True when the first non-blank character is 1, t, T, y or Y.
bool readFlag (const juce::String& text);
// Hexadecimal digits shifted in from the right, anything else skipped; the
// last eight digits remain.
juce::uint32 readColour (const juce::String& text);
// Decimal digits only make an integer control id.
bool isIntegerId (const juce::String& text);
// "a,b": a from before the first comma, b after it; b is 0 without a comma.
std::pair<int, int> readPair (const juce::String& text);

} // namespace layouttext
