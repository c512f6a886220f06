#include "plugin/Parameters.h"

#include "engine/Instrument.h"
#include "plugin/Processor.h"
#include "platform/Platform.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace
{
constexpr int glideTimeId = 1;
constexpr int cutoffId = 10;

juce::NormalisableRange<float> makeRange (float minimum, float maximum, float skew = 1.0f)
{
    return { minimum, maximum, 0.0f, skew, false };
}

float MGroupSettings::* groupField (int code)
{
    switch (code)
    {
        case 100: return &MGroupSettings::groupGain;
        case 101: return &MGroupSettings::attackScale;
        case 102: return &MGroupSettings::decayScale;
        case 103: return &MGroupSettings::sustainScale;
        case 104: return &MGroupSettings::releaseScale;
        case 106: return &MGroupSettings::groupPan;
        case 107: return &MGroupSettings::tune;
        default:  return nullptr;
    }
}

constexpr float none = std::numeric_limits<float>::quiet_NaN();

// Set while this thread shows restored values: the parameters' value changes
// then reach no engine field (the state's job writes them).
// The audio thread reads it with every host change: no thread_local, which
// MinGW allocates for on a thread's first use.
platform::ThreadFlag showingRestoredValuesFlag;

bool showingRestoredValues()
{
    return showingRestoredValuesFlag.get();
}

struct ScopedShowingRestoredValues
{
    ScopedShowingRestoredValues() { showingRestoredValuesFlag.set (true); }
    ~ScopedShowingRestoredValues() { showingRestoredValuesFlag.set (false); }
    ScopedShowingRestoredValues (const ScopedShowingRestoredValues&) = delete;
    ScopedShowingRestoredValues& operator= (const ScopedShowingRestoredValues&) = delete;
};

// JUCE keeps these overrides private; the host reaches them through the base.
juce::AudioProcessorParameter& asHostParameter (juce::AudioProcessorParameter& parameter) { return parameter; }

// The field of another settings block at the place `target` has in the engine's.
template <typename Field>
Field fieldIn (const MInstrumentSettings& block, const MInstrumentSettings& engineBlock, const Field* target)
{
    const auto offset = reinterpret_cast<const unsigned char*> (target) - reinterpret_cast<const unsigned char*> (&engineBlock);
    jassert (offset >= 0 && static_cast<std::size_t> (offset) + sizeof (Field) <= sizeof (MInstrumentSettings));
    Field value;
    std::memcpy (&value, reinterpret_cast<const unsigned char*> (&block) + offset, sizeof (value));
    return value;
}

// The normalised value that shows a field's value; false when there is none.
bool normalisedFor (const juce::RangedAudioParameter& parameter, float value, float& normalised)
{
    if (! std::isfinite (value))
        return false;
    normalised = parameter.convertTo0to1 (value);
    return normalised != parameter.getValue();
}
} // namespace

//==============================================================================
CZSPParameter::CZSPParameter (CZSP& o, int id, const juce::String& name, const juce::String& label,
                              float minimum, float maximum, float defaultValue, float* t)
    : juce::AudioParameterFloat (juce::ParameterID (juce::String (id), 0), name,
                                 makeRange (minimum, maximum, id == glideTimeId || id == cutoffId ? 0.2f : 1.0f),
                                 defaultValue, juce::AudioParameterFloatAttributes().withLabel (label)),
      owner (o), target (t), isGlideTime (id == glideTimeId), shownValue (none), fieldWhenShown (none)
{
}

CZSPParameter::~CZSPParameter() = default;

bool CZSPParameter::takeEngineValue (float& normalised)
{
    if (target == nullptr)
        return false;
    const float held = loadSetting (*target);
    // Shown already for this very field value (by a restore or an earlier show).
    if (held == fieldWhenShown.load() && get() == shownValue.load())
        return false;
    if (! normalisedFor (*this, isGlideTime ? held / 1000.0f : held, normalised))
        return false;
    shownValue = convertFrom0to1 (normalised);
    fieldWhenShown = held;
    return true;
}

void CZSPParameter::showRestoredValue (const MInstrumentSettings& restored)
{
    if (target == nullptr)
        return;
    const float value = fieldIn (restored, owner.engine.settings, target);
    if (std::isnan (value))
        return;
    const float normalised = convertTo0to1 (isGlideTime ? value / 1000.0f : value);
    shownValue = convertFrom0to1 (normalised);
    fieldWhenShown = value;
    const ScopedShowingRestoredValues showing;
    asHostParameter (*this).setValue (normalised);
}

