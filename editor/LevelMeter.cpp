/*
 * Draws peak meters from a picture. RLevelMeter shows part of its image as a bar, or the whole
 * image faded, in proportion to a held level. RVUMeter shows one frame of a film strip. Each meter
 * registers with the single RLevelMeterDriver in its constructor and leaves in its destructor. The
 * driver's 50 ms timer calls decayLevel on every registered meter, while setLevel only ever raises
 * the level, so together they hold the peak and let it fall 1 dB per tick.
 */
#include "editor/LevelMeter.h"
#include "editor/Widgets.h"

#include <cmath>

RLevelMeter::RLevelMeter (const juce::Image& newImage)
{
    setImage (newImage);
    // Raises the level from its -30 dB default to 0 dB, so a new meter starts full and falls back
    // through the driver's ticks.
    setLevel (0.0f);
    setOpaque (false);
    RLevelMeterDriver::getInstance().addMeter (this);
}

RLevelMeter::~RLevelMeter()
{
    RLevelMeterDriver::getInstance().removeMeter (this);
}

void RLevelMeter::setImage (const juce::Image& newImage)
{
    // A double-resolution image is drawn at half its pixel size: a 200x40 image gives a 100x20
    // component.
    doubleResolution = imageScaleDivisor (newImage) == 2;
    image = newImage;
    const int f = doubleResolution ? 2 : 1;
    if (image.isValid())
        setSize (image.getWidth() / f, image.getHeight() / f);
    horizontal = image.isValid() && image.getWidth() > image.getHeight();
    repaint();
}

void RLevelMeter::setLevel (float decibels)
{
    // An infinite level would hold the meter full for good.
    if (std::isfinite (decibels) && decibels > level)
    {
        level = decibels;
        repaint();
    }
}

float RLevelMeter::linearToDecibels (float peak)
{
    // Written as a negated comparison so that NaN, zero and negative peaks all give the -100 dB
    // floor. A peak of 0.5 gives about -6 dB; 1e-6 would give -120 and is raised to -100.
    if (! (peak > 0.0f))
        return -100.0f;
    return juce::jmax (20.0f * std::log10 (peak), -100.0f);
}

void RLevelMeter::setLinearLevel (float peak)
{
    if (! std::isfinite (peak))
        return;
    setLevel (linearToDecibels (peak));
}

void RLevelMeter::setMinimum (float decibels)
{
    if (! std::isfinite (decibels))
        return;
    minimum = decibels;
    repaint();
}

void RLevelMeter::setMaximum (float decibels)
{
    if (std::isfinite (decibels) && decibels > minimum)
    {
        maximum = decibels;
        repaint();
    }
}

void RLevelMeter::setOpacityMode (bool shouldUseOpacity)
{
    opacityMode = shouldUseOpacity;
    repaint();
}

void RLevelMeter::decayLevel()
{
    // Falls only while at or above the minimum, so it comes to rest one step below: from 0 dB with
    // a minimum of -30 it takes 31 ticks and stops at -31.
    if (level >= minimum)
    {
        level -= 1.0f;
        repaint();
    }
}

float RLevelMeter::fractionOf (float decibels) const
{
    // span is negative whenever maximum is above minimum, and the absolute value restores the
    // sign. With minimum -30, maximum 0 and level -12: 18 / 30 = 0.6. Levels below minimum give 0,
    // and levels above maximum give 1.
    const float span = minimum - maximum;
    if (span == 0.0f)
        return decibels >= maximum ? 1.0f : 0.0f;
    return juce::jmin (1.0f, std::abs (juce::jmax (0.0f, decibels - minimum) / span));
}

float RLevelMeter::barFraction() const
{
    return fractionOf (level);
}

float RLevelMeter::opacity() const
{
    if (minimum == 0.0f)
        return level >= 0.0f ? 1.0f : 0.0f;
    // Measures the level against 0 dB rather than against the maximum: with minimum -30, a level
    // of -12 gives 1 - 0.4 = 0.6.
    return 1.0f - juce::jmin (1.0f, std::abs (level / minimum));
}

int RLevelMeter::levelToX (float decibels) const
{
    return image.isNull() ? 0 : static_cast<int> (static_cast<float> (image.getWidth()) * fractionOf (decibels) / (doubleResolution ? 2.0f : 1.0f));
}

int RLevelMeter::levelToY (float decibels) const
{
    return image.isNull() ? 0 : static_cast<int> (static_cast<float> (image.getHeight()) * fractionOf (decibels) / (doubleResolution ? 2.0f : 1.0f));
}

