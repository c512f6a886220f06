#pragma once

#include <juce_graphics/juce_graphics.h>

// What the processor asks of its editor. Called on the message thread only,
// on the editor that is active at that moment.
class CZSPEditorLink
{
public:
    virtual void setLoadingColour (juce::Colour colour) = 0;
    virtual void showLoadingOverlay (int delayMilliseconds) = 0;
    virtual void hideLoadingOverlay() = 0;
    virtual void setLoadingProgress (float fraction) = 0;
    virtual void rebuildPlayer() = 0;
    virtual void refreshControls() = 0;

protected:
    ~CZSPEditorLink() = default;
};
