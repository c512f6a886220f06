#include "engine/instrument/Group.h"

#include "engine/instrument/Instrument.h"
#include "engine/instrument/InstrumentSettings.h"
#include "engine/instrument/Zone.h"

#include <algorithm>

MGroup::MGroup (MInstrument* owner)
    : instrument (owner)
{
    settings.triggerController = 1;
    settings.attackScale = settings.decayScale = settings.sustainScale = settings.releaseScale = 1.0f;
    settings.keyHigh = 127;
    settings.velocityHigh = 127;
}

MGroup::~MGroup()
{
    // Each zone stops the instrument's voices before it frees its memory.
    for (auto* zone : zones)
        delete zone;
    zones.clear();
    zoneMap.clear();
}

bool MGroup::addZone (MZone* zone)
{
    // A zone has exactly one owner; taking it twice would free it twice.
    if (zone == nullptr || zone->getGroup() != nullptr)
        return false;

    zones.push_back (zone);
    zone->setGroup (this);
    zone->computeCoefficients();

    // Appending to its cells gives the same map as a full rebuild (cells list
    // zones in zone order) without the cost growing with every zone added.
    addToMap (zone);
    return true;
}

void MGroup::buildZoneMap()
{
    zoneMap.clear();
    keyBands = velocityBands = 0;
    mapEntries = 0;
    for (auto* zone : zones)
        addToMap (zone);
}

void MGroup::splitKeyBand (int firstKey)
{
    // A band starts here already, or the key lies outside the map.
    if (firstKey <= 0 || firstKey >= mapSize || keyBand[static_cast<std::size_t> (firstKey)] != keyBand[static_cast<std::size_t> (firstKey - 1)])
        return;

    // The band's row is copied: both halves list what the whole listed.
    const std::size_t band = keyBand[static_cast<std::size_t> (firstKey)];
    const auto rowStart = zoneMap.begin() + static_cast<std::ptrdiff_t> (band * velocityBands);
    const std::vector<std::vector<MZone*>> row (rowStart, rowStart + static_cast<std::ptrdiff_t> (velocityBands));
    for (const auto& c : row)
        mapEntries += c.size();
    zoneMap.insert (rowStart + static_cast<std::ptrdiff_t> (velocityBands), row.begin(), row.end());
    for (int key = firstKey; key < mapSize; ++key)
        ++keyBand[static_cast<std::size_t> (key)];
    ++keyBands;
}

void MGroup::splitVelocityBand (int firstVelocity)
{
    if (firstVelocity <= 0 || firstVelocity >= mapSize
        || velocityBand[static_cast<std::size_t> (firstVelocity)] != velocityBand[static_cast<std::size_t> (firstVelocity - 1)])
        return;

    const std::size_t band = velocityBand[static_cast<std::size_t> (firstVelocity)];
    std::vector<std::vector<MZone*>> cells;
    cells.reserve (keyBands * (velocityBands + 1));
    for (std::size_t k = 0; k < keyBands; ++k)
    {
        for (std::size_t v = 0; v < velocityBands; ++v)
        {
            auto& c = zoneMap[k * velocityBands + v];
            if (v == band)
            {
                cells.push_back (c);
                mapEntries += c.size();
            }
            cells.push_back (std::move (c));
        }
    }
    zoneMap = std::move (cells);
    for (int velocity = firstVelocity; velocity < mapSize; ++velocity)
        ++velocityBand[static_cast<std::size_t> (velocity)];
    ++velocityBands;
}

