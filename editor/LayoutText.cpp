#include "editor/LayoutText.h"

#include <limits>

namespace layouttext
{
namespace
{
bool startsWithAt (const std::string& s, std::size_t i, const char* prefix)
{
    return s.compare (i, std::char_traits<char>::length (prefix), prefix) == 0;
}

std::size_t skipPast (const std::string& s, std::size_t i, const char* end)
{
    const auto found = s.find (end, i);
    return found == std::string::npos ? s.size() : found + std::char_traits<char>::length (end);
}

bool declaresEntities (const std::string& s)
{
    for (std::size_t i = s.find ("<!"); i != std::string::npos; i = s.find ("<!", i + 2))
    {
        static const char word[] = "entity";
        bool match = i + 8 <= s.size();
        for (std::size_t k = 0; match && k < 6; ++k)
            match = std::tolower (static_cast<unsigned char> (s[i + 2 + k])) == word[k];
        if (match)
            return true;
    }
    return false;
}

// The deepest element nesting, counted as the XML reader will read it; stops
// counting once past the limit.
int nestingDepth (const std::string& s)
{
    int depth = 0, deepest = 0;
    std::size_t i = 0;
    while (i < s.size())
    {
        if (s[i] != '<')
        {
            ++i;
            continue;
        }
        if (startsWithAt (s, i, "<!--"))
            i = skipPast (s, i + 4, "-->");
        else if (startsWithAt (s, i, "<![CDATA["))
            i = skipPast (s, i + 9, "]]>");
        else if (startsWithAt (s, i, "<?"))
            i = skipPast (s, i + 2, "?>");
        else if (startsWithAt (s, i, "<!"))
            i = skipPast (s, i + 2, ">");
        else if (startsWithAt (s, i, "</"))
        {
            depth = depth > 0 ? depth - 1 : 0;
            i = skipPast (s, i + 2, ">");
        }
        else
        {
            // An opening tag: find its end outside quoted values.
            std::size_t j = i + 1;
            char quote = 0;
            bool selfClosing = false;
            for (; j < s.size(); ++j)
            {
                const char c = s[j];
                if (quote != 0)
                {
                    if (c == quote)
                        quote = 0;
                }
                else if (c == '"' || c == '\'')
                    quote = c;
                else if (c == '>')
                {
                    selfClosing = s[j - 1] == '/';
                    break;
                }
            }
            if (! selfClosing)
            {
                deepest = std::max (deepest, ++depth);
                if (deepest > maxDepth)
                    return deepest;
            }
            i = j + 1;
        }
    }
    return deepest;
}
} // namespace

juce::String fromBytes (const std::string& bytes)
{
    // Latin-1 to UTF-8, so that every byte arrives as the character of its code.
    std::string utf8;
    utf8.reserve (bytes.size());
    for (const char c : bytes)
    {
        const auto b = static_cast<unsigned char> (c);
        if (b == 0)
            break;
        if (b < 0x80)
            utf8 += static_cast<char> (b);
        else
        {
            utf8 += static_cast<char> (0xC0 | (b >> 6));
            utf8 += static_cast<char> (0x80 | (b & 0x3F));
        }
    }
    return juce::String::fromUTF8 (utf8.data(), static_cast<int> (utf8.size()));
}

Parsed parse (const std::string& bytes)
{
    Parsed result;
    const auto end = bytes.find ('\0');
    const std::string text = end == std::string::npos ? bytes : bytes.substr (0, end);

    if (text.size() > maxCharacters)
    {
        result.error = "layout text too large";
        return result;
    }
    if (declaresEntities (text))
    {
        result.error = "entity declarations are not supported";
        return result;
    }
    if (nestingDepth (text) > maxDepth)
    {
        result.error = "elements nested too deeply";
        return result;
    }

    juce::XmlDocument document (fromBytes (text));
    result.root = document.getDocumentElement();
    if (result.root == nullptr)
        result.error = document.getLastParseError();
    return result;
}

int readInteger (const juce::String& text)
{
    auto p = text.getCharPointer();
    while (! p.isEmpty() && juce::CharacterFunctions::isWhitespace (*p))
        ++p;
    bool negative = false;
    if (*p == '-' || *p == '+')
    {
        negative = *p == '-';
        ++p;
    }
    std::int64_t value = 0;
    while (*p >= '0' && *p <= '9')
    {
        value = std::min<std::int64_t> (value * 10 + (*p - '0'), std::int64_t { std::numeric_limits<int>::max() } + 1);
        ++p;
    }
    if (negative)
        value = -value;
    return static_cast<int> (juce::jlimit<std::int64_t> (std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), value));
}

bool readFlag (const juce::String& text)
{
    const auto c = text.trimStart()[0];
    return c == '1' || c == 't' || c == 'T' || c == 'y' || c == 'Y';
}

juce::uint32 readColour (const juce::String& text)
{
    juce::uint32 value = 0;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const int digit = juce::CharacterFunctions::getHexDigitValue (*p);
        if (digit >= 0)
            value = (value << 4) | static_cast<juce::uint32> (digit);
    }
    return value;
}

bool isIntegerId (const juce::String& text)
{
    return text.isNotEmpty() && text.containsOnly ("0123456789");
}

std::pair<int, int> readPair (const juce::String& text)
{
    const int comma = text.indexOfChar (',');
    if (comma < 0)
        return { readInteger (text), 0 };
    return { readInteger (text.substring (0, comma)), readInteger (text.substring (comma + 1)) };
}

} // namespace layouttext
