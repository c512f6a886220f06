#include "editor/ImageDecoding.h"

#include <csetjmp>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include <png.h>
#include <jpeglib.h>
#include <gif_lib.h>

namespace editorimages
{
namespace
{
bool sizeAllowed (std::int64_t width, std::int64_t height, std::int64_t allowedPixels)
{
    return width > 0 && height > 0 && width <= maxImageSide && height <= maxImageSide
        && width * height <= std::min (maxImagePixels, allowedPixels);
}

juce::Image decodePng (const std::uint8_t* data, std::size_t size, std::int64_t allowedPixels)
{
    png_image png;
    std::memset (&png, 0, sizeof (png));
    png.version = PNG_IMAGE_VERSION;

    // The simplified reader reports every failure through its return value.
    if (! png_image_begin_read_from_memory (&png, data, size))
        return {};

    if (! sizeAllowed (png.width, png.height, allowedPixels))
    {
        png_image_free (&png);
        return {};
    }

    // Straight into the image's own pixels (B, G, R, A in memory), so that
    // decoding takes no second copy; JUCE keeps them premultiplied.
    const int width = static_cast<int> (png.width), height = static_cast<int> (png.height);
    juce::Image image (juce::Image::ARGB, width, height, false);
    {
        const juce::Image::BitmapData bitmap (image, juce::Image::BitmapData::writeOnly);
        png.format = PNG_FORMAT_BGRA;
        if (bitmap.pixelStride != 4
            || ! png_image_finish_read (&png, nullptr, bitmap.data, static_cast<png_int_32> (bitmap.lineStride), nullptr))
        {
            png_image_free (&png);
            return {};
        }
        for (int y = 0; y < height; ++y)
        {
            auto* row = reinterpret_cast<juce::PixelARGB*> (bitmap.getLinePointer (y));
            for (int x = 0; x < width; ++x)
                row[x].premultiply();
        }
    }
    return image;
}

struct JpegErrors
{
    jpeg_error_mgr manager;
    std::jmp_buf escape;
};

void jpegFailed (j_common_ptr info)
{
    std::longjmp (reinterpret_cast<JpegErrors*> (info->err)->escape, 1);
}

// Counts warnings (level -1) as libjpeg's own reporter would, printing nothing.
void jpegMessage (j_common_ptr info, int level)
{
    if (level < 0)
        ++info->err->num_warnings;
}

// Every object whose life spans the setjmp lives here, outside the jumped-over
// code, so a jump back leaves nothing half built.
struct JpegDecode
{
    jpeg_decompress_struct info;
    JpegErrors errors;
    std::vector<std::uint8_t> row;
    juce::Image image;
    bool created = false;
};

bool runJpeg (JpegDecode& d, const std::uint8_t* data, std::size_t size, std::int64_t allowedPixels)
{
    d.info.err = jpeg_std_error (&d.errors.manager);
    d.errors.manager.error_exit = jpegFailed;
    d.errors.manager.emit_message = jpegMessage;

    if (setjmp (d.errors.escape) != 0)
        return false;

    jpeg_create_decompress (&d.info);
    d.created = true;
    jpeg_mem_src (&d.info, data, static_cast<unsigned long> (size));
    if (jpeg_read_header (&d.info, TRUE) != JPEG_HEADER_OK)
        return false;
    if (! sizeAllowed (d.info.image_width, d.info.image_height, allowedPixels))
        return false;

    d.info.out_color_space = JCS_RGB;
    jpeg_start_decompress (&d.info);
    if (d.info.output_components != 3 || ! sizeAllowed (d.info.output_width, d.info.output_height, allowedPixels))
        return false;

    // One row at a time, straight into the image.
    const int width = static_cast<int> (d.info.output_width);
    d.row.resize (static_cast<std::size_t> (width) * 3);
    d.image = juce::Image (juce::Image::ARGB, width, static_cast<int> (d.info.output_height), false);
    std::uint8_t* pixels = nullptr;
    std::size_t lineStride = 0;
    {
        // Nothing with a destructor may be alive across a jump back: the
        // image's memory stays where it is, so its address is enough.
        const juce::Image::BitmapData bitmap (d.image, juce::Image::BitmapData::writeOnly);
        if (bitmap.pixelStride != 4)
            return false;
        pixels = bitmap.data;
        lineStride = static_cast<std::size_t> (bitmap.lineStride);
    }
    while (d.info.output_scanline < d.info.output_height)
    {
        auto* out = reinterpret_cast<juce::PixelARGB*> (pixels + lineStride * d.info.output_scanline);
        JSAMPROW row = d.row.data();
        if (jpeg_read_scanlines (&d.info, &row, 1) != 1)
            return false;
        const auto* src = d.row.data();
        for (int x = 0; x < width; ++x, src += 3)
            out[x] = juce::PixelARGB (255, src[0], src[1], src[2]);
    }
    jpeg_finish_decompress (&d.info);
    // libjpeg only warns about data cut short or corrupt, and fills in grey;
    // such an image is damaged.
    return d.errors.manager.num_warnings == 0;
}

juce::Image decodeJpeg (const std::uint8_t* data, std::size_t size, std::int64_t allowedPixels)
{
    if (size > std::numeric_limits<unsigned long>::max())
        return {};

    auto d = std::make_unique<JpegDecode>();
    std::memset (&d->info, 0, sizeof (d->info));
    const bool ok = runJpeg (*d, data, size, allowedPixels);
    if (d->created)
        jpeg_destroy_decompress (&d->info);
    if (! ok)
        return {};
    return d->image;
}

// giflib reads through this callback from the bytes in memory; the decoder
// also peeks ahead through it to check a frame before giflib reads it.
struct GifSource
{
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position = 0;

