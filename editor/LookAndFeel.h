#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The plug-in's look and feel. One instance serves every processor of the
// process (see CZSP): the desktop default must never point at an object that
// one of several instances has already deleted, and editors never set their
// own.
class CLookAndFeel : public juce::LookAndFeel_V3
{
public:
    CLookAndFeel();

    juce::Font getPopupMenuFont() override;
    void drawMenuBarBackground (juce::Graphics&, int width, int height, bool isMouseOverBar,
                                juce::MenuBarComponent&) override;
    void drawComboBox (juce::Graphics&, int width, int height, bool isButtonDown, int buttonX, int buttonY,
                       int buttonW, int buttonH, juce::ComboBox&) override;
    void paintToolbarBackground (juce::Graphics&, int, int, juce::Toolbar&) override {}
};
