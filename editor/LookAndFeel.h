#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The plug-in's look and feel. One instance serves every processor of the
// process (see CZSP): the desktop default must never point at an object that
// one of several instances has already deleted.
class CLookAndFeel : public juce::LookAndFeel_V4
{
public:
    CLookAndFeel() = default;
};
