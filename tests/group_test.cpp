/*
 * Tests how MGroup owns its zones and lists them in its key-by-velocity zone map. They also cover
 * how pickZone and nextStackZone choose among the zones of one cell. Finally they check how
 * updateZones turns group and zone settings into envelope coefficients, gain and pan. Zones are
 * made without samples through addZone, so only their settings matter. Expected coefficients come
 * from coefficientFor, a one-pole formula in milliseconds and sample rate.
 */
#include "engine/instrument/Group.h"
#include "engine/instrument/Instrument.h"
#include "engine/instrument/Zone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <set>
#include <vector>

namespace
{

// Zones for the map and the choice need no sample: a zone whose sample does
// not open still carries its settings.
MZone* addZone (MGroup& group, int keyLow, int keyHigh, int velocityLow = 0, int velocityHigh = 127)
{
    // EXPECT_TRUE makes a refused add fail the test, but the zone is returned either way.
    auto* zone = new MZone (group.getInstrument(), "");
    zone->settings.keyLow = keyLow;
    zone->settings.keyHigh = keyHigh;
    zone->settings.velocityLow = velocityLow;
    zone->settings.velocityHigh = velocityHigh;
    EXPECT_TRUE (group.addZone (zone));
    return zone;
}

// Visits all 128 by 128 cells and counts each time the zone appears in a cell's list, so a
// duplicate entry counts twice. Keys 60..62 at every velocity give 3 × 128 = 384.
int cellsListing (const MGroup& group, const MZone* zone)
{
    int count = 0;
    for (int key = 0; key < 128; ++key)
        for (int velocity = 0; velocity < 128; ++velocity)
            for (int i = 0; i < group.getNumZonesAt (key, velocity); ++i)
                count += group.getZoneAt (key, velocity, i) == zone ? 1 : 0;
    return count;
}

// 1 ms at 44100 Hz spans 44.1 samples, giving 1 - exp(-1/44.1) ≈ 0.0224.
float coefficientFor (float milliseconds, float rate)
{
    return 1.0f - std::exp (-1.0f / (milliseconds * rate / 1000.0f));
}

} // namespace

TEST (Group, DefaultsAndOwnership)
{
    MGroup group;
    EXPECT_EQ (group.settings.triggerMode, 0);
    EXPECT_EQ (group.settings.triggerController, 1);
    EXPECT_EQ (group.settings.keyLow, 0);
    EXPECT_EQ (group.settings.keyHigh, 127);
    EXPECT_EQ (group.settings.velocityLow, 0);
    EXPECT_EQ (group.settings.velocityHigh, 127);
    EXPECT_EQ (group.settings.attackScale, 1.0f);
    EXPECT_EQ (group.settings.decayScale, 1.0f);
    EXPECT_EQ (group.settings.sustainScale, 1.0f);
    EXPECT_EQ (group.settings.releaseScale, 1.0f);
    EXPECT_EQ (group.settings.groupGain, 0.0f);
    EXPECT_EQ (group.getNumZones(), 0);
    EXPECT_EQ (group.getNumZonesAt (60, 100), 0);

    // A null zone is refused.
    EXPECT_FALSE (group.addZone (nullptr));
    MZone* zone = addZone (group, 0, 127);
    EXPECT_EQ (zone->getGroup(), &group);

    // A zone has one owner: adding it again, here or elsewhere, is refused.
    MGroup other;
    EXPECT_FALSE (group.addZone (zone));
    EXPECT_FALSE (other.addZone (zone));
    EXPECT_EQ (group.getNumZones(), 1);
    EXPECT_EQ (other.getNumZones(), 0);
    EXPECT_EQ (group.getZone (0), zone);
    // Indices outside 0..count-1 return null instead of failing.
    EXPECT_EQ (group.getZone (1), nullptr);
    EXPECT_EQ (group.getZone (-1), nullptr);
}

