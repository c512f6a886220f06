// GIF files for the image tests, written with giflib's encoder, with the
// offsets of the parts that the hostile cases damage.
#pragma once

#include "tools/testkit/InstrumentWriter.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace giftest
{
// A frame's pixels are indices into its colour table: its own when it has
// one, else the file's. Colours are 0xRRGGBB; a table is padded with black
// to a power of two.
struct Frame
{
    int left = 0, top = 0, width = 0, height = 0;
    bool interlaced = false;
    std::vector<std::uint32_t> localColours;
    std::vector<std::uint8_t> indices; // row by row, top row first
};

struct Picture
{
    int screenWidth = 0, screenHeight = 0;
    std::vector<std::uint32_t> globalColours;
    int transparentIndex = -1; // 0 or more: a graphics control block before the first frame
    std::vector<Frame> frames;
};

struct File
{
    testkit::Bytes bytes;          // empty when the encoder failed
    std::size_t frameAt = 0;       // the first frame's descriptor, at its separator
    std::size_t codeSizeAt = 0;    // the first frame's LZW code size
};

File write (const Picture& picture);

// A picture of opaque and fully transparent ARGB pixels as one frame with a
// global table (at most 255 colours), the transparent ones through the
// graphics control block's index.
testkit::Bytes fromPixels (int width, int height, const std::vector<std::uint32_t>& argb);
} // namespace giftest