    const std::uint8_t* peek (std::size_t offset, std::size_t count) const
    {
        if (position > size || offset > size - position || count > size - position - offset)
            return nullptr;
        return data + position + offset;
    }
};

int readGif (GifFileType* gif, GifByteType* into, int count)
{
    auto& source = *static_cast<GifSource*> (gif->UserData);
    if (count <= 0 || source.position >= source.size)
        return 0;
    const auto n = std::min (static_cast<std::size_t> (count), source.size - source.position);
    std::memcpy (into, source.data + source.position, n);
    source.position += n;
    return static_cast<int> (n);
}

struct GifCloser
{
    void operator() (GifFileType* gif) const
    {
        int error = 0;
        DGifCloseFile (gif, &error);
    }
};

int littleEndian16 (const std::uint8_t* p)
{
    return p[0] | (p[1] << 8);
}

// The frame's rows in the order the file holds them: interlaced frames hold
// every 8th row from 0, every 8th from 4, every 4th from 2, every 2nd from 1.
std::vector<int> gifRowOrder (int height, bool interlaced)
{
    std::vector<int> rows;
    rows.reserve (static_cast<std::size_t> (height));
    if (! interlaced)
    {
        for (int y = 0; y < height; ++y)
            rows.push_back (y);
        return rows;
    }
    struct Pass { int first, step; };
    for (const auto pass : { Pass { 0, 8 }, Pass { 4, 8 }, Pass { 2, 4 }, Pass { 1, 2 } })
        for (int y = pass.first; y < height; y += pass.step)
            rows.push_back (y);
    return rows;
}

// Reads the frame whose descriptor giflib has just read onto the canvas,
// leaving its transparent pixels clear.
bool drawGifFrame (GifFileType& gif, const ColorMapObject& colours, int transparentIndex, juce::Image& canvas)
{
    const auto& frame = gif.Image;
    const juce::Image::BitmapData bitmap (canvas, juce::Image::BitmapData::readWrite);
    if (bitmap.pixelStride != 4)
        return false;
    std::vector<GifPixelType> line (static_cast<std::size_t> (frame.Width));
    for (const int y : gifRowOrder (frame.Height, frame.Interlace))
    {
        if (DGifGetLine (&gif, line.data(), frame.Width) != GIF_OK)
            return false;
        auto* out = reinterpret_cast<juce::PixelARGB*> (bitmap.getLinePointer (frame.Top + y)) + frame.Left;
        for (int x = 0; x < frame.Width; ++x)
        {
            const int index = line[static_cast<std::size_t> (x)];
            if (index == transparentIndex)
                continue;
            if (index >= colours.ColorCount)
                return false;
            const auto& c = colours.Colors[index];
            out[x] = juce::PixelARGB (255, c.Red, c.Green, c.Blue);
        }
    }
    return true;
}

// The first frame on a transparent canvas of the logical screen's size. Its
// descriptor, colour table and LZW code size are checked in the file's bytes
// before giflib reads them, so nothing is sized from an unchecked count;
// every pixel's index is checked against its colour table.
juce::Image decodeGif (const std::uint8_t* data, std::size_t size, std::int64_t allowedPixels)
{
    GifSource source { data, size };
    int error = 0;
    const std::unique_ptr<GifFileType, GifCloser> gif (DGifOpen (&source, readGif, &error));
    if (gif == nullptr)
        return {};

    const int screenWidth = gif->SWidth, screenHeight = gif->SHeight;
    if (! sizeAllowed (screenWidth, screenHeight, allowedPixels))
        return {};

    int transparentIndex = NO_TRANSPARENT_COLOR;
    for (;;)
    {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType (gif.get(), &record) != GIF_OK)
            return {};

        if (record == EXTENSION_RECORD_TYPE)
        {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension (gif.get(), &code, &block) != GIF_OK)
                return {};
            // A graphics control block belongs to the frame that follows it.
            if (code == GRAPHICS_EXT_FUNC_CODE)
            {
                GraphicsControlBlock control {};
                if (block == nullptr || DGifExtensionToGCB (block[0], block + 1, &control) != GIF_OK)
                    return {};
                transparentIndex = control.TransparentColor;
            }
            while (block != nullptr)
                if (DGifGetExtensionNext (gif.get(), &block) != GIF_OK)
                    return {};
            continue;
        }
        if (record != IMAGE_DESC_RECORD_TYPE)
            return {}; // the end of the file before any frame