TEST (Group, ZoneMapListsEachZoneInTheCellsItCovers)
{
    struct Case { int keyLow, keyHigh, velocityLow, velocityHigh; int cells; };
    // Ranges reaching past 0..127 are clamped to the map, so -10..300 by -5..1000 fills all 16384
    // cells. Inverted ranges, or ranges wholly outside, cover no cell.
    const Case cases[] = {
        { 60, 62, 0, 127, 3 * 128 },
        { 62, 60, 0, 127, 0 },          // key low above key high
        { 0, 127, 100, 90, 0 },         // velocity low above velocity high
        { -10, 300, -5, 1000, 128 * 128 },
        { 127, 127, 127, 127, 1 },
        { 128, 400, 0, 127, 0 },        // entirely above the map
        { -50, -1, 0, 127, 0 },
    };

    MGroup group;
    std::vector<MZone*> zones;
    for (const auto& c : cases)
        zones.push_back (addZone (group, c.keyLow, c.keyHigh, c.velocityLow, c.velocityHigh));

    for (std::size_t i = 0; i < zones.size(); ++i)
        EXPECT_EQ (cellsListing (group, zones[i]), cases[i].cells) << i;

    // Cells list zones in zone order.
    ASSERT_EQ (group.getNumZonesAt (61, 64), 2);
    // Cell (61, 64) is covered only by case 0 (keys 60..62) and case 3 (everything).
    EXPECT_EQ (group.getZoneAt (61, 64, 0), zones[0]);
    EXPECT_EQ (group.getZoneAt (61, 64, 1), zones[3]);
    // Coordinates outside 0..127 report an empty cell.
    EXPECT_EQ (group.getNumZonesAt (128, 0), 0);
    EXPECT_EQ (group.getNumZonesAt (0, -1), 0);
    EXPECT_EQ (group.getZoneAt (61, 64, 2), nullptr);

    // A rebuild follows changed ranges.
    zones[0]->settings.keyLow = zones[0]->settings.keyHigh = 10;
    // Changed settings take effect in the map only after an explicit rebuild. Zone 0 then covers
    // key 10 alone, 128 cells, and cell (61, 64) keeps only zones[3].
    group.buildZoneMap();
    EXPECT_EQ (cellsListing (group, zones[0]), 128);
    EXPECT_EQ (group.getNumZonesAt (61, 64), 1);
}

TEST (Group, ZoneMapListsWhatAFullTableWouldAndNoMore)
{
    // Ranges with ends inside, at and beyond 0..127, overlapping in every way;
    // a fixed generator keeps the cases the same on every run.
    std::uint32_t state = 12345;
    // A linear congruential step. The result takes the bits above the low 8, whose patterns repeat
    // quickly in such a generator, then maps them into low..high.
    auto next = [&state] (int low, int high) {
        state = state * 1664525u + 1013904223u;
        return low + static_cast<int> ((state >> 8) % static_cast<std::uint32_t> (high - low + 1));
    };

    MGroup group;
    std::vector<MZone*> zones;
    for (int i = 0; i < 60; ++i)
    {
        const int keyLow = next (-20, 140), velocityLow = next (-20, 140);
        // The span draw runs from -5 to 60, so about 5 draws in 66 give an inverted range. Every
        // twentieth pass adds a zone over everything, for 63 zones in total.
        zones.push_back (addZone (group, keyLow, keyLow + next (-5, 60), velocityLow, velocityLow + next (-5, 60)));
        if (i % 20 == 19)
            zones.push_back (addZone (group, 0, 127));
    }

    auto expectFullTable = [&] {
        for (int key = 0; key < 128; ++key)
        {
            for (int velocity = 0; velocity < 128; ++velocity)
            {
                std::vector<MZone*> expected;
                for (auto* zone : zones)
                    if (key >= zone->settings.keyLow && key <= zone->settings.keyHigh
                        && velocity >= zone->settings.velocityLow && velocity <= zone->settings.velocityHigh)
                        expected.push_back (zone);
                std::vector<MZone*> listed;
                for (int i = 0; i < group.getNumZonesAt (key, velocity); ++i)
                    listed.push_back (group.getZoneAt (key, velocity, i));
                ASSERT_EQ (listed, expected) << "key " << key << ", velocity " << velocity;
            }
        }
    };
    // The first check covers the map as it stood after each add; the second checks it after a full
    // rebuild, so both paths must agree with the brute-force list.
    expectFullTable();
    group.buildZoneMap();
    expectFullTable();

    // The table costs what the zones' range ends divide it into: one cell for
    // zones over everything, one per key for zones of one key each.
    struct Case { int zones; bool oneKeyEach; std::size_t cells; };
    // One zone over everything needs 1 cell. 500 such zones still need 1 cell, holding 500
    // pointers. 128 one-key zones need 128 cells with one pointer each.
    for (const Case c : { Case { 1, false, 1 }, Case { 500, false, 1 }, Case { 128, true, 128 } })
    {
        MGroup sized;
        for (int i = 0; i < c.zones; ++i)
            addZone (sized, c.oneKeyEach ? i : 0, c.oneKeyEach ? i : 127);
        // perZone is 500 / 1 = 500 for the second case and 128 / 128 = 1 for the third.
        const auto perZone = static_cast<std::size_t> (c.zones / static_cast<int> (c.cells));
        // Vectors may hold up to twice what they list.
        EXPECT_LE (sized.getZoneMapBytes(), 2 * c.cells * (sizeof (std::vector<MZone*>) + perZone * sizeof (MZone*))) << c.zones;
    }
}

