#include "engine/Group.h"

#include "engine/Zone.h"

MGroup::MGroup (MInstrument* owner)
    : instrument (owner), zoneMap (128 * 128)
{
    settings.triggerController = 1;
    settings.attackScale = settings.decayScale = settings.sustainScale = settings.releaseScale = 1.0f;
    settings.keyHigh = 127;
    settings.velocityHigh = 127;
}

MGroup::~MGroup()
{
    for (auto* zone : zones)
        delete zone;
    zones.clear();
    for (auto& cell : zoneMap)
        cell.clear();
}

bool MGroup::addZone (MZone* zone)
{
    if (zone == nullptr)
        return false;
    zones.push_back (zone);
    buildZoneMap();
    return true;
}

void MGroup::buildZoneMap()
{
    for (auto& cell : zoneMap)
        cell.clear();
}

MZone* MGroup::getZone (int index) const
{
    return index >= 0 && index < getNumZones() ? zones[static_cast<std::size_t> (index)] : nullptr;
}

void MGroup::updateZones() {}
