/*
 * Brings raw instrument, group and zone blocks into range by passing each block, with the field
 * table that describes its layout, to limitFields; each function only pairs a block with its
 * table.
 */
#include "engine/instrument/SettingsLimits.h"

#include "engine/instrument/Group.h"
#include "engine/instrument/InstrumentSettings.h"
#include "engine/instrument/SettingsFields.h"
#include "engine/instrument/Zone.h"

// The ranges and fallbacks are the field descriptors' (engine/SettingsFields.cpp).

void limitInstrumentSettings (MInstrumentSettings& s) noexcept
{
    settingsfields::limitFields (settingsfields::instrumentFields(), &s);
}

void limitGroupSettings (MGroupSettings& g) noexcept
{
    settingsfields::limitFields (settingsfields::groupFields(), &g);
}

void limitZoneSettings (MZoneSettings& z) noexcept
{
    settingsfields::limitFields (settingsfields::zoneFields(), &z);
}