TEST (Group, RoundRobinCyclesAndIgnoresNotesOutsideTheGroup)
{
    MGroup group;
    group.settings.zoneChoice = 1;
    group.settings.keyLow = 36;
    group.settings.keyHigh = 255;   // wider than MIDI: keys above 127 still find no cell
    MZone* z[3];
    for (auto*& zone : z)
        zone = addZone (group, 0, 127);

    // The first pick is z[1], not z[0]. Notes below keyLow, above the 0..127 map, or with velocity
    // over 127 return null and do not advance the cycle.
    EXPECT_EQ (group.pickZone (60, 100), z[1]);
    EXPECT_EQ (group.pickZone (30, 100), nullptr);   // below keyLow: last pick unchanged
    EXPECT_EQ (group.pickZone (200, 100), nullptr);
    EXPECT_EQ (group.pickZone (60, 200), nullptr);
    EXPECT_EQ (group.pickZone (61, 100), z[2]);
    EXPECT_EQ (group.pickZone (62, 100), z[0]);
    EXPECT_EQ (group.pickZone (60, 100), z[1]);

    // A group without zones has nothing to choose.
    MGroup empty;
    empty.settings.zoneChoice = 1;
    EXPECT_EQ (empty.pickZone (60, 100), nullptr);
}

TEST (Group, RandomChoicesStayInTheCell)
{
    // A fixed seed makes the random choices repeat from run to run.
    std::srand (12345);
    for (const int zoneCount : { 1, 2, 3 })
    {
        for (const int choice : { 2, 3 })
        {
            SCOPED_TRACE (::testing::Message() << zoneCount << " zones, choice " << choice);
            MGroup group;
            group.settings.zoneChoice = choice;
            std::set<MZone*> cell;
            for (int i = 0; i < zoneCount; ++i)
                cell.insert (addZone (group, 60, 60));
            // This zone sits at key 61, outside the cell, so it must never be picked for key 60.
            addZone (group, 61, 61);

            // Random Robin never repeats a zone (a single zone still plays).
            MZone* previous = nullptr;
            std::set<MZone*> seen;
            for (int i = 0; i < 500; ++i)
            {
                MZone* picked = group.pickZone (60, 64);
                ASSERT_EQ (cell.count (picked), 1u) << i;
                if (choice == 2 && zoneCount > 1)
                {
                    ASSERT_NE (picked, previous) << i;
                }
                previous = picked;
                seen.insert (picked);
            }
            // In 500 picks every zone of the cell must appear at least once.
            EXPECT_EQ (seen, cell);
        }
    }
}

TEST (Group, StackWalksTheCellThenStartsOver)
{
    MGroup group;
    group.settings.velocityLow = 10;
    MZone* first = addZone (group, 60, 60);
    MZone* second = addZone (group, 58, 64);

    // The walk returns the cell's zones in zone order, then null once, then starts over.
    EXPECT_EQ (group.nextStackZone (60, 100), first);
    EXPECT_EQ (group.nextStackZone (60, 100), second);
    EXPECT_EQ (group.nextStackZone (60, 100), nullptr);
    EXPECT_EQ (group.nextStackZone (60, 100), first);

    // A note outside the group resets the walk.
    EXPECT_EQ (group.nextStackZone (60, 5), nullptr);
    EXPECT_EQ (group.nextStackZone (60, 100), first);
    EXPECT_EQ (group.nextStackZone (200, 100), nullptr);
    EXPECT_EQ (group.nextStackZone (60, 100), first);
}

