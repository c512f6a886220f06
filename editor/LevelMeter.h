#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// A peak meter: part of its image as a bar growing from the left (image wider
// than high) or from the bottom, or in opacity mode the whole image faded by
// the level. It holds the highest level it was given; the process-wide driver
// lets the held level fall by 1 dB every 50 ms.
class RLevelMeter : public juce::Component
{
public:
    explicit RLevelMeter (const juce::Image& image);
    ~RLevelMeter() override;

    void setImage (const juce::Image& image);
    // These ignore levels that are not finite.
    void setLevel (float decibels);
    void setLinearLevel (float peak);
    void setMinimum (float decibels);
    // Taken only when above the current minimum.
    void setMaximum (float decibels);
    void setOpacityMode (bool shouldUseOpacity);
    void decayLevel();

    float getLevel() const { return level; }
    float getMinimum() const { return minimum; }
    float getMaximum() const { return maximum; }
    bool getOpacityMode() const { return opacityMode; }
    bool isHorizontal() const { return horizontal; }
    const juce::Image& getImage() const { return image; }

    // 0..1. A range of no width shows full at or above its level, else empty.
    float barFraction() const;
    float opacity() const;
    int levelToX (float decibels) const;
    int levelToY (float decibels) const;

    static float linearToDecibels (float peak);

    void paint (juce::Graphics&) override;

protected:
    float fractionOf (float decibels) const;

    juce::Image image;
    bool opacityMode = false;
    float minimum = -30.0f;
    float maximum = 0.0f;
    float level = -30.0f;
    bool horizontal = false;
    bool doubleResolution = false;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RLevelMeter)
};

// A needle meter: one square frame of a strip stacked from top to bottom.
class RVUMeter : public RLevelMeter
{
public:
    explicit RVUMeter (const juce::Image& image);

    // Counts below 2 are ignored; counts above the strip's height are limited
    // to it.
    void setNumFrames (int count);
    int getNumFrames() const { return numFrames; }
    float position() const;
    int getFrameIndex() const;

    void paint (juce::Graphics&) override;

private:
    int numFrames = 1;
};

// Lets every live meter's held level fall, 1 dB per 50 ms tick.
class RLevelMeterDriver : private juce::Timer, private juce::DeletedAtShutdown
{
public:
    static RLevelMeterDriver& getInstance();

    void addMeter (RLevelMeter* meter);
    void removeMeter (RLevelMeter* meter);
    bool isRunning() const { return isTimerRunning(); }
    int getNumMeters() const;
    // One tick, as the timer runs it.
    void tick() { timerCallback(); }

private:
    RLevelMeterDriver() = default;
    ~RLevelMeterDriver() override;
    void timerCallback() override;

    juce::Array<RLevelMeter*> meters;
    juce::CriticalSection lock;
};
