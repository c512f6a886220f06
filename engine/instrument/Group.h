#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

class MZone;
class MInstrument;

// When a group takes part in note handling, as the file stores it; other
// values leave the group as it is, like manual.
namespace TriggerMode
{
enum : std::int32_t
{
    always = 0,
    channel = 1,
    note = 2,
    controller = 3,
    program = 4,
    manual = 5
};
}

// Which of a cell's zones a note starts, as the file stores it.
namespace ZoneChoice
{
enum : std::int32_t
{
    stack = 0,
    roundRobin = 1,
    randomRobin = 2,
    totalRandom = 3
};
}

// A group's 580-byte settings block: read raw from instrument files and saved
// raw in the plug-in state.
struct MGroupSettings
{
    std::int32_t triggerMode;       // 0 always, 1 channel, 2 note, 3 controller, 4 program, 5 manual
    std::int32_t triggerChannel;
    std::int32_t triggerNote;
    std::int32_t triggerController;
    std::int32_t controllerLow;
    std::int32_t controllerHigh;
    std::int32_t triggerProgram;
    std::int32_t zoneChoice;        // 0 stack, 1 round robin, 2 random robin, 3 total random
    float attackScale;
    float decayScale;
    float sustainScale;
    float releaseScale;
    std::int32_t keyLow;
    std::int32_t keyHigh;
    std::int32_t velocityHigh;
    std::int32_t velocityLow;
    std::int32_t releaseTrigger;
    float releaseDecay;             // ms
    float groupGain;                // dB
    std::int32_t leaveOnEvent;
    std::int32_t outputPair;        // 0 main only, 1..15 also that pair
    float groupPan;
    std::int32_t active;
    float tune;                     // semitones
    std::uint8_t reserved96[484];
};

static_assert (sizeof (MGroupSettings) == 580, "group block is a file format");
static_assert (std::is_trivially_copyable<MGroupSettings>::value, "read and written raw");
static_assert (offsetof (MGroupSettings, zoneChoice) == 28, "layout");
static_assert (offsetof (MGroupSettings, attackScale) == 32, "layout");
static_assert (offsetof (MGroupSettings, keyLow) == 48, "layout");
static_assert (offsetof (MGroupSettings, velocityHigh) == 56, "layout");
static_assert (offsetof (MGroupSettings, velocityLow) == 60, "layout");
static_assert (offsetof (MGroupSettings, releaseTrigger) == 64, "layout");
static_assert (offsetof (MGroupSettings, groupGain) == 72, "layout");
static_assert (offsetof (MGroupSettings, leaveOnEvent) == 76, "layout");
static_assert (offsetof (MGroupSettings, outputPair) == 80, "layout");
static_assert (offsetof (MGroupSettings, groupPan) == 84, "layout");
static_assert (offsetof (MGroupSettings, active) == 88, "layout");
static_assert (offsetof (MGroupSettings, tune) == 92, "layout");
static_assert (offsetof (MGroupSettings, reserved96) == 96, "layout");

// A group of zones: its settings, the zones it owns (in file order) and a
// table from key and velocity to the zones covering them. The table holds one
// cell per band of keys and band of velocities that the zones' range ends
// divide 0..127 into, not one per key and velocity: a group whose zones all
// cover every key keeps one cell.
//
// Threads: zones are added by the loader while the render is kept out;
// pickZone() and nextStackZone() run on the audio thread; updateZones() runs
// on whichever thread changed a setting.
class MGroup
{
public:
    explicit MGroup (MInstrument* owner = nullptr);
    ~MGroup();

    MGroup (const MGroup&) = delete;
    MGroup& operator= (const MGroup&) = delete;

    // Takes ownership and computes the zone's coefficients with this group.
    // False (and no ownership) for none, or for a zone that already has a group.
    bool addZone (MZone* zone);

    // Lists every zone again in the cells its key and velocity ranges cover.
    void buildZoneMap();

    int getNumZones() const { return static_cast<int> (zones.size()); }
    MZone* getZone (int index) const;

    // The zones of one cell, in zone order; none outside 0..127.
    int getNumZonesAt (int key, int velocity) const;
    MZone* getZoneAt (int key, int velocity, int index) const;

    // Note-on choice by zoneChoice (round robin, random robin, total random):
    // one zone of the cell, or none outside the group's ranges or an empty cell.
    MZone* pickZone (std::uint8_t key, std::uint8_t velocity);

    // Stack: each call gives the next zone of the cell, then none, then starts over.
    MZone* nextStackZone (std::uint8_t key, std::uint8_t velocity);

    // Recomputes every zone's coefficients (after a group or rate change).
    void updateZones();

    // Bytes the key and velocity table holds: its cells and the entries of
    // their lists (not the room the lists keep for more).
    std::size_t getZoneMapBytes() const;

    MInstrument* getInstrument() const { return instrument; }

    MGroupSettings settings {};
    std::string name;

private:
    static constexpr int mapSize = 128;

    const std::vector<MZone*>* cell (int key, int velocity) const;
    bool inGroupRange (int key, int velocity) const;
    void addToMap (MZone* zone);
    void splitKeyBand (int firstKey);
    void splitVelocityBand (int firstVelocity);

    MInstrument* instrument = nullptr;
    std::vector<MZone*> zones;
    std::int32_t lastPick = 0;
    std::int32_t stackCursor = 0;
    // The band of each key and of each velocity (bands are runs of adjacent
    // values, numbered upwards from 0) and the cells, key band major. Empty
    // until a zone covers part of 0..127, so groups without zones cost nothing.
    std::array<std::uint8_t, mapSize> keyBand {};
    std::array<std::uint8_t, mapSize> velocityBand {};
    std::size_t keyBands = 0, velocityBands = 0;
    std::size_t mapEntries = 0;
    std::vector<std::vector<MZone*>> zoneMap;
};
