// The demo instrument: both of its files load whole, play the same sounds,
// and its layout text and images are read by JUCE's own parsers as the front
// panel reads them.
#include "instrument_file_helpers.h"
#include "tools/demo/DemoInstrument.h"

#include <juce_core/juce_core.h>

#include <map>

using namespace instrumentfile;

namespace
{
// Reads four bytes most significant first, the order PNG uses for lengths and CRCs. For example,
// the bytes 00 00 01 0D give 269.
std::uint32_t bigEndian32 (const std::uint8_t* p)
{
    return (std::uint32_t (p[0]) << 24) | (std::uint32_t (p[1]) << 16) | (std::uint32_t (p[2]) << 8) | p[3];
}

// Bit by bit, independent of the writer's table.
std::uint32_t referenceCrc (const std::uint8_t* data, std::size_t size)
{
    // Standard CRC-32 as PNG uses it: start from all ones, shift right one bit at a time with the
    // reflected polynomial 0xEDB88320, and invert the result at the end.
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 0; i < size; ++i)
    {
        crc ^= data[i];
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied only on a set bit, without a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Width and height from the IHDR chunk. Both stay 0 when the data is not a readable PNG.
struct PngSize
{
    int width = 0, height = 0;
};

// Checks every chunk's CRC and inflates the image data with JUCE's zlib.
PngSize checkPng (const std::uint8_t* data, std::size_t size)
{
    static const std::uint8_t signature[] = { 0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a };
    EXPECT_GE (size, 8u);
    // A buffer shorter than the 8-byte signature, or one that does not start with it, records a
    // failure and returns a zero size.
    if (size < 8 || std::memcmp (data, signature, 8) != 0)
    {
        ADD_FAILURE() << "no PNG signature";
        return {};
    }

    PngSize result;
    int bytesPerPixel = 0;
    juce::MemoryBlock compressed;
    std::string lastType;
    // Each chunk is a 4-byte length, a 4-byte type, length data bytes and a 4-byte CRC, which is
    // 12 bytes beyond the data. The loop ends when fewer than 12 bytes remain.
    for (std::size_t at = 8; at + 12 <= size;)
    {
        const std::uint32_t length = bigEndian32 (data + at);
        if (at + 12 + length > size)
        {
            ADD_FAILURE() << "chunk past the end";
            return {};
        }
        lastType.assign (reinterpret_cast<const char*> (data + at + 4), 4);
        // The CRC covers the type and the data but not the length. That is why it starts at +4 and
        // spans 4 + length bytes.
        EXPECT_EQ (bigEndian32 (data + at + 8 + length), referenceCrc (data + at + 4, 4 + length)) << lastType;
        const std::uint8_t* payload = data + at + 8;
        if (lastType == "IHDR")
        {
            result.width = static_cast<int> (bigEndian32 (payload));
            result.height = static_cast<int> (bigEndian32 (payload + 4));
            // Only 8-bit samples are expected. Colour type 3 (palette) takes 1 byte a pixel, type
            // 2 (RGB) takes 3 and type 6 (RGBA) takes 4. Any other type leaves 0, which fails
            // below.
            EXPECT_EQ (payload[8], 8);
            bytesPerPixel = payload[9] == 3 ? 1 : payload[9] == 2 ? 3 : payload[9] == 6 ? 4 : 0;
        }
        if (lastType == "IDAT")
            compressed.append (payload, length);
        at += 12 + length;
    }
    // The loop leaves lastType at the final chunk read, and that chunk must be IEND.
    EXPECT_EQ (lastType, "IEND");
    EXPECT_NE (bytesPerPixel, 0);

    // The MemoryInputStream refers to compressed without copying it, and the decompressor owns and
    // deletes that stream.
    juce::GZIPDecompressorInputStream inflater (new juce::MemoryInputStream (compressed, false), true,
                                                juce::GZIPDecompressorInputStream::zlibFormat);
    juce::MemoryBlock pixels;
    inflater.readIntoMemoryBlock (pixels);
    // Every row starts with one filter byte, so a 10 x 4 RGB image must inflate to 4 x (1 + 30) =
    // 124 bytes.
    EXPECT_EQ (pixels.getSize(), static_cast<std::size_t> (result.height) * (1u + static_cast<std::size_t> (result.width * bytesPerPixel)));
    return result;
}
} // namespace

class InstrumentFileDemo : public TempFolderTest
{
};

TEST_F (InstrumentFileDemo, BothFilesLoadWholeAndPlayTheSameSounds)
{
    // Writes both demo files into the test's temporary folder. The description made next is what
    // the loaded files are compared with.
    ASSERT_TRUE (demo::writeDemo (dir));
    const auto description = demo::makeInstrument (true);

    MInstrument embedded, external;
    RecordingDelegate delegate;
    // The delegate is attached only to the external load. An empty request list shows that load
    // made no requests of it.
    external.setDelegate (&delegate);
    ASSERT_TRUE (load (embedded, path (demo::embeddedFileName)));
    ASSERT_TRUE (load (external, path (demo::externalFileName)));
    EXPECT_TRUE (delegate.requests.empty());

    for (const MInstrument* instrument : { &embedded, &external })
    {
        ASSERT_EQ (instrument->getNumGroups(), static_cast<int> (description.groups.size()));
        EXPECT_EQ (instrument->getActiveGroups().size(), description.groups.size());
        EXPECT_FALSE (instrument->poolIsStreaming());
        for (int g = 0; g < instrument->getNumGroups(); ++g)
        {
            EXPECT_EQ (instrument->getGroup (g)->name, description.groups[static_cast<std::size_t> (g)].name);
            // Every sample opened.
            EXPECT_EQ (instrument->getGroup (g)->getNumZones(), static_cast<int> (description.groups[static_cast<std::size_t> (g)].zones.size()));
        }
    }

    for (int g = 0; g < embedded.getNumGroups(); ++g)
    {
        for (int z = 0; z < embedded.getGroup (g)->getNumZones(); ++z)
        {
            const MZone& a = *embedded.getGroup (g)->getZone (z);
            const MZone& b = *external.getGroup (g)->getZone (z);
            ASSERT_EQ (a.getNumFrames(), b.getNumFrames());
            ASSERT_EQ (a.getNumChannels(), b.getNumChannels());
            // Tolerance 0: the two files must decode to identical frames, zone by zone.
            expectSameAudio (memoryFrames (a, a.getNumFrames()), memoryFrames (b, b.getNumFrames()), 0.0f);
        }
    }

    // Drums alternate between three snare takes; the keys have two velocity layers.
    MGroup* drums = embedded.getGroup (0);
    EXPECT_EQ (drums->settings.zoneChoice, 1);
    EXPECT_EQ (drums->getNumZonesAt (38, 100), 3);
    MGroup* keys = embedded.getGroup (1);
    ASSERT_EQ (keys->getNumZonesAt (60, 40), 1);
    ASSERT_EQ (keys->getNumZonesAt (60, 120), 1);
    // Comparing zone pointers shows that velocities 40 and 120 at key 60 reach different zones.
    EXPECT_NE (keys->getZoneAt (60, 40, 0), keys->getZoneAt (60, 120, 0));

    // The pad's loop joins without a step: the frames after its end are
    // those after its start.
    MGroup* pad = embedded.getGroup (2);
    ASSERT_GT (pad->getNumZones(), 0);
    for (int z = 0; z < pad->getNumZones(); ++z)
    {
        const MZone& zone = *pad->getZone (z);
        EXPECT_EQ (zone.settings.loopMode, 2);
        ASSERT_LT (zone.settings.loopStart, zone.settings.loopEnd);
        // The eight frames after the loop end must exist before they are read.
        ASSERT_LT (zone.settings.loopEnd + 8, zone.getNumFrames());
        for (std::uint64_t k = 0; k < 8; ++k)
        {
            float startL, startR, endL, endR;
            zone.getFrame (static_cast<std::int64_t> (zone.settings.loopStart + k), startL, startR);
            zone.getFrame (static_cast<std::int64_t> (zone.settings.loopEnd + k), endL, endR);
            // The allowed difference is two steps of a 16-bit sample, 2 / 32768.
            EXPECT_NEAR (startL, endL, 2.0f / 32768.0f);
            EXPECT_NEAR (startR, endR, 2.0f / 32768.0f);
        }
    }
}

TEST (InstrumentFileDemoLayout, ParsesAndItsImagesDecode)
{
    const std::string text = demo::layoutText();
    // The panel takes every byte as one character.
    for (const char c : text)
        ASSERT_LT (static_cast<unsigned char> (c), 128u);

    // JUCE's XML parser reads the text; a parse failure prints its message.
    juce::XmlDocument document { juce::String (text.c_str()) };
    const std::unique_ptr<juce::XmlElement> root = document.getDocumentElement();
    ASSERT_NE (root, nullptr) << document.getLastParseError();
    EXPECT_TRUE (root->getTagName().equalsIgnoreCase ("player"));
    const int width = root->getIntAttribute ("width");
    const int height = root->getIntAttribute ("height");

    std::map<int, PngSize> images;
    std::map<juce::String, int> controls;
    for (auto* child : root->getChildIterator())
    {
        const juce::String tag = child->getTagName().toLowerCase();
        if (tag == "images")
        {
            for (auto* image : child->getChildIterator())
            {
                juce::MemoryBlock block;
                ASSERT_TRUE (block.fromBase64Encoding (image->getAllSubText()));
                // Each image element's tag name is its number, and its text is base64 PNG data.
                // The data is checked chunk by chunk and its size kept under that number for the
                // controls.
                images[image->getTagName().getIntValue()] = checkPng (static_cast<const std::uint8_t*> (block.getData()), block.getSize());
            }
            continue;
        }

        // Counts controls by lower-case tag. The images element never reaches this line because of
        // the continue above.
        ++controls[tag];
        if (tag == "knob" || tag == "meter")
        {
            // Images come before the controls that name them.
            const int number = child->getIntAttribute ("1", -1);
            ASSERT_EQ (images.count (number), 1u) << tag;
            if (tag == "knob")
                EXPECT_EQ (images[number].height, images[number].width * child->getIntAttribute ("11"));
            else
                EXPECT_EQ (images[number].height, child->getIntAttribute ("height"));
        }
    }

    EXPECT_GE (controls["knob"], 4);
    EXPECT_EQ (controls["keyboard"], 1);
    EXPECT_GE (controls["label"], 3);
    EXPECT_EQ (controls["meter"], 2);

    const auto background = demo::backgroundImage();
    // The background PNG must be exactly the width and height the root element gives the panel.
    const PngSize size = checkPng (background.data(), background.size());
    EXPECT_EQ (size.width, width);
    EXPECT_EQ (size.height, height);
}
