#include "editor/ImageDecoding.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>

#include <png.h>
#include <jpeglib.h>

namespace editorimages
{
namespace
{
bool sizeAllowed (std::int64_t width, std::int64_t height)
{
    return width > 0 && height > 0 && width <= maxImageSide && height <= maxImageSide
        && width * height <= maxImagePixels;
}

// Writes straight-alpha B, G, R, A rows into a JUCE image, which keeps its
// pixels premultiplied.
juce::Image toImage (const std::vector<std::uint8_t>& bgra, int width, int height)
{
    juce::Image image (juce::Image::ARGB, width, height, false);
    const juce::Image::BitmapData bitmap (image, juce::Image::BitmapData::writeOnly);
    for (int y = 0; y < height; ++y)
    {
        const auto* src = bgra.data() + static_cast<std::size_t> (y) * static_cast<std::size_t> (width) * 4;
        for (int x = 0; x < width; ++x, src += 4)
        {
            juce::PixelARGB p (src[3], src[2], src[1], src[0]);
            p.premultiply();
            *reinterpret_cast<juce::PixelARGB*> (bitmap.getPixelPointer (x, y)) = p;
        }
    }
    return image;
}

juce::Image decodePng (const std::uint8_t* data, std::size_t size)
{
    png_image png;
    std::memset (&png, 0, sizeof (png));
    png.version = PNG_IMAGE_VERSION;

    // The simplified reader reports every failure through its return value.
    if (! png_image_begin_read_from_memory (&png, data, size))
        return {};

    if (! sizeAllowed (png.width, png.height))
    {
        png_image_free (&png);
        return {};
    }

    png.format = PNG_FORMAT_BGRA;
    std::vector<std::uint8_t> pixels (PNG_IMAGE_SIZE (png));
    if (! png_image_finish_read (&png, nullptr, pixels.data(), 0, nullptr))
    {
        png_image_free (&png);
        return {};
    }

    return toImage (pixels, static_cast<int> (png.width), static_cast<int> (png.height));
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
    std::vector<std::uint8_t> rgb;
    int width = 0, height = 0;
    bool created = false;
};

bool runJpeg (JpegDecode& d, const std::uint8_t* data, std::size_t size)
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
    if (! sizeAllowed (d.info.image_width, d.info.image_height))
        return false;

    d.info.out_color_space = JCS_RGB;
    jpeg_start_decompress (&d.info);
    if (d.info.output_components != 3 || ! sizeAllowed (d.info.output_width, d.info.output_height))
        return false;

    d.width = static_cast<int> (d.info.output_width);
    d.height = static_cast<int> (d.info.output_height);
    d.rgb.resize (static_cast<std::size_t> (d.width) * static_cast<std::size_t> (d.height) * 3);
    while (d.info.output_scanline < d.info.output_height)
    {
        JSAMPROW row = d.rgb.data() + static_cast<std::size_t> (d.info.output_scanline) * static_cast<std::size_t> (d.width) * 3;
        if (jpeg_read_scanlines (&d.info, &row, 1) != 1)
            return false;
    }
    jpeg_finish_decompress (&d.info);
    // libjpeg only warns about data cut short or corrupt, and fills in grey;
    // such an image is damaged.
    return d.errors.manager.num_warnings == 0;
}

juce::Image decodeJpeg (const std::uint8_t* data, std::size_t size)
{
    if (size > std::numeric_limits<unsigned long>::max())
        return {};

    auto d = std::make_unique<JpegDecode>();
    std::memset (&d->info, 0, sizeof (d->info));
    const bool ok = runJpeg (*d, data, size);
    if (d->created)
        jpeg_destroy_decompress (&d->info);
    if (! ok)
        return {};

    juce::Image image (juce::Image::ARGB, d->width, d->height, false);
    const juce::Image::BitmapData bitmap (image, juce::Image::BitmapData::writeOnly);
    const auto* src = d->rgb.data();
    for (int y = 0; y < d->height; ++y)
        for (int x = 0; x < d->width; ++x, src += 3)
            *reinterpret_cast<juce::PixelARGB*> (bitmap.getPixelPointer (x, y)) = juce::PixelARGB (255, src[0], src[1], src[2]);
    return image;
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

juce::Image decodeImage (const std::uint8_t* data, std::size_t size)
{
    if (data == nullptr || size <= 4)
        return {};

    static const std::uint8_t pngSignature[] = { 0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a };
    if (size >= sizeof (pngSignature) && std::memcmp (data, pngSignature, sizeof (pngSignature)) == 0)
        return decodePng (data, size);

    if (data[0] == 0xff && data[1] == 0xd8 && data[2] == 0xff)
        return decodeJpeg (data, size);

    // GIF and anything else: no decoder here that traps damaged data.
    return {};
}

} // namespace editorimages
