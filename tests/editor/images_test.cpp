// Memory-block texts and image decoding: damaged or hostile data gives no
// image and never a crash.
#include "tests/editor/EditorTestHelpers.h"

#include "tests/editor/GifWriter.h"

#include "editor/BuiltInImages.h"
#include "editor/ImageDecoding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>

#if defined(__SANITIZE_ADDRESS__)
// libasan exports it; GCC 12 ships no header that declares it.
extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*) (const volatile void*, std::size_t),
                                                          void (*) (const volatile void*));
#endif

using editorimages::decodeImage;
using editorimages::parseMemoryBlockText;

namespace
{
using Bytes = std::vector<std::uint8_t>;

// Computes the standard CRC-32 that PNG chunks carry, bit by bit with the reflected polynomial,
// starting and ending with all bits inverted as that standard requires.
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

// Writes v as four bytes, most significant first, starting at index at; the four bytes must
// already exist.
void putBigEndian (Bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<std::size_t> (i)] = static_cast<std::uint8_t> (v >> (24 - 8 * i));
}

// A PNG whose header claims another size, with its checksum mended.
Bytes pngClaiming (std::uint32_t width, std::uint32_t height)
{
    auto png = editortest::solidPng (4, 4, 0xFF112233u);
    // A PNG opens with an 8-byte signature, then the IHDR chunk's length at 8 and its type at 12;
    // width and height are its first two data words, at 16 and 20.
    putBigEndian (png, 16, width);
    putBigEndian (png, 20, height);
    // IHDR holds 13 data bytes, so its CRC sits at 8 + 4 + 4 + 13 = 29 and covers the 17 bytes of
    // type and data from offset 12. Without this step the file could be refused for its checksum
    // instead of for its size.
    putBigEndian (png, 29, crc32 (png.data() + 12, 17));
    return png;
}

// Encodes a real JPEG through JUCE, using a red-to-blue gradient so the top left corner is
// strongly red.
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

// Each entry adds a fixed odd step to seed and keeps the low 24 bits, so entries are RGB values
// that differ from one another.
std::vector<std::uint32_t> colourTable (int count, std::uint32_t seed)
{
    std::vector<std::uint32_t> colours;
    for (int i = 0; i < count; ++i)
        colours.push_back ((seed + static_cast<std::uint32_t> (i) * 0x0B1713u) & 0xFFFFFFu);
    return colours;
}

// Rows that differ from each other, so a row drawn in the wrong place shows.
giftest::Frame patternFrame (int left, int top, int width, int height, int colours)
{
    giftest::Frame frame { left, top, width, height };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            frame.indices.push_back (static_cast<std::uint8_t> ((y * 7 + x) % colours));
    return frame;
}

// The first frame on a clear canvas of the logical screen's size.
std::uint32_t expectedPixel (const giftest::Picture& picture, int x, int y)
{
    // Pixels outside the first frame, or holding the transparent index, are expected as 0. Every
    // other pixel is its table colour made opaque, and the frame's local table wins when it has
    // one.
    const auto& f = picture.frames.front();
    if (x < f.left || y < f.top || x >= f.left + f.width || y >= f.top + f.height)
        return 0;
    const int index = f.indices[static_cast<std::size_t> ((y - f.top) * f.width + (x - f.left))];
    if (index == picture.transparentIndex)
        return 0;
    const auto& table = f.localColours.empty() ? picture.globalColours : f.localColours;
    return 0xFF000000u | table[static_cast<std::size_t> (index)];
}

// The largest single allocation while `run` runs; only a sanitizer build can
// see it, elsewhere 0.
std::atomic<std::size_t> largestAllocation { 0 };

std::size_t largestAllocationDuring (const std::function<void()>& run)
{
#if defined(__SANITIZE_ADDRESS__)
    // The hooks are installed once per process through the static. The code counts a nonzero
    // result as installed, and the hooks stay in place for every later call.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks (
        [] (const volatile void*, std::size_t size) {
            auto seen = largestAllocation.load();
            // This compare-and-swap loop retries only while another allocation raised the maximum
            // first and size still exceeds it, so the largest value survives allocations on other
            // threads.
            while (size > seen && ! largestAllocation.compare_exchange_weak (seen, size)) {}
        },
        [] (const volatile void*) {}) != 0;
    EXPECT_TRUE (installed);
