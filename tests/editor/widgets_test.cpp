// Knobs, faders, keyboards and meters: geometry and events -> values and
// calls, and exact pixels drawn from one-colour-per-frame images.
#include "tests/editor/EditorTestHelpers.h"

#include "editor/BuiltInImages.h"
#include "editor/ImageDecoding.h"
#include "editor/LevelMeter.h"
#include "editor/LoadingOverlay.h"
#include "editor/Widgets.h"
#include "tools/testkit/SettingsFields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace editortest;

namespace
{
// Decodes PNG bytes and sets the image's "2x" property. The widgets read that flag to show the
// image at half its pixel size: a 120 by 10 meter image marked 2x gives a 60 by 5 meter, and
// 20-pixel knob frames show at 10.
juce::Image decoded (const testkit::Bytes& png, bool doubleResolution = false)
{
    auto image = editorimages::decodeImage (png.data(), png.size());
    image.getProperties()->set ("2x", doubleResolution);
    return image;
}

// Counts each faderValueChanged call and keeps only the flag of the last one. The fader cases read
// the flag only when at least one call happened.
struct Recorder : RFaderDelegate
{
    int calls = 0;
    bool lastFlag = false;
    void faderValueChanged (RFader*, bool byClick) override
    {
        ++calls;
        lastFlag = byClick;
    }
};

// Builds a single-click event with no modifiers, using c as both the event and originating
// component, so positions are in c's own coordinates. The press point travels with every event so
// the fader can measure a drag from it.
juce::MouseEvent mouseAt (juce::Component& c, juce::Point<float> position, juce::Point<float> downPosition)
{
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), position, {}, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, &c,
                             &c, juce::Time(), downPosition, juce::Time(), 1, false);
}

// A press at one point, optional drag to another, release at the last.
void click (RFader& f, juce::Point<float> down, std::optional<juce::Point<float>> dragTo = {})
{
    // The press uses the same point as position and down position, while drag and release keep the
    // original press point. That is how the fader tells a drag on the thumb from a jump to where
    // the mouse lets go.
    f.mouseDown (mouseAt (f, down, down));
    auto up = down;
    if (dragTo)
    {
        f.mouseDrag (mouseAt (f, *dragTo, down));
        up = *dragTo;
    }
    f.mouseUp (mouseAt (f, up, down));
}

// Writes the protected level directly, because setLevel never lowers a level. This lets the range
// cases place a level above the maximum or below the minimum.
struct HeldMeter : RLevelMeter
{
    using RLevelMeter::RLevelMeter;
    void hold (float decibels) { level = decibels; }
};

// Sends the wheel at the origin; the outcome comes from the deltas and the orientation alone.
void wheel (RFader& f, float dx, float dy)
{
    juce::MouseWheelDetails w {};
    w.deltaX = dx;
    w.deltaY = dy;
    f.mouseWheelMove (mouseAt (f, {}, {}), w);
}
} // namespace

