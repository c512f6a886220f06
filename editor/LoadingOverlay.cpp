/*
 * Covers a parent while it loads. CLoadingComponent lays a flat background, a CSpinner, a hint
 * label and a progress bar over the parent. The spinner ticks only while it is visible. On each
 * tick it creates a lit ProgressPetal and lets it go at once, and the petal's destructor hands it
 * to the desktop animator to fade. The spinner paints the faint ring itself, from petal geometry
 * that it works out again on every paint.
 */
#include "editor/LoadingOverlay.h"

#include <cmath>

CSpinner::ProgressPetal::ProgressPetal (juce::AffineTransform t, juce::Path p)
    : transform (t), path (std::move (p))
{
    setInterceptsMouseClicks (false, false);
}

CSpinner::ProgressPetal::~ProgressPetal()
{
    // The animator snapshots the petal into a proxy inside the spinner and
    // fades that; the spinner deletes the proxy when it goes first.
    if (isShowing())
        juce::Desktop::getInstance().getAnimator().fadeOut (this, fadeMilliseconds);
}

void CSpinner::ProgressPetal::paint (juce::Graphics& g)
{
    if (g.getClipBounds().isEmpty() || path.isEmpty())
        return;
    g.setColour (juce::Colour (colour).withAlpha (litAlpha));
    g.fillPath (path, transform);
}

//==============================================================================
CSpinner::CSpinner()
{
    // Turns in single precision, as many as fit up to a whole turn: 13, the
    // last one lying on the first.
    for (float position = 0.0f; position <= 1.0f; position += 0.0833f)
        positions.add (position);
    setInterceptsMouseClicks (false, false);
    setBufferedToImage (true);
}

CSpinner::~CSpinner()
{
    stopTimer();
    deleteAllChildren();
}

juce::AffineTransform CSpinner::getPetalTransform (int position) const
{
    // The pivot lies above the petal, near the centre: for a height of 50, petalTop is 36.8 and
    // the pivot's y is 36.8 - 13.2 / 1.1, about 24.9.
    return juce::AffineTransform::rotation (positions[position] * 6.2831855f, petalLeft + petalWidth * 0.5f,
                                            petalTop - petalHeight / 1.1f);
}

void CSpinner::spawnPetal()
{
    // The petal is deleted while showing when this function returns, which starts its fade. Its
    // shape comes from petalPath, which stays empty until the first paint, and an empty path
    // paints nothing.
    auto petal = std::make_unique<ProgressPetal> (getPetalTransform (currentPetal), petalPath);
    addAndMakeVisible (*petal);
    petal->setBounds (getLocalBounds());
}

void CSpinner::timerCallback()
{
    // Cycles through 1 to 12 and skips 0, since position 12 is almost a whole turn and lies on 0.
    currentPetal = currentPetal < positions.size() - 1 ? currentPetal + 1 : 1;
    spawnPetal();
}

void CSpinner::paint (juce::Graphics& g)
{
    const float w = static_cast<float> (getWidth()), h = static_cast<float> (getHeight());
    // Geometry is worked out from the current size on every paint; for a width of 50, a petal is
    // about 4.5 wide with its left edge at 22.7.
    petalWidth = w / 11.0f;
    petalHeight = h / 3.8f;
    petalLeft = w * 0.5f - petalWidth * 0.5f;
    petalTop = h - petalHeight;

    petalPath.clear();
    petalPath.addRoundedRectangle (petalLeft, petalTop, petalWidth, petalHeight, h / 40.0f, h / 40.0f,
                                   true, true, true, true);

    if (g.getClipBounds().isEmpty() || petalPath.isEmpty())
        return;
    g.setColour (juce::Colour (colour).withAlpha (faintAlpha));
    // Draws positions 0 to 11, leaving out the thirteenth, which lies on the first.
    for (int i = 0; i <= positions.size() - 2; ++i)
        g.fillPath (petalPath, getPetalTransform (i));
}

void CSpinner::visibilityChanged()
{
    if (isVisible())
        startTimer (tickMilliseconds);
    else
        stopTimer();
}

//==============================================================================
CLoadingComponent::CLoadingComponent()
{
    setOpaque (false);
    progress = -1.0;
    // The bar reads progress by reference, so setProgress needs no call on the bar.
    progressBar = std::make_unique<juce::ProgressBar> (progress);
    addAndMakeVisible (*progressBar);
    hint = std::make_unique<juce::Label> ("Hint", "Please wait...");
    hint->setJustificationType (juce::Justification::centred);
    addAndMakeVisible (*hint);
    spinner = std::make_unique<CSpinner>();
    addAndMakeVisible (*spinner);
}

CLoadingComponent::~CLoadingComponent()
{
    // The children are detached before the unique_ptr members delete them.
    removeAllChildren();
}

void CLoadingComponent::setProgress (double fraction)
{
    if (std::isfinite (fraction))
        progress = fraction;
}

void CLoadingComponent::setBackgroundColour (juce::Colour colour)
{
    backgroundColour = colour;
    hint->setColour (juce::Label::textColourId, colour.contrasting (0.7f));
    progressBar->setColour (juce::ProgressBar::foregroundColourId, colour.contrasting (0.5f));
    progressBar->setColour (juce::ProgressBar::backgroundColourId, colour);
    repaint();
}

void CLoadingComponent::showOver (juce::Component& parent)
{
    parent.addAndMakeVisible (*this);
    toFront (false);
    setVisible (true);
    setBounds (0, 0, parent.getWidth(), parent.getHeight());
}

void CLoadingComponent::hide()
{
    setVisible (false);
}

void CLoadingComponent::paint (juce::Graphics& g)
{
    g.fillAll (backgroundColour);
}

void CLoadingComponent::resized()
{
    const int w = getWidth(), h = getHeight();
    // For a 600x250 overlay, the spinner sits at (275, 62), the hint runs from y 122 to 172, and
    // the bar sits at (50, 182), 500 wide.
    spinner->setBounds ((w - 50) / 2, (h - 125) / 2, 50, 50);
    hint->setBounds (0, spinner->getBottom() + 10, w, 50);
    progressBar->setBounds (50, hint->getBottom() + 10, w - 100, 25);
}