void CZSPParameter::valueChanged (float newValue)
{
    // A host may send any bits; a value that is not a number never reaches
    // the engine or a control.
    if (showingRestoredValues() || ! std::isfinite (newValue))
        return;
    if (target != nullptr)
    {
        if (newValue == shownValue.load() && loadSetting (*target) == fieldWhenShown.load())
            return;
        shownValue = none;
        storeSetting (*target, isGlideTime ? newValue * 1000.0f : newValue);
        owner.engine.applySettings();
    }
    owner.requestEditorRefresh();
}

//==============================================================================
CZSPBoolParameter::CZSPBoolParameter (CZSP& o, int id, const juce::String& name, bool defaultValue, std::int32_t* t)
    : juce::AudioParameterBool (juce::ParameterID (juce::String (id), 0), name, defaultValue),
      owner (o), target (t)
{
}

CZSPBoolParameter::~CZSPBoolParameter() = default;

bool CZSPBoolParameter::takeEngineValue (float& normalised)
{
    if (target == nullptr)
        return false;
    const std::int32_t held = loadSetting (*target);
    const bool on = held != 0;
    if (on == get())
        return false;
    normalised = on ? 1.0f : 0.0f;
    shownValue = on ? 1 : 0;
    fieldWhenShown = held;
    return true;
}

void CZSPBoolParameter::showRestoredValue (const MInstrumentSettings& restored)
{
    if (target == nullptr)
        return;
    const std::int32_t value = fieldIn (restored, owner.engine.settings, target);
    shownValue = value != 0 ? 1 : 0;
    fieldWhenShown = value;
    const ScopedShowingRestoredValues showing;
    asHostParameter (*this).setValue (value != 0 ? 1.0f : 0.0f);
}

void CZSPBoolParameter::valueChanged (bool newValue)
{
    if (showingRestoredValues())
        return;
    if (target != nullptr)
    {
        if ((newValue ? 1 : 0) == shownValue.load() && loadSetting (*target) == fieldWhenShown.load())
            return;
        shownValue = -1;
        storeSetting (*target, std::int32_t (newValue ? 1 : 0));
        owner.engine.applySettings();
    }
    owner.requestEditorRefresh();
}

//==============================================================================
CZSPGroupParameter::CZSPGroupParameter (CZSP& o, int code, const juce::String& name, const juce::String& label,
                                        float minimum, float maximum, float defaultValue, int index)
    : juce::AudioParameterFloat (juce::ParameterID (juce::String (index) + " " + juce::String (code), 0), name,
                                 makeRange (minimum, maximum), defaultValue,
                                 juce::AudioParameterFloatAttributes().withLabel (label)),
      owner (o), groupIndex (index), field (groupField (code)), shownValue (none), fieldWhenShown (none)
{
}

bool CZSPGroupParameter::takeEngineValue (float& normalised)
{
    const auto* group = owner.engine.getGroup (groupIndex);
    if (group == nullptr || field == nullptr)
        return false;
    const float held = loadSetting (group->settings.*field);
    if (held == fieldWhenShown.load() && get() == shownValue.load())
        return false;
    if (! normalisedFor (*this, held, normalised))
        return false;
    shownValue = convertFrom0to1 (normalised);
    fieldWhenShown = held;
    return true;
}

CZSPGroupParameter::~CZSPGroupParameter() = default;

void CZSPGroupParameter::showRestoredValue (const MGroupSettings* restored)
{
    if (field == nullptr)
        return;
    // A value still waiting for the groups is the host's older one.
    writePending.store (false, std::memory_order_release);

    float normalised = asHostParameter (*this).getDefaultValue();
    shownValue = none;
    fieldWhenShown = none;
    if (restored != nullptr)
    {
        const float value = restored->*field;
        if (std::isnan (value))
            return;
        normalised = convertTo0to1 (value);
        shownValue = convertFrom0to1 (normalised);
        fieldWhenShown = value;
    }
    const ScopedShowingRestoredValues showing;
    asHostParameter (*this).setValue (normalised);
}

void CZSPGroupParameter::valueChanged (float newValue)
{
    if (showingRestoredValues() || ! std::isfinite (newValue))
        return;
    writePending.store (true, std::memory_order_release);
    applyPendingWrite();
    owner.requestEditorRefresh();
}

