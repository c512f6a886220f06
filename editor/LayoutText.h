#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <string>
#include <vector>

// Reading an instrument's layout text and its attribute values.
namespace layouttext
{

// Limits that keep a hostile text from exhausting the stack or the message
// thread: element nesting, characters, and widgets and images per panel.
constexpr int maxDepth = 32;
constexpr std::size_t maxCharacters = 64u * 1024u * 1024u;
constexpr int maxElements = 4096;

// The numbered attribute names of a control element; the panel copies each
// value into the widget's component property of the same name, where the
// controls read it back.
namespace key
{
constexpr const char* image = "1";         // image number, -1 for none
constexpr const char* controlId = "2";     // integer control id or text id
constexpr const char* option = "3";        // toggling button, note names, opacity mode, horizontal fader
constexpr const char* range = "4";         // "low,high": keys shown or meter dB
constexpr const char* justification = "5"; // a label's justification flags
constexpr const char* typeface = "6";
constexpr const char* fontHeight = "7";
constexpr const char* text = "8";          // a label's or button's text
constexpr const char* groupMask = "9";
constexpr const char* note = "10";         // a note button's MIDI note
constexpr const char* frameCount = "11";   // frames in a knob's or VU meter's film strip
// On the root and on an image: the image is of double resolution.
constexpr const char* doubleResolution = "2x";
} // namespace key

// Each byte is one character 0..255; the text ends at its first zero byte.
juce::String fromBytes (const std::string& bytes);

// A group mask names groups 0 to maxMaskGroups - 1 at most.
constexpr int maxMaskGroups = 4096;

struct Parsed
{
    std::unique_ptr<juce::XmlElement> root; // null when the text failed to parse
    juce::String error;                     // the reason, when root is null

    // An attribute's value with its entities decoded; empty when absent.
    // Read values through here: the tree holds stand-ins for values that
    // were decoded before the XML reader saw them.
    juce::String attribute (const juce::XmlElement& element, const juce::String& name) const;

    std::vector<juce::String> decodedValues;
};

// Parses with JUCE's XML reader after refusing texts that are too large, too
// deeply nested, declare entities or carry a document type subset (their
// expansion has no bound). Attribute values with entities are decoded here in
// one pass, since the XML reader's cost grows with the square of their length.
Parsed parse (const std::string& bytes);

// atoi's reading: blanks, a sign, digits; the rest ignored; 0 without digits.
// Values beyond int saturate instead of overflowing.
int readInteger (const juce::String& text);
// True when the first non-blank character is 1, t, T, y or Y.
bool readFlag (const juce::String& text);
// Hexadecimal digits shifted in from the right, anything else skipped; the
// last eight digits remain.
juce::uint32 readColour (const juce::String& text);
// Decimal digits only, blanks around them allowed, make an integer control id.
bool isIntegerId (const juce::String& text);
// "a,b": a from before the first comma, b after it; b is 0 without a comma.
std::pair<int, int> readPair (const juce::String& text);
// The groups a mask names: bit i of the decimal number that the text's digits
// spell (every other character skipped) names group i. Only the last
// maxMaskGroups digits can reach those bits, since 10^k is a multiple of 2^k,
// so the cost is linear in the text's length.
juce::BigInteger readGroupMask (const juce::String& text);

} // namespace layouttext
