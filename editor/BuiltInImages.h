#pragma once

#include <juce_graphics/juce_graphics.h>

// The panel's own pictures, drawn here at first use: the background of a
// panel without an instrument image, the two-state button strip, the fader
// thumb, the meter bar and the VU film strip. Message thread only; shared by
// every panel of the process while one holds them.
class CBuiltInImages
{
public:
    static constexpr int backgroundWidth = 593, backgroundHeight = 242;
    static constexpr int buttonStripWidth = 34, buttonStripHeight = 17;
    static constexpr int faderThumbWidth = 31, faderThumbHeight = 34;
    static constexpr int meterBarWidth = 2, meterBarHeight = 14;
    static constexpr int vuFrameSize = 100, vuFrames = 60;

    juce::Image background();
    juce::Image buttonStrip();
    juce::Image faderThumb();
    juce::Image meterBar();
    juce::Image vuStrip();

private:
    juce::Image backgroundImage, buttonImage, thumbImage, meterImage, vuImage;
};
