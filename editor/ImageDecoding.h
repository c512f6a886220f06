#pragma once

#include <juce_graphics/juce_graphics.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace editorimages
{

// Largest image an instrument may carry: a side and a pixel count.
constexpr int maxImageSide = 16384;
constexpr std::int64_t maxImagePixels = 64ll * 1024 * 1024;
// All the images of one layout together: 256 MB of pixels.
constexpr std::int64_t layoutPixelBudget = maxImagePixels;

// Reads JUCE's memory-block text form: the byte count in decimal, a dot, then
// six bits per character, least significant first ("." 0, "A"-"Z" 1-26,
// "a"-"z" 27-52, "0"-"9" 53-62, "+" 63; characters below "+" or above "z"
// skipped, any other counts as 0). Nothing when the count is missing,
// negative, overflows, or is more than the characters can fill.
std::optional<std::vector<std::uint8_t>> parseMemoryBlockText (const juce::String& text);

// Decodes a PNG, JPEG or GIF file held in memory into an ARGB image (a GIF
// gives its first frame on its logical screen). Any damage, an unknown
// format, a size beyond the limits or more pixels than allowed gives a null
// image; no decoder error escapes, and nothing is allocated before the size
// in the file's header is checked.
juce::Image decodeImage (const std::uint8_t* data, std::size_t size, std::int64_t allowedPixels = maxImagePixels);

} // namespace editorimages
