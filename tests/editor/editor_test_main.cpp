/*
 * Shared helpers for the editor tests, plus their main program. The helpers pump or drain the JUCE
 * message queue on the test thread, build PNG bytes of stacked or solid frames, paint components
 * into software images, and compare those images with PNG references on disk. main gives the
 * process a throwaway home folder and starts JUCE's GUI support. It then installs one look and
 * feel, with a pinned font, as the desktop default, runs every GoogleTest test inside that scope,
 * and removes the folder afterwards.
 */
#include "tests/editor/EditorTestHelpers.h"
#include "tests/TestEnvironment.h"

#include "editor/LookAndFeel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <png.h>

namespace juce
{
// Declared here so the helpers can hand one waiting message at a time to JUCE's dispatcher on the
// calling thread; with true it returns false at once when nothing is queued.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace editortest
{
// Keeps dispatching for the whole time given rather than until the queue is empty, so timers and
// repaints that fall due meanwhile also run. The do loop dispatches at least once even for 0, and
// an idle queue sleeps 1 ms per round instead of spinning.
void pumpMessages (int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;
    do
    {
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (1);
    } while (juce::Time::getMillisecondCounter() < end);
}

// Returns true once every message posted before the call has run, or false if that takes more than
// 10 seconds.
bool drainMessages()
{
    // The queue is first in, first out: the marker runs after everything
    // posted before it.
    auto reached = std::make_shared<bool> (false);
    // The flag lives in a shared pointer because the marker may still run after a timeout has
    // returned; the lambda's copy keeps the flag alive until then.
    juce::MessageManager::callAsync ([reached] { *reached = true; });
    const auto end = juce::Time::getMillisecondCounter() + 10000;
    while (! *reached && juce::Time::getMillisecondCounter() < end)
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (1);
    return *reached;
}

// Lays square frames of frameSize one under another, or side by side, and fills each with colourOf
// of its index. For frameSize 3 and 2 stacked frames the image is 3 x 6, and row 4 belongs to
// frame 4 / 3 = 1.
testkit::Bytes framesPng (int frameSize, int frames, bool sideBySide, std::uint32_t (*colourOf) (int))
{
    const int width = sideBySide ? frameSize * frames : frameSize;
    const int height = sideBySide ? frameSize : frameSize * frames;
    std::vector<std::uint32_t> pixels (static_cast<std::size_t> (width) * static_cast<std::size_t> (height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels[static_cast<std::size_t> (y * width + x)] = colourOf ((sideBySide ? x : y) / frameSize);
    return testkit::pngImage (width, height, pixels);
}

testkit::Bytes solidPng (int width, int height, std::uint32_t argb)
{
    return testkit::pngImage (width, height, std::vector<std::uint32_t> (static_cast<std::size_t> (width * height), argb));
}

// Writes an 8-bit grey PNG of zeros through libpng's simplified API; any failure gives empty
// bytes.
testkit::Bytes blackPng (int width, int height)
{
    png_image png;
    // The simplified API expects png_image zeroed, with only version, size and format set before
    // writing.
    std::memset (&png, 0, sizeof (png));
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32> (width);
    png.height = static_cast<png_uint_32> (height);
    png.format = PNG_FORMAT_GRAY;
    const std::vector<std::uint8_t> pixels (static_cast<std::size_t> (width) * static_cast<std::size_t> (height), 0);
    png_alloc_size_t size = 0;
    // This first call has no buffer and only asks libpng for the size it needs.
    if (! png_image_write_to_memory (&png, nullptr, &size, 0, pixels.data(), 0, nullptr))
        return {};
    testkit::Bytes out (size);
    if (! png_image_write_to_memory (&png, out.data(), &size, 0, pixels.data(), 0, nullptr))
        return {};
    // The second call stores the byte count it actually wrote in size, so the buffer is trimmed to
    // that.
    out.resize (size);
    return out;
}

std::uint32_t frameColour (int frame)
{
    // Gives an opaque colour with red frame * 4, green 255 - frame * 3 and blue 0x40, so frame 1
    // gives 0xFF04FC40. Frames 0 to 63 keep red and green within their own bytes.
    return 0xFF000000u | (static_cast<std::uint32_t> (frame * 4) << 16) | (static_cast<std::uint32_t> (255 - frame * 3) << 8) | 0x40u;
}

juce::Image render (juce::Component& component)
{
    // A size of at least 1 keeps a zero-sized component from yielding an empty image. The software
    // type keeps the pixels in memory for getPixelAt, and true starts them cleared.
    juce::Image image (juce::Image::ARGB, juce::jmax (1, component.getWidth()), juce::jmax (1, component.getHeight()), true,
                       juce::SoftwareImageType());
    juce::Graphics g (image);
    // true ignores the component's own alpha level, so a faded component still paints at full
    // strength.
    component.paintEntireComponent (g, true);
    return image;
}

std::uint32_t pixel (const juce::Image& image, int x, int y)
{
    return image.getPixelAt (x, y).getARGB();
}

CPanelSnapshot withLayout (const std::string& layout, juce::uint32 colour)
{
    CPanelSnapshot s;
    s.layout = layout;
    s.colour = colour;
    return s;
}

void expectMatchesReference (const juce::Image& image, const juce::String& name)
{
    const auto file = juce::File (ZSP_EDITOR_REFERENCE_DIR).getChildFile (name + ".png");
    // With ZSP_UPDATE_REFERENCES set, the image becomes the new reference and nothing is compared.
    if (std::getenv ("ZSP_UPDATE_REFERENCES") != nullptr)
    {
        file.getParentDirectory().createDirectory();
        // FileOutputStream appends to an existing file, so the old reference is removed first.
        file.deleteFile();
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk());
        juce::PNGImageFormat().writeImageToStream (image, out);
        return;
    }

    const auto reference = juce::ImageFileFormat::loadFrom (file);
    ASSERT_TRUE (reference.isValid()) << "missing reference " << file.getFullPathName()
                                      << " (set ZSP_UPDATE_REFERENCES=1 to write it)";
    ASSERT_EQ (reference.getWidth(), image.getWidth()) << name;
    ASSERT_EQ (reference.getHeight(), image.getHeight()) << name;

    // A pixel counts as differing when any channel, alpha included, is off by more than 24. The
    // check fails when more than 1 in 200 pixels differ, for example more than 300 pixels of a 100
    // x 600 image.
    int differing = 0;
    for (int y = 0; y < image.getHeight(); ++y)
    {
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const auto a = image.getPixelAt (x, y), b = reference.getPixelAt (x, y);
            const int d = juce::jmax (std::abs (a.getRed() - b.getRed()), std::abs (a.getGreen() - b.getGreen()),
                                      juce::jmax (std::abs (a.getBlue() - b.getBlue()), std::abs (a.getAlpha() - b.getAlpha())));
            if (d > 24)
                ++differing;
        }
    }
    EXPECT_LE (differing, image.getWidth() * image.getHeight() / 200) << name << ": " << differing << " pixels differ";
}
} // namespace editortest

int main (int argc, char** argv)
{
    // Each test process gets a home of its own (settings files never meet):
    // on Linux its settings go under $HOME/.config, on Windows %APPDATA%
    // points there.
    const auto home = testenv::makeTemporaryFolder ("zsp-editor-home");
    // An empty path means no folder was made; the tests then run with the usual home, and nothing
    // is deleted at the end.
    if (! home.empty())
        testenv::useHome (home);

    // Stays 1 unless the tests actually run.
    int result = 1;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        {
            // Every text is drawn with one pinned font, so pictures compare.
            juce::SharedResourcePointer<CLookAndFeel> lookAndFeel;
            juce::MemoryBlock font;
            // Without the font file, the look and feel keeps its own default typeface.
            if (juce::File (ZSP_TEST_FONT).loadFileAsData (font))
                lookAndFeel->setDefaultSansSerifTypeface (juce::Typeface::createSystemTypefaceFor (font.getData(), font.getSize()));
            juce::Desktop::getInstance().setDefaultLookAndFeel (&lookAndFeel.get());

            ::testing::InitGoogleTest (&argc, argv);
            result = RUN_ALL_TESTS();
            // The desktop drops its pointer before the shared look and feel is released at the end
            // of this scope.
            juce::Desktop::getInstance().setDefaultLookAndFeel (nullptr);
        }
    }
    if (! home.empty())
        juce::File (home).deleteRecursively();
    return result;
}
