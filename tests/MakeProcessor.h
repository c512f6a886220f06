#pragma once

#include "plugin/Processor.h"

#include <memory>

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

// A processor made as a host makes one: through the plug-in's entry point.
inline std::unique_ptr<CZSP> makeProcessor()
{
    return std::unique_ptr<CZSP> (static_cast<CZSP*> (createPluginFilter()));
}
