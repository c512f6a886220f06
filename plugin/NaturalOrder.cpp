#include "plugin/NaturalOrder.h"

#include "plugin/Slices.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

namespace naturalorder
{
namespace
{
using Char = juce::juce_wchar;
using juce::CharacterFunctions;

// JUCE's character tests call the C library's wide-character functions on
// every character; paths are mostly ASCII, whose answers are looked up.
struct AsciiClasses
{
    bool space[128];
    bool digit[128];
    bool letterOrDigit[128];
    Char upper[128];

    AsciiClasses()
    {
        for (int i = 0; i < 128; ++i)
        {
            const auto c = static_cast<Char> (i);
            space[i] = CharacterFunctions::isWhitespace (c);
            digit[i] = CharacterFunctions::isDigit (c);
            letterOrDigit[i] = CharacterFunctions::isLetterOrDigit (c);
            upper[i] = CharacterFunctions::toUpperCase (c);
        }
    }
};

const AsciiClasses& ascii()
{
    static const AsciiClasses classes;
    return classes;
}

bool isAscii (Char c) { return static_cast<std::uint32_t> (c) < 128; }

bool isSpace (Char c, const AsciiClasses& t) { return isAscii (c) ? t.space[c] : CharacterFunctions::isWhitespace (c); }
bool isDigit (Char c, const AsciiClasses& t) { return isAscii (c) ? t.digit[c] : CharacterFunctions::isDigit (c); }
bool isLetterOrDigit (Char c, const AsciiClasses& t) { return isAscii (c) ? t.letterOrDigit[c] : CharacterFunctions::isLetterOrDigit (c); }
Char toUpper (Char c, const AsciiClasses& t) { return isAscii (c) ? t.upper[c] : CharacterFunctions::toUpperCase (c); }

// The comparison below follows juce::String::compareNatural (case ignored)
// step for step, so that even its quirks (spaces, leading zeros) give the
// same answers; only the character tests are faster.
using Pointer = juce::CharPointer_UTF8;

int compareDigitsRight (Pointer s1, Pointer s2, const AsciiClasses& t) noexcept
{
    for (int bias = 0;;)
    {
        const auto c1 = s1.getAndAdvance();
        const bool isDigit1 = isDigit (c1, t);
        const auto c2 = s2.getAndAdvance();
        const bool isDigit2 = isDigit (c2, t);

        if (! (isDigit1 || isDigit2)) return bias;
        if (! isDigit1)               return -1;
        if (! isDigit2)               return 1;
        if (c1 != c2 && bias == 0)
            bias = c1 < c2 ? -1 : 1;
    }
}

int compareDigitsLeft (Pointer s1, Pointer s2, const AsciiClasses& t) noexcept
{
    for (;;)
    {
        const auto c1 = s1.getAndAdvance();
        const bool isDigit1 = isDigit (c1, t);
        const auto c2 = s2.getAndAdvance();
        const bool isDigit2 = isDigit (c2, t);

        if (! (isDigit1 || isDigit2)) return 0;
        if (! isDigit1)               return -1;
        if (! isDigit2)               return 1;
        if (c1 < c2)                  return -1;
        if (c1 > c2)                  return 1;
    }
}

int compareFrom (Pointer s1, Pointer s2, bool firstLoop, const AsciiClasses& t) noexcept
{
    for (;;)
    {
        const bool hasSpace1 = isSpace (*s1, t);
        const bool hasSpace2 = isSpace (*s2, t);

        if (! firstLoop && (hasSpace1 ^ hasSpace2))
        {
            if (s1.isEmpty()) return -1;
            if (s2.isEmpty()) return 1;
            return hasSpace2 ? 1 : -1;
        }
        firstLoop = false;

        while (isSpace (*s1, t)) ++s1;
        while (isSpace (*s2, t)) ++s2;

        if (s1.isDigit() && s2.isDigit())
        {
            const int result = (*s1 == '0' || *s2 == '0') ? compareDigitsLeft (s1, s2, t) : compareDigitsRight (s1, s2, t);
            if (result != 0)
                return result;
        }

        auto c1 = s1.getAndAdvance();
        auto c2 = s2.getAndAdvance();
        if (c1 != c2)
        {
            c1 = toUpper (c1, t);
            c2 = toUpper (c2, t);
        }

        if (c1 == c2)
        {
            if (c1 == 0)
                return 0;
        }
        else
        {
            const bool isAlphaNum1 = isLetterOrDigit (c1, t);
            const bool isAlphaNum2 = isLetterOrDigit (c2, t);
            if (isAlphaNum2 && ! isAlphaNum1) return -1;
            if (isAlphaNum1 && ! isAlphaNum2) return 1;
            return c1 < c2 ? -1 : 1;
        }
    }
}
} // namespace

int compareLowerCased (const juce::String& a, const juce::String& b) noexcept
{
    const auto& t = ascii();
    const char* s1 = a.toRawUTF8();
    const char* s2 = b.toRawUTF8();

    // Paths of one library share long beginnings (the folder, the bank).
    // The comparison walks identical text without deciding anything, as
    // long as it ends after a character that is neither a space nor a digit:
    // a run of spaces or digits is judged as a whole from its start. So the
    // walk may begin right after the last such character the two share.
    std::size_t same = 0;
    while (s1[same] != 0 && s1[same] == s2[same])
        ++same;
    if (s1[same] == s2[same])
        return 0;

    while (same > 0)
    {
        const auto byte = static_cast<unsigned char> (s1[same - 1]);
        if (byte < 128 && ! t.space[byte] && ! t.digit[byte] && ! (byte >= '0' && byte <= '9'))
            break;
        --same;
    }

    return compareFrom (Pointer (s1 + same), Pointer (s2 + same), same == 0, t);
}

juce::StringArray sorted (const juce::StringArray& paths)
{
    const int count = paths.size();
    std::vector<juce::String> keys (static_cast<std::size_t> (count));
    std::vector<int> order (keys.size());
    std::iota (order.begin(), order.end(), 0);
    auto less = [&keys] (int x, int y) {
        return compareLowerCased (keys[static_cast<std::size_t> (x)], keys[static_cast<std::size_t> (y)]) < 0;
    };

    // Contiguous slices are sorted side by side, then neighbours merged in
    // rounds: a merge keeps the left slice's items first among equals, so
    // the whole stays a stable sort.
    const int parts = slices::sliceCount (count, 4096);
    std::vector<int> bounds;
    slices::forEach (count, parts, [&] (int, int begin, int end) {
        for (int i = begin; i < end; ++i)
            keys[static_cast<std::size_t> (i)] = paths[i].toLowerCase();
        std::stable_sort (order.begin() + begin, order.begin() + end, less);
    });
    for (int s = 0; s <= parts; ++s)
        bounds.push_back (static_cast<int> (static_cast<long long> (count) * s / parts));

    while (bounds.size() > 2)
    {
        const int merges = static_cast<int> (bounds.size() - 1) / 2;
        slices::forEach (merges, merges, [&] (int, int begin, int end) {
            for (int m = begin; m < end; ++m)
                std::inplace_merge (order.begin() + bounds[static_cast<std::size_t> (2 * m)],
                                    order.begin() + bounds[static_cast<std::size_t> (2 * m + 1)],
                                    order.begin() + bounds[static_cast<std::size_t> (2 * m + 2)], less);
        });
        std::vector<int> merged;
        for (std::size_t b = 0; b < bounds.size(); b += 2)
            merged.push_back (bounds[b]);
        if (merged.back() != count)
            merged.push_back (count);
        bounds.swap (merged);
    }

    juce::StringArray result;
    result.ensureStorageAllocated (count);
    for (const int i : order)
        result.add (paths[i]);
    return result;
}
} // namespace naturalorder
