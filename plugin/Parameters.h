// The host's 93 parameters. Each one writes one settings field of the engine.
// A restored state shows its values at once (showRestoredValues), and after a
// load or a restore the host is shown the engine's values (showEngineValues);
// neither is written back into the engine.
#pragma once

#include "engine/instrument/Group.h"
#include "engine/instrument/SettingsFields.h"
#include "plugin/State.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>

class CZSP;

// A continuous instrument or effect setting.
class CZSPParameter : public juce::AudioParameterFloat
{
public:
    CZSPParameter (CZSP& owner, const settingsfields::HostParameterDescriptor& descriptor, float* target);
    ~CZSPParameter() override;

    // Message thread, with the engine's structure held. Records the engine's
    // value as the one to show; false when the host's value shows it already.
    bool takeEngineValue (float& normalised);

    // Shows the value a restore will write from this block; see showRestoredValues.
    void showRestoredValue (const MInstrumentSettings& restored);

protected:
    void valueChanged (float newValue) override;

private:
    CZSP& owner;
    float* const target;
    const float fieldPerHostUnit; // the host may see seconds where the engine keeps milliseconds
    // The value last shown from the engine and the field it came from. While
    // the field still holds it, that value arriving back from the host is
    // not written again (a round trip through the host's normalised value
    // would otherwise change the field by a rounding step).
    std::atomic<float> shownValue, fieldWhenShown;

    JUCE_DECLARE_NON_COPYABLE (CZSPParameter)
};

// An effect switch.
class CZSPBoolParameter : public juce::AudioParameterBool
{
public:
    CZSPBoolParameter (CZSP& owner, const settingsfields::HostParameterDescriptor& descriptor, std::int32_t* target);
    ~CZSPBoolParameter() override;

    bool takeEngineValue (float& normalised);
    void showRestoredValue (const MInstrumentSettings& restored);

protected:
    void valueChanged (bool newValue) override;

private:
    CZSP& owner;
    std::int32_t* const target;
    std::atomic<int> shownValue { -1 }, fieldWhenShown { 0 };

    JUCE_DECLARE_NON_COPYABLE (CZSPBoolParameter)
};

// One setting of the group at a fixed index of whatever instrument is loaded.
class CZSPGroupParameter : public juce::AudioParameterFloat
{
public:
    CZSPGroupParameter (CZSP& owner, const settingsfields::HostParameterDescriptor& descriptor, int groupIndex);
    ~CZSPGroupParameter() override;

    // Writes a value that found the engine's groups busy. Any thread; never waits.
    void applyPendingWrite();

    // As above; a group the instrument does not have keeps the host's value.
    bool takeEngineValue (float& normalised);

    // The block's value, or the default when the state holds no such group.
    void showRestoredValue (const MGroupSettings* restored);

    int getGroupIndex() const noexcept { return groupIndex; }

protected:
    void valueChanged (float newValue) override;

private:
    CZSP& owner;
    const int groupIndex;
    // Resolved once here: the audio thread must not parse the ID per change.
    const std::size_t fieldOffset;
    float& groupField (MGroupSettings& settings) const noexcept { return settingsfields::fieldOf<float> (settings, fieldOffset); }
    std::atomic<bool> writePending { false };
    std::atomic<float> shownValue, fieldWhenShown;

    JUCE_DECLARE_NON_COPYABLE (CZSPGroupParameter)
};

// The whole tree in host order: "instrument", "fxs" and "groups".
juce::AudioProcessorParameterGroup createParameterTree (CZSP& owner);

// Message thread, after a load or a restore: every parameter takes the
// engine's value and the host is told of each one that moved. Nothing is
// written into the engine. Skipped while a load or restore runs, and while
// the parameters show a restored state whose job has not run yet; those
// jobs' own ends show the values again.
void showEngineValues (CZSP& processor);

// The host's calling thread, inside setStateInformation, before the state's
// job is queued: every parameter shows the value the restore will put in
// force, taken from the limited body. Group parameters whose group the state
// holds show its block, the others their default; with the group part
// incomplete they keep what they show. Nothing is written into the engine,
// and the host is not notified (it reads the values when the call returns).
void showRestoredValues (CZSP& processor, const pluginstate::StateBody& limitedBody);

// Gives the engine the group values that arrived while the render held the
// groups. Call at the start of every block, before the render.
void applyPendingParameterWrites (juce::AudioProcessor& processor);
