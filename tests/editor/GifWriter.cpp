/*
 * Builds GIF byte streams for the image tests with giflib's encoder, collecting the output in
 * memory, and reports where the first frame's descriptor and LZW code size sit so tests can damage
 * those bytes. write opens the encoder with append as its sink, and writeAll emits the screen
 * descriptor, then each frame's optional control block, descriptor and rows. write then closes the
 * encoder and derives the two offsets from the colour table sizes. It checks the result against
 * the image separator byte. fromPixels turns ARGB pixels into a one-frame Picture with a global
 * table and passes it to write.
 */
#include "tests/editor/GifWriter.h"

#include <gif_lib.h>

#include <algorithm>
#include <map>
#include <memory>

namespace giftest
{
namespace
{
struct MapDeleter
{
    void operator() (ColorMapObject* map) const { GifFreeMapObject (map); }
};
using Map = std::unique_ptr<ColorMapObject, MapDeleter>;

// Smallest power of two that holds the colours, never below 2, matching the padded table size
// giflib is given: 1 gives 2, 3 gives 4, 5 gives 8, and 256 stays 256.
int paddedCount (std::size_t colours)
{
    int count = 2;
    while (static_cast<std::size_t> (count) < colours)
        count *= 2;
    return count;
}

// An empty list yields a null map, which the encoder calls take as no table. Entries beyond the
// given colours stay black, so 3 colours become a 4-entry table whose last entry is 0,0,0.
Map makeMap (const std::vector<std::uint32_t>& colours)
{
    if (colours.empty())
        return {};
    std::vector<GifColorType> entries (static_cast<std::size_t> (paddedCount (colours.size())), GifColorType { 0, 0, 0 });
    // Each 0xRRGGBB value is split by shifting and truncating to a byte: 0x12AB34 becomes red
    // 0x12, green 0xAB, blue 0x34, and any top byte is dropped.
    for (std::size_t i = 0; i < colours.size(); ++i)
        entries[i] = { static_cast<GifByteType> (colours[i] >> 16), static_cast<GifByteType> (colours[i] >> 8),
                       static_cast<GifByteType> (colours[i]) };
    return Map (GifMakeMapObject (static_cast<int> (entries.size()), entries.data()));
}

// Output callback for EGifOpen: UserData is the File's byte vector given to EGifOpen in write.
// Returning the full count reports every byte as written.
int append (GifFileType* gif, const GifByteType* data, int count)
{
    auto& out = *static_cast<testkit::Bytes*> (gif->UserData);
    out.insert (out.end(), data, data + count);
    return count;
}

// Gives the source row written at each step of the file. Interlaced frames use the four GIF passes
// (every 8th row from 0, every 8th from 4, every 4th from 2, every 2nd from 1), so a height of 5
// gives 0, 4, 2, 1, 3.
std::vector<int> fileRowOrder (int height, bool interlaced)
{
    std::vector<int> rows;
    if (! interlaced)
    {
        for (int y = 0; y < height; ++y)
            rows.push_back (y);
        return rows;
    }
    for (const auto& [first, step] : { std::pair { 0, 8 }, std::pair { 4, 8 }, std::pair { 2, 4 }, std::pair { 1, 2 } })
        for (int y = first; y < height; y += step)
            rows.push_back (y);
    return rows;
}

// Emits everything between the header and the trailer and stops at the first encoder call that
// fails. The frame's indices must hold at least width times height entries, because rows are read
// by offset without a bounds check.
bool writeAll (GifFileType* gif, const Picture& picture)
{
    const auto global = makeMap (picture.globalColours);
    // A transparent index needs a graphics control extension, and that extension is a GIF89a
    // feature, so the version is raised first.
    if (picture.transparentIndex >= 0)
        EGifSetGifVersion (gif, true);
    // The colour resolution is 8 bits and the background index is 0. The global table may be null.
    if (EGifPutScreenDesc (gif, picture.screenWidth, picture.screenHeight, 8, 0, global.get()) != GIF_OK)
        return false;
    bool first = true;
    for (const auto& frame : picture.frames)
    {
        // Only the first frame gets a control block, which is what the 8-byte term of frameAt in
        // write counts on.
        if (first && picture.transparentIndex >= 0)
        {
            GraphicsControlBlock control {};
            control.DisposalMode = DISPOSAL_UNSPECIFIED;
            control.TransparentColor = picture.transparentIndex;
            GifByteType block[4];
            const auto length = EGifGCBToExtension (&control, block);
            if (EGifPutExtension (gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int> (length), block) != GIF_OK)
                return false;
        }
        first = false;
        const auto local = makeMap (frame.localColours);
        if (EGifPutImageDesc (gif, frame.left, frame.top, frame.width, frame.height, frame.interlaced, local.get()) != GIF_OK)
            return false;
        // Each row is copied into a mutable buffer because EGifPutLine takes a non-const pointer.
        std::vector<GifPixelType> line (static_cast<std::size_t> (frame.width));
        for (const int y : fileRowOrder (frame.height, frame.interlaced))
        {
            const auto row = frame.indices.begin() + static_cast<std::ptrdiff_t> (y) * frame.width;
            std::copy (row, row + frame.width, line.begin());
            if (EGifPutLine (gif, line.data(), frame.width) != GIF_OK)
                return false;
        }
    }
    return true;
}
} // namespace

// Returns an empty File, with no bytes and zero offsets, when the encoder cannot be opened, any
// write fails or closing fails.
File write (const Picture& picture)
{
    File file;
    int error = 0;
    auto* gif = EGifOpen (&file.bytes, append, &error);
    if (gif == nullptr)
        return {};
    const bool written = writeAll (gif, picture);
    // Closing writes the trailer and frees the encoder in every case.
    if (EGifCloseFile (gif, &error) != GIF_OK || ! written)
        return {};

    // Header and screen descriptor, the global table, a graphics control block.
    file.frameAt = 13 + (picture.globalColours.empty() ? 0 : 3 * static_cast<std::size_t> (paddedCount (picture.globalColours.size())))
                 + (picture.transparentIndex >= 0 ? 8 : 0);
    // 13 is the 6-byte header plus the 7-byte screen descriptor, each table takes 3 bytes per
    // padded entry, and the control extension takes 8 bytes. Three global colours and a
    // transparent index give 13 + 12 + 8 = 33. The code size byte follows the 10-byte image
    // descriptor and any local table.
    if (! picture.frames.empty())
    {
        const auto& local = picture.frames.front().localColours;
        file.codeSizeAt = file.frameAt + 10 + (local.empty() ? 0 : 3 * static_cast<std::size_t> (paddedCount (local.size())));
        // 0x2c is the image separator. If the computed offset does not land on it, the offsets
        // cannot be trusted, so nothing is returned.
        if (file.codeSizeAt >= file.bytes.size() || file.bytes[file.frameAt] != 0x2c)
            return {};
    }
    return file;
}

// Pixels with zero alpha are transparent whatever their RGB. Other pixels are keyed by their full
// ARGB value but stored as RGB. Example: {0xFF0000FF, 0x00000000, 0xFF0000FF} gives the table
// {0x0000FF, 0}, transparent index 1 and indices {0, 1, 0}.
testkit::Bytes fromPixels (int width, int height, const std::vector<std::uint32_t>& argb)
{
    Picture picture;
    picture.screenWidth = width;
    picture.screenHeight = height;
    Frame frame;
    frame.width = width;
    frame.height = height;
    std::map<std::uint32_t, std::uint8_t> indexOf;
    for (const auto pixel : argb)
    {
        if ((pixel >> 24) == 0)
            continue;
        if (indexOf.find (pixel) == indexOf.end())
        {
            // The check runs before a colour is added, so at most 255 opaque colours are kept and
            // the 256th slot stays free for the transparent entry. One more colour makes the
            // result empty.
            if (picture.globalColours.size() >= 255)
                return {};
            indexOf[pixel] = static_cast<std::uint8_t> (picture.globalColours.size());
            picture.globalColours.push_back (pixel & 0xFFFFFFu);
        }
    }
    const bool anyTransparent = std::any_of (argb.begin(), argb.end(), [] (std::uint32_t p) { return (p >> 24) == 0; });
    if (anyTransparent)
    {
        picture.transparentIndex = static_cast<int> (picture.globalColours.size());
        picture.globalColours.push_back (0);
    }
    for (const auto pixel : argb)
        frame.indices.push_back ((pixel >> 24) == 0 ? static_cast<std::uint8_t> (picture.transparentIndex) : indexOf[pixel]);
    picture.frames.push_back (std::move (frame));
    return write (picture).bytes;
}
} // namespace giftest
