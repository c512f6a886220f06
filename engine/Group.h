/*
 * Declares a group's settings block, whose layout doubles as the instrument file's and the saved
 * state's byte format, and the group that holds those settings with a name, its owning instrument
 * and its zones. The static asserts pin the block's size and field offsets, so any edit that moves
 * a field fails to compile rather than misreading files. Zones are added one at a time and also
 * indexed by a 128 x 128 zone map.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

class MZone;
class MInstrument;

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
    // Pads the block to its fixed size: 96 bytes of fields plus 484 reserved bytes give 580.
    std::uint8_t reserved96[484];
};

// Raw reads and writes copy these bytes as they are, so the size and offsets must not change. Note
// that velocityHigh comes before velocityLow (offsets 56 and 60).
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

class MGroup
{
public:
    explicit MGroup (MInstrument* owner = nullptr);
    ~MGroup();

    // The group holds raw pointers to its zones and its owner, so a copy would share them.
    MGroup (const MGroup&) = delete;
    MGroup& operator= (const MGroup&) = delete;

    bool addZone (MZone* zone);
    void buildZoneMap();
    int getNumZones() const { return static_cast<int> (zones.size()); }
    MZone* getZone (int index) const;
    void updateZones();

    MInstrument* getInstrument() const { return instrument; }

    // The empty braces zero every field, reserved bytes included, until a file or the editor fills
    // them.
    MGroupSettings settings {};
    std::string name;

private:
    MInstrument* instrument = nullptr;
    std::vector<MZone*> zones;
    std::int32_t lastPick = 0;
    std::int32_t stackCursor = 0;
    std::vector<std::vector<MZone*>> zoneMap; // 128 x 128, key-major
};
