#pragma once

#include <memory>

namespace juce
{
class AudioProcessorEditor;
class LookAndFeel;
} // namespace juce

class CZSP;

// What the processor needs from the editor layer, defined there: the plug-in
// never includes an editor header, so the editor can change without
// rebuilding the processor's dependants.

// A new editor for the processor. Message thread.
juce::AudioProcessorEditor* createPluginEditor (CZSP& processor);

// The plug-in's look and feel. One instance serves every processor of the
// process and goes with its last holder; the processor makes it the desktop
// default and, as the last holder, takes it back out.
class CSharedLookAndFeel
{
public:
    virtual ~CSharedLookAndFeel() = default;
    virtual juce::LookAndFeel& get() = 0;
    // Holders of the shared instance, this one included.
    virtual int getReferenceCount() const = 0;
};

std::unique_ptr<CSharedLookAndFeel> acquireSharedLookAndFeel();