TEST (Knob, FrameShownForValueAndPixelsOfThatFrame)
{
    struct Case { int frameSize, frames; bool sideBySide, doubleResolution; int frameCountAttribute; double value; int frame; int size; };
    // The shown frame is floor(value × (frames − 1)), for example 0.5 × 63 = 31.5 → 31, 0.25 × 15
    // = 3.75 → 3 and 0.5 × 7 = 3.5 → 3. The double-resolution case shows 20-pixel frames at 10
    // pixels.
    const Case cases[] = {
        { 10, 64, false, false, 0, 0.0, 0, 10 },
        { 10, 64, false, false, 0, 0.5, 31, 10 },
        { 10, 64, false, false, 0, 1.0, 63, 10 },
        { 10, 16, true, false, 0, 1.0, 15, 10 },
        { 10, 16, true, false, 0, 0.25, 3, 10 },
        { 20, 8, false, true, 0, 0.5, 3, 10 },
        // setNumFrames(0) changes nothing; a count beyond the strip's height is limited to it.
        { 10, 4, false, false, -1, 1.0, 3, 10 },
    };
    for (const auto& c : cases)
    {
        CKnob knob;
        knob.setImage (decoded (framesPng (c.frameSize, c.frames, c.sideBySide, frameColour), c.doubleResolution));
        if (c.frameCountAttribute < 0)
            knob.setNumFrames (0);
        EXPECT_EQ (knob.getNumFrames(), c.frames);
        EXPECT_EQ (knob.getWidth(), c.size);
        EXPECT_EQ (knob.getHeight(), c.size);
        knob.setValue (c.value, juce::dontSendNotification);
        EXPECT_EQ (knob.getFrameIndex(), c.frame) << c.frames << " " << c.value;
        const auto picture = render (knob);
        // The centre pixel identifies which frame was drawn, because each frame of the strip has
        // its own colour.
        EXPECT_EQ (pixel (picture, c.size / 2, c.size / 2), frameColour (c.frame)) << c.frames << " " << c.value;
    }

    // Four 10-pixel frames stacked give a strip 40 pixels tall. A huge frame count is cut to one
    // frame per pixel row, which leaves each frame 1 pixel high, and the strip must still render
    // at value 1.
    CKnob strip;
    strip.setImage (decoded (framesPng (10, 4, false, frameColour)));
    strip.setNumFrames (1000000);
    EXPECT_EQ (strip.getNumFrames(), 40);
    EXPECT_EQ (strip.getHeight(), 1);
    strip.setValue (1.0);
    render (strip);

    // A knob with no image still fills its centre with a fixed fallback colour.
    CKnob bare;
    bare.setSize (8, 8);
    EXPECT_EQ (pixel (render (bare), 4, 4), 0xFFD3D3D3u);
}

