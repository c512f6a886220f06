/*
 * Keeps one CLookAndFeel for the whole process and makes it the desktop default. Each holder made
 * by makeSharedLookAndFeel moves once from waiting to installed to released. Each holder keeps a
 * SharedResourcePointer, so all holders share one look and feel, which is deleted when the last of
 * them lets go. CLookAndFeel itself sets a few colours and draws menu bars and combo boxes.
 */
#include "editor/LookAndFeel.h"

#include "plugin/EditorFactory.h"

#include <optional>

namespace
{
class SharedLookAndFeel final : public CSharedLookAndFeel
{
public:
    void install() override
    {
        // Message thread only. A second install, or one after release, does nothing.
        JUCE_ASSERT_MESSAGE_MANAGER_IS_LOCKED
        if (state != State::waiting)
            return;
        state = State::installed;
        instance.emplace();
        auto& desktop = juce::Desktop::getInstance();
        if (&desktop.getDefaultLookAndFeel() != &instance->get())
            desktop.setDefaultLookAndFeel (&instance->get()); // tells every component on the desktop
    }

    void release() override
    {
        JUCE_ASSERT_MESSAGE_MANAGER_IS_LOCKED
        const bool wasInstalled = state == State::installed;
        state = State::released;
        if (! wasInstalled)
            return;
        // The desktop must not keep pointing at a look and feel that goes.
        if (instance->getReferenceCount() == 1
            && &juce::Desktop::getInstance().getDefaultLookAndFeel() == &instance->get())
            juce::Desktop::getInstance().setDefaultLookAndFeel (nullptr);
        instance.reset();
    }

    juce::LookAndFeel* get() const override
    {
        // Null before install and after release.
        return instance.has_value() ? &instance->get() : nullptr;
    }

private:
    enum class State { waiting, installed, released };
    State state = State::waiting;
    std::optional<juce::SharedResourcePointer<CLookAndFeel>> instance;
};
} // namespace

std::shared_ptr<CSharedLookAndFeel> makeSharedLookAndFeel()
{
    return std::make_shared<SharedLookAndFeel>();
}

CLookAndFeel::CLookAndFeel()
{
    setColour (juce::TextButton::buttonColourId, juce::Colour (0xFFFFFAFAu));
    setColour (juce::ScrollBar::thumbColourId, juce::Colour (0xFFD3D3D3u));
    setColour (juce::ProgressBar::backgroundColourId, juce::Colour (0xFF00FFFFu));
    setColour (juce::ProgressBar::foregroundColourId, juce::Colour (0xFF87CEEBu));
}

juce::Font CLookAndFeel::getPopupMenuFont()
{
    return juce::Font (15.0f);
}

void CLookAndFeel::drawMenuBarBackground (juce::Graphics& g, int width, int height, bool, juce::MenuBarComponent&)
{
    g.setColour (juce::Colour (0xFFD3D3D3u));
    g.fillRect (0, 0, width, height);
}

void CLookAndFeel::drawComboBox (juce::Graphics& g, int width, int height, bool isButtonDown, int buttonX,
                                 int buttonY, int buttonW, int buttonH, juce::ComboBox& box)
{
    const bool enabled = box.isEnabled();

    g.fillAll (box.findColour (juce::ComboBox::backgroundColourId));

    // The focused outline keeps the box's own outline colour, only thicker.
    g.setColour (box.findColour (juce::ComboBox::outlineColourId));
    g.drawRect (0, 0, width, height, enabled && box.hasKeyboardFocus (false) ? 2 : 1);

    // How far the button lozenge is inset: 0.3 when disabled, 1.2 when pressed, 0.5 otherwise.
    const float outline = ! enabled ? 0.3f : (isButtonDown ? 1.2f : 0.5f);

    const auto buttonColour = box.findColour (juce::ComboBox::buttonColourId);
    // hasKeyboardFocus (true) also counts focus held by a child of the box.
    auto base = buttonColour.withMultipliedSaturation (box.hasKeyboardFocus (true) ? 1.3f : 0.9f);
    if (isButtonDown)
        base = base.contrasting (0.2f);
    base = base.withMultipliedAlpha (enabled ? 1.0f : 0.5f);

    // A fully transparent button colour leaves out the lozenge but still draws the arrows.
    if (buttonColour.getAlpha() != 0)
        drawGlassLozenge (g, (float) buttonX + outline, (float) buttonY + outline, (float) buttonW - outline * 2.0f,
                          (float) buttonH - outline * 2.0f, base, outline, -1.0f, true, true, true, true);

    if (enabled)
    {
        const auto bx = (float) buttonX, by = (float) buttonY, bw = (float) buttonW, bh = (float) buttonH;
        // Two arrows: the upper one spans 25% to 45% of the button's height, the lower one 55% to
        // 75%.
        const float arrowTop = 0.45f - 0.2f;
        juce::Path p;
        p.addTriangle (bx + bw * 0.5f, by + bh * arrowTop, bx + bw * 0.7f, by + bh * 0.45f, bx + bw * 0.3f,
                       by + bh * 0.45f);
        p.addTriangle (bx + bw * 0.5f, by + bh * 0.75f, bx + bw * 0.7f, by + bh * 0.55f, bx + bw * 0.3f,
                       by + bh * 0.55f);
        g.setColour (box.findColour (juce::ComboBox::arrowColourId));
        g.fillPath (p);
    }
}
