// The host's 93 parameters. Each one writes one settings field of the engine
// and nothing flows back: loads, restores, the editor and MIDI change the
// engine without moving the host's values.
#pragma once

#include "engine/Group.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>

class CZSP;

// A continuous instrument or effect setting.
class CZSPParameter : public juce::AudioParameterFloat
{
public:
    CZSPParameter (CZSP& owner, int id, const juce::String& name, const juce::String& label,
                   float minimum, float maximum, float defaultValue, float* target);
    ~CZSPParameter() override;

protected:
    void valueChanged (float newValue) override;

private:
    CZSP& owner;
    float* const target;
    const bool isGlideTime; // the host sees seconds, the engine keeps milliseconds

    JUCE_DECLARE_NON_COPYABLE (CZSPParameter)
};

// An effect switch.
class CZSPBoolParameter : public juce::AudioParameterBool
{
public:
    CZSPBoolParameter (CZSP& owner, int id, const juce::String& name, bool defaultValue, std::int32_t* target);
    ~CZSPBoolParameter() override;

protected:
    void valueChanged (bool newValue) override;

private:
    CZSP& owner;
    std::int32_t* const target;

    JUCE_DECLARE_NON_COPYABLE (CZSPBoolParameter)
};

// One setting of the group at a fixed index of whatever instrument is loaded.
class CZSPGroupParameter : public juce::AudioParameterFloat
{
public:
    CZSPGroupParameter (CZSP& owner, int code, const juce::String& name, const juce::String& label,
                        float minimum, float maximum, float defaultValue, int groupIndex);
    ~CZSPGroupParameter() override;

    // Writes a value that found the engine's groups busy. Any thread; never waits.
    void applyPendingWrite();

protected:
    void valueChanged (float newValue) override;

private:
    CZSP& owner;
    const int groupIndex;
    // Resolved once here: the audio thread must not parse the ID per change.
    float MGroupSettings::* const field;
    std::atomic<bool> writePending { false };

    JUCE_DECLARE_NON_COPYABLE (CZSPGroupParameter)
};

// The whole tree in host order: "instrument", "fxs" and "groups".
juce::AudioProcessorParameterGroup createParameterTree (CZSP& owner);

// Gives the engine the group values that arrived while the render held the
// groups. Call at the start of every block, before the render.
void applyPendingParameterWrites (juce::AudioProcessor& processor);