void RLevelMeter::paint (juce::Graphics& g)
{
    if (image.isNull())
        return;

    const int f = doubleResolution ? 2 : 1;
    if (opacityMode)
    {
        g.setOpacity (opacity());
        g.drawImage (image, 0, 0, image.getWidth() / f, image.getHeight() / f, 0, 0, image.getWidth(), image.getHeight());
        return;
    }

    g.setOpacity (1.0f);
    const float fr = barFraction();
    if (horizontal)
    {
        // l is in component pixels, and the source rectangle is f times as wide, so a
        // double-resolution image keeps its detail.
        const int l = static_cast<int> (static_cast<float> (image.getWidth()) * fr / static_cast<float> (f));
        if (l > 0)
            g.drawImage (image, 0, 0, l, image.getHeight() / f, 0, 0, f * l, image.getHeight());
    }
    else
    {
        // c is the component's height. The bar's top sits at c - l, and the matching source rows
        // start at (c - l) * f. For a 40x200 image at fraction 0.6, l is 120, so rows 80 to 200
        // are drawn at y 80.
        const int c = image.getHeight() / f;
        const int l = static_cast<int> (static_cast<float> (image.getHeight()) * fr / static_cast<float> (f));
        if (l > 0)
            g.drawImage (image, 0, c - l, image.getWidth() / f, l, 0, (c - l) * f, image.getWidth(), f * l);
    }
}

//==============================================================================
RVUMeter::RVUMeter (const juce::Image& newImage) : RLevelMeter (newImage)
{
    // A narrower default range than the bar meter's -30 dB. With square frames, a 60x1800 strip
    // gives 30 frames.
    minimum = -20.0f;
    // A strip wider than high holds no square frame: it shows whole.
    numFrames = image.isValid() ? juce::jmax (1, image.getHeight() / image.getWidth()) : 1;
}

void RVUMeter::setNumFrames (int count)
{
    if (count < 2 || image.isNull())
        return;
    // Held to the strip's height so that each frame keeps at least one pixel row; the component
    // then shrinks to a single frame.
    numFrames = juce::jmin (count, image.getHeight());
    const int f = doubleResolution ? 2 : 1;
    setSize (image.getWidth() / f, image.getHeight() / (f * numFrames));
    repaint();
}

float RVUMeter::position() const
{
    const float span = minimum - maximum;
    if (span == 0.0f)
        return level >= maximum ? 1.0f : 0.0f;
    return 1.0f - juce::jmin (1.0f, std::abs (level / span));
}

int RVUMeter::getFrameIndex() const
{
    if (image.isNull())
        return 0;
    const int h = image.getHeight() / numFrames;
    // Scales position over the strip's travel: 30 frames of 60 rows at position 0.75 give 1740 *
    // 0.75 / 60 = 21.75, so frame 21.
    const int index = static_cast<int> (static_cast<float> (image.getHeight() - h) * position() / static_cast<float> (h));
    return juce::jlimit (0, numFrames - 1, index);
}

void RVUMeter::paint (juce::Graphics& g)
{
    if (image.isNull())
        return;
    const int f = doubleResolution ? 2 : 1;
    const int h = image.getHeight() / numFrames;
    g.setOpacity (1.0f);
    g.drawImage (image, 0, 0, image.getWidth() / f, h / f, 0, getFrameIndex() * h, image.getWidth(), h);
}

//==============================================================================
namespace
{
RLevelMeterDriver* driverInstance = nullptr;
}

RLevelMeterDriver& RLevelMeterDriver::getInstance()
{
    if (driverInstance == nullptr)
        driverInstance = new RLevelMeterDriver();
    return *driverInstance;
}

RLevelMeterDriver::~RLevelMeterDriver()
{
    stopTimer();
    const juce::ScopedLock sl (lock);
    meters.clear();
    // Cleared so that a getInstance after shutdown builds a new driver.
    driverInstance = nullptr;
}

int RLevelMeterDriver::getNumMeters() const
{
    const juce::ScopedLock sl (lock);
    return meters.size();
}

void RLevelMeterDriver::addMeter (RLevelMeter* meter)
{
    bool wasEmpty;
    {
        const juce::ScopedLock sl (lock);
        wasEmpty = meters.isEmpty();
    }
    if (wasEmpty)
        startTimer (50);
    const juce::ScopedLock sl (lock);
    meters.add (meter);
}

void RLevelMeterDriver::removeMeter (RLevelMeter* meter)
{
    bool empty;
    {
        const juce::ScopedLock sl (lock);
        meters.removeAllInstancesOf (meter);
        empty = meters.isEmpty();
    }
    if (empty)
        stopTimer();
}

void RLevelMeterDriver::timerCallback()
{
    // The lock covers only the read of one entry, so decayLevel and its repaint run unlocked. The
    // size is read again on each step, so a list that shrinks between steps ends the loop.
    for (int i = 0;; ++i)
    {
        RLevelMeter* meter;
        {
            const juce::ScopedLock sl (lock);
            if (i >= meters.size())
                return;
            meter = meters.getUnchecked (i);
        }
        meter->decayLevel();
    }
}