void CZSPGroupParameter::applyPendingWrite()
{
    if (! writePending.load (std::memory_order_acquire))
        return;

    auto& engine = owner.engine;

    // Groups are only touched under the structure lock: a load deletes them
    // while holding it.
    const MInstrument::ScopedStructureTry structure (engine);
    if (! structure)
    {
        // A load or restore replacing the groups brings its own values; the
        // write is dropped. Any other holder is brief: keep it pending.
        if (owner.isBusy())
            writePending.store (false, std::memory_order_release);
        return;
    }

    if (writePending.exchange (false, std::memory_order_acq_rel))
    {
        if (auto* group = engine.getGroup (groupIndex))
        {
            const float value = get();
            const bool alreadyHeld = field != nullptr && value == shownValue.load()
                                     && loadSetting (group->settings.*field) == fieldWhenShown.load();
            if (! alreadyHeld)
            {
                shownValue = none;
                if (field != nullptr)
                    storeSetting (group->settings.*field, value);
                group->updateZones();
            }
        }
    }
}

void showEngineValues (CZSP& processor)
{
    struct Shown
    {
        juce::AudioProcessorParameter* parameter;
        float normalised;
    };
    std::vector<Shown> shown;

    {
        if (processor.isBusy() || processor.isShowingStateAhead())
            return;
        const MInstrument::ScopedStructureTry structure (processor.engine);
        if (! structure)
            return;

        for (auto* parameter : processor.getParameters())
        {
            float normalised = 0.0f;
            bool moved = false;
            if (auto* p = dynamic_cast<CZSPParameter*> (parameter))
                moved = p->takeEngineValue (normalised);
            else if (auto* b = dynamic_cast<CZSPBoolParameter*> (parameter))
                moved = b->takeEngineValue (normalised);
            else if (auto* g = dynamic_cast<CZSPGroupParameter*> (parameter))
                moved = g->takeEngineValue (normalised);
            if (moved)
                shown.push_back ({ parameter, normalised });
        }
    }

    // Outside the structure: a group value arriving here takes it itself.
    for (const auto& s : shown)
    {
        s.parameter->beginChangeGesture();
        s.parameter->setValueNotifyingHost (s.normalised);
        s.parameter->endChangeGesture();
    }
}

void showRestoredValues (CZSP& processor, const pluginstate::StateBody& body)
{
    if (! body.hasSettings)
        return;

    for (auto* parameter : processor.getParameters())
    {
        if (auto* p = dynamic_cast<CZSPParameter*> (parameter))
            p->showRestoredValue (body.settings);
        else if (auto* b = dynamic_cast<CZSPBoolParameter*> (parameter))
            b->showRestoredValue (body.settings);
        else if (auto* g = dynamic_cast<CZSPGroupParameter*> (parameter); g != nullptr && body.hasAllGroups())
        {
            // Matched by position, as the restore matches groups.
            const auto index = static_cast<std::size_t> (g->getGroupIndex());
            g->showRestoredValue (index < body.groups.size() ? &body.groups[index] : nullptr);
        }
    }
}

void applyPendingParameterWrites (juce::AudioProcessor& processor)
{
    for (auto* parameter : processor.getParameters())
        if (auto* groupParameter = dynamic_cast<CZSPGroupParameter*> (parameter))
            groupParameter->applyPendingWrite();
}

