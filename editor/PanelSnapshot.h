#pragma once

#include <juce_graphics/juce_graphics.h>

#include <cstdint>
#include <string>
#include <vector>

class MInstrument;

// What the panel shows of an instrument, copied in one piece so that the
// editor never reads engine structures that a load may be replacing.
struct CPanelSnapshot
{
    std::string layout;
    std::vector<std::uint8_t> image;
    juce::uint32 colour = 0;
    std::string name;
    std::vector<std::string> groupNames;
    int selectedGroup = -1;

    // Copies under the engine's structure lock, taken only if free: false
    // (and this left unchanged) while a load or restore holds it.
    bool take (MInstrument& engine);
};
