// The settings blocks' field descriptors against the blocks' layouts, and
// the limits and defaults that are driven by them.
#include "engine/instrument/Group.h"
#include "engine/instrument/InstrumentSettings.h"
#include "engine/instrument/SettingsFields.h"
#include "engine/instrument/SettingsLimits.h"
#include "engine/instrument/Zone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

using namespace settingsfields;

namespace
{
// One settings block as the table-driven tests see it: its descriptor table, where its reserved
// tail starts, its full size, and a limit function that takes raw bytes so all three blocks can be
// handled the same way.
struct Block
{
    const char* name;
    // A reference, so the table it names must outlive this Block.
    const FieldTable& table;
    // TablesCoverEveryFieldOfTheLayout requires the last listed field to end exactly at this
    // offset.
    std::size_t reservedOffset; // where the block's unused tail begins
    std::size_t size;
    // Called with a buffer of `size` bytes; the buffer is cast back to the block's struct and
    // limited in place.
    std::function<void (void*)> limit;
};

// Builds a new vector on each call, pairing each table with the offsetof of its struct's reserved
// field and that struct's sizeof.
std::vector<Block> blocks()
{
    return {
        { "instrument", instrumentFields(), offsetof (MInstrumentSettings, reserved192), sizeof (MInstrumentSettings),
          [] (void* b) { limitInstrumentSettings (*static_cast<MInstrumentSettings*> (b)); } },
        { "group", groupFields(), offsetof (MGroupSettings, reserved96), sizeof (MGroupSettings),
          [] (void* b) { limitGroupSettings (*static_cast<MGroupSettings*> (b)); } },
        { "zone", zoneFields(), offsetof (MZoneSettings, reserved100), sizeof (MZoneSettings),
          [] (void* b) { limitZoneSettings (*static_cast<MZoneSettings*> (b)); } },
    };
}

// Writes through memcpy, so any byte offset works without alignment or aliasing rules; nothing
// checks that offset + sizeof (T) stays inside the block.
template <typename T>
void put (std::vector<unsigned char>& block, std::size_t offset, T value)
{
    std::memcpy (block.data() + offset, &value, sizeof (T));
}

template <typename T>
T get (const std::vector<unsigned char>& block, std::size_t offset)
{
    // Left uninitialised on purpose; the memcpy below overwrites all sizeof (T) bytes.
    T value;
    std::memcpy (&value, block.data() + offset, sizeof (T));
    return value;
}
} // namespace

// Every byte before a block's reserved tail belongs to exactly one field, in
// layout order, and the names are unique: a field added to a block but not to
// its table, or a wrong offset, shows here.
TEST (SettingsFields, TablesCoverEveryFieldOfTheLayout)
{
    // `next` is where the previous field ended. For example, a float32 at 0 moves it to 4, so the
    // following field must start at 4: no gap and no overlap.
    for (const auto& b : blocks())
    {
        SCOPED_TRACE (b.name);
        EXPECT_EQ (b.table.blockSize, b.size);
        std::size_t next = 0;
        std::set<std::string> names;
        for (const auto& f : b.table)
        {
            SCOPED_TRACE (f.name);
            EXPECT_EQ (f.offset, next);
            // Each field is aligned to its own size. A uint64 at 8 passes; the same field at 12
            // fails.
            EXPECT_EQ (f.offset % sizeOf (f.type), 0u);
            // insert().second is false when the name was already in the set.
            EXPECT_TRUE (names.insert (f.name).second) << "listed twice";
            next = f.offset + sizeOf (f.type);
        }
        // After the last field the running end must reach the reserved tail, so no bytes are left
        // unlisted before it.
        EXPECT_EQ (next, b.reservedOffset);
    }
}