//==============================================================================
juce::AudioProcessorParameterGroup createParameterTree (CZSP& owner)
{
    auto& s = owner.engine.settings;

    auto floatParameter = [&owner] (int id, const char* name, const char* label, float minimum, float maximum,
                                    float defaultValue, float* target) {
        return std::make_unique<CZSPParameter> (owner, id, name, label, minimum, maximum, defaultValue, target);
    };
    auto switchParameter = [&owner] (int id, const char* name, std::int32_t* target) {
        return std::make_unique<CZSPBoolParameter> (owner, id, name, false, target);
    };

    auto instrument = std::make_unique<juce::AudioProcessorParameterGroup> ("instrument", "Instrument Parameters", "-");
    instrument->addChild (floatParameter (2, "Gain", "dB", -60.0f, 6.0f, 0.0f, &s.gain),
                          floatParameter (3, "Pan", "", -1.0f, 1.0f, 0.0f, &s.pan),
                          floatParameter (1, "Glide Time", "s", 0.0f, 1.0f, 0.0f, &s.glideTime),
                          floatParameter (10, "Filter Cutoff Frequency", "", 0.0f, 1.0f, 1.0f, &s.cutoff),
                          floatParameter (4, "LFO Rate", "hz", 0.001f, 20.0f, 1.0f, &s.lfoRate),
                          floatParameter (5, "LFO Depth", "", 0.0f, 1.0f, 1.0f, &s.lfoDepth));

    auto distortion = std::make_unique<juce::AudioProcessorParameterGroup> ("dist", "Distortion Parameters", "-");
    distortion->addChild (switchParameter (200, "Distortion Enable", &s.distortionOn),
                          floatParameter (400, "Distortion Drive", "", 0.0f, 1.0f, 0.0f, &s.distortionDrive),
                          floatParameter (401, "Distortion Gain", "", 0.0f, 1.0f, 0.0f, &s.distortionGain),
                          floatParameter (402, "Distortion Mix", "", 0.0f, 1.0f, 0.0f, &s.distortionMix));

    auto delay = std::make_unique<juce::AudioProcessorParameterGroup> ("delay", "Delay Parameters", "-");
    delay->addChild (switchParameter (201, "Delay Enable", &s.delayOn),
                     floatParameter (405, "Delay Time", "s", 0.0f, 8.0f, 0.0f, &s.delayTime),
                     floatParameter (406, "Delay Feedback", "", 0.0f, 1.0f, 0.0f, &s.delayFeedback),
                     floatParameter (407, "Delay Mix", "", 0.0f, 1.0f, 0.0f, &s.delayMix));

    // "Mod" before "Frequency" although their IDs run the other way.
    auto chorus = std::make_unique<juce::AudioProcessorParameterGroup> ("chorus", "Chorus Parameters", "-");
    chorus->addChild (switchParameter (202, "Chorus Enable", &s.chorusOn),
                      floatParameter (409, "Chorus Mod", "", 0.0f, 1.0f, 0.0f, &s.chorusDepth),
                      floatParameter (408, "Chorus Frequency", "", 0.0f, 1.0f, 0.0f, &s.chorusRate),
                      floatParameter (410, "Chorus Mix", "", 0.0f, 1.0f, 0.0f, &s.chorusMix));

    auto reverb = std::make_unique<juce::AudioProcessorParameterGroup> ("reverb", "Reverb Parameters", "-");
    reverb->addChild (switchParameter (203, "Reverb Enable", &s.reverbOn),
                      floatParameter (411, "Reverb Size", "", 0.0f, 1.0f, 0.0f, &s.reverbSize),
                      floatParameter (412, "Reverb Damping", "", 0.0f, 1.0f, 0.0f, &s.reverbDamping),
                      floatParameter (413, "Reverb Width", "", 0.0f, 1.0f, 0.0f, &s.reverbWidth),
                      floatParameter (414, "Reverb Mix", "", 0.0f, 1.0f, 0.0f, &s.reverbMix));

    auto effects = std::make_unique<juce::AudioProcessorParameterGroup> ("fxs", "Effect Parameters", "-");
    effects->addChild (std::move (distortion), std::move (delay), std::move (chorus), std::move (reverb));

    auto groups = std::make_unique<juce::AudioProcessorParameterGroup> ("groups", "Group Parameters", "-");
    for (int k = 1; k <= 10; ++k)
    {
        // The trailing blank is part of the ID and of every name built on it.
        const juce::String prefix = "Group " + juce::String (k) + " ";
        const int index = k - 1;
        auto groupParameter = [&] (int code, const char* word, const char* label, float minimum, float maximum,
                                   float defaultValue) {
            return std::make_unique<CZSPGroupParameter> (owner, code, prefix + word, label, minimum, maximum,
                                                         defaultValue, index);
        };

        auto group = std::make_unique<juce::AudioProcessorParameterGroup> (prefix, prefix + " Parameters", "-");
        group->addChild (groupParameter (100, "Gain", "dB", -60.0f, 6.0f, 0.0f),
                         groupParameter (106, "Pan", "", -1.0f, 1.0f, 0.0f),
                         groupParameter (107, "Tune", "semitone", -12.0f, 12.0f, 0.0f),
                         groupParameter (101, "Attack", "", 0.0f, 2.0f, 1.0f),
                         groupParameter (102, "Decay", "", 0.0f, 2.0f, 1.0f),
                         groupParameter (103, "Sustain", "", 0.0f, 2.0f, 1.0f),
                         groupParameter (104, "Release", "", 0.0f, 2.0f, 1.0f));
        groups->addChild (std::move (group));
    }

    juce::AudioProcessorParameterGroup tree;
    tree.addChild (std::move (instrument), std::move (effects), std::move (groups));
    return tree;
}