        // Left, top, width, height, flags; then the local colour table, then
        // the LZW code size, which the format limits to 2..8 bits.
        const auto* descriptor = source.peek (0, 9);
        if (descriptor == nullptr)
            return {};
        const int left = littleEndian16 (descriptor), top = littleEndian16 (descriptor + 2);
        const int width = littleEndian16 (descriptor + 4), height = littleEndian16 (descriptor + 6);
        const std::uint8_t flags = descriptor[8];
        if (width <= 0 || height <= 0 || left + width > screenWidth || top + height > screenHeight)
            return {};
        const std::size_t localTableBytes = (flags & 0x80) != 0 ? std::size_t { 3 } << ((flags & 7) + 1) : 0;
        const auto* codeSize = source.peek (9 + localTableBytes, 1);
        if (codeSize == nullptr || *codeSize < 2 || *codeSize > 8)
            return {};
        // Every LZW code takes 3 bits or more and gives at most 4095 pixels,
        // so the bytes left bound the pixels a frame can fill: a huge frame
        // in a tiny file is refused before the canvas is allocated.
        const std::uint64_t codesLeft = static_cast<std::uint64_t> (source.size - source.position) * 8 / 3;
        if (static_cast<std::uint64_t> (width) * static_cast<std::uint64_t> (height) > codesLeft * 4095)
            return {};

        if (DGifGetImageDesc (gif.get()) != GIF_OK)
            return {};
        const auto& frame = gif->Image;
        if (frame.Left != left || frame.Top != top || frame.Width != width || frame.Height != height)
            return {};
        const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
        if (colours == nullptr || colours->Colors == nullptr || colours->ColorCount <= 0 || colours->ColorCount > 256)
            return {};

        juce::Image image (juce::Image::ARGB, screenWidth, screenHeight, true);
        if (! drawGifFrame (*gif, *colours, transparentIndex, image))
            return {};
        return image;
    }
}

int characterValue (juce::juce_wchar c)
{
    if (c >= 'A' && c <= 'Z')
        return 1 + (c - 'A');
    if (c >= 'a' && c <= 'z')
        return 27 + (c - 'a');
    if (c >= '0' && c <= '9')
        return 53 + (c - '0');
    if (c == '+')
        return 63;
    return 0; // "." and every other character from "+" to "z"
}
} // namespace

std::optional<std::vector<std::uint8_t>> parseMemoryBlockText (const juce::String& text)
{
    auto p = text.getCharPointer();

    // The count: decimal digits only, so a sign or anything else is refused.
    std::uint64_t count = 0;
    bool anyDigit = false;
    while (! p.isEmpty() && *p != '.')
    {
        const auto c = *p;
        if (c < '0' || c > '9')
            return std::nullopt;
        count = count * 10 + static_cast<std::uint64_t> (c - '0');
        if (count > static_cast<std::uint64_t> (std::numeric_limits<int>::max()))
            return std::nullopt;
        anyDigit = true;
        ++p;
    }
    if (! anyDigit || p.isEmpty())
        return std::nullopt;
    ++p; // the dot

    // Refuse a count that the characters cannot fill before allocating it.
    std::uint64_t characters = 0;
    for (auto q = p; ! q.isEmpty(); ++q)
        if (*q >= '+' && *q <= 'z')
            ++characters;
    if (count > (characters * 6 + 7) / 8)
        return std::nullopt;

    std::vector<std::uint8_t> bytes (static_cast<std::size_t> (count), 0);
    const std::uint64_t totalBits = count * 8;
    std::uint64_t bit = 0;
    for (; ! p.isEmpty() && bit < totalBits; ++p)
    {
        const auto c = *p;
        if (c < '+' || c > 'z')
            continue;
        const int value = characterValue (c);
        for (int i = 0; i < 6 && bit < totalBits; ++i, ++bit)
            if ((value >> i) & 1)
                bytes[static_cast<std::size_t> (bit >> 3)] |= static_cast<std::uint8_t> (1u << (bit & 7));
    }
    return bytes;
}

juce::Image decodeImage (const std::uint8_t* data, std::size_t size, std::int64_t allowedPixels)
{
    if (data == nullptr || size <= 4)
        return {};

    static const std::uint8_t pngSignature[] = { 0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a };
    if (size >= sizeof (pngSignature) && std::memcmp (data, pngSignature, sizeof (pngSignature)) == 0)
        return decodePng (data, size, allowedPixels);

    if (data[0] == 0xff && data[1] == 0xd8 && data[2] == 0xff)
        return decodeJpeg (data, size, allowedPixels);

    if (size >= 6 && (std::memcmp (data, "GIF87a", 6) == 0 || std::memcmp (data, "GIF89a", 6) == 0))
        return decodeGif (data, size, allowedPixels);

    return {};
}

} // namespace editorimages
