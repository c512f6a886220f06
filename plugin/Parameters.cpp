#include "plugin/Parameters.h"

#include "engine/instrument/Instrument.h"
#include "plugin/Processor.h"
#include "platform/Platform.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace
{
juce::NormalisableRange<float> makeRange (const settingsfields::HostParameterDescriptor& d)
{
    return { d.minimum, d.maximum, 0.0f, d.skew, false };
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
CZSPParameter::CZSPParameter (CZSP& o, const settingsfields::HostParameterDescriptor& d, float* t)
    : juce::AudioParameterFloat (juce::ParameterID (juce::String (d.id), 0), d.name, makeRange (d), d.defaultValue,
                                 juce::AudioParameterFloatAttributes().withLabel (d.label)),
      owner (o), target (t), fieldPerHostUnit (d.fieldPerHostUnit), shownValue (none), fieldWhenShown (none)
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
    if (! normalisedFor (*this, held / fieldPerHostUnit, normalised))
        return false;
    shownValue = convertFrom0to1 (normalised);
    fieldWhenShown = held;
    return true;
}

void CZSPParameter::showRestoredValue (const MInstrumentSettings& restored)
{
    if (target == nullptr)
        return;
    const float value = fieldIn (restored, owner.getEngine().getSettings(), target);
    if (std::isnan (value))
        return;
    const float normalised = convertTo0to1 (value / fieldPerHostUnit);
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
        storeSetting (*target, newValue * fieldPerHostUnit);
        owner.getEngine().applySettings();
    }
    owner.requestEditorRefresh();
}

//==============================================================================
CZSPBoolParameter::CZSPBoolParameter (CZSP& o, const settingsfields::HostParameterDescriptor& d, std::int32_t* t)
    : juce::AudioParameterBool (juce::ParameterID (juce::String (d.id), 0), d.name, d.defaultValue != 0.0f),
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
    const std::int32_t value = fieldIn (restored, owner.getEngine().getSettings(), target);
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
        owner.getEngine().applySettings();
    }
    owner.requestEditorRefresh();
}

//==============================================================================
CZSPGroupParameter::CZSPGroupParameter (CZSP& o, const settingsfields::HostParameterDescriptor& d, int index)
    : juce::AudioParameterFloat (juce::ParameterID (juce::String (index) + " " + juce::String (d.id), 0),
                                 // The trailing blank of the prefix is part of the name.
                                 "Group " + juce::String (index + 1) + " " + d.name, makeRange (d), d.defaultValue,
                                 juce::AudioParameterFloatAttributes().withLabel (d.label)),
      owner (o), groupIndex (index), fieldOffset (d.offset), shownValue (none), fieldWhenShown (none)
{
}

bool CZSPGroupParameter::takeEngineValue (float& normalised)
{
    const auto* group = owner.getEngine().getGroup (groupIndex);
    if (group == nullptr)
        return false;
    const float held = loadSetting (settingsfields::fieldOf<float> (group->settings, fieldOffset));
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
    // A value still waiting for the groups is the host's older one.
    writePending.store (false, std::memory_order_release);

    float normalised = asHostParameter (*this).getDefaultValue();
    shownValue = none;
    fieldWhenShown = none;
    if (restored != nullptr)
    {
        const float value = settingsfields::fieldOf<float> (*restored, fieldOffset);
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

    auto& engine = owner.getEngine();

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
            const bool alreadyHeld = value == shownValue.load() && loadSetting (groupField (group->settings)) == fieldWhenShown.load();
            if (! alreadyHeld)
            {
                shownValue = none;
                storeSetting (groupField (group->settings), value);
                group->updateZones();
            }
        }
    }
}

