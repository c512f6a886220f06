#include "editor/LayoutText.h"

#include <array>
#include <cstring>
#include <limits>

namespace layouttext
{
namespace
{
// True when prefix occurs at i; a prefix that runs past the end of s compares unequal.
bool startsWithAt (const std::string& s, std::size_t i, const char* prefix)
{
    return s.compare (i, std::char_traits<char>::length (prefix), prefix) == 0;
}

// Gives the index just after the next end found at or after i, or s.size() when there is none, so
// an unclosed construct uses up the rest of the text.
std::size_t skipPast (const std::string& s, std::size_t i, const char* end)
{
    const auto found = s.find (end, i);
    return found == std::string::npos ? s.size() : found + std::char_traits<char>::length (end);
}

// Finds "<!" followed by "entity" in any letter case; any match refuses the text.
bool declaresEntities (const std::string& s)
{
    for (std::size_t i = s.find ("<!"); i != std::string::npos; i = s.find ("<!", i + 2))
    {
        static const char word[] = "entity";
        // The six letters sit at i+2 to i+7, so they exist only when i + 8 <= size.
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
        // Comments, CDATA, processing instructions and declarations leave depth unchanged; an
        // unterminated one ends the scan because skipPast returns the size.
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
            // A stray closing tag at depth zero is ignored, so depth never goes negative.
            depth = depth > 0 ? depth - 1 : 0;
            i = skipPast (s, i + 2, ">");
        }
        else
        {
            // An opening tag: find its end outside quoted values.
            std::size_t j = i + 1;
            // Tracks an open quote so that a ">" inside an attribute value does not end the tag.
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
                    // Only "/>" makes a tag self-closing; an opening tag with no ">" still counts
                    // one level, and i then runs past the end, which ends the walk.
                    selfClosing = s[j - 1] == '/';
                    break;
                }
            }
            if (! selfClosing)
            {
                // Example: for "<a><b/><c></c></a>", a gives depth 1, b is skipped and c gives 2,
                // so deepest is 2. The scan returns early once past maxDepth.
                deepest = std::max (deepest, ++depth);
                if (deepest > maxDepth)
                    return deepest;
            }
            i = j + 1;
        }
    }
    return deepest;
}

// For each DOCTYPE, brackets are counted until its own ">" closes it; a "[" before that point
// means an internal subset, as in "<!DOCTYPE a [<!ELEMENT a ANY>]>".
bool declaresSubset (const std::string& s)
{
    // The reader looks every unknown entity up among a subset's tokens, so a
    // subset makes each reference cost time in proportion to its length.
    for (std::size_t k = s.find ("<!DOCTYPE"); k != std::string::npos; k = s.find ("<!DOCTYPE", k + 9))
    {
        // Starts at 1 for the DOCTYPE's own "<".
        int depth = 1;
        for (std::size_t j = k + 9; j < s.size() && depth > 0; ++j)
        {
            depth += s[j] == '<' ? 1 : s[j] == '>' ? -1 : 0;
            if (s[j] == '[')
                return true;
        }
    }
    return false;
}

// Marks a stand-in value: this character, the index of the decoded value,
// then valueEnd; whatever the reader appends after it is kept.
constexpr char valueMark = '\x01', valueEnd = '\x02';

// Walks the text as JUCE's XML reader will, character for character, and
// decodes every attribute value that holds an entity (or starts with the
// mark) in one pass. Such a value is replaced by a stand-in that the reader
// copies at once. Where the reader would stop or read on in some other way,
// this walk does the same, so the stand-ins sit exactly where it reads values.
class ValueDecoder
{
public:
    // s is a reference, so the text must outlive the decoder; parse passes its local text.
    explicit ValueDecoder (const std::string& text) : s (text), n (text.size()) {}

    // False with an error when the text is refused; it would fail to parse.
    bool run()
    {
        // Empty text gives nothing to rewrite; finish succeeds and the XML reader reports the
        // failure.
        if (n == 0)
            return finish();
        // Leading blanks, comments and processing instructions are skipped, then an XML
        // declaration is skipped up to its "?>".
        skipWhiteSpace();
        if (startsWith (i, "<?xml"))
        {
            const auto end = s.find ("?>", i);
            if (end == std::string::npos)
                return finish();
            i = end + 2;
            skipWhiteSpace();
        }
        // The DOCTYPE is skipped by counting angle brackets; running out of data ends the walk
        // with what has been rewritten so far.
        if (startsWith (i, "<!DOCTYPE"))
        {
            i += 9;
            for (int depth = 1; depth > 0;)
            {
                const auto c = next();
                if (outOfData)
                    return finish();
                depth += c == '<' ? 1 : c == '>' ? -1 : 0;
            }
        }
        // Only the root element is walked; finish copies anything after it unchanged.
        readElement();
        return finish();
    }

