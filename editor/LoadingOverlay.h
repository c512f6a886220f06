#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// A busy indicator: twelve faint petals in a circle; every tick lights the
// next one, which then fades out, so a bright tail runs round the circle.
class CSpinner : public juce::Component, private juce::Timer
{
public:
    static constexpr int tickMilliseconds = 75, fadeMilliseconds = 500;
    static constexpr juce::uint32 colour = 0xFF555555u;
    static constexpr juce::uint8 faintAlpha = 0x4C, litAlpha = 0xCC;

    // One lit petal. It lives only for the instant of its creation: deleted
    // while on screen, it leaves a snapshot of itself that fades out.
    class ProgressPetal : public juce::Component
    {
    public:
        ProgressPetal (juce::AffineTransform transform, juce::Path path);
        ~ProgressPetal() override;
        void paint (juce::Graphics&) override;

    private:
        juce::AffineTransform transform;
        juce::Path path;
    };

    CSpinner();
    ~CSpinner() override;

    juce::AffineTransform getPetalTransform (int position) const;
    // Lights the petal at the current position.
    void spawnPetal();
    // One tick: the next position (1 to 12, then 1 again) is lit.
    void timerCallback() override;
    bool isTicking() const { return isTimerRunning(); }

    int getCurrentPetal() const { return currentPetal; }
    int getNumPositions() const { return positions.size(); }
    float getPosition (int i) const { return positions[i]; }
    juce::Rectangle<float> getPetalBounds() const { return { petalLeft, petalTop, petalWidth, petalHeight }; }

    void paint (juce::Graphics&) override;
    void visibilityChanged() override;

private:
    float petalWidth = 0, petalHeight = 0, petalLeft = 0, petalTop = 0;
    juce::Path petalPath;
    int currentPetal = 0;
    juce::Array<float> positions;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CSpinner)
};

// What covers the editor while an instrument loads: a flat background in
// the instrument's colour, the spinner, "Please wait..." and a progress bar.
class CLoadingComponent : public juce::Component
{
public:
    static constexpr juce::uint32 initialColour = 0xFFD3D3D3u;

    CLoadingComponent();
    ~CLoadingComponent() override;

    // The bar follows this value (0 to 1); outside that range it shows its
    // indeterminate animation. Message thread only.
    double progress = -1.0;
    // Writes progress; a fraction that is not finite is ignored.
    void setProgress (double fraction);

    void setBackgroundColour (juce::Colour colour);
    juce::Colour getBackgroundColour() const { return backgroundColour; }
    // Becomes a visible child over the whole of the parent, above its other children.
    void showOver (juce::Component& parent);
    // Invisible; stays a child of its parent.
    void hide();

    juce::ProgressBar& getProgressBar() { return *progressBar; }
    juce::Label& getHint() { return *hint; }
    CSpinner& getSpinner() { return *spinner; }

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    std::unique_ptr<juce::ProgressBar> progressBar;
    std::unique_ptr<juce::Label> hint;
    std::unique_ptr<CSpinner> spinner;
    juce::Colour backgroundColour { initialColour };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CLoadingComponent)
};