TEST (Fader, EventsGiveValuesFlagsAndCalls)
{
    const auto thumb = decoded (solidPng (31, 34, 0xFF0000FFu));
    struct Case
    {
        const char* name;
        bool vertical;
        int width, height;
        float start;
        std::function<void (RFader&)> events;
        float value;
        int calls;
        bool flag;
    };
    // With a 34-pixel thumb on a 200-pixel fader the travel is 166. A release at y = 83 puts the
    // thumb's top there: 1 − 83/166 = 0.5. A drag from the thumb moves by its distance: 10 → 93
    // lowers the value by 83/166. Jumps and wheel steps report true, drags report false, and a
    // wheel step at the top still reports. Horizontally the travel is 200 − 31 = 169, counted from
    // the left, so x = 124 gives 124/169. A horizontal wheel uses deltaY when deltaX is
    // negligible. When the thumb fills or exceeds the fader there is no travel, and clicks change
    // nothing.
    const Case cases[] = {
        { "release without drag goes to the point", true, 40, 200, 1.0f, [] (RFader& f) { click (f, { 10, 83 }); }, 0.5f, 1, true },
        { "press and release on the thumb", true, 40, 200, 1.0f, [] (RFader& f) { click (f, { 10, 10 }); }, 1.0f, 0, false },
        { "drag from the thumb", true, 40, 200, 1.0f, [] (RFader& f) { click (f, { 10, 10 }, juce::Point<float> { 10, 93 }); }, 0.5f, 1, false },
        { "drag beside the thumb jumps on release", true, 40, 200, 1.0f,
          [] (RFader& f) { click (f, { 10, 150 }, juce::Point<float> { 10, 83 }); }, 0.5f, 1, true },
        { "below the lowest position", true, 40, 200, 1.0f, [] (RFader& f) { click (f, { 10, 199 }); }, 0.0f, 1, true },
        { "double-click", true, 40, 200, 0.3f, [] (RFader& f) { f.mouseDoubleClick (mouseAt (f, {}, {})); }, 1.0f, 1, true },
        { "wheel to the top", true, 40, 200, 0.9f, [] (RFader& f) { wheel (f, 0.0f, 0.25f); }, 1.0f, 1, true },
        { "wheel beyond the top still tells", true, 40, 200, 0.9f, [] (RFader& f) { wheel (f, 0.0f, 0.25f); wheel (f, 0.0f, 0.25f); }, 1.0f, 2, true },
        { "horizontal takes the horizontal delta", false, 200, 40, 0.5f, [] (RFader& f) { wheel (f, -0.25f, 0.5f); }, 0.25f, 1, true },
        { "horizontal falls back to the vertical delta", false, 200, 40, 0.5f, [] (RFader& f) { wheel (f, 0.0005f, 0.25f); }, 0.75f, 1, true },
        { "horizontal release", false, 200, 40, 0.0f, [] (RFader& f) { click (f, { 124, 10 }); }, 124.0f / 169.0f, 1, true },
        { "no travel: clicks change nothing", true, 40, 34, 1.0f, [] (RFader& f) { click (f, { 10, 50 }); click (f, { 10, 5 }, juce::Point<float> { 10, 30 }); }, 1.0f, 0, false },
        { "thumb longer than the fader", false, 20, 40, 0.5f, [] (RFader& f) { click (f, { 10, 10 }); click (f, { 35, 10 }); }, 0.5f, 0, false },
        { "values that are not numbers are ignored", true, 40, 200, 0.5f,
          [] (RFader& f) { f.setValue (std::nanf (""), true, true); f.setValue (INFINITY, true, true); }, 0.5f, 0, false },
    };
    for (const auto& c : cases)
    {
        RFader fader;
        fader.setImage (thumb);
        fader.setVertical (c.vertical);
        fader.setSize (c.width, c.height);
        fader.setValue (c.start, false, false);
        Recorder recorder;
        fader.delegate = &recorder;
        c.events (fader);
        EXPECT_FLOAT_EQ (fader.getValue(), c.value) << c.name;
        EXPECT_EQ (recorder.calls, c.calls) << c.name;
        if (c.calls > 0)
            EXPECT_EQ (recorder.lastFlag, c.flag) << c.name;
    }

    // A new fader starts at value 1 with its thumb at the top. At value 0 the thumb's top sits at
    // 200 − 34 = 166.
    RFader geometry;
    geometry.setImage (thumb);
    geometry.setSize (40, 200);
    EXPECT_EQ (geometry.getThumbY(), 0);
    geometry.setValue (0.0f, false, false);
    EXPECT_EQ (geometry.getThumbY(), 166);
}

TEST (Widgets, SettersIgnoreValuesThatAreNotFinite)
{
    struct Counter : juce::Slider::Listener
    {
        int calls = 0;
        void sliderValueChanged (juce::Slider*) override { ++calls; }
    };
    CBuiltInImages builtIns;

    // Every non-finite value must leave each widget exactly as it was. For a knob this means no
    // listener call and, at 0.25 on 8 frames, frame floor(0.25 × 7) = 1. The plain slider only
    // goes through setKnobValue, since a bare slider would take the value.
    for (const auto& v : testkit::nonFiniteValues)
    {
        SCOPED_TRACE (v.name);

        // Knobs: film strip and plain. A slider takes NaN as a change that
        // never settles, and clamps an infinity to a range end.
        CKnob strip;
        strip.setImage (decoded (framesPng (10, 8, false, frameColour)));
        juce::Slider plain (juce::Slider::RotaryVerticalDrag, juce::Slider::NoTextBox);
        plain.setRange (0.0, 1.0, 0.0);
        Counter counter;
        for (juce::Slider* knob : { static_cast<juce::Slider*> (&strip), &plain })
        {
            knob->setValue (0.25, juce::dontSendNotification);
            knob->addListener (&counter);
        }
        strip.setValue (v.value, juce::sendNotificationSync);
        setKnobValue (strip, v.value, juce::sendNotificationSync);
        setKnobValue (plain, v.value, juce::sendNotificationSync);
        EXPECT_EQ (strip.getValue(), 0.25);
        EXPECT_EQ (plain.getValue(), 0.25);
        EXPECT_EQ (counter.calls, 0);
        EXPECT_EQ (strip.getFrameIndex(), 1);

        // Meters: an infinite level would hold them full for good.
        RLevelMeter meter (builtIns.meterBar());
        // Ten decays of 1 dB bring the meter from 0 to −10, so a bad level that was accepted would
        // show as a change.
        for (int i = 0; i < 10; ++i)
            meter.decayLevel();
        meter.setLevel (v.value);
        meter.setLinearLevel (v.value);
        EXPECT_EQ (meter.getLevel(), -10.0f);
        // The defaults −30 and 0 must survive bad bounds.
        meter.setMinimum (v.value);
        meter.setMaximum (v.value);
        EXPECT_EQ (meter.getMinimum(), -30.0f);
        EXPECT_EQ (meter.getMaximum(), 0.0f);

        // The overlay's progress keeps its last fraction.
        CLoadingComponent overlay;
        overlay.setProgress (0.25);
        overlay.setProgress (v.value);
        EXPECT_EQ (overlay.progress, 0.25);
    }
}

