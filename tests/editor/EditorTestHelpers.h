#pragma once

#include "editor/PanelSnapshot.h"
#include "tools/testkit/InstrumentWriter.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <string>
#include <vector>

namespace editortest
{
// Runs JUCE's message queue for a while (the plug-in build has no modal loops).
void pumpMessages (int milliseconds);
// Runs every message posted before this call (and any they post meanwhile
// that come before a marker posted now); false when they take over 10 s.
bool drainMessages();

// A PNG of one colour per square frame, frames stacked (or side by side).
testkit::Bytes framesPng (int frameSize, int frames, bool sideBySide, std::uint32_t (*colourOf) (int frame));
testkit::Bytes solidPng (int width, int height, std::uint32_t argb);
// A compressed all-black grey PNG: a few kilobytes that decode to many pixels.
testkit::Bytes blackPng (int width, int height);

// Distinct opaque colour of a frame.
std::uint32_t frameColour (int frame);

// What the component draws, on a transparent background.
juce::Image render (juce::Component& component);
std::uint32_t pixel (const juce::Image& image, int x, int y);

// A snapshot of an instrument with only a layout text (and no image).
CPanelSnapshot withLayout (const std::string& layout, juce::uint32 colour = 0xFF202020u);

// Compares with tests/editor/reference/<name>.png (rewritten when
// ZSP_UPDATE_REFERENCES is set): fails when more than 0.5 % of the pixels
// differ by more than 24 in a channel.
void expectMatchesReference (const juce::Image& image, const juce::String& name);
} // namespace editortest
