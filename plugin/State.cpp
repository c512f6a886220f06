/*
 * Encodes and decodes the state block laid out in State.h. Encoding copies the engine's settings
 * and each group word by word, then appendState writes the path with its NUL, the settings, the
 * group count, the selected index and the groups. Decoding splits the path off at its NUL and
 * reads the body only as far as the bytes reach. restoreState limits the values and writes chosen
 * settings fields and matching groups back. CZSPStateSnapshot keeps the last complete block under
 * its lock, so a save that cannot take the engine's structure returns that block.
 */
#include "plugin/State.h"

#include "engine/instrument/Group.h"
#include "engine/instrument/Instrument.h"
#include "engine/instrument/SettingsLimits.h"

#include <algorithm>
#include <cstring>

namespace pluginstate
{
namespace
{
// Settings words are read by the render and written by other threads while a
// block is copied; each word moves as one relaxed atomic access.
typedef std::uint32_t SettingsWord __attribute__ ((may_alias));

// Only whole 4-byte words are copied: begin 0 and end 10 copies offsets 0 and 4 and leaves bytes 8
// and 9 untouched.
void copySettingsWords (void* destination, const void* source, std::size_t begin, std::size_t end)
{
    auto* d = static_cast<unsigned char*> (destination);
    const auto* s = static_cast<const unsigned char*> (source);
    for (std::size_t offset = begin; offset + 4 <= end; offset += 4)
    {
        const SettingsWord word = __atomic_load_n (reinterpret_cast<const SettingsWord*> (s + offset), __ATOMIC_RELAXED);
        __atomic_store_n (reinterpret_cast<SettingsWord*> (d + offset), word, __ATOMIC_RELAXED);
    }
}

// Always little-endian, whatever the machine's order: 0x01020304 is written as 04 03 02 01, and -1
// as ff ff ff ff.
void appendInt32 (juce::MemoryBlock& block, std::int32_t value)
{
    const auto u = static_cast<std::uint32_t> (value);
    const unsigned char bytes[4] = { static_cast<unsigned char> (u), static_cast<unsigned char> (u >> 8),
                                     static_cast<unsigned char> (u >> 16), static_cast<unsigned char> (u >> 24) };
    block.append (bytes, sizeof (bytes));
}

std::int32_t readInt32 (const unsigned char* bytes)
{
    const std::uint32_t u = std::uint32_t (bytes[0]) | (std::uint32_t (bytes[1]) << 8)
                          | (std::uint32_t (bytes[2]) << 16) | (std::uint32_t (bytes[3]) << 24);
    return static_cast<std::int32_t> (u);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8 (const unsigned char* text, std::size_t size)
{
    std::size_t i = 0;
    while (i < size)
    {
        const unsigned lead = text[i];
        if (lead < 0x80)
        {
            ++i;
            continue;
        }

        std::size_t length;
        std::uint32_t codePoint;
        // C0 and C1 are rejected because they could only start overlong two-byte forms, and leads
        // above F4 would exceed U+10FFFF. For example, E2 82 AC gives 0x2, then 0x82, then 0x20AC,
        // which is valid.
        if (lead >= 0xc2 && lead <= 0xdf)      { length = 2; codePoint = lead & 0x1f; }
        else if ((lead & 0xf0) == 0xe0)        { length = 3; codePoint = lead & 0x0f; }
        else if (lead >= 0xf0 && lead <= 0xf4) { length = 4; codePoint = lead & 0x07; }
        else
            return false;

        // A sequence cut off by the end of the text is rejected.
        if (size - i < length)
            return false;

        for (std::size_t k = 1; k < length; ++k)
        {
            if ((text[i + k] & 0xc0) != 0x80)
                return false;
            codePoint = (codePoint << 6) | (text[i + k] & 0x3fu);
        }

        // E0 80 80 decodes to 0, below 0x800, so it is overlong; ED A0 80 decodes to 0xD800, a
        // surrogate.
        if (length == 3 && (codePoint < 0x800 || (codePoint >= 0xd800 && codePoint <= 0xdfff)))
            return false;
        if (length == 4 && (codePoint < 0x10000 || codePoint > 0x10ffff))
            return false;

        i += length;
    }
    return true;
}
} // namespace

//==============================================================================
void appendState (juce::MemoryBlock& destination, const juce::String& path, const MInstrumentSettings& settings,
                  const std::vector<MGroupSettings>& groups, int selectedGroup)
{
    char pathBytes[maximumPathBytes];
    // An empty path still yields 1 byte, the NUL alone, and splitState treats such a block as one
    // to ignore.
    const auto pathSize = path.copyToUTF8 (pathBytes, sizeof (pathBytes)); // NUL included
    destination.append (pathBytes, pathSize);

    destination.append (&settings, settingsBytes);
    appendInt32 (destination, static_cast<std::int32_t> (groups.size()));
    appendInt32 (destination, selectedGroup);
    for (const auto& group : groups)
        destination.append (&group, groupBytes);
}

juce::MemoryBlock encodeEngineState (const MInstrument& engine, const juce::String& path)
{
    MInstrumentSettings settings;
    // The render may write these settings while the copy runs, so every word is moved as one
    // relaxed atomic access.
    copySettingsWords (&settings, &engine.getSettings(), 0, settingsBytes);

    // A group the engine does not return keeps its slot as the vector constructed it, so the count
    // written always equals getNumGroups.
    std::vector<MGroupSettings> groups (static_cast<std::size_t> (engine.getNumGroups()));
    for (std::size_t j = 0; j < groups.size(); ++j)
        if (const auto* group = engine.getGroup (static_cast<int> (j)))
            copySettingsWords (&groups[j], &group->settings, 0, groupBytes);

    // The framework's absolute form; anything else is kept as it is.
    const auto fullPath = juce::File::isAbsolutePath (path) ? juce::File (path).getFullPathName() : path;

    juce::MemoryBlock block;
    appendState (block, fullPath, settings, groups, engine.getSelectedGroupIndex());
    return block;
}

//==============================================================================
SplitState splitState (const void* data, int size)
{
    SplitState split;
    if (data == nullptr || size <= 0)
        return split;

    const auto* bytes = static_cast<const unsigned char*> (data);
    // The NUL is searched for only within the path field's 4096 bytes, or the block's size when
    // that is smaller.
    const auto searched = static_cast<std::size_t> (std::min (size, maximumPathBytes));
    const auto* nul = static_cast<const unsigned char*> (std::memchr (bytes, 0, searched));
    if (nul == nullptr)
        return split;

    const auto pathSize = static_cast<std::size_t> (nul - bytes);
    if (pathSize == 0 || ! isValidUtf8 (bytes, pathSize))
        return split;

    split.path = juce::String::fromUTF8 (reinterpret_cast<const char*> (bytes), static_cast<int> (pathSize));
    // Everything after the NUL becomes rest: a 700-byte block whose path has 10 bytes has its NUL
    // at index 10, leaving 689 bytes.
    split.rest.append (nul + 1, static_cast<std::size_t> (size) - pathSize - 1);
    return split;
}

StateBody readStateBody (const void* data, std::size_t size)
{
    StateBody body;
    if (data == nullptr || size < settingsBytes)
        return body;

    const auto* bytes = static_cast<const unsigned char*> (data);
    std::memcpy (&body.settings, bytes, settingsBytes);
    body.hasSettings = true;

    // Settings without the 8-byte group header still count: hasSettings is true and hasGroupHeader
    // stays false.
    if (size - settingsBytes < groupHeaderBytes)
        return body;

    body.groupCount = readInt32 (bytes + settingsBytes);
    body.selectedGroup = readInt32 (bytes + settingsBytes + 4);
    body.hasGroupHeader = true;

    // Sized by the bytes present, never by the count alone.
    const std::size_t available = (size - settingsBytes - groupHeaderBytes) / groupBytes;
    // A negative count is taken as 0. If the count says 5 but only 2 whole groups are present, 2
    // are read and hasAllGroups is false.
    const std::size_t wanted = body.groupCount > 0 ? static_cast<std::size_t> (body.groupCount) : 0;
    body.groups.resize (std::min (available, wanted));

    const auto* groupData = bytes + settingsBytes + groupHeaderBytes;
    for (std::size_t j = 0; j < body.groups.size(); ++j)
        std::memcpy (&body.groups[j], groupData + j * groupBytes, groupBytes);

    return body;
}

DecodedState decodeState (const void* data, int size)
{
    DecodedState decoded;
    auto split = splitState (data, size);
    if (split.path.isEmpty())
        return decoded;

    decoded.path = split.path;
    decoded.body = readStateBody (split.rest.getData(), split.rest.getSize());
    return decoded;
}

//==============================================================================
void applyRestoredSettings (MInstrumentSettings& destination, const MInstrumentSettings& source)
{
    // Each range starts at its first field and stops before the second field's offset, so the
    // fields named as ends keep the destination's values.
    copySettingsWords (&destination, &source, offsetof (MInstrumentSettings, interpolation), offsetof (MInstrumentSettings, reverbSend));
    copySettingsWords (&destination, &source, offsetof (MInstrumentSettings, velocityRange), offsetof (MInstrumentSettings, reserved88));
    copySettingsWords (&destination, &source, offsetof (MInstrumentSettings, filterType), offsetof (MInstrumentSettings, colour));
    copySettingsWords (&destination, &source, offsetof (MInstrumentSettings, distortionOn), offsetof (MInstrumentSettings, reserved192));
}

StateBody limitedStateBody (StateBody body)
{
    // A host hands back whatever it stored: values out of range are limited
    // as from an instrument file.
    limitInstrumentSettings (body.settings);
    for (auto& group : body.groups)
        limitGroupSettings (group);
    return body;
}

void restoreState (MInstrument& engine, const StateBody& given)
{
    if (! given.hasSettings)
        return;

    // given is const, so the limiting works on a copy.
    const auto body = limitedStateBody (given);
    applyRestoredSettings (engine.editSettings(), body.settings);
    engine.requestOutputReset();
    engine.applySettings();

    // Groups are matched by position only, so they come back only onto an
    // instrument with as many groups as were saved.
    if (! body.hasAllGroups() || body.groupCount != engine.getNumGroups())
        return;

    // Every group is deactivated first; only those whose restored active flag is non-zero are
    // activated again below.
    engine.clearActiveGroups();
    for (int j = 0; j < body.groupCount; ++j)
    {
        auto* group = engine.getGroup (j);
        if (group == nullptr)
            continue;

        // The render may read group settings, so they are written word by word, then updateZones
        // runs on the new values.
        copySettingsWords (&group->settings, &body.groups[static_cast<std::size_t> (j)], 0, groupBytes);
        group->updateZones();
        if (loadSetting (group->settings.active) != 0)
            engine.activateGroup (group);
    }
    // The selection is restored only after every group has its settings and active state back.
    engine.selectGroup (body.selectedGroup);
}
} // namespace pluginstate

//==============================================================================
juce::MemoryBlock CZSPStateSnapshot::save (MInstrument& engine, const std::function<bool()>& isLoadRunning,
                                           const std::function<juce::String()>& currentPath)
{
    // The load is checked once without the lock and again after the structure is taken, because a
    // load can start between the two checks.
    if (! isLoadRunning())
    {
        juce::MemoryBlock block;
        {
            // Held exclusively only by a load or a restore job: never waited
            // for, the host's thread must not stall behind the loader.
            const MInstrument::ScopedStructureTry structure (engine);
            // A load queued after the check above may have replaced the
            // groups already; its path is only set when it ends.
            if (! structure || isLoadRunning())
                return lastComplete();
            block = pluginstate::encodeEngineState (engine, currentPath());
        }

        // last is replaced only after a full encode succeeds, so lastComplete never returns a
        // partly built block.
        const juce::ScopedLock sl (lock);
        last = block;
        return block;
    }

    return lastComplete();
}

void CZSPStateSnapshot::capture (const MInstrument& engine, const juce::String& path)
{
    auto block = pluginstate::encodeEngineState (engine, path);
    const juce::ScopedLock sl (lock);
    last = std::move (block);
}

juce::MemoryBlock CZSPStateSnapshot::lastComplete()
{
    {
        const juce::ScopedLock sl (lock);
        if (last.getSize() > 0)
            return last;
    }

    // Nothing complete yet. The engine's block may be half read from a file,
    // so this block carries none of it, and without a path a restore ignores it.
    juce::MemoryBlock block;
    // The block is a single NUL, default settings, a count of 0 and a selection of -1; its empty
    // path makes decodeState ignore it.
    pluginstate::appendState (block, {}, MInstrumentSettings {}, {}, -1);
    return block;
}
