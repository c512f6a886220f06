/*
 * Limits each kind of settings block by passing its address and that kind's field descriptor list
 * to one shared routine, so the three functions differ only in the list they pass.
 */
#include "engine/SettingsLimits.h"

#include "engine/Group.h"
#include "engine/InstrumentSettings.h"
#include "engine/SettingsFields.h"
#include "engine/Zone.h"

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
