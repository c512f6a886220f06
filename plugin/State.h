// The plug-in state block that hosts keep in their projects:
//
//   path     UTF-8 text of the loaded instrument's path and one NUL, 4096 bytes at most
//   592      the engine's MInstrumentSettings, byte for byte
//   4        int32 G, the number of groups (little-endian)
//   4        int32, the selected group's index or -1
//   580 x G  each group's MGroupSettings, in group order
//
// Saved projects depend on this layout; it has no header or version.
#pragma once

#include "engine/instrument/Group.h"
#include "engine/instrument/Instrument.h"
#include "engine/instrument/InstrumentSettings.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace pluginstate
{
constexpr int maximumPathBytes = 4096; // text and its NUL
constexpr std::size_t settingsBytes = sizeof (MInstrumentSettings);
constexpr std::size_t groupHeaderBytes = 8;
constexpr std::size_t groupBytes = sizeof (MGroupSettings);

// Appends a whole block. A path too long for its field is cut at a character boundary.
void appendState (juce::MemoryBlock& destination, const juce::String& path, const MInstrumentSettings& settings,
                  const std::vector<MGroupSettings>& groups, int selectedGroup);

// The block of the engine as it stands. The caller holds the engine's
// structure, so no group is replaced meanwhile.
juce::MemoryBlock encodeEngineState (const MInstrument& engine, const juce::String& path);

// A block split into its path and the bytes after the path's NUL. The path
// is empty when the block is to be ignored: no data, an empty path, no NUL
// within the path's 4096 bytes, or text that is not UTF-8.
struct SplitState
{
    juce::String path;
    juce::MemoryBlock rest;
};

SplitState splitState (const void* data, int size);

// What the bytes after the path hold, as far as they are present.
struct StateBody
{
    bool hasSettings = false;
    MInstrumentSettings settings {};
    bool hasGroupHeader = false;
    std::int32_t groupCount = 0;
    std::int32_t selectedGroup = -1;
    std::vector<MGroupSettings> groups; // the whole blocks present, never more than groupCount

    bool hasAllGroups() const
    {
        return hasGroupHeader && groupCount >= 0 && groups.size() == static_cast<std::size_t> (groupCount);
    }
};

StateBody readStateBody (const void* data, std::size_t size);

struct DecodedState
{
    juce::String path; // empty: the block is ignored
    StateBody body;
};

DecodedState decodeState (const void* data, int size);

// The body with every settings and group value brought into its limits, as
// a restore writes it and as the parameters show it before the restore runs.
StateBody limitedStateBody (StateBody body);

// Copies the fields a restore takes back (offsets 32..75, 80..87, 92..99 and
// 108..191); sample storage, voice count, reverb send, colour, clip and the
// reserved bytes keep the loaded file's values.
void applyRestoredSettings (MInstrumentSettings& destination, const MInstrumentSettings& source);

// Writes a body back into the engine: the restored settings fields, then the
// groups, their active flags and the selection when the body holds exactly as
// many groups as the engine. The caller holds the engine's structure and keeps
// the render out.
void restoreState (MInstrument& engine, const StateBody& body);
} // namespace pluginstate

// The state that a host save gets. A load or restore rebuilds the groups
// under the engine's structure lock; a save meanwhile gets the last complete
// state instead of reading groups half rebuilt, and never waits for the loader.
class CZSPStateSnapshot
{
public:
    // Host or message thread; never waits. Encodes the engine when its
    // structure can be shared (the render shares it); while a load runs, or
    // while a job holds the structure, returns the last complete state.
    juce::MemoryBlock save (MInstrument& engine, const std::function<bool()>& isLoadRunning,
                            const std::function<juce::String()>& currentPath);

    // Records the engine's state as the last complete one. The caller holds
    // the engine's structure; the loader calls this before a load replaces the
    // groups, so that saves during the load keep the instrument loaded before.
    void capture (const MInstrument& engine, const juce::String& path);

private:
    juce::MemoryBlock lastComplete();

    juce::CriticalSection lock;
    juce::MemoryBlock last;
};
