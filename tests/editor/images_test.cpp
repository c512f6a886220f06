// Memory-block texts and image decoding: damaged or hostile data gives no
// image and never a crash.
#include "tests/editor/EditorTestHelpers.h"

#include "editor/BuiltInImages.h"
#include "editor/ImageDecoding.h"

#include <gtest/gtest.h>

#include <optional>

using editorimages::decodeImage;
using editorimages::parseMemoryBlockText;

namespace
{
using Bytes = std::vector<std::uint8_t>;

std::uint32_t crc32 (const std::uint8_t* data, std::size_t size)
{
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 0; i < size; ++i)
    {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xffffffffu;
}

void putBigEndian (Bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<std::size_t> (i)] = static_cast<std::uint8_t> (v >> (24 - 8 * i));
}

// A PNG whose header claims another size, with its checksum mended.
Bytes pngClaiming (std::uint32_t width, std::uint32_t height)
{
    auto png = editortest::solidPng (4, 4, 0xFF112233u);
    putBigEndian (png, 16, width);
    putBigEndian (png, 20, height);
    putBigEndian (png, 29, crc32 (png.data() + 12, 17));
    return png;
}

Bytes jpegFile (int width, int height)
{
    juce::Image image (juce::Image::RGB, width, height, true);
    juce::Graphics g (image);
    g.setGradientFill (juce::ColourGradient (juce::Colours::red, 0, 0, juce::Colours::blue, (float) width, (float) height, false));
    g.fillAll();
    juce::MemoryOutputStream out;
    juce::JPEGImageFormat().writeImageToStream (image, out);
    const auto* p = static_cast<const std::uint8_t*> (out.getData());
    return Bytes (p, p + out.getDataSize());
}

juce::Image decode (const Bytes& b)
{
    return decodeImage (b.data(), b.size());
}
} // namespace

