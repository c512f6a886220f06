/*
 * Draws the panel's built-in pictures in code, each into its own cached member image the first
 * time its accessor is called. Every accessor goes through make, which draws only while its slot
 * is still null, so later calls get the image already drawn. Each drawing routine is sized by the
 * constants of CBuiltInImages, and most paint through a juce::Graphics. The meter bar is the
 * exception: it writes pixels directly.
 */
#include "editor/BuiltInImages.h"

#include <cmath>

namespace
{
juce::Image blank (int width, int height)
{
    // The last two arguments clear the image and keep it in software, so anything not painted
    // stays fully transparent, such as the corners outside the rounded rectangles.
    return juce::Image (juce::Image::ARGB, width, height, true, juce::SoftwareImageType());
}

void drawBackground (juce::Image& image)
{
    juce::Graphics g (image);
    const auto w = (float) image.getWidth(), h = (float) image.getHeight();

    // The gradient runs vertically, from the top edge at y 0 to the bottom edge at y h. Both
    // points sit at x 0 and it is not radial, so each row has one colour.
    g.setGradientFill (juce::ColourGradient (juce::Colour (0xFF333A45u), 0.0f, 0.0f, juce::Colour (0xFF1B1F26u), 0.0f, h, false));
    g.fillAll();
    g.setColour (juce::Colour (0x30FFFFFFu));
    g.drawHorizontalLine (1, 0.0f, w);

    // Name plate behind the instrument and group labels.
    g.setColour (juce::Colour (0xFF12151Au));
    // The plate fills 140 to 474 across and 56 to 110 down.
    g.fillRoundedRectangle (140.0f, 56.0f, 334.0f, 54.0f, 6.0f);
    g.setColour (juce::Colour (0xFF4A5262u));
    // The outline is shifted by half a pixel and drawn one pixel smaller, so the one-pixel stroke
    // sits on pixel centres inside the filled plate and stays crisp.
    g.drawRoundedRectangle (140.5f, 56.5f, 333.0f, 53.0f, 6.0f, 1.0f);

    // Knob row.
    g.setColour (juce::Colour (0xFF262C35u));
    g.fillRoundedRectangle (60.0f, 116.0f, 472.0f, 56.0f, 8.0f);

    // Keyboard well.
    g.setColour (juce::Colour (0xFF0C0E12u));
    g.fillRoundedRectangle (5.0f, 176.0f, 583.0f, 64.0f, 4.0f);

    // Maker's strip at the top.
    g.setColour (juce::Colour (0xFF4FB3E8u));
    g.fillRect (0.0f, 0.0f, w, 3.0f);
}

// Draws one 17-pixel-wide half of the button strip, starting at x. It draws a 15 by 15 dark frame
// one pixel in, then a face reduced by 2 to 11 by 11, filled with the lit or unlit gradient.
void drawButtonHalf (juce::Graphics& g, float x, bool lit)
{
    const juce::Rectangle<float> area (x + 1.0f, 1.0f, 15.0f, 15.0f);
    g.setColour (juce::Colour (0xFF101318u));
    g.fillRoundedRectangle (area, 3.0f);
    const auto face = area.reduced (2.0f);
    g.setGradientFill (lit ? juce::ColourGradient (juce::Colour (0xFFFF8A5Cu), face.getX(), face.getY(),
                                                   juce::Colour (0xFFD8431Eu), face.getX(), face.getBottom(), false)
                           : juce::ColourGradient (juce::Colour (0xFF5A6372u), face.getX(), face.getY(),
                                                   juce::Colour (0xFF333945u), face.getX(), face.getBottom(), false));
    g.fillRoundedRectangle (face, 2.0f);
}

void drawButtonStrip (juce::Image& image)
{
    juce::Graphics g (image);
    // The 34-pixel strip holds two halves: the unlit state at x 0 and the lit state at x 17.
    drawButtonHalf (g, 0.0f, false);
    drawButtonHalf (g, 17.0f, true);
}

void drawFaderThumb (juce::Image& image)
{
    juce::Graphics g (image);
    // The 29 by 32 body leaves a one-pixel margin inside the 31 by 34 image.
    const juce::Rectangle<float> area (1.0f, 1.0f, 29.0f, 32.0f);
    g.setColour (juce::Colour (0xFF15181Du));
    g.fillRoundedRectangle (area, 3.0f);
    const auto face = area.reduced (1.5f);
    g.setGradientFill (juce::ColourGradient (juce::Colour (0xFFE4E8EEu), 0.0f, face.getY(), juce::Colour (0xFF8E96A3u), 0.0f,
                                             face.getBottom(), false));
    g.fillRoundedRectangle (face, 2.0f);
    g.setColour (juce::Colour (0xFF1B1F26u));
    // The groove is centred across the thumb, from x 4 to 27 of 31, and lies on rows 16 and 17 of
    // the 34 rows.
    g.fillRect (4.0f, 16.0f, 23.0f, 2.0f);
}

void drawMeterBar (juce::Image& image)
{
    // Lit from the bottom: green, then yellow, then red at the top.
    const juce::Image::BitmapData bitmap (image, juce::Image::BitmapData::writeOnly);
    // Each row takes one colour. Rows 0 and 1 get the first, rows 2 to 4 the second, and with a
    // height of 14 the other nine rows get the third.
    for (int y = 0; y < image.getHeight(); ++y)
    {
        const auto colour = y < 2 ? juce::Colour (0xFFE74C3Cu) : y < 5 ? juce::Colour (0xFFF4D03Fu) : juce::Colour (0xFF3DDC84u);
        for (int x = 0; x < image.getWidth(); ++x)
            bitmap.setPixelColour (x, y, colour);
    }
}

void drawVuStrip (juce::Image& image)
{
    juce::Graphics g (image);
    const float size = (float) CBuiltInImages::vuFrameSize;
    // The strip is 60 frames of 100 by 100 stacked downwards, so the image is 100 by 6000. Inside
    // each frame the pivot is at (50, 86) and the needle is 62 long.
    const float pivotX = size * 0.5f, pivotY = size * 0.86f, needle = size * 0.62f;

    for (int frame = 0; frame < CBuiltInImages::vuFrames; ++frame)
    {
        const float top = (float) frame * size;
        // Restoring the state at the end of each pass is needed. Without it, each reduceClipRegion
        // would intersect with the previous frame's clip, and every frame after the first would be
        // clipped away.
        const juce::Graphics::ScopedSaveState state (g);
        g.reduceClipRegion (0, frame * CBuiltInImages::vuFrameSize, CBuiltInImages::vuFrameSize, CBuiltInImages::vuFrameSize);

        g.setColour (juce::Colour (0xFF15181Du));
        g.fillRoundedRectangle (0.0f, top, size, size, 6.0f);
        g.setColour (juce::Colour (0xFFF3E9CFu));
        g.fillRoundedRectangle (4.0f, top + 4.0f, size - 8.0f, size - 8.0f, 4.0f);

        // Scale: dark up to the last fifth, red beyond.
        const float start = -0.78f, end = 0.78f;
        juce::Path scale;
        // Arc angles are in radians, measured clockwise from twelve o'clock. The dark arc runs
        // from -0.78 to 0.468, and the red one from 0.468 to 0.78.
        scale.addCentredArc (pivotX, top + pivotY, needle + 4.0f, needle + 4.0f, 0.0f, start, end * 0.6f, true);
        g.setColour (juce::Colour (0xFF2B2B2Bu));
        g.strokePath (scale, juce::PathStrokeType (2.0f));
        juce::Path red;
        red.addCentredArc (pivotX, top + pivotY, needle + 4.0f, needle + 4.0f, 0.0f, end * 0.6f, end, true);
        g.setColour (juce::Colour (0xFFD8431Eu));
        g.strokePath (red, juce::PathStrokeType (3.0f));

        // The angle rises linearly with the frame: frame 0 gives -0.78, frame 59 gives 0.78, and
        // frame 30 gives about 0.013. The tip uses sin for x and subtracts cos for y, the same
        // clockwise-from-top convention as the arcs.
        const float angle = start + (end - start) * (float) frame / (float) (CBuiltInImages::vuFrames - 1);
        const float tipX = pivotX + needle * std::sin (angle), tipY = top + pivotY - needle * std::cos (angle);
        g.setColour (juce::Colour (0xFF111111u));
        g.drawLine (pivotX, top + pivotY, tipX, tipY, 1.5f);
        g.fillEllipse (pivotX - 4.0f, top + pivotY - 4.0f, 8.0f, 8.0f);
    }
}

// Draws only when the slot is null, so each image is drawn at most once per CBuiltInImages object
// and afterwards the stored one is returned.
juce::Image& make (juce::Image& slot, int width, int height, void (*draw) (juce::Image&))
{
    if (slot.isNull())
    {
        slot = blank (width, height);
        draw (slot);
    }
    return slot;
}
} // namespace

juce::Image CBuiltInImages::background() { return make (backgroundImage, backgroundWidth, backgroundHeight, drawBackground); }
juce::Image CBuiltInImages::buttonStrip() { return make (buttonImage, buttonStripWidth, buttonStripHeight, drawButtonStrip); }
juce::Image CBuiltInImages::faderThumb() { return make (thumbImage, faderThumbWidth, faderThumbHeight, drawFaderThumb); }
juce::Image CBuiltInImages::meterBar() { return make (meterImage, meterBarWidth, meterBarHeight, drawMeterBar); }
juce::Image CBuiltInImages::vuStrip() { return make (vuImage, vuFrameSize, vuFrameSize * vuFrames, drawVuStrip); }