#endif
    // The maximum is reset before each run so an earlier measurement never carries over.
    largestAllocation = 0;
    run();
    return largestAllocation.load();
}

// The frame's LZW data replaced by one sub-block of codes of the frame's
// starting width, packed least significant bit first.
Bytes withCodes (const giftest::File& file, const std::vector<int>& codes)
{
    // The byte at codeSizeAt is the LZW minimum code size, and codes start one bit wider.
    // Everything up to and including that byte is kept, while the original data sub-blocks are
    // dropped.
    const int width = file.bytes[file.codeSizeAt] + 1;
    Bytes out (file.bytes.begin(), file.bytes.begin() + static_cast<std::ptrdiff_t> (file.codeSizeAt) + 1);
    Bytes data;
    std::uint32_t bits = 0;
    int held = 0;
    for (const int code : codes)
    {
        bits |= static_cast<std::uint32_t> (code) << held;
        // New bits go above those already held, and each full byte is emitted. With width 5, codes
        // 16 then 1 give 16 | 1 << 5 = 0x30 as the first byte and leave two bits held.
        for (held += width; held >= 8; held -= 8, bits >>= 8)
            data.push_back (static_cast<std::uint8_t> (bits));
    }
    if (held > 0)
        data.push_back (static_cast<std::uint8_t> (bits));
    // All codes go into a single sub-block, whose one length byte holds at most 255; the short
    // code lists used here stay within that.
    out.push_back (static_cast<std::uint8_t> (data.size()));
    out.insert (out.end(), data.begin(), data.end());
    // A zero-length block ends the data, then 0x3b ends the GIF.
    out.push_back (0);
    out.push_back (0x3b);
    return out;
}

// Stores v as a 16-bit field, least significant byte first, as GIF fields are stored.
void putLittleEndian16 (Bytes& b, std::size_t at, int v)
{
    b[at] = static_cast<std::uint8_t> (v);
    b[at + 1] = static_cast<std::uint8_t> (v >> 8);
}
} // namespace

TEST (MemoryBlockText, CountsAreCheckedBeforeAnythingIsAllocated)
{
    // std::nullopt marks text that must be refused.
    struct Case { const char* text; std::optional<Bytes> bytes; };
    // Each text is a byte count, a dot, then six-bit characters packed least significant first,
    // with 'A' as 1 and '+' as 63. So "3.ABCD" puts 1, 2, 3 and 4 at bits 0, 6, 12 and 18, giving
    // 0x81, 0x30, 0x10. A missing or signed count is refused, and so is one that overflows or
    // exceeds the characters given. '[' reads as 0, and whitespace is skipped.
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

    // The fixed seed keeps the data repeatable, and the sizes cover one to five bytes and either
    // side of 64. Each text must parse back to its data, just as JUCE's own
    // MemoryBlock::fromBase64Encoding reads it.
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
    // Two stacked three-pixel frames give 3 x 6, and pixel (1, 4) lies in frame 4 / 3 = 1.
    const auto png = decode (editortest::framesPng (3, 2, false, editortest::frameColour));
    ASSERT_TRUE (png.isValid());
    EXPECT_EQ (png.getWidth(), 3);
    EXPECT_EQ (png.getHeight(), 6);
    EXPECT_EQ (png.getPixelAt (1, 4).getARGB(), editortest::frameColour (1));

    // Alpha must come back exactly, while red may drift slightly through premultiplying and back.
    const auto translucent = decode (editortest::solidPng (2, 2, 0x80FF0000u));
    ASSERT_TRUE (translucent.isValid());
    EXPECT_EQ (translucent.getPixelAt (0, 0).getAlpha(), 0x80);
    EXPECT_NEAR (translucent.getPixelAt (0, 0).getRed(), 0xFF, 3);

    const auto jpeg = decode (jpegFile (40, 30));
    ASSERT_TRUE (jpeg.isValid());
    EXPECT_EQ (jpeg.getWidth(), 40);
    EXPECT_EQ (jpeg.getHeight(), 30);
    // The gradient starts red at the top left, so that corner's red stays high despite JPEG loss.
    EXPECT_GT (jpeg.getPixelAt (1, 1).getRed(), 200);
}