    std::string rewritten;
    std::vector<juce::String> values;
    juce::String error;

private:
    const std::string& s;
    const std::size_t n;
    // i is the read position and copied is how much of s has already gone into rewritten. stopped
    // is set when a value's entity has no ";", and outOfData when reading hits the end.
    std::size_t i = 0, copied = 0;
    bool outOfData = false, stopped = false;

    // Gives 0 past the end, so look-ahead needs no bounds checks; bytes are read unsigned, so each
    // has its Latin-1 code from 0 to 255.
    juce::juce_wchar at (std::size_t k) const { return k < n ? static_cast<unsigned char> (s[k]) : 0; }
    bool startsWith (std::size_t k, const char* text) const { return s.compare (k, std::strlen (text), text) == 0; }

    // Past the end, at gives 0, which matches no letter of text.
    bool startsWithIgnoringCase (std::size_t k, const char* text) const
    {
        for (; *text != 0; ++text, ++k)
            if (juce::CharacterFunctions::compareIgnoreCase (at (k), static_cast<juce::juce_wchar> (*text)) != 0)
                return false;
        return true;
    }

    static bool isIdentifierChar (juce::juce_wchar c)
    {
        if (c < 128)
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
                || c == ':' || c == '.';
        return juce::CharacterFunctions::isLetterOrDigit (c);
    }

    std::size_t endOfToken (std::size_t k) const
    {
        while (k < n && isIdentifierChar (at (k)))
            ++k;
        return k;
    }

    // At the end it sets outOfData and returns 0; only the DOCTYPE skip and the "=" check read
    // through it.
    juce::juce_wchar next()
    {
        if (i >= n)
        {
            outOfData = true;
            return 0;
        }
        return at (i++);
    }

    bool finish()
    {
        if (error.isNotEmpty())
            return false;
        if (! values.empty())
            rewritten.append (s, copied, std::string::npos);
        return true;
    }

    // Skips blanks and whole comments and processing instructions, repeatedly; it stops at any
    // other "<" or text. The end of the text or an unclosed comment sets outOfData.
    void skipWhiteSpace()
    {
        for (;;)
        {
            while (i < n && juce::CharacterFunctions::isWhitespace (at (i)))
                ++i;
            if (i >= n)
            {
                outOfData = true;
                return;
            }
            if (at (i) != '<')
                return;
            const char* close = startsWith (i, "<!--") ? "-->" : at (i + 1) == '?' ? "?>" : nullptr;
            if (close == nullptr)
                return;
            // The search starts after the opener, so "<!-->" is not read as closed: from i + 2,
            // the last three characters would match "-->", but from i + 4 they cannot.
            const auto end = s.find (close, i + (close[0] == '-' ? 4 : 2));
            if (end == std::string::npos)
            {
                outOfData = true;
                return;
            }
            i = end + std::strlen (close);
        }
    }

    // False when the reader gives no element here.
    bool readElement()
    {
        skipWhiteSpace();
        if (outOfData || at (i) != '<')
            return false;
        ++i;
        // The reader allows blanks between "<" and the name; with no name even after them, there
        // is no element.
        if (endOfToken (i) == i)
        {
            skipWhiteSpace();
            if (endOfToken (i) == i)
                return false;
        }
        i = endOfToken (i);

        // Reads attributes until "/>" or ">". Anything else that is not a name, a missing "=" or
        // an unquoted value ends the walk of this element and leaves the rest for the reader to
        // judge.
        for (;;)
        {
            skipWhiteSpace();
            const auto c = at (i);
            if (c == '/' && at (i + 1) == '>')
            {
                i += 2;
                return true;
            }
            if (c == '>')
            {
                ++i;
                readChildren();
                return true;
            }
            if (! isIdentifierChar (c))
                return true;
            i = endOfToken (i);
            skipWhiteSpace();
            if (next() != '=')
                return true;
            skipWhiteSpace();
            const auto quote = at (i);
            if (quote != '"' && quote != '\'')
                return true;
            readValue();
            // Once stopped, the reader reads no further values.
            if (stopped || error.isNotEmpty())
                return true;
        }
    }