// Looks up fields by name and checks them against offsetof. This catches a table whose offsets
// tile the layout correctly but attach the wrong names.
TEST (SettingsFields, DescriptorsNameTheLayoutsFields)
{
    struct Case { const FieldTable& table; const char* name; std::size_t offset; FieldType type; };
    const Case cases[] = {
        { instrumentFields(), "gain", offsetof (MInstrumentSettings, gain), FieldType::float32 },
        { instrumentFields(), "velocityRange", offsetof (MInstrumentSettings, velocityRange), FieldType::int32 },
        { instrumentFields(), "chorusRate", offsetof (MInstrumentSettings, chorusRate), FieldType::float32 },
        { instrumentFields(), "reverbMix", offsetof (MInstrumentSettings, reverbMix), FieldType::float32 },
        { groupFields(), "outputPair", offsetof (MGroupSettings, outputPair), FieldType::int32 },
        { groupFields(), "tune", offsetof (MGroupSettings, tune), FieldType::float32 },
        { groupFields(), "releaseDecay", offsetof (MGroupSettings, releaseDecay), FieldType::float32 },
        { zoneFields(), "loopEnd", offsetof (MZoneSettings, loopEnd), FieldType::uint64 },
        { zoneFields(), "release", offsetof (MZoneSettings, release), FieldType::float32 },
        { zoneFields(), "loopCrossfade", offsetof (MZoneSettings, loopCrossfade), FieldType::int32 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // find gives nullptr for an unknown name; the ASSERT below then ends the test before the
        // pointer is used.
        const auto* f = c.table.find (c.name);
        ASSERT_NE (f, nullptr);
        EXPECT_EQ (f->offset, c.offset);
        EXPECT_EQ (f->type, c.type);
    }
}

// A fallback or a default outside its own range would be changed again by
// the next limit: a block would not survive a save and a load unchanged.
TEST (SettingsFields, FallbacksAndDefaultsLieWithinTheirRanges)
{
    for (const auto& b : blocks())
        for (const auto& f : b.table)
        {
            SCOPED_TRACE (std::string (b.name) + "." + f.name);
            // A field with Limit::none has no range to check.
            if (f.limit == Limit::none)
                continue;
            EXPECT_LE (f.low, f.high);
            // The fallback must be finite even when low or high is infinite, as with gain, whose
            // low is -HUGE_VALF.
            EXPECT_TRUE (std::isfinite (f.fallback));
            EXPECT_GE (f.fallback, f.low);
            EXPECT_LE (f.fallback, f.high);
            if (f.hasDefault)
            {
                EXPECT_GE (f.defaultValue, f.low);
                EXPECT_LE (f.defaultValue, f.high);
            }
        }
}

// Every float a host parameter writes is limited at read and restore: a
// value that is not a number must never reach a control.
TEST (SettingsFields, EveryHostParameterWritesALimitedFieldOfItsType)
{
    // Every host parameter must land on a field start of its section's table. The group section
    // uses groupFields; any other section uses instrumentFields.
    for (const auto& p : hostParameters())
    {
        SCOPED_TRACE (p.name);
        const auto& table = p.section == HostSection::group ? groupFields() : instrumentFields();
        // findAt gives nullptr unless a field starts exactly at this offset.
        const auto* f = table.findAt (p.offset);
        ASSERT_NE (f, nullptr);
        EXPECT_EQ (f->type, p.isSwitch ? FieldType::int32 : FieldType::float32);
        if (! p.isSwitch)
        {
            // Only non-switch parameters must write a limited field; switches are int32 fields and
            // may be unlimited.
            EXPECT_NE (f->limit, Limit::none) << f->name;
        }
        EXPECT_LE (p.minimum, p.defaultValue);
        EXPECT_LE (p.defaultValue, p.maximum);
        // A zero or negative scale would make the mapping between host units and field values
        // collapse or run backwards.
        EXPECT_GT (p.fieldPerHostUnit, 0.0f);
    }
}

// Each limited field is driven through the block's limit function: values
// past either end, non-finite values, and an in-range value that stays.
// Every other byte of the block must come through untouched.
TEST (SettingsFields, LimitsFollowTheDescriptors)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();

    for (const auto& b : blocks())
        for (const auto& f : b.table)
        {
            SCOPED_TRACE (std::string (b.name) + "." + f.name);
            // The bytes cycle through 0x40 to 0x46. Each 4-byte word therefore has a top byte in
            // that range, which makes a positive float between 2 and 32768. The period of 7 makes
            // neighbouring words differ.
            std::vector<unsigned char> pattern (b.size);
            for (std::size_t i = 0; i < pattern.size(); ++i)
                pattern[i] = static_cast<unsigned char> (0x40 + i % 7); // finite, moderate floats

            // Copies the pattern, puts `value` at the field's offset, limits the copy and returns
            // it. The generic parameter decides how many bytes put writes, so callers pass a float
            // for float32 fields and an int32 for int32 fields.
            auto limitedWith = [&] (auto value) {
                auto block = pattern;
                put (block, f.offset, value);
                b.limit (block.data());
                return block;
            };
            // The rest of the pattern is the same before and after (it is a
            // limit's fixed point in every field but this one).
            auto expectOthersUntouched = [&] (const std::vector<unsigned char>& after) {
                // The reference is the pattern limited without the test value, so other fields the
                // limit itself changes still match. An ASSERT failure returns only from this
                // lambda, which stops the byte scan but not the test.
                auto reference = pattern;
                b.limit (reference.data());
                for (std::size_t i = 0; i < after.size(); ++i)
                    if (i < f.offset || i >= f.offset + sizeOf (f.type))
                    {
                        ASSERT_EQ (after[i], reference[i]) << "byte " << i;
                    }
            };

            if (f.type == FieldType::float32)
            {
                // NaN never compares equal, so an unlimited field is checked with isnan instead of
                // this value.
                const float expectedNaN = f.limit == Limit::none ? nan : f.fallback;
                const auto afterNaN = limitedWith (nan);
                if (f.limit == Limit::none)
                {
                    EXPECT_TRUE (std::isnan (get<float> (afterNaN, f.offset)));
                }
                else
                    EXPECT_EQ (get<float> (afterNaN, f.offset), expectedNaN);
                expectOthersUntouched (afterNaN);

                // Unlimited float fields get only the NaN check above.
                if (f.limit == Limit::none)
                    continue;
                // The midpoint when both ends are finite, for example tune in -12..12 gives 0.
                // Otherwise the fallback is used, which FallbacksAndDefaultsLieWithinTheirRanges
                // already requires to be in range: gain, whose low is -HUGE_VALF, gives 0.
                const float inRange = std::isfinite (f.low) && std::isfinite (f.high) ? (f.low + f.high) / 2 : f.fallback;
                EXPECT_EQ (get<float> (limitedWith (inRange), f.offset), inRange);
                // An infinity says no more about the setting than a NaN does.
                EXPECT_EQ (get<float> (limitedWith (inf), f.offset), f.fallback);
                EXPECT_EQ (get<float> (limitedWith (-inf), f.offset), f.fallback);
                if (std::isfinite (f.high))
                {
                    // One past the top clamps to the top, for example a pan of 2 becomes 1.
                    EXPECT_EQ (get<float> (limitedWith (f.high + 1.0f), f.offset), f.high);
                }
                if (std::isfinite (f.low))
                {
                    EXPECT_EQ (get<float> (limitedWith (f.low - 1.0f), f.offset), f.low);
                }
            }
            else if (f.type == FieldType::int32)
            {
                // Integer ranges are stored as floats in the descriptor, so they are cast back
                // here.
                const auto low = static_cast<std::int32_t> (f.low);
                const auto high = static_cast<std::int32_t> (f.high);
                // Both extremes of int32, plus one step past each end of the range.
                const std::int32_t outside[] = { std::numeric_limits<std::int32_t>::min(), low - 1, high + 1,
                                                 std::numeric_limits<std::int32_t>::max() };
                for (const auto value : outside)
                {
                    SCOPED_TRACE (value);
                    const auto after = limitedWith (value);
                    std::int32_t expected = value;
                    // For clamp, the nearest end: with outputPair in 0..maximumOutputPair, -1
                    // becomes 0. For zeroOutside the value becomes 0. For none it passes
                    // unchanged.
                    if (f.limit == Limit::clamp)
                        expected = value < low ? low : high;
                    else if (f.limit == Limit::zeroOutside)
                        expected = 0;
                    EXPECT_EQ (get<std::int32_t> (after, f.offset), expected);
                    expectOthersUntouched (after);
                }
                // A limited field keeps its own endpoints unchanged.
                if (f.limit != Limit::none)
                    for (const auto value : { low, high })
                    {
                        EXPECT_EQ (get<std::int32_t> (limitedWith (value), f.offset), value);
                    }
            }
        }
}