void MGroup::addToMap (MZone* zone)
{
    // Ranges come from the file: only the part inside 0..127 indexes the map.
    const auto& s = zone->settings;
    const int keyLow = std::max (loadSetting (s.keyLow), 0);
    const int keyHigh = std::min (loadSetting (s.keyHigh), mapSize - 1);
    const int velocityLow = std::max (loadSetting (s.velocityLow), 0);
    const int velocityHigh = std::min (loadSetting (s.velocityHigh), mapSize - 1);
    if (keyLow > keyHigh || velocityLow > velocityHigh)
        return;

    if (zoneMap.empty())
    {
        keyBand.fill (0);
        velocityBand.fill (0);
        keyBands = velocityBands = 1;
        zoneMap.resize (1);
    }

    // The zone's range ends become band ends, so that each cell lies wholly
    // inside or outside the zone's range.
    splitKeyBand (keyLow);
    splitKeyBand (keyHigh + 1);
    splitVelocityBand (velocityLow);
    splitVelocityBand (velocityHigh + 1);

    const std::size_t firstVelocityBand = velocityBand[static_cast<std::size_t> (velocityLow)];
    const std::size_t lastVelocityBand = velocityBand[static_cast<std::size_t> (velocityHigh)];
    for (std::size_t k = keyBand[static_cast<std::size_t> (keyLow)]; k <= keyBand[static_cast<std::size_t> (keyHigh)]; ++k)
    {
        for (std::size_t v = firstVelocityBand; v <= lastVelocityBand; ++v)
        {
            zoneMap[k * velocityBands + v].push_back (zone);
            ++mapEntries;
        }
    }
}

std::size_t MGroup::getZoneMapBytes() const
{
    return zoneMap.capacity() * sizeof (std::vector<MZone*>) + mapEntries * sizeof (MZone*);
}

MZone* MGroup::getZone (int index) const
{
    return index >= 0 && index < getNumZones() ? zones[static_cast<std::size_t> (index)] : nullptr;
}

const std::vector<MZone*>* MGroup::cell (int key, int velocity) const
{
    if (zoneMap.empty() || key < 0 || key >= mapSize || velocity < 0 || velocity >= mapSize)
        return nullptr;
    return &zoneMap[keyBand[static_cast<std::size_t> (key)] * velocityBands + velocityBand[static_cast<std::size_t> (velocity)]];
}

int MGroup::getNumZonesAt (int key, int velocity) const
{
    const auto* c = cell (key, velocity);
    return c != nullptr ? static_cast<int> (c->size()) : 0;
}

MZone* MGroup::getZoneAt (int key, int velocity, int index) const
{
    const auto* c = cell (key, velocity);
    return c != nullptr && index >= 0 && index < static_cast<int> (c->size()) ? (*c)[static_cast<std::size_t> (index)] : nullptr;
}

bool MGroup::inGroupRange (int key, int velocity) const
{
    return key >= loadSetting (settings.keyLow) && key <= loadSetting (settings.keyHigh)
        && velocity >= loadSetting (settings.velocityLow) && velocity <= loadSetting (settings.velocityHigh);
}

namespace
{
// Groups outside an instrument (a tool's or a test's) draw from this one.
MRandom unownedRandom { 0x5eed };
} // namespace

//==============================================================================
MZone* MGroup::pickZone (std::uint8_t key, std::uint8_t velocity)
{
    if (! inGroupRange (key, velocity))
        return nullptr;

    const auto* c = cell (key, velocity);
    const auto n = c != nullptr ? static_cast<std::int64_t> (c->size()) : 0;
    if (n == 0)
        return nullptr;

    const std::int32_t choice = loadSetting (settings.zoneChoice);
    std::int64_t f;
    if (choice < ZoneChoice::randomRobin)
    {
        f = (static_cast<std::int64_t> (lastPick) + 1) % n;
    }
    else
    {
        MRandom& random = instrument != nullptr ? instrument->getRandom() : unownedRandom;
        f = random.next() % n;
        // Random Robin avoids repeating the last pick; a cell with one zone
        // still plays it.
        if (choice == ZoneChoice::randomRobin && n > 1 && f == lastPick)
            f = (f + 1) % n;
    }

    lastPick = static_cast<std::int32_t> (f);
    return (*c)[static_cast<std::size_t> (f)];
}

MZone* MGroup::nextStackZone (std::uint8_t key, std::uint8_t velocity)
{
    if (! inGroupRange (key, velocity))
    {
        stackCursor = 0;
        return nullptr;
    }

    const auto* c = cell (key, velocity);
    if (c != nullptr && stackCursor >= 0 && static_cast<std::size_t> (stackCursor) < c->size())
        return (*c)[static_cast<std::size_t> (stackCursor++)];

    stackCursor = 0;
    return nullptr;
}

void MGroup::updateZones()
{
    for (auto* zone : zones)
        zone->computeCoefficients();
}
