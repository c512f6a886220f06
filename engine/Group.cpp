#include "engine/Group.h"

#include "engine/Instrument.h"
#include "engine/InstrumentSettings.h"
#include "engine/Zone.h"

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
    for (auto& c : zoneMap)
        c.clear();
    for (auto* zone : zones)
        addToMap (zone);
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
        zoneMap.resize (static_cast<std::size_t> (mapSize * mapSize));

    for (int key = keyLow; key <= keyHigh; ++key)
        for (int velocity = velocityLow; velocity <= velocityHigh; ++velocity)
            zoneMap[static_cast<std::size_t> (key * mapSize + velocity)].push_back (zone);
}

MZone* MGroup::getZone (int index) const
{
    return index >= 0 && index < getNumZones() ? zones[static_cast<std::size_t> (index)] : nullptr;
}

const std::vector<MZone*>* MGroup::cell (int key, int velocity) const
{
    if (zoneMap.empty() || key < 0 || key >= mapSize || velocity < 0 || velocity >= mapSize)
        return nullptr;
    return &zoneMap[static_cast<std::size_t> (key * mapSize + velocity)];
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
    if (choice < 2)
    {
        f = (static_cast<std::int64_t> (lastPick) + 1) % n;
    }
    else
    {
        MRandom& random = instrument != nullptr ? instrument->getRandom() : unownedRandom;
        f = random.next() % n;
        // Random Robin avoids repeating the last pick; a cell with one zone
        // still plays it.
        if (choice == 2 && n > 1 && f == lastPick)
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