    void readChildren()
    {
        for (;;)
        {
            // A text block keeps its leading blanks, so i goes back before them when the next
            // thing is text.
            const auto beforeWhiteSpace = i;
            skipWhiteSpace();
            if (outOfData || stopped || error.isNotEmpty())
                return;
            if (at (i) == '<')
            {
                if (at (i + 1) == '/')
                {
                    // A closing tag is stepped past at its ">" without checking its name; with no
                    // ">" i stays put and the children end.
                    const auto close = s.find ('>', i);
                    if (close != std::string::npos)
                        i = close + 1;
                    return;
                }
                // CDATA is skipped whole; entities inside it are not decoded.
                if (startsWith (i, "<![CDATA["))
                {
                    const auto end = s.find ("]]>", i + 9);
                    if (end == std::string::npos)
                    {
                        outOfData = true;
                        return;
                    }
                    i = end + 3;
                }
                else if (! readElement() || stopped)
                    return;
                continue;
            }

            i = beforeWhiteSpace;
            if (! readText())
                return;
        }
    }

    // A character block; false when the reader runs out of data in it.
    bool readText()
    {
        for (;;)
        {
            const auto c = at (i);
            if (i >= n)
            {
                outOfData = true;
                return false;
            }
            if (c == '<')
            {
                // A comment inside text is stepped over; any other "<" ends the block.
                if (! startsWith (i, "<!--"))
                    return true;
                const auto end = s.find ("-->", i + 4);
                if (end == std::string::npos)
                {
                    outOfData = true;
                    return false;
                }
                i = end + 3;
            }
            else if (c == '&')
            {
                std::vector<juce::juce_wchar> ignored;
                if (! readEntity (ignored, false))
                {
                    // No ";" follows: the reader fails once the block ends,
                    // after looking for one from every later "&".
                    error = "unmatched tags";
                    return false;
                }
                if (error.isNotEmpty())
                    return false;
            }
            else
            {
                ++i;
            }
        }
    }

    // Reads one entity from its "&" as the reader does, appending what it
    // gives; false when a named one has no ";" after it (i is then left on
    // the "&").
    bool readEntity (std::vector<juce::juce_wchar>& out, bool inValue)
    {
        // amp is kept so i can go back to the "&" when no ";" follows.
        const auto amp = i++;
        // The five predefined names match in any case, so "&AMP;" gives "&".
        static const std::pair<const char*, char> named[] = { { "amp;", '&' }, { "quot;", '"' }, { "apos;", '\'' },
                                                              { "lt;", '<' }, { "gt;", '>' } };
        for (const auto& [name, c] : named)
        {
            if (startsWithIgnoringCase (i, name))
            {
                i += std::strlen (name);
                out.push_back (c);
                return true;
            }
        }
        if (at (i) == '#')
        {
            ++i;
            std::int64_t code = 0;
            if (at (i) == 'x' || at (i) == 'X')
            {
                ++i;
                // Reads up to 8 hex digits, stopping at ";", a non-hex character or a ninth digit.
                // Example: "&#x41;" gives 0x41, "A", and i steps over the ";".
                for (int digits = 0; at (i) != ';'; ++i)
                {
                    const auto value = juce::CharacterFunctions::getHexDigitValue (at (i));
                    if (value < 0 || ++digits > 8)
                        break;
                    code = (code << 4) | value;
                }
                // The reader steps over the character that ended the digits,
                // whatever it is: at the end of the text, past the end.
                if (i >= n)
                {
                    error = "unexpected end of input";
                    return true;
                }
                ++i;
            }
            else if (at (i) >= '0' && at (i) <= '9')
            {
                // Reads until ";" or a thirteenth character; reaching the end of the text appends
                // nothing.
                for (int digits = 0;; ++i)
                {
                    if (i >= n)
                        return true;
                    if (at (i) == ';' || ++digits > 12)
                        break;
                    code = code * 10 + (static_cast<int> (at (i)) - '0');
                }
                // Steps over the ";" or the character that ended the digits.
                ++i;
            }
            else
            {
                // "&#" followed by anything else gives "&" alone; i is already past "#", so "&#z"
                // reads as "&z".
                out.push_back ('&');
                return true;
            }
            // The code is cut to 32 bits, and a zero result appends nothing, as with "&#0;".
            if (static_cast<juce::juce_wchar> (code) != 0)
                out.push_back (static_cast<juce::juce_wchar> (code));
            return true;
        }

        // An unknown name needs a ";" somewhere after it; with none, i goes back to the "&" and
        // false is returned.
        const auto semicolon = s.find (';', i);
        if (semicolon == std::string::npos)
        {
            i = amp;
            return false;
        }
        // An unknown entity reads as its name; in a character block a name
        // that starts with "<" would be read as elements.
        if (! inValue && at (i) == '<' && semicolon > i + 1)
        {
            error = "markup in entity references is not supported";
            return true;
        }
        // The unknown name itself becomes the text: "&nbsp;" gives "nbsp".
        for (auto k = i; k < semicolon; ++k)
            out.push_back (at (k));
        i = semicolon + 1;
        return true;
    }

