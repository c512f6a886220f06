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

// A processor's share of the plug-in's look and feel. One look and feel
// serves every processor of the process and is the desktop's default while
// any of them holds it. Made, installed and given back on the message thread
// only (or with its lock held): JUCE's desktop and look and feel are not for
// other threads, and hosts make and delete processors on threads of their
// own. The share itself may be made and dropped on any thread.
class CSharedLookAndFeel
{
public:
    virtual ~CSharedLookAndFeel() = default;
    // Takes the shared look and feel (made on first use) and makes it the
    // desktop's default, telling every component on the desktop. Once: later
    // calls, and any after release(), do nothing.
    virtual void install() = 0;
    // Gives it back; the last holder takes it out of the desktop and deletes it.
    virtual void release() = 0;
    // The look and feel while installed, else null.
    virtual juce::LookAndFeel* get() const = 0;
};

std::shared_ptr<CSharedLookAndFeel> makeSharedLookAndFeel();