TEST (Fader, ThumbPixels)
{
    // A 20-pixel thumb on a 100-pixel fader has 80 of travel. At 0.5 its top is at 40, so rows 40
    // through 59 are thumb and the rows on either side are transparent.
    RFader fader;
    fader.setImage (decoded (solidPng (10, 20, 0xFF0000FFu)));
    fader.setSize (10, 100);
    fader.setValue (0.5f, false, false);
    auto picture = render (fader);
    EXPECT_EQ (pixel (picture, 5, 40), 0xFF0000FFu);
    EXPECT_EQ (pixel (picture, 5, 59), 0xFF0000FFu);
    EXPECT_EQ (pixel (picture, 5, 39), 0u);
    EXPECT_EQ (pixel (picture, 5, 60), 0u);

    // A disabled fader draws no thumb.
    fader.setEnabled (false);
    EXPECT_EQ (pixel (render (fader), 5, 50), 0u);

    CBuiltInImages builtIns;
    RFader builtIn;
    builtIn.setImage (builtIns.faderThumb());
    builtIn.setSize (31, 34);
    // Only the alpha byte is checked: the built-in thumb is opaque at this point.
    EXPECT_EQ (pixel (render (builtIn), 15, 8) >> 24, 0xFFu);
}

TEST (Keyboard, KeysFillTheWidthAndNoteNames)
{
    juce::MidiKeyboardState state;
    struct Case { int low, high, width; float keyWidth; };
    // Key width is the width divided by the number of white keys. Notes 36 to 95 hold 35 white
    // keys (700/35 = 20), notes 0 to 127 hold 75 (750/75 = 10), and a single C takes the whole 30
    // pixels.
    for (const auto& c : { Case { 36, 95, 700, 20.0f }, Case { 0, 127, 750, 10.0f }, Case { 60, 60, 30, 30.0f } })
    {
        CPlayerKeyboard keyboard (state);
        keyboard.setAvailableRange (c.low, c.high);
        keyboard.setSize (c.width, 60);
        EXPECT_FLOAT_EQ (keyboard.getKeyWidth(), c.keyWidth) << c.low << ".." << c.high;
    }
    CPlayerKeyboard blackOnly (state);
    const float before = blackOnly.getKeyWidth();
    // A range with no white key would divide by zero, so the key width stays as it was.
    blackOnly.setAvailableRange (61, 61);
    blackOnly.setSize (100, 60);
    EXPECT_EQ (CPlayerKeyboard::countWhiteKeys (61, 61), 0);
    EXPECT_FLOAT_EQ (blackOnly.getKeyWidth(), before);
    render (blackOnly);

    CPlayerKeyboard names (state);
    // Only C keys get names, with the octave counted so that note 36 is C1 and note 60 is C3.
    EXPECT_EQ (names.getWhiteNoteText (36), "C1");
    EXPECT_EQ (names.getWhiteNoteText (60), "C3");
    EXPECT_EQ (names.getWhiteNoteText (62), "");
    names.setShowNoteNames (false);
    EXPECT_EQ (names.getWhiteNoteText (60), "");
}

