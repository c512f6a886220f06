#pragma once

#include <juce_audio_utils/juce_audio_utils.h>

// 2 for an image marked as double resolution, else 1.
int imageScaleDivisor (const juce::Image& image);

// Sets a knob, a film-strip CKnob or a plain rotary slider, to a value.
// Values that are not finite are ignored: a slider takes NaN as a change that
// never settles (it never equals itself), and its value listener would post
// the change again for ever.
void setKnobValue (juce::Slider& knob, double value, juce::NotificationType notification);

// A rotary control drawn as one frame of a film strip.
class CKnob : public juce::Slider
{
public:
    CKnob();

    // As setKnobValue.
    void setValue (double newValue, juce::NotificationType notification = juce::sendNotificationAsync);

    // Square frames: side by side when the strip is wider than high, else
    // stacked; the knob takes the size of one frame.
    void setImage (const juce::Image& image);
    // Counts below 1 are ignored; counts above the strip's length in pixels
    // are limited to it, so every frame is at least one pixel.
    void setNumFrames (int count);

    int getNumFrames() const { return numFrames; }
    int getFrameIndex() const;
    bool framesStackedVertically() const { return vertical; }
    const juce::Image& getImage() const { return strip; }

    void paint (juce::Graphics&) override;

private:
    juce::Image strip;
    int numFrames = 1;
    int frameWidth = 0, frameHeight = 0;
    bool vertical = true;
    bool doubleResolution = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CKnob)
};

class RFader;

class RFaderDelegate
{
public:
    virtual ~RFaderDelegate() = default;
    // byClick: false while dragging; true for a click, double-click or wheel.
    virtual void faderValueChanged (RFader* fader, bool byClick) = 0;
};

// A thumb image moving over the panel's background, value 0..1 (vertical:
// 1 at the top).
class RFader : public juce::Component, public juce::SettableTooltipClient
{
public:
    RFader();

    // Ignores values that are not finite; others are limited to 0..1.
    void setValue (float newValue, bool byClick, bool notify);
    float getValue() const { return value; }
    void setImage (const juce::Image& image);
    void setVertical (bool shouldBeVertical);
    bool isVertical() const { return vertical; }

    int getThumbWidth() const;
    int getThumbHeight() const;
    int getThumbX() const;
    int getThumbY() const;
    // Where the thumb cannot move (its length equals or exceeds the fader's)
    // these give the current value: the fader has no travel to map.
    float xToValue (int x) const;
    float yToValue (int y) const;

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    void paint (juce::Graphics&) override;

    RFaderDelegate* delegate = nullptr;

private:
    bool doubleResolution = false;
    juce::Image thumb;
    float value = 1.0f;
    int grabOffset = 0;
    bool dragging = false;
    bool vertical = true;
    float defaultValue = 1.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RFader)
};

// The on-screen keyboard: its white keys always fill its width.
class CPlayerKeyboard : public juce::MidiKeyboardComponent
{
public:
    explicit CPlayerKeyboard (juce::MidiKeyboardState& state);

    void setShowNoteNames (bool shouldShow);

    static int countWhiteKeys (int lowest, int highest);

    void resized() override;
    juce::String getWhiteNoteText (int midiNoteNumber) override;

private:
    bool showNoteNames = true;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CPlayerKeyboard)
};