    void readValue()
    {
        const auto quote = at (i);
        const auto start = ++i;
        std::vector<juce::juce_wchar> value;
        bool decode = at (i) == static_cast<unsigned char> (valueMark);
        std::size_t resume = std::string::npos; // where the reader reads on as written

        for (;;)
        {
            if (i >= n)
            {
                outOfData = true;
                resume = n;
                break;
            }
            const auto c = at (i);
            if (c == quote)
            {
                resume = i++;
                break;
            }
            if (c != '&')
            {
                value.push_back (c);
                ++i;
                continue;
            }
            decode = true;
            if (! readEntity (value, true))
            {
                // No ";" anywhere after: the reader takes the "&" and stops
                // reading values; it reads on from the "&" as written.
                resume = i;
                stopped = true;
                break;
            }
            if (error.isNotEmpty())
            {
                // The reader would step past the end of the text here; the
                // stand-in ends the value before that.
                error.clear();
                outOfData = true;
                resume = n;
                break;
            }
        }

        // Copies everything from copied up to and including the opening quote, then the mark, the
        // decimal index and valueEnd, and copying resumes at resume. Example: a="x&amp;y" becomes
        // a=" followed by the mark, "0", the end mark and a closing quote, with values[0] holding
        // "x&y".
        if (decode)
        {
            // The zero ends the UTF-32 string for the CharPointer_UTF32 read below.
            value.push_back (0);
            rewritten.append (s, copied, start - copied);
            rewritten += valueMark;
            rewritten += std::to_string (values.size());
            rewritten += valueEnd;
            values.emplace_back (juce::CharPointer_UTF32 (reinterpret_cast<const juce::CharPointer_UTF32::CharType*> (value.data())));
            copied = resume;
        }
    }
};
} // namespace

// Each byte from 0x80 to 0xFF becomes two UTF-8 bytes (0xE9 gives 0xC3 0xA9), and the first zero
// byte ends the text.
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

// The checks run before any decoding, and each one refuses the text with its own message.
Parsed parse (const std::string& bytes)
{
    Parsed result;
    // Anything after the first zero byte is ignored.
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
    if (declaresSubset (text))
    {
        result.error = "document type subsets are not supported";
        return result;
    }
    if (nestingDepth (text) > maxDepth)
    {
        result.error = "elements nested too deeply";
        return result;
    }

    ValueDecoder decoder (text);
    if (! decoder.run())
    {
        result.error = decoder.error;
        return result;
    }
    result.decodedValues = std::move (decoder.values);

    juce::XmlDocument document (fromBytes (result.decodedValues.empty() ? text : decoder.rewritten));
    result.root = document.getDocumentElement();
    // With no root, the reader's own error is reported.
    if (result.root == nullptr)
        result.error = document.getLastParseError();
    return result;
}

// A value not starting with the mark, including an empty one, is returned as is. Otherwise the
// digits between the mark and valueEnd pick the decoded value, and anything the reader appended
// after valueEnd is added to it.
juce::String Parsed::attribute (const juce::XmlElement& element, const juce::String& name) const
{
    const auto raw = element.getStringAttribute (name);
    if (raw[0] != valueMark)
        return raw;
    const int end = raw.indexOfChar (valueEnd);
    const auto index = static_cast<std::size_t> (raw.substring (1, end).getLargeIntValue());
    // A missing end mark or an index outside decodedValues gives the raw text back.
    if (end < 0 || index >= decodedValues.size())
        return raw;
    return decodedValues[index] + raw.substring (end + 1);
}

