// The plug-in's own part of a state block that JUCE's VST3 hosting returns,
// and that part read back: path, settings, groups.
#pragma once

#include "engine/instrument/Group.h"
#include "engine/instrument/InstrumentSettings.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace hoststate
{
using Bytes = std::vector<unsigned char>;

// The host's state block: JUCE's VST3 host keeps the component's state as
// base64 text in XML, and JUCE's VST3 client ends that state with its own
// private data.
inline const char* const privateDataMarker = "JUCEPrivateData";

inline std::optional<juce::MemoryBlock> componentState (const juce::MemoryBlock& hostState)
{
    const auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), static_cast<int> (hostState.getSize()));
    const auto* component = xml != nullptr ? xml->getChildByName ("IComponent") : nullptr;
    juce::MemoryBlock chunk;
    if (component == nullptr || ! chunk.fromBase64Encoding (component->getAllSubText()))
        return std::nullopt;
    return chunk;
}

// How many leading bytes of the component state are the plug-in's own.
inline std::optional<std::size_t> pluginPartSize (const juce::MemoryBlock& chunk)
{
    const auto markerBytes = std::strlen (privateDataMarker);
    const auto size = chunk.getSize();
    const auto* data = static_cast<const char*> (chunk.getData());
    if (size < markerBytes + 16 || std::memcmp (data + size - markerBytes, privateDataMarker, markerBytes) != 0)
        return size;

    // <plug-in bytes> <int64 0> <private data> <int64 private size> <marker>
    const auto privateBytes = static_cast<std::uint64_t> (juce::ByteOrder::littleEndianInt64 (data + size - markerBytes - 8));
    if (privateBytes > size - markerBytes - 16)
        return std::nullopt;
    return static_cast<std::size_t> (size - markerBytes - 16 - privateBytes);
}

inline std::optional<Bytes> pluginState (juce::AudioPluginInstance& instance)
{
    juce::MemoryBlock hostState;
    instance.getStateInformation (hostState);
    const auto chunk = componentState (hostState);
    if (! chunk)
        return std::nullopt;
    const auto size = pluginPartSize (*chunk);
    if (! size)
        return std::nullopt;
    const auto* data = static_cast<const unsigned char*> (chunk->getData());
    return Bytes (data, data + *size);
}

// The host's state with the plug-in's own bytes replaced.
inline juce::MemoryBlock withPluginState (const juce::MemoryBlock& hostState, const Bytes& plugin)
{
    auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), static_cast<int> (hostState.getSize()));
    auto chunk = componentState (hostState);
    if (xml == nullptr || ! chunk || ! pluginPartSize (*chunk))
        return {};

    const auto own = *pluginPartSize (*chunk);
    juce::MemoryBlock replaced (plugin.data(), plugin.size());
    replaced.append (static_cast<const char*> (chunk->getData()) + own, chunk->getSize() - own);

    auto* component = xml->getChildByName ("IComponent");
    component->deleteAllTextElements();
    component->addTextElement (replaced.toBase64Encoding());

    juce::MemoryBlock result;
    juce::AudioProcessor::copyXmlToBinary (*xml, result);
    return result;
}

// The host's state with the component's whole block, JUCE's trailer
// included, replaced: what a damaged or crafted preset hands the plug-in.
inline juce::MemoryBlock withComponentState (const juce::MemoryBlock& hostState, const juce::MemoryBlock& chunk)
{
    auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), static_cast<int> (hostState.getSize()));
    auto* component = xml != nullptr ? xml->getChildByName ("IComponent") : nullptr;
    if (component == nullptr)
        return {};
    component->deleteAllTextElements();
    component->addTextElement (chunk.toBase64Encoding());

    juce::MemoryBlock result;
    juce::AudioProcessor::copyXmlToBinary (*xml, result);
    return result;
}

// The plug-in's block read back: path, settings, groups.
struct Decoded
{
    juce::String path;
    std::size_t settingsOffset = 0;
    MInstrumentSettings settings {};
    std::vector<MGroupSettings> groups;
};

inline std::optional<Decoded> decode (const Bytes& block)
{
    const auto nul = std::find (block.begin(), block.end(), 0);
    if (nul == block.end())
        return std::nullopt;

    Decoded d;
    d.settingsOffset = static_cast<std::size_t> (nul - block.begin()) + 1;
    d.path = juce::String::fromUTF8 (reinterpret_cast<const char*> (block.data()), static_cast<int> (d.settingsOffset - 1));
    if (block.size() < d.settingsOffset + 600)
        return std::nullopt;
    std::memcpy (&d.settings, block.data() + d.settingsOffset, sizeof (d.settings));

    std::int32_t count = 0;
    std::memcpy (&count, block.data() + d.settingsOffset + 592, 4);
    if (count < 0 || block.size() != d.settingsOffset + 600 + 580 * static_cast<std::size_t> (count))
        return std::nullopt;
    d.groups.resize (static_cast<std::size_t> (count));
    for (std::size_t j = 0; j < d.groups.size(); ++j)
        std::memcpy (&d.groups[j], block.data() + d.settingsOffset + 600 + 580 * j, 580);
    return d;
}

// What the instance would save now, read back.
inline std::optional<Decoded> decodedState (juce::AudioPluginInstance& instance)
{
    const auto state = pluginState (instance);
    return state ? decode (*state) : std::nullopt;
}
} // namespace hoststate