TEST (ImageDecoding, DamagedOrHugeImagesGiveNoImage)
{
    const auto png = editortest::framesPng (8, 8, false, editortest::frameColour);
    const auto jpeg = jpegFile (64, 48);

    // A PNG ends with a 12-byte IEND chunk, so every cut before it, in steps of 7, must give no
    // image.
    for (std::size_t cut = 0; cut < png.size() - 12; cut += 7) // all but the end chunk
        EXPECT_TRUE (decode (Bytes (png.begin(), png.begin() + static_cast<std::ptrdiff_t> (cut))).isNull()) << cut;
    // Every cut before the JPEG's 2-byte end marker, in steps of 11, must give no image.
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
    // Each header claims a size far beyond its real 4 x 4 pixels, and every one must be refused.
    for (const auto& s : { Size { 1000000, 1000000, false }, Size { 16385, 1, false }, Size { 8193, 8193, false },
                           Size { 0x7fffffff, 0x7fffffff, false } })
        EXPECT_EQ (decode (pngClaiming (s.width, s.height)).isValid(), s.decodes) << s.width << "x" << s.height;

    // A JPEG frame header claiming 65535 x 65535.
    auto hugeJpeg = jpeg;
    // Finds the first baseline (FFC0) or progressive (FFC2) frame marker. After the marker and two
    // length bytes comes the precision byte, then height at i + 5 and width at i + 7, both set
    // here to 0xFFFF.
    for (std::size_t i = 2; i + 8 < hugeJpeg.size(); ++i)
    {
        if (hugeJpeg[i] == 0xff && (hugeJpeg[i + 1] == 0xc0 || hugeJpeg[i + 1] == 0xc2))
        {
            hugeJpeg[i + 5] = hugeJpeg[i + 6] = hugeJpeg[i + 7] = hugeJpeg[i + 8] = 0xff;
            break;
        }
    }
    EXPECT_TRUE (decode (hugeJpeg).isNull());

    // A GIF signature and a 65535 x 65535 logical screen descriptor, with nothing after it.
    const Bytes gif { 'G', 'I', 'F', '8', '9', 'a', 0xff, 0xff, 0xff, 0xff, 0, 0, 0 };
    EXPECT_TRUE (decode (gif).isNull());
    // Only part of a PNG signature.
    EXPECT_TRUE (decode (Bytes { 0x89, 'P', 'N', 'G' }).isNull());
    // A null pointer with a nonzero size must also give no image.
    EXPECT_TRUE (decodeImage (nullptr, 100).isNull());
}

