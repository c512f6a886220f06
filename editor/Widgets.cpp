/*
 * Implements the panel's widgets: a knob drawn from one frame of an image strip, a fader that
 * draws a thumb image at its 0–1 value, and a keyboard whose white keys fill its width. Images
 * marked as double resolution in their properties are drawn at half their pixel size; each widget
 * learns this through imageScaleDivisor when its image is set. The fader moves by drag, click,
 * wheel or double click and reports changes to its delegate.
 */
#include "editor/Widgets.h"

#include "editor/LayoutText.h"

#include <cmath>

int imageScaleDivisor (const juce::Image& image)
{
    if (image.isNull())
        return 1;
    // getProperties is non-const, hence the cast; an image without properties or without the flag
    // counts as single resolution.
    auto* properties = const_cast<juce::Image&> (image).getProperties();
    return properties != nullptr && static_cast<bool> (properties->getWithDefault (layouttext::key::doubleResolution, false)) ? 2 : 1;
}

//==============================================================================
void setKnobValue (juce::Slider& knob, double value, juce::NotificationType notification)
{
    if (std::isfinite (value))
        knob.juce::Slider::setValue (value, notification);
}

CKnob::CKnob()
{
    setSliderStyle (juce::Slider::RotaryVerticalDrag);
    setTextBoxStyle (juce::Slider::NoTextBox, true, 0, 0);
    setRange (0.0, 1.0, 0.0);
}

void CKnob::setValue (double newValue, juce::NotificationType notification)
{
    setKnobValue (*this, newValue, notification);
}

void CKnob::setImage (const juce::Image& image)
{
    doubleResolution = imageScaleDivisor (image) == 2;
    strip = image;
    if (strip.isNull())
        return;

    const int f = doubleResolution ? 2 : 1;
    const int w = strip.getWidth(), h = strip.getHeight();
    int frameSize;
    // The longer side holds the frames and each frame is a square with the shorter side: a 640x64
    // strip gives 10 horizontal frames of 64 pixels, shown 32x32 when double resolution.
    if (w > h)
    {
        numFrames = w / h;
        frameSize = h;
        vertical = false;
    }
    else
    {
        // A square image counts as vertical with one frame.
        numFrames = h / w;
        frameSize = w;
        vertical = true;
    }
    frameWidth = frameHeight = frameSize / f;
    setSize (frameWidth, frameHeight);
}

void CKnob::setNumFrames (int count)
{
    if (count < 1 || strip.isNull())
        return;

    const int f = doubleResolution ? 2 : 1;
    const int w = strip.getWidth(), h = strip.getHeight();
    // The count is capped at the strip's length in pixels along the frames; e.g. a 64x640 vertical
    // strip with count 20 gives frames of 64x32.
    numFrames = juce::jmin (count, vertical ? h : w);
    if (vertical)
    {
        frameWidth = w / f;
        frameHeight = h / (f * numFrames);
    }
    else
    {
        frameHeight = h / f;
        frameWidth = w / (f * numFrames);
    }
    setSize (frameWidth, frameHeight);
    repaint();
}

int CKnob::getFrameIndex() const
{
    // valueToProportionOfLength is non-const, hence the cast; a non-finite proportion or a maximum
    // not above zero falls back to frame 0.
    double p = const_cast<CKnob*> (this)->valueToProportionOfLength (getValue());
    const double m = getMaximum();
    if (! std::isfinite (p) || ! (m > 0.0))
        p = 0.0;
    // With range 0–1 and 10 frames, value 0.55 gives k = round(0.55 / 0.1) = 6 and frame 5; k of 0
    // gives frame 0 and values past the end stay on the last frame.
    const double k = std::round (p / (m / numFrames));
    return k > 0.0 ? juce::jmin (numFrames - 1, static_cast<int> (k) - 1) : 0;
}

void CKnob::paint (juce::Graphics& g)
{
    if (strip.isNull())
    {
        g.fillAll (juce::Colour (0xFFD3D3D3u));
        return;
    }

    const int f = doubleResolution ? 2 : 1;
    const int index = getFrameIndex();
    const int sourceW = f * frameWidth, sourceH = f * frameHeight;
    // Offset in source pixels of the chosen frame along the strip.
    const int t = static_cast<int> (static_cast<double> (vertical ? sourceH : sourceW) * index);
    g.drawImage (strip, 0, 0, frameWidth, frameHeight, vertical ? 0 : t, vertical ? t : 0, sourceW, sourceH);
}

//==============================================================================
RFader::RFader()
{
    // Starts at full travel without telling the delegate.
    setValue (1.0f, false, false);
}

void RFader::setValue (float newValue, bool byClick, bool notify)
{
    // Unchanged or non-finite values return early, so no repaint or delegate call follows; others
    // are clamped to 0–1.
    if (! std::isfinite (newValue) || newValue == value)
        return;

    value = juce::jlimit (0.0f, 1.0f, newValue);
    repaint();
    if (delegate != nullptr && notify)
        delegate->faderValueChanged (this, byClick);
}

void RFader::setImage (const juce::Image& image)
{
    doubleResolution = imageScaleDivisor (image) == 2;
    thumb = image;
    repaint();
}

void RFader::setVertical (bool shouldBeVertical)
{
    vertical = shouldBeVertical;
    repaint();
}