TEST (MemoryBlockText, CountsAreCheckedBeforeAnythingIsAllocated)
{
    struct Case { const char* text; std::optional<Bytes> bytes; };
    const Case cases[] = {
        { "", std::nullopt },
        { ".AAAA", std::nullopt },
        { "AAAA", std::nullopt },
        { "-1.AAAA", std::nullopt },
        { "+1.AAAA", std::nullopt },
        { "2000000000.AAAA", std::nullopt },
        { "99999999999999999999.A", std::nullopt },
        { "2.A", std::nullopt },
        { "0.", Bytes {} },
        { "1.A", Bytes { 1 } },
        { "1.+", Bytes { 63 } },
        { "1.[", Bytes { 0 } },
        { "1. \n\tA", Bytes { 1 } },
        { "2.+++", Bytes { 0xff, 0xff } },
        { "3.ABCD", Bytes { 0x81, 0x30, 0x10 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ (parseMemoryBlockText (c.text), c.bytes) << c.text;

    juce::Random random (7);
    for (int size : { 1, 2, 3, 4, 5, 63, 64, 65, 1000 })
    {
        Bytes data (static_cast<std::size_t> (size));
        for (auto& b : data)
            b = static_cast<std::uint8_t> (random.nextInt (256));
        const auto text = testkit::memoryBlockText (data, 7);
        EXPECT_EQ (parseMemoryBlockText (juce::String (text)), data) << size;
        juce::MemoryBlock reference;
        reference.fromBase64Encoding (text);
        EXPECT_EQ (Bytes (static_cast<const std::uint8_t*> (reference.getData()),
                          static_cast<const std::uint8_t*> (reference.getData()) + reference.getSize()), data) << size;
    }
}

TEST (ImageDecoding, GoodImagesDecode)
{
    const auto png = decode (editortest::framesPng (3, 2, false, editortest::frameColour));
    ASSERT_TRUE (png.isValid());
    EXPECT_EQ (png.getWidth(), 3);
    EXPECT_EQ (png.getHeight(), 6);
    EXPECT_EQ (png.getPixelAt (1, 4).getARGB(), editortest::frameColour (1));

    const auto translucent = decode (editortest::solidPng (2, 2, 0x80FF0000u));
    ASSERT_TRUE (translucent.isValid());
    EXPECT_EQ (translucent.getPixelAt (0, 0).getAlpha(), 0x80);
    EXPECT_NEAR (translucent.getPixelAt (0, 0).getRed(), 0xFF, 3);

    const auto jpeg = decode (jpegFile (40, 30));
    ASSERT_TRUE (jpeg.isValid());
    EXPECT_EQ (jpeg.getWidth(), 40);
    EXPECT_EQ (jpeg.getHeight(), 30);
    EXPECT_GT (jpeg.getPixelAt (1, 1).getRed(), 200);
}

TEST (ImageDecoding, DamagedOrHugeImagesGiveNoImage)
{
    const auto png = editortest::framesPng (8, 8, false, editortest::frameColour);
    const auto jpeg = jpegFile (64, 48);

    for (std::size_t cut = 0; cut < png.size() - 12; cut += 7) // all but the end chunk
        EXPECT_TRUE (decode (Bytes (png.begin(), png.begin() + static_cast<std::ptrdiff_t> (cut))).isNull()) << cut;
    for (std::size_t cut = 0; cut < jpeg.size() - 2; cut += 11)
        EXPECT_TRUE (decode (Bytes (jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t> (cut))).isNull()) << cut;

    // Flipped bytes inside the data: whatever comes out, nothing crashes.
    for (std::size_t at = 20; at < jpeg.size(); at += 13)
    {
        auto damaged = jpeg;
        damaged[at] ^= 0x5a;
        decode (damaged);
    }
    for (std::size_t at = 8; at < png.size(); at += 5)
    {
        auto damaged = png;
        damaged[at] ^= 0x5a;
        decode (damaged);
    }

    struct Size { std::uint32_t width, height; bool decodes; };
    for (const auto& s : { Size { 1000000, 1000000, false }, Size { 16385, 1, false }, Size { 8193, 8193, false },
                           Size { 0x7fffffff, 0x7fffffff, false } })
        EXPECT_EQ (decode (pngClaiming (s.width, s.height)).isValid(), s.decodes) << s.width << "x" << s.height;

    // A JPEG frame header claiming 65535 x 65535.
    auto hugeJpeg = jpeg;
    for (std::size_t i = 2; i + 8 < hugeJpeg.size(); ++i)
    {
        if (hugeJpeg[i] == 0xff && (hugeJpeg[i + 1] == 0xc0 || hugeJpeg[i + 1] == 0xc2))
        {
            hugeJpeg[i + 5] = hugeJpeg[i + 6] = hugeJpeg[i + 7] = hugeJpeg[i + 8] = 0xff;
            break;
        }
    }
    EXPECT_TRUE (decode (hugeJpeg).isNull());

    const Bytes gif { 'G', 'I', 'F', '8', '9', 'a', 0xff, 0xff, 0xff, 0xff, 0, 0, 0 };
    EXPECT_TRUE (decode (gif).isNull());
    EXPECT_TRUE (decode (Bytes { 0x89, 'P', 'N', 'G' }).isNull());
    EXPECT_TRUE (decodeImage (nullptr, 100).isNull());
}

TEST (ImageDecoding, AnImageBeyondThePixelsAllowedIsRefusedWhole)
{
    const auto png = editortest::solidPng (64, 32, 0xFF112233u);
    const auto jpeg = jpegFile (64, 32);
    struct Case { const char* name; const Bytes& file; std::int64_t allowed; bool decodes; };
    const Case cases[] = {
        { "PNG, exactly enough", png, 2048, true },
        { "PNG, one pixel short", png, 2047, false },
        { "PNG, nothing left", png, 0, false },
        { "JPEG, exactly enough", jpeg, 2048, true },
        { "JPEG, one pixel short", jpeg, 2047, false },
        // A larger allowance never lifts the cap on one image.
        { "PNG claiming 8193 x 8193, any allowance", pngClaiming (8193, 8193), std::int64_t { 1 } << 40, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (decodeImage (c.file.data(), c.file.size(), c.allowed).isValid(), c.decodes) << c.name;

    // Decoded in place, the pixels still end premultiplied: half-transparent
    // full red holds about half the red.
    const auto translucent = editortest::solidPng (2, 2, 0x80FF0000u);
    auto image = decodeImage (translucent.data(), translucent.size(), 4);
    ASSERT_TRUE (image.isValid());
    const juce::Image::BitmapData bitmap (image, juce::Image::BitmapData::readOnly);
    const auto stored = *reinterpret_cast<const juce::PixelARGB*> (bitmap.getPixelPointer (1, 1));
    EXPECT_EQ (stored.getAlpha(), 0x80);
    EXPECT_NEAR (stored.getRed(), 0x80, 1);
    EXPECT_EQ (stored.getGreen(), 0);
}

TEST (BuiltInImages, SizesAndLooks)
{
    CBuiltInImages images;
    struct Case { juce::Image image; int width, height; };
    for (const auto& c : { Case { images.background(), 593, 242 }, Case { images.buttonStrip(), 34, 17 },
                           Case { images.faderThumb(), 31, 34 }, Case { images.meterBar(), 2, 14 },
                           Case { images.vuStrip(), 100, 6000 } })
    {
        EXPECT_EQ (c.image.getWidth(), c.width);
        EXPECT_EQ (c.image.getHeight(), c.height);
    }
    // The button's halves differ; the meter bar is red at the top, green at the bottom.
    EXPECT_NE (images.buttonStrip().getPixelAt (8, 8), images.buttonStrip().getPixelAt (25, 8));
    EXPECT_EQ (images.meterBar().getPixelAt (0, 0).getARGB(), 0xFFE74C3Cu);
    EXPECT_EQ (images.meterBar().getPixelAt (1, 13).getARGB(), 0xFF3DDC84u);
    // Consecutive VU frames move the needle.
    const auto vu = images.vuStrip();
    EXPECT_NE (vu.getPixelAt (28, 64), vu.getPixelAt (28, 5964));
    EXPECT_NE (vu.getPixelAt (72, 64), vu.getPixelAt (72, 5964));
    editortest::expectMatchesReference (images.vuStrip().getClippedImage ({ 0, 0, 100, 600 }).createCopy(), "vu-strip-top");
}
