// The order of the instrument list: JUCE's natural order of the lower-cased
// paths (runs of digits compare by value), paths that compare equal kept in
// the order they were found.
#pragma once

#include <juce_core/juce_core.h>

namespace naturalorder
{
// The same order as a stable sort by a.toLowerCase().compareNatural
// (b.toLowerCase()), in time for a library of 100,000 paths: each path is
// lower-cased once, comparisons skip the text two paths share, and a large
// list is sorted in slices on a few threads, then merged.
juce::StringArray sorted (const juce::StringArray& paths);

// a.toLowerCase().compareNatural (b.toLowerCase()), for already lower-cased
// paths: negative, 0 or positive.
int compareLowerCased (const juce::String& a, const juce::String& b) noexcept;
} // namespace naturalorder
