// One descriptor per field of the instrument, group and zone settings
// blocks: where it sits, what it holds, the range a file or a host state may
// bring, and its default. The host parameters that write a field are listed
// here too, so that defaults, limits and parameters are all read from one
// place and cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>

struct MInstrumentSettings;
struct MGroupSettings;
struct MZoneSettings;

namespace settingsfields
{
enum class FieldType
{
    int32,
    float32,
    uint64 // frame positions of a zone
};

constexpr std::size_t sizeOf (FieldType type) noexcept { return type == FieldType::uint64 ? 8 : 4; }

enum class Limit
{
    none,        // any value is taken as it stands
    clamp,       // brought into low..high; a float that is not finite takes the fallback
    zeroOutside  // a value outside low..high becomes 0 (a pair the processor lacks)
};

struct FieldDescriptor
{
    const char* name;
    std::size_t offset;
    FieldType type;
    Limit limit;
    float low, high;        // exact for the integer ranges used here
    float fallback;         // for a float that is not finite
    bool hasDefault;        // set by applyDefaultSettings (instrument block only)
    float defaultValue;
};

struct FieldTable
{
    const FieldDescriptor* fields;
    std::size_t count;
    std::size_t blockSize;

    const FieldDescriptor* begin() const noexcept { return fields; }
    const FieldDescriptor* end() const noexcept { return fields + count; }
    const FieldDescriptor* find (const char* name) const noexcept;
    const FieldDescriptor* findAt (std::size_t offset) const noexcept;
};

const FieldTable& instrumentFields() noexcept;
const FieldTable& groupFields() noexcept;
const FieldTable& zoneFields() noexcept;

// Where a host parameter sits in the host's tree.
enum class HostSection
{
    instrument,
    distortion,
    delay,
    chorus,
    reverb,
    group // one copy per group index, ID "<index> <id>"
};

struct HostParameterDescriptor
{
    int id;                 // the ID (for group parameters: the code after the index)
    const char* name;       // for group parameters: the word after "Group <n> "
    const char* label;
    float minimum, maximum;
    float defaultValue;
    float skew;
    bool isSwitch;
    HostSection section;
    std::size_t offset;     // of the field written, in the instrument or group block
    float fieldPerHostUnit; // the host shows seconds where the field keeps milliseconds
};

struct HostParameterTable
{
    const HostParameterDescriptor* parameters;
    std::size_t count;

    const HostParameterDescriptor* begin() const noexcept { return parameters; }
    const HostParameterDescriptor* end() const noexcept { return parameters + count; }
    const HostParameterDescriptor* find (HostSection section, int id) const noexcept;
};

// In host order: the instrument and effect parameters, then one group's.
const HostParameterTable& hostParameters() noexcept;

// The panel's controls that show and change a settings field. Control ids
// are per kind: knob 200 is a MIDI controller, toggle 200 the distortion switch.
enum class PanelKind
{
    knob,
    choice,
    toggle
};

enum class PanelBlock
{
    instrument,
    group // every group the control's mask names
};

// How a knob's position (0..1) maps to the field and back.
enum class PanelMapping
{
    direct,    // the position is the value
    magnitude, // |position + offset| * scale; shown as value / scale
    scaled,    // position * scale; shown as value / scale
    centred,   // (position - 0.5) * scale; shown as (value + scale / 2) / scale
    decibels,  // the panel's decibel curve from low to high
    none       // choices and toggles store the item index or the switch as it is
};

struct PanelControlDescriptor
{
    PanelKind kind;
    int id;
    PanelBlock block;
    std::size_t offset;
    PanelMapping mapping;
    double scale, shift; // decibels: scale is the lowest dB, shift the highest
    bool reapply;          // the engine takes the change with applySettings (groups: updateZones)
    int maximum;           // choices: the highest index stored; -1 for any
};

struct PanelControlTable
{
    const PanelControlDescriptor* controls;
    std::size_t count;

    const PanelControlDescriptor* begin() const noexcept { return controls; }
    const PanelControlDescriptor* end() const noexcept { return controls + count; }
    const PanelControlDescriptor* find (PanelKind kind, int id) const noexcept;
};

const PanelControlTable& panelControls() noexcept;

// The field a descriptor names in a block of its table.
template <typename T, typename Block>
T& fieldOf (Block& block, std::size_t offset) noexcept
{
    return *reinterpret_cast<T*> (reinterpret_cast<unsigned char*> (&block) + offset);
}

template <typename T, typename Block>
const T& fieldOf (const Block& block, std::size_t offset) noexcept
{
    return *reinterpret_cast<const T*> (reinterpret_cast<const unsigned char*> (&block) + offset);
}

// Brings every limited field of a block of the table into its range.
void limitFields (const FieldTable& table, void* block) noexcept;
} // namespace settingsfields