TEST (Meter, LevelsHoldAndFall)
{
    struct Conversion { float peak, decibels; };
    // Decibels are 20·log10(peak), so 0.5 gives −6.0206. Zero, negative, NaN and very small peaks
    // such as 1e-6 (−120 dB) all read −100.
    for (const auto& c : { Conversion { 1.0f, 0.0f }, Conversion { 0.5f, -6.0206f }, Conversion { 0.0f, -100.0f },
                           Conversion { -1.0f, -100.0f }, Conversion { 1e-6f, -100.0f }, Conversion { std::nanf (""), -100.0f } })
        EXPECT_NEAR (RLevelMeter::linearToDecibels (c.peak), c.decibels, 1e-3) << c.peak;

    CBuiltInImages builtIns;
    RLevelMeter meter (builtIns.meterBar());
    EXPECT_EQ (meter.getLevel(), 0.0f);
    for (int i = 0; i < 10; ++i)
        meter.decayLevel();
    EXPECT_EQ (meter.getLevel(), -10.0f);
    // setLevel only raises the level: −40 is below the held −10 and is ignored.
    meter.setLevel (-40.0f);
    EXPECT_EQ (meter.getLevel(), -10.0f);
    for (int i = 0; i < 20; ++i)
        meter.decayLevel();
    EXPECT_EQ (meter.getLevel(), -30.0f);
    // Decay goes one decibel past the minimum of −30 and stops at −31.
    meter.decayLevel();
    EXPECT_EQ (meter.getLevel(), -31.0f);
    meter.decayLevel();
    EXPECT_EQ (meter.getLevel(), -31.0f);

    // Ranges of no width and an opacity minimum of 0 stay finite.
    struct Range { float minimum, maximum, level, bar, opacity; };
    // The bar fraction is (level − minimum)/(maximum − minimum), clamped to 0…1, so −15 on −30…0
    // gives 0.5. A range of no width becomes a step: a level at the bound is full and a level
    // below it is empty.
    for (const auto& r : { Range { -30, 0, -15, 0.5f, 0.5f }, Range { -30, 0, 15, 1.0f, 0.5f }, Range { -30, 0, -40, 0.0f, 0.0f },
                           Range { 0, 0, 0, 1.0f, 1.0f }, Range { 0, 0, -1, 0.0f, 0.0f } })
    {
        HeldMeter m (builtIns.meterBar());
        m.setMinimum (r.minimum);
        m.setMaximum (r.maximum);
        m.hold (r.level);
        EXPECT_FLOAT_EQ (m.barFraction(), r.bar) << r.minimum << " " << r.level;
        EXPECT_FLOAT_EQ (m.opacity(), r.opacity) << r.minimum << " " << r.level;
    }
}

TEST (Meter, DriverRunsWhileMetersLive)
{
    // The driver is one shared instance that counts the live meters and runs only while at least
    // one exists. It needs no meters left over from earlier tests, and each tick lowers every
    // meter by 1 dB.
    auto& driver = RLevelMeterDriver::getInstance();
    const int before = driver.getNumMeters();
    ASSERT_EQ (before, 0);
    EXPECT_FALSE (driver.isRunning());
    CBuiltInImages builtIns;
    {
        auto first = std::make_unique<RLevelMeter> (builtIns.meterBar());
        RVUMeter second (builtIns.vuStrip());
        EXPECT_TRUE (driver.isRunning());
        EXPECT_EQ (driver.getNumMeters(), 2);
        driver.tick();
        EXPECT_EQ (first->getLevel(), -1.0f);
        EXPECT_EQ (second.getLevel(), -1.0f);
        first.reset();
        EXPECT_EQ (driver.getNumMeters(), 1);
        EXPECT_TRUE (driver.isRunning());
    }
    EXPECT_FALSE (driver.isRunning());
    RLevelMeter again (builtIns.meterBar());
    EXPECT_TRUE (driver.isRunning());
}