// A few limits spelled out, so that a wrong range in the table itself shows.
TEST (SettingsFields, KnownRanges)
{
    struct Case { const FieldTable& table; const char* name; float low, high, fallback; };
    // -HUGE_VALF or HUGE_VALF marks an open end. release is open at both ends, yet it is limited,
    // so a non-finite value still becomes 100.
    const Case cases[] = {
        { instrumentFields(), "gain", -HUGE_VALF, maximumInstrumentGainDb, 0.0f },
        { instrumentFields(), "pan", -1.0f, 1.0f, 0.0f },
        { instrumentFields(), "delayTime", 0.0f, 8.0f, 0.25f },
        { instrumentFields(), "velocityRange", -60.0f, 0.0f, 0.0f },
        { groupFields(), "groupGain", -HUGE_VALF, maximumGroupGainDb, 0.0f },
        { groupFields(), "tune", -12.0f, 12.0f, 0.0f },
        { groupFields(), "outputPair", 0.0f, float (maximumOutputPair), 0.0f },
        { zoneFields(), "gain", -HUGE_VALF, maximumZoneGainDb, 0.0f },
        { zoneFields(), "release", -HUGE_VALF, HUGE_VALF, 100.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto* f = c.table.find (c.name);
        ASSERT_NE (f, nullptr);
        EXPECT_NE (f->limit, Limit::none);
        EXPECT_EQ (f->low, c.low);
        EXPECT_EQ (f->high, c.high);
        EXPECT_EQ (f->fallback, c.fallback);
    }
}

TEST (SettingsFields, DefaultsAreTheDescriptorsAndLeaveTheRestAlone)
{
    // Every 32-bit word starts as 0x41414141, so any word that applyDefaultSettings did not write
    // is easy to recognise.
    MInstrumentSettings block;
    std::memset (&block, 0x41, sizeof (block));
    const auto before = block;
    applyDefaultSettings (block);

    // Walks the block one 4-byte word at a time. A word where no field starts, and any field
    // without a default, must keep its 0x41 bytes.
    for (std::size_t offset = 0; offset < sizeof (block); offset += 4)
    {
        const auto* f = instrumentFields().findAt (offset);
        // "reserved" labels words where no field starts.
        SCOPED_TRACE (f != nullptr ? f->name : "reserved");
        if (f != nullptr && f->hasDefault)
        {
            if (f->type == FieldType::float32)
            {
                EXPECT_EQ (fieldOf<float> (block, offset), f->defaultValue);
            }
            else
                EXPECT_EQ (fieldOf<std::int32_t> (block, offset), static_cast<std::int32_t> (f->defaultValue));
        }
        else
            EXPECT_EQ (std::memcmp (reinterpret_cast<const char*> (&block) + offset,
                                    reinterpret_cast<const char*> (&before) + offset, 4), 0);
    }

    // The defaults spelled out, so that a wrong value in the table shows, and
    // fields that must keep what the file holds.
    struct Known { const char* name; bool hasDefault; float value; };
    // Defaults written out by hand. Entries with hasDefault false are fields that keep the value
    // the file holds.
    const Known known[] = {
        { "interpolation", true, 2 },        { "velocityCurve", true, 0 },      { "lfoTarget", true, 1 },
        { "modSource", true, 1 },            { "lfoRate", true, 3.0f },         { "velocityRange", true, -48 },
        { "clip", true, 1 },                 { "gain", true, 0.0f },            { "distortionDrive", true, 1.0f },
        { "distortionGain", true, 0.7f },    { "delayTime", true, 0.25f },      { "delayFeedback", true, 0.01f },
        { "chorusRate", true, 0.5f },        { "reverbSize", true, 0.6f },      { "reverbDamping", true, 1.0f },
        { "reverbWidth", true, 0.7f },       { "reverbMix", true, 0.5f },
        { "colour", false, 0 },              { "fixedVelocity", false, 0 },     { "reserved88", false, 0 },
        { "voiceMode", false, 0 },           { "filterType", false, 0 },
    };
    for (const auto& k : known)
    {
        SCOPED_TRACE (k.name);
        const auto* f = instrumentFields().find (k.name);
        ASSERT_NE (f, nullptr);
        EXPECT_EQ (f->hasDefault, k.hasDefault);
        if (k.hasDefault)
        {
            EXPECT_EQ (f->defaultValue, k.value);
        }
    }

    // A fresh block: the defaults, the file's stream and voice values as a
    // new engine has them, and zeros everywhere else (reserved bytes too).
    struct FileValue { const char* name; std::int32_t value; };
    // Fields whose fresh value is the engine's stream and voice setting, not a table default or
    // zero.
    const FileValue fileValues[] = {
        { "streamLength", 44100 }, { "fileStreamLength", 44100 }, { "sixteenBit", 1 }, { "fileSixteenBit", 1 },
        { "streaming", 1 },        { "fileStreaming", 1 },        { "voiceCount", 32 }, { "fileVoiceCount", 32 },
    };
    // Checks that each name exists, so a misspelled name cannot silently drop out of the override
    // loop below.
    for (const auto& v : fileValues)
        ASSERT_NE (instrumentFields().find (v.name), nullptr) << v.name;
    const auto fresh = makeDefaultSettings();
    for (std::size_t offset = 0; offset < sizeof (fresh); offset += 4)
    {
        const auto* f = instrumentFields().findAt (offset);
        SCOPED_TRACE (f != nullptr ? f->name : "reserved");
        // Starts from zero, as reserved and undefaulted words must be. Float defaults are compared
        // by their bits, so -0.0 would not match 0.0.
        std::uint32_t bits = 0;
        if (f != nullptr && f->hasDefault)
        {
            if (f->type == FieldType::float32)
            {
                const float value = f->defaultValue;
                std::memcpy (&bits, &value, 4);
            }
            else
                bits = static_cast<std::uint32_t> (static_cast<std::int32_t> (f->defaultValue));
        }
        // A file value takes the place of any table default for the same field.
        for (const auto& v : fileValues)
            if (f != nullptr && std::strcmp (f->name, v.name) == 0)
                bits = static_cast<std::uint32_t> (v.value);
        std::uint32_t actual;
        std::memcpy (&actual, reinterpret_cast<const char*> (&fresh) + offset, 4);
        EXPECT_EQ (actual, bits);
    }
}

// Each panel control names a field of its block that can hold what it
// stores: knobs any 32-bit field, choices and toggles whole numbers. Ids are
// unique within a kind.
TEST (SettingsFields, PanelControlsNameFieldsOfTheirKind)
{
    // Keyed on (kind, id), so the same id may appear once under each kind.
    std::set<std::pair<int, int>> seen;
    for (const auto& c : panelControls())
    {
        SCOPED_TRACE (testing::Message() << "kind " << static_cast<int> (c.kind) << " id " << c.id);
        EXPECT_TRUE (seen.insert ({ static_cast<int> (c.kind), c.id }).second) << "listed twice";
        const auto& table = c.block == PanelBlock::group ? groupFields() : instrumentFields();
        const auto* f = table.findAt (c.offset);
        ASSERT_NE (f, nullptr);
        // No control may write a uint64 field.
        EXPECT_NE (f->type, FieldType::uint64);
        // Choices and toggles store whole numbers directly, so they need an int32 field and no
        // mapping.
        if (c.kind != PanelKind::knob)
        {
            EXPECT_EQ (f->type, FieldType::int32) << f->name;
            EXPECT_EQ (c.mapping, PanelMapping::none);
        }
        else
        {
            EXPECT_NE (c.mapping, PanelMapping::none);
            // Group knobs write floats only.
            if (c.block == PanelBlock::group)
            {
                EXPECT_EQ (f->type, FieldType::float32) << f->name;
            }
        }
        // A negative maximum means there is nothing to compare. Otherwise a limited field's high
        // must equal the control's maximum, for example a maximum of 3 needs high 3.0.
        if (c.maximum >= 0 && f->limit != Limit::none)
        {
            EXPECT_EQ (static_cast<float> (c.maximum), f->high) << f->name;
        }
    }
}