int RFader::getThumbWidth() const { return thumb.isNull() ? 0 : thumb.getWidth() / (doubleResolution ? 2 : 1); }
int RFader::getThumbHeight() const { return thumb.isNull() ? 0 : thumb.getHeight() / (doubleResolution ? 2 : 1); }
int RFader::getThumbX() const { return static_cast<int> (static_cast<float> (getWidth() - getThumbWidth()) * value); }
// Vertical faders measure from the bottom: height 200, thumb 40 and value 0.25 put the thumb's top
// at 160 * 0.75 = 120.
int RFader::getThumbY() const { return static_cast<int> (static_cast<float> (getHeight() - getThumbHeight()) * (1.0f - value)); }

float RFader::xToValue (int x) const
{
    const int travel = getWidth() - getThumbWidth();
    // Without travel the current value stays; results outside 0–1 are left for setValue to clamp.
    return travel > 0 ? static_cast<float> (x) / static_cast<float> (travel) : value;
}

float RFader::yToValue (int y) const
{
    const int travel = getHeight() - getThumbHeight();
    return travel > 0 ? 1.0f - static_cast<float> (y) / static_cast<float> (travel) : value;
}

void RFader::mouseDown (const juce::MouseEvent& e)
{
    const auto position = e.getMouseDownPosition();
    if (vertical)
    {
        // A press starts a drag only on the thumb; grabOffset keeps the thumb's starting edge so
        // the drag moves it by the mouse's offset.
        const int y = juce::roundToInt (position.y), top = getThumbY();
        if (y >= top && y <= top + getThumbHeight())
        {
            grabOffset = top;
            dragging = true;
        }
    }
    else
    {
        const int x = juce::roundToInt (position.x), left = getThumbX();
        if (x >= left && x <= left + getThumbWidth())
        {
            grabOffset = left;
            dragging = true;
        }
    }
}

void RFader::mouseDrag (const juce::MouseEvent& e)
{
    if (! dragging)
        return;
    const auto offset = e.getOffsetFromDragStart();
    setValue (vertical ? yToValue (offset.y + grabOffset) : xToValue (offset.x + grabOffset), false, true);
}

void RFader::mouseUp (const juce::MouseEvent& e)
{
    // A press off the thumb jumps the value to the release point on mouse up, reported as a click.
    if (! dragging)
        setValue (vertical ? yToValue (e.getPosition().y) : xToValue (e.getPosition().x), true, true);
    dragging = false;
}

void RFader::mouseDoubleClick (const juce::MouseEvent&)
{
    setValue (defaultValue, true, true);
}

void RFader::mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails& wheel)
{
    // The wheel delta is added straight to the 0–1 value; horizontal faders use deltaX when it is
    // more than negligible.
    float delta = wheel.deltaY;
    if (! vertical && std::abs (wheel.deltaX) > 0.001f)
        delta = wheel.deltaX;
    setValue (value + delta, true, true);
}

void RFader::paint (juce::Graphics& g)
{
    // A fader without a thumb image, or disabled, draws nothing.
    if (thumb.isNull() || ! isEnabled())
        return;

    const auto w = static_cast<float> (getThumbWidth()), h = static_cast<float> (getThumbHeight());
    const juce::Rectangle<float> target = vertical ? juce::Rectangle<float> (0.0f, static_cast<float> (getThumbY()), w, h)
                                                   : juce::Rectangle<float> (static_cast<float> (getThumbX()), 0.0f, w, h);
    g.drawImage (thumb, target, juce::RectanglePlacement::stretchToFit);
}

//==============================================================================
CPlayerKeyboard::CPlayerKeyboard (juce::MidiKeyboardState& state)
    : juce::MidiKeyboardComponent (state, juce::MidiKeyboardComponent::horizontalKeyboard)
{
    setScrollButtonsVisible (false);
}

void CPlayerKeyboard::setShowNoteNames (bool shouldShow)
{
    showNoteNames = shouldShow;
    repaint();
}

int CPlayerKeyboard::countWhiteKeys (int lowest, int highest)
{
    int count = 0;
    for (int note = lowest; note <= highest; ++note)
        if (((0x54A >> (note % 12)) & 1) == 0)
            ++count;
    return count;
}

void CPlayerKeyboard::resized()
{
    juce::MidiKeyboardComponent::resized();

    if (getWidth() <= 0)
        return;

    // A range of black keys only has nothing to divide the width by: the
    // keys keep their width.
    const int whiteKeys = countWhiteKeys (getRangeStart(), getRangeEnd());
    if (whiteKeys == 0)
        return;

    // Sizes keys so the range's white keys span the width exactly, e.g. 700 pixels over 14 white
    // keys gives 50; an unchanged width is not set again.
    const auto width = static_cast<float> (static_cast<double> (getWidth()) / whiteKeys);
    if (width > 0.0f && ! juce::approximatelyEqual (width, getKeyWidth()))
        setKeyWidth (width);
}

juce::String CPlayerKeyboard::getWhiteNoteText (int midiNoteNumber)
{
    // An empty string leaves white keys unlabelled.
    return showNoteNames ? juce::MidiKeyboardComponent::getWhiteNoteText (midiNoteNumber) : juce::String();
}
