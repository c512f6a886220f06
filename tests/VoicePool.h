#pragma once

#include "engine/instrument/Instrument.h"

// Rebuilds an instrument's voice pool as a load does, with the structure
// held: the process's streaming thread may be serving the instrument's pool
// at that moment.
inline void rebuildVoicePool (MInstrument& instrument)
{
    const MInstrument::ScopedStructureChange change (instrument);
    instrument.createVoices();
}