void showEngineValues (CZSP& processor)
{
    std::vector<juce::AudioProcessorParameter*> shown;
    unsigned statesWhenShown = 0;
    {
        // Decided and set together with setStateInformation's own show, so
        // a state shown on the host's thread is never overwritten by older
        // engine values.
        const std::lock_guard<std::mutex> shownLock (processor.getShownValuesLock());
        // Nor while a newer load request is outstanding: the engine's values
        // are not the ones of the host's last request, and a host takes what
        // it is told as edits that it hands back after its next requests.
        if (processor.isBusy() || processor.isShowingStateAhead() || processor.isLoading())
            return;
        const MInstrument::ScopedStructureTry structure (processor.getEngine());
        if (! structure)
            return;

        statesWhenShown = processor.getShownStateCount();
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
            {
                // The engine's own value: nothing is written back.
                const ScopedShowingRestoredValues showing;
                asHostParameter (*parameter).setValue (normalised);
                shown.push_back (parameter);
            }
        }
    }

    // The host is told outside the lock, each parameter with the value it
    // holds when it is sent. A state shown meanwhile may have been sent in
    // part as the older values, which a host hands back to the processor as
    // its own: the state's values then go out again, last.
    for (int round = 0; round < 4; ++round)
    {
        for (auto* parameter : shown)
        {
            parameter->beginChangeGesture();
            parameter->sendValueChangedMessageToListeners (parameter->getValue());
            parameter->endChangeGesture();
        }
        if (processor.getShownStateCount() == statesWhenShown)
            break;
        // Once that state is wholly shown.
        const std::lock_guard<std::mutex> shownLock (processor.getShownValuesLock());
        statesWhenShown = processor.getShownStateCount();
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
    using settingsfields::HostSection;
    auto& s = owner.getEngine().editSettings();

    auto instrument = std::make_unique<juce::AudioProcessorParameterGroup> ("instrument", "Instrument Parameters", "-");
    auto distortion = std::make_unique<juce::AudioProcessorParameterGroup> ("dist", "Distortion Parameters", "-");
    auto delay = std::make_unique<juce::AudioProcessorParameterGroup> ("delay", "Delay Parameters", "-");
    auto chorus = std::make_unique<juce::AudioProcessorParameterGroup> ("chorus", "Chorus Parameters", "-");
    auto reverb = std::make_unique<juce::AudioProcessorParameterGroup> ("reverb", "Reverb Parameters", "-");
    juce::AudioProcessorParameterGroup* sections[] = { instrument.get(), distortion.get(), delay.get(),
                                                       chorus.get(), reverb.get() };

    for (const auto& d : settingsfields::hostParameters())
    {
        if (d.section == HostSection::group)
            continue;
        auto* section = sections[static_cast<int> (d.section)];
        if (d.isSwitch)
            section->addChild (std::make_unique<CZSPBoolParameter> (owner, d, &settingsfields::fieldOf<std::int32_t> (s, d.offset)));
        else
            section->addChild (std::make_unique<CZSPParameter> (owner, d, &settingsfields::fieldOf<float> (s, d.offset)));
    }

    auto effects = std::make_unique<juce::AudioProcessorParameterGroup> ("fxs", "Effect Parameters", "-");
    effects->addChild (std::move (distortion), std::move (delay), std::move (chorus), std::move (reverb));

    auto groups = std::make_unique<juce::AudioProcessorParameterGroup> ("groups", "Group Parameters", "-");
    for (int index = 0; index < 10; ++index)
    {
        // The trailing blank is part of the ID and of every name built on it.
        const juce::String prefix = "Group " + juce::String (index + 1) + " ";
        auto group = std::make_unique<juce::AudioProcessorParameterGroup> (prefix, prefix + " Parameters", "-");
        for (const auto& d : settingsfields::hostParameters())
            if (d.section == HostSection::group)
                group->addChild (std::make_unique<CZSPGroupParameter> (owner, d, index));
        groups->addChild (std::move (group));
    }

    juce::AudioProcessorParameterGroup tree;
    tree.addChild (std::move (instrument), std::move (effects), std::move (groups));
    return tree;
}