TEST (Group, CoefficientsCombineZoneAndGroupSettings)
{
    constexpr float rate = 44100.0f;
    struct Case
    {
        const char* what;
        float sustainScale, zoneSustain, decay, release; int loopMode;
        float groupGain, zoneGain, groupPan, zonePan, attackScale, attack;
        float sustainLevel, decayCoefficient, releaseCoefficient, gain, left, right, attackCoefficient;
    };
    const float ms1 = coefficientFor (1.0f, rate);
    // Each row gives the inputs in field order, then the expected results. Levels in dB convert as
    // 10^(dB/20): -30 gives 0.0316228, -6 gives 0.501187 and -29.9 gives 0.0319890. Group and zone
    // gains add, so -3 + 3 gives 1.0. Pans add as well: 0.8 + 0.5 = 1.3 clamps to left 0, right 1,
    // and -0.5 + 0.25 = -0.25 gives left 1, right 0.75. Attack scale 2 turns 10 ms into 20 ms.
    const Case cases[] = {
        { "neutral", 1.0f, 0.0f, 0.0f, 0.0f, 0, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f,
          1.0f, 0.0f, ms1, 1.0f, 1.0f, 1.0f, 1.0f },
        { "sustain scale 0 is -30 dB", 0.0f, 0.0f, 50.0f, 200.0f, 2, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f,
          0.0316228f, coefficientFor (50.0f, rate), coefficientFor (200.0f, rate), 1.0f, 1.0f, 1.0f, 1.0f },
        { "sustain capped at 0 dB", 2.0f, -6.0f, 0.0f, 0.0f, 0, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f,
          1.0f, 0.0f, ms1, 1.0f, 1.0f, 1.0f, 1.0f },
        { "no decay under a lower sustain gets 1 ms", 1.0f, -6.0f, 0.0f, 10.0f, 0, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f,
          0.501187f, ms1, coefficientFor (10.0f, rate), 1.0f, 1.0f, 1.0f, 1.0f },
        { "one-shot keeps no release", 1.0f, 0.0f, 0.0f, 0.0f, 1, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f,
          1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f },
        { "group gain -30 silences", 1.0f, 0.0f, 0.0f, 10.0f, 0, -30.0f, 12.0f, 0.0f, 0.0f, 1.0f, 0.0f,
          1.0f, 0.0f, coefficientFor (10.0f, rate), 0.0f, 1.0f, 1.0f, 1.0f },
        { "group gain -29.9 does not", 1.0f, 0.0f, 0.0f, 10.0f, 0, -29.9f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f,
          1.0f, 0.0f, coefficientFor (10.0f, rate), 0.0319890f, 1.0f, 1.0f, 1.0f },
        { "pan clamped to the right", 1.0f, 0.0f, 0.0f, 10.0f, 0, -3.0f, 3.0f, 0.8f, 0.5f, 1.0f, 0.0f,
          1.0f, 0.0f, coefficientFor (10.0f, rate), 1.0f, 0.0f, 1.0f, 1.0f },
        { "pan shared", 1.0f, 0.0f, 0.0f, 10.0f, 0, 0.0f, 0.0f, -0.5f, 0.25f, 1.0f, 0.0f,
          1.0f, 0.0f, coefficientFor (10.0f, rate), 1.0f, 1.0f, 0.75f, 1.0f },
        { "attack scaled", 1.0f, 0.0f, 0.0f, 10.0f, 0, 0.0f, 0.0f, 0.0f, 0.0f, 2.0f, 10.0f,
          1.0f, 0.0f, coefficientFor (10.0f, rate), 1.0f, 1.0f, 1.0f, coefficientFor (20.0f, rate) },
    };

    MGroup group;
    MZone* zone = addZone (group, 0, 127);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        group.settings.sustainScale = c.sustainScale;
        group.settings.groupGain = c.groupGain;
        group.settings.groupPan = c.groupPan;
        group.settings.attackScale = c.attackScale;
        zone->settings.sustain = c.zoneSustain;
        zone->settings.decay = c.decay;
        zone->settings.release = c.release;
        zone->settings.loopMode = c.loopMode;
        zone->settings.gain = c.zoneGain;
        zone->settings.pan = c.zonePan;
        zone->settings.attack = c.attack;
        // Coefficients are derived only here, so this call must follow each change to the
        // settings.
        group.updateZones();

        EXPECT_NEAR (zone->getSustainLevel(), c.sustainLevel, 1e-5f);
        EXPECT_NEAR (zone->getDecayCoefficient(), c.decayCoefficient, 1e-7f);
        EXPECT_NEAR (zone->getReleaseCoefficient(), c.releaseCoefficient, 1e-7f);
        EXPECT_NEAR (zone->getAttackCoefficient(), c.attackCoefficient, 1e-7f);
        EXPECT_NEAR (zone->getGain(), c.gain, 1e-5f);
        EXPECT_FLOAT_EQ (zone->getPanLeft(), c.left);
        EXPECT_FLOAT_EQ (zone->getPanRight(), c.right);
    }
}

TEST (Group, ZonesFollowTheInstrumentSampleRate)
{
    MInstrument instrument;
    // A fresh instrument already holds group 0, and zones added to it start at 44100 Hz.
    MGroup* group = instrument.getGroup (0);
    ASSERT_NE (group, nullptr);

    auto* zone = new MZone (&instrument, "");
    zone->settings.attack = 5.0f;
    zone->settings.release = 50.0f;
    ASSERT_TRUE (group->addZone (zone));
    EXPECT_NEAR (zone->getAttackCoefficient(), coefficientFor (5.0f, 44100.0f), 1e-7f);

    // The rate change recomputes coefficients of zones already added. 5 ms at 96000 Hz spans 480
    // samples.
    instrument.setSampleRate (96000.0f);
    EXPECT_NEAR (zone->getAttackCoefficient(), coefficientFor (5.0f, 96000.0f), 1e-7f);
    EXPECT_NEAR (zone->getReleaseCoefficient(), coefficientFor (50.0f, 96000.0f), 1e-7f);
}
