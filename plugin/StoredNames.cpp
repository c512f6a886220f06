#include "plugin/StoredNames.h"

#include "platform/Platform.h"

#include <cstring>

namespace storednames
{
juce::String toText (const std::string& bytes)
{
    const auto length = std::strlen (bytes.c_str());
    const std::string name (bytes.data(), length);

    // Checked by our own strict reader first: JUCE copies text that is not
    // UTF-8 past the end of the buffer it sized for it.
    if (platform::utf16Length (name) >= 0)
        return juce::String::fromUTF8 (name.data(), static_cast<int> (name.size()));

    juce::String text;
    text.preallocateBytes (name.size() * 2);
    for (const char c : name)
        text += juce::String::charToString (static_cast<juce::juce_wchar> (static_cast<unsigned char> (c)));
    return text;
}
} // namespace storednames