// Skips leading blanks, takes one sign, then digits up to the first non-digit, saturating at the
// int range: "12abc" gives 12, "" gives 0 and "-99999999999" gives INT_MIN.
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
        // The cap at INT_MAX + 1 keeps the sum from overflowing and still lets a minus sign reach
        // exactly INT_MIN.
        value = std::min<std::int64_t> (value * 10 + (*p - '0'), std::int64_t { std::numeric_limits<int>::max() } + 1);
        ++p;
    }
    if (negative)
        value = -value;
    return static_cast<int> (juce::jlimit<std::int64_t> (std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), value));
}

bool readFlag (const juce::String& text)
{
    // Only a first non-blank character of 1, t, T, y or Y reads as true; empty text is false.
    const auto c = text.trimStart()[0];
    return c == '1' || c == 't' || c == 'T' || c == 'y' || c == 'Y';
}

// Every hex digit in the text counts and everything else is skipped: "#FF00ff80" gives 0xFF00FF80.
// With more than eight digits the shift drops the high ones, leaving the last eight.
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
    // Blanks around the digits are read past, as the integer reader does.
    const auto digits = text.trim();
    // No sign is allowed, so "-1" and blank text are false.
    return digits.isNotEmpty() && digits.containsOnly ("0123456789");
}

// "3,4" gives {3, 4} and "5" gives {5, 0}; readInteger stops at a second comma, so "1,2,3" gives
// {1, 2}.
std::pair<int, int> readPair (const juce::String& text)
{
    const int comma = text.indexOfChar (',');
    if (comma < 0)
        return { readInteger (text), 0 };
    return { readInteger (text.substring (0, comma)), readInteger (text.substring (comma + 1)) };
}

// Takes the decimal digits of the text as one number, ignoring every other character, and keeps it
// modulo 2^maxMaskGroups. words assumes maxMaskGroups is a multiple of 64.
juce::BigInteger readGroupMask (const juce::String& text)
{
    constexpr int words = maxMaskGroups / 64;
    std::size_t digits = 0;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        digits += (*p >= '0' && *p <= '9') ? 1 : 0;
    // Since 10^m = 2^m * 5^m, digits more than maxMaskGroups places from the right only add
    // multiples of 2^maxMaskGroups, so skipping them leaves the result unchanged.
    auto skip = digits > static_cast<std::size_t> (maxMaskGroups) ? digits - maxMaskGroups : 0;

    // The value modulo 2^maxMaskGroups, taking up to 19 digits at a time
    // (10^19 < 2^64): value = value * 10^k + chunk.
    std::array<std::uint64_t, words> value {};
    // Multiplies the multi-word value by scale and adds chunk, word by word; the last carry is
    // dropped, which is the modulo. It uses the compiler's unsigned __int128.
    auto shiftIn = [&value] (std::uint64_t chunk, std::uint64_t scale) {
        unsigned __int128 carry = chunk;
        for (auto& word : value)
        {
            const unsigned __int128 product = static_cast<unsigned __int128> (word) * scale + carry;
            word = static_cast<std::uint64_t> (product);
            carry = product >> 64;
        }
    };
    std::uint64_t chunk = 0, scale = 1;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (c < '0' || c > '9')
            continue;
        if (skip > 0)
        {
            --skip;
            continue;
        }
        chunk = chunk * 10 + static_cast<std::uint64_t> (c - '0');
        scale *= 10;
        // scale reaches 10^19 after 19 digits, the most one 64-bit chunk can hold.
        if (scale == 10000000000000000000ull)
        {
            shiftIn (chunk, scale);
            chunk = 0;
            scale = 1;
        }
    }
    // Leftover digits go in with their own scale: "123" gives chunk 123 and scale 1000.
    if (scale > 1)
        shiftIn (chunk, scale);

    juce::BigInteger mask;
    for (int w = 0; w < words; ++w)
    {
        const auto word = value[static_cast<std::size_t> (w)];
        if (word != 0)
        {
            // Each 64-bit word is set as two 32-bit halves; zero words are skipped because mask
            // starts cleared. Example: "5" sets bits 0 and 2.
            mask.setBitRangeAsInt (w * 64, 32, static_cast<juce::uint32> (word));
            mask.setBitRangeAsInt (w * 64 + 32, 32, static_cast<juce::uint32> (word >> 32));
        }
    }
    return mask;
}

} // namespace layouttext
