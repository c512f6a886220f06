/*
 * Builds and resets the instrument-wide settings block. The defaults come from the instrument
 * field table, where only rows marked with a default are written, and ints are cast from the row's
 * float value. makeDefaultSettings zeroes a block, sets the four in-force/file pairs, then applies
 * those defaults.
 */
#include "engine/instrument/InstrumentSettings.h"

#include "engine/instrument/SettingsFields.h"

#include <cstring>

void applyDefaultSettings (MInstrumentSettings& s) noexcept
{
    for (const auto& f : settingsfields::instrumentFields())
    {
        if (! f.hasDefault)
            continue;
        if (f.type == settingsfields::FieldType::float32)
            storeSetting (settingsfields::fieldOf<float> (s, f.offset), f.defaultValue);
        else
            storeSetting (settingsfields::fieldOf<std::int32_t> (s, f.offset), static_cast<std::int32_t> (f.defaultValue));
    }
}

MInstrumentSettings makeDefaultSettings() noexcept
{
    MInstrumentSettings s;
    // Zeroing first leaves every byte that neither a pair nor a default covers at zero, including
    // both reserved areas and undefaulted fields such as colour.
    std::memset (&s, 0, sizeof (s));
    s.streamLength = s.fileStreamLength = 44100;
    s.sixteenBit = s.fileSixteenBit = 1;
    s.streaming = s.fileStreaming = 1;
    s.voiceCount = s.fileVoiceCount = 32;
    applyDefaultSettings (s);
    return s;
}

void applyFileStorage (MInstrumentSettings& s) noexcept
{
    s.streamLength = s.fileStreamLength;
    s.sixteenBit = s.fileSixteenBit;
    s.streaming = s.fileStreaming;
    s.voiceCount = s.fileVoiceCount;
}