TEST (Meter, BarOpacityAndVuPixels)
{
    const auto red = 0xFFFF0000u;
    {
        // An image wider than high makes a horizontal meter. At −15 dB on −30…0 the bar covers
        // half of the 120 pixels, so column 59 is drawn and column 60 is not.
        RLevelMeter meter (decoded (solidPng (120, 10, red)));
        EXPECT_TRUE (meter.isHorizontal());
        for (int i = 0; i < 15; ++i)
            meter.decayLevel();
        const auto picture = render (meter);
        EXPECT_EQ (pixel (picture, 59, 5), red);
        EXPECT_EQ (pixel (picture, 60, 5), 0u);
    }
    {
        // The 2x image halves everything: the meter is 60 by 5 and the bar ends at column 30.
        RLevelMeter meter (decoded (solidPng (120, 10, red), true));
        EXPECT_EQ (meter.getWidth(), 60);
        EXPECT_EQ (meter.getHeight(), 5);
        for (int i = 0; i < 15; ++i)
            meter.decayLevel();
        const auto picture = render (meter);
        EXPECT_EQ (pixel (picture, 29, 2), red);
        EXPECT_EQ (pixel (picture, 30, 2), 0u);
    }
    {
        // A vertical meter is full at 0 dB, and at −30 dB its bottom row is empty.
        RLevelMeter meter (decoded (solidPng (10, 100, red)));
        EXPECT_EQ (pixel (render (meter), 5, 0), red);
        for (int i = 0; i < 30; ++i)
            meter.decayLevel();
        EXPECT_EQ (pixel (render (meter), 5, 99), 0u);
    }
    {
        RLevelMeter meter (decoded (solidPng (10, 10, 0xFFFFFFFFu)));
        // In opacity mode the whole image is drawn with the level's fraction as alpha: −15 dB
        // gives about half, roughly 128.
        meter.setOpacityMode (true);
        for (int i = 0; i < 15; ++i)
            meter.decayLevel();
        EXPECT_NEAR (static_cast<int> (pixel (render (meter), 5, 5) >> 24), 128, 2);
    }
    {
        // A frame count of 1 is refused here and the strip keeps its 60 frames. The VU steps one
        // frame per decibel: −10 dB shows frame 29 and +5 dB shows frame 44, fifteen frames later.
        RVUMeter vu (decoded (framesPng (10, 60, false, frameColour)));
        EXPECT_EQ (vu.getNumFrames(), 60);
        vu.setNumFrames (1);
        EXPECT_EQ (vu.getNumFrames(), 60);
        vu.setNumFrames (60);
        EXPECT_EQ (vu.getHeight(), 10);
        for (int i = 0; i < 10; ++i)
            vu.decayLevel();
        EXPECT_EQ (vu.getFrameIndex(), 29);
        EXPECT_EQ (pixel (render (vu), 5, 5), frameColour (29));
        vu.setLevel (5.0f);
        EXPECT_EQ (vu.getFrameIndex(), 44);
        EXPECT_EQ (pixel (render (vu), 5, 5), frameColour (44));
    }
    {
        // Wider than high: one frame, the whole image.
        RVUMeter vu (decoded (solidPng (100, 50, red)));
        EXPECT_EQ (vu.getNumFrames(), 1);
        EXPECT_EQ (pixel (render (vu), 50, 25), red);
        vu.setNumFrames (1000);
        EXPECT_EQ (vu.getNumFrames(), 50);
        render (vu);
    }
    CBuiltInImages builtIns;
    RVUMeter builtIn (builtIns.vuStrip());
    // The built-in strip holds 60 frames of 100 pixels each in 6000 rows.
    EXPECT_EQ (builtIn.getNumFrames(), 60);
    EXPECT_EQ (builtIns.vuStrip().getHeight(), 6000);
}