TEST (ImageDecoding, AnImageBeyondThePixelsAllowedIsRefusedWhole)
{
    const auto png = editortest::solidPng (64, 32, 0xFF112233u);
    const auto jpeg = jpegFile (64, 32);
    // A 64 x 32 logical screen holding one 4 x 4 frame at (30, 10).
    const auto gifOnScreen = giftest::write ({ 64, 32, colourTable (4, 0x123456u), -1, { patternFrame (30, 10, 4, 4, 4) } }).bytes;
    struct Case { const char* name; const Bytes& file; std::int64_t allowed; bool decodes; };
    // The third argument is the number of pixels allowed. Since 64 x 32 = 2048 is exactly enough,
    // an allowance of 2047 must refuse the whole image.
    const Case cases[] = {
        { "PNG, exactly enough", png, 2048, true },
        { "PNG, one pixel short", png, 2047, false },
        { "PNG, nothing left", png, 0, false },
        { "JPEG, exactly enough", jpeg, 2048, true },
        { "JPEG, one pixel short", jpeg, 2047, false },
        // A GIF's canvas is its logical screen, however small its frame.
        { "GIF, exactly enough", gifOnScreen, 2048, true },
        { "GIF, one pixel short", gifOnScreen, 2047, false },
        // A larger allowance never lifts the cap on one image.
        { "PNG claiming 8193 x 8193, any allowance", pngClaiming (8193, 8193), std::int64_t { 1 } << 40, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (decodeImage (c.file.data(), c.file.size(), c.allowed).isValid(), c.decodes) << c.name;

    // Decoded in place, the pixels still end premultiplied: half-transparent
    // full red holds about half the red.
    const auto translucent = editortest::solidPng (2, 2, 0x80FF0000u);
    // An allowance of 4 just fits the 2 x 2 image.
    auto image = decodeImage (translucent.data(), translucent.size(), 4);
    ASSERT_TRUE (image.isValid());
    const juce::Image::BitmapData bitmap (image, juce::Image::BitmapData::readOnly);
    // Reads the stored pixel directly rather than through getPixelAt, which returns
    // unpremultiplied colour. Full red at alpha 0x80 stores about 0xFF * 0x80 / 0xFF = 0x80.
    const auto stored = *reinterpret_cast<const juce::PixelARGB*> (bitmap.getPixelPointer (1, 1));
    EXPECT_EQ (stored.getAlpha(), 0x80);
    EXPECT_NEAR (stored.getRed(), 0x80, 1);
    EXPECT_EQ (stored.getGreen(), 0);
}

TEST (GifDecoding, FirstFrameDrawnAtItsOffsetOnItsLogicalScreen)
{
    const auto global = colourTable (16, 0x102030u);
    const auto local = colourTable (16, 0x8090A0u);
    // These helpers return a changed copy, so frames can be built inline in the table below.
    auto withLocal = [&local] (giftest::Frame f) {
        f.localColours = local;
        return f;
    };
    auto interlaced = [] (giftest::Frame f) {
        f.interlaced = true;
        return f;
    };
    struct Case { const char* name; giftest::Picture picture; };
    const Case cases[] = {
        { "whole screen, global table", { 6, 5, global, -1, { patternFrame (0, 0, 6, 5, 16) } } },
        // 11 rows reach every pass: rows 0 and 8, 4, 2 6 10, the odd ones.
        { "interlaced", { 5, 11, global, -1, { interlaced (patternFrame (0, 0, 5, 11, 16)) } } },
        { "frame at an offset on a larger screen", { 20, 16, global, -1, { patternFrame (9, 7, 5, 4, 16) } } },
        { "frame in the far corner", { 20, 16, global, -1, { patternFrame (15, 12, 5, 4, 16) } } },
        { "local table over the global one", { 6, 5, global, -1, { withLocal (patternFrame (0, 0, 6, 5, 16)) } } },
        { "local table and no global one", { 6, 5, {}, -1, { withLocal (patternFrame (1, 1, 4, 3, 16)) } } },
        { "transparent index", { 6, 5, global, 3, { patternFrame (0, 0, 6, 5, 16) } } },
        { "interlaced at an offset, local table, transparent",
          { 12, 20, global, 9, { interlaced (withLocal (patternFrame (2, 3, 7, 13, 16))) } } },
        { "only the first frame", { 6, 5, global, -1, { patternFrame (1, 1, 2, 2, 16), patternFrame (0, 0, 6, 5, 16) } } },
        { "two colours", { 6, 5, colourTable (2, 0xFF0000u), -1, { patternFrame (0, 0, 6, 5, 2) } } },
        { "256 colours", { 64, 4, colourTable (256, 0x000001u), -1, { patternFrame (0, 0, 64, 4, 256) } } },
    };
    for (const auto& c : cases)
    {
        const auto file = giftest::write (c.picture);
        ASSERT_FALSE (file.bytes.empty()) << c.name;
        // Each decoded image must be the logical screen's size and match expectedPixel everywhere.
        // Only the first three wrong pixels of a case are reported.
        const auto image = decode (file.bytes);
        ASSERT_TRUE (image.isValid()) << c.name;
        ASSERT_EQ (image.getWidth(), c.picture.screenWidth) << c.name;
        ASSERT_EQ (image.getHeight(), c.picture.screenHeight) << c.name;
        int wrong = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (image.getPixelAt (x, y).getARGB() != expectedPixel (c.picture, x, y) && ++wrong <= 3)
                    ADD_FAILURE() << c.name << " at " << x << "," << y << ": " << std::hex << image.getPixelAt (x, y).getARGB()
                                  << " instead of " << expectedPixel (c.picture, x, y);
    }

    // A file that lacks only its trailer still holds its whole first frame.
    auto noTrailer = giftest::write ({ 6, 5, global, -1, { patternFrame (0, 0, 6, 5, 16) } }).bytes;
    // Removing the last byte drops only the trailer.
    noTrailer.pop_back();
    EXPECT_TRUE (decode (noTrailer).isValid());
}

TEST (GifDecoding, HostileFilesAreRefusedWithoutLargeAllocations)
{
    const auto global = colourTable (16, 0x102030u);
    // Three valid files: a plain one, one with a control block naming transparent index 3, and one
    // with only a local table. Each must decode first, so any refusal below comes from the damage.
    const auto base = giftest::write ({ 16, 12, global, -1, { patternFrame (0, 0, 16, 12, 16) } });
    const auto withControl = giftest::write ({ 16, 12, global, 3, { patternFrame (0, 0, 16, 12, 16) } });
    auto onlyLocal = patternFrame (0, 0, 16, 12, 16);
    onlyLocal.localColours = global;
    const auto localOnly = giftest::write ({ 16, 12, {}, -1, { onlyLocal } });
    ASSERT_FALSE (base.bytes.empty());
    ASSERT_FALSE (withControl.bytes.empty());
    ASSERT_FALSE (localOnly.bytes.empty());
    ASSERT_TRUE (decode (base.bytes).isValid());
    ASSERT_TRUE (decode (withControl.bytes).isValid());
    ASSERT_TRUE (decode (localOnly.bytes).isValid());

    // The clear code is 1 << minimum code size, and the end-of-information code follows it.
    const int clear = 1 << base.bytes[base.codeSizeAt], end = clear + 1;
    // Copies a file's bytes and applies change, leaving the original intact for later cases.
    auto patched = [] (const giftest::File& f, std::function<void (Bytes&, const giftest::File&)> change) {
        auto b = f.bytes;
        change (b, f);
        return b;
    };
    auto screen = [&] (int width, int height) {
        // Logical screen width and height are 16-bit fields at bytes 6 and 8, after the six-byte
        // signature.
        return patched (base, [=] (Bytes& b, const giftest::File&) { putLittleEndian16 (b, 6, width); putLittleEndian16 (b, 8, height); });
    };
    // Left, top, width, height of the first frame.
    auto frame = [&] (int left, int top, int width, int height) {
        // In the image descriptor the separator is at frameAt, followed by left, top, width and
        // height.
        return patched (base, [=] (Bytes& b, const giftest::File& f) {
            putLittleEndian16 (b, f.frameAt + 1, left);
            putLittleEndian16 (b, f.frameAt + 3, top);
            putLittleEndian16 (b, f.frameAt + 5, width);
            putLittleEndian16 (b, f.frameAt + 7, height);
        });
    };
    auto codeSize = [&] (int bits) {
        return patched (base, [=] (Bytes& b, const giftest::File& f) { b[f.codeSizeAt] = static_cast<std::uint8_t> (bits); });
    };
    // The frame's indices run from 0 to 2, but its table has only two colours.
    const auto indexBeyondTable = giftest::write ({ 4, 4, colourTable (2, 0xFF0000u), -1, { patternFrame (0, 0, 4, 4, 3) } });
    ASSERT_FALSE (indexBeyondTable.bytes.empty());

    struct Case { const char* name; Bytes file; };
    // Every case must give no image while no single allocation reaches 1 MiB, so sizes and codes
    // must be rejected before large buffers exist. The LZW cases end after three pixels, use end +
    // 5 before any string exists, or hold no codes. The unknown record puts 0x42 where the
    // descriptor's separator was.
    const Case cases[] = {
        { "logical screen 65535 x 65535", screen (65535, 65535) },
        { "logical screen wider than a side may be", screen (16385, 12) },
        { "logical screen over the pixel cap", screen (8193, 8193) },
        { "logical screen of no size", screen (0, 0) },
        { "frame 65535 x 65535 on a small screen", frame (0, 0, 65535, 65535) },
        { "frame of the whole cap in a tiny file",
          patched (base, [] (Bytes& b, const giftest::File& f) {
              // Screen and frame both claim 8192 x 8192, while the LZW data fills only 16 x 12
              // pixels.
              putLittleEndian16 (b, 6, 8192);
              putLittleEndian16 (b, 8, 8192);
              putLittleEndian16 (b, f.frameAt + 5, 8192);
              putLittleEndian16 (b, f.frameAt + 7, 8192);
          }) },
        { "frame past the right edge", frame (1, 0, 16, 12) },
        { "frame past the bottom edge", frame (0, 12, 16, 1) },
        { "frame far outside", frame (65535, 65535, 16, 12) },
        { "frame of no width", frame (0, 0, 0, 12) },
        { "frame of no height", frame (0, 0, 16, 0) },
        { "LZW code size 0", codeSize (0) },
        { "LZW code size 1", codeSize (1) },
        { "LZW code size 9", codeSize (9) },
        { "LZW code size 12", codeSize (12) },
        { "LZW code size 255", codeSize (255) },
        { "LZW data that ends before the frame is full", withCodes (base, { clear, 1, 2, 3, end }) },
        { "LZW string code before any pixel", withCodes (base, { clear, end + 5 }) },
        { "LZW data of no codes", withCodes (base, {}) },
        { "index beyond its colour table", indexBeyondTable.bytes },
        { "no colour table at all",
          patched (localOnly, [] (Bytes& b, const giftest::File& f) {
              // Clears the local table flag in the descriptor's packed byte and removes the table
              // that followed it, so the frame has no colours at all.
              b[f.frameAt + 9] &= 0x7f;
              b.erase (b.begin() + static_cast<std::ptrdiff_t> (f.frameAt) + 10, b.begin() + static_cast<std::ptrdiff_t> (f.codeSizeAt));
          }) },
        { "no image at all", giftest::write ({ 16, 12, global, -1, {} }).bytes },
        { "a control block and then nothing",
          Bytes (withControl.bytes.begin(), withControl.bytes.begin() + static_cast<std::ptrdiff_t> (withControl.frameAt)) },
        { "control block of the wrong length",
          patched (withControl, [] (Bytes& b, const giftest::File& f) {
              // With the control block right before the descriptor, its size byte is six bytes
              // back. It is set to 5, and a fifth data byte is inserted before the block's
              // terminator.
              b[f.frameAt - 6] = 5;
              b.insert (b.begin() + static_cast<std::ptrdiff_t> (f.frameAt) - 1, 0);
          }) },
        { "unknown record", patched (base, [] (Bytes& b, const giftest::File& f) { b[f.frameAt] = 0x42; }) },
    };
    for (const auto& c : cases)
    {
        bool refused = false;
        // The decode runs inside the measurement so each of its allocations counts. Outside
        // sanitizer builds largest stays 0, and only the refusal is checked.
        const auto largest = largestAllocationDuring ([&] { refused = decode (c.file).isNull(); });
        EXPECT_TRUE (refused) << c.name;
        EXPECT_LT (largest, std::size_t { 1 } << 20) << c.name;
    }

    // Cut anywhere before the trailer: header, tables, descriptor, LZW data.
    for (std::size_t cut = 0; cut + 1 < withControl.bytes.size(); ++cut)
        EXPECT_TRUE (decode (Bytes (withControl.bytes.begin(), withControl.bytes.begin() + static_cast<std::ptrdiff_t> (cut))).isNull())
            << cut;

    // Flipped bytes anywhere: whatever comes out, nothing crashes.
    for (std::size_t at = 0; at < withControl.bytes.size(); ++at)
        for (const std::uint8_t flip : { 0x01, 0x5a, 0xff })
        {
            auto damaged = withControl.bytes;
            damaged[at] ^= flip;
            decode (damaged);
        }
}

TEST (BuiltInImages, SizesAndLooks)
{
    // Each built-in image must have its listed width and height.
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
    // The top 600 rows are copied into an image of their own and compared with the stored
    // vu-strip-top reference, within the tolerance that expectMatchesReference allows.
    editortest::expectMatchesReference (images.vuStrip().getClippedImage ({ 0, 0, 100, 600 }).createCopy(), "vu-strip-top");
}
