/*
 * Keeps the main output's sample rate, tempo and reverb state; setParameters decides from the
 * settings block whether the reverb runs.
 */
#include "engine/EffectsRack.h"

#include "engine/InstrumentSettings.h"

void MEffectsRack::setParameters (MInstrumentSettings& s)
{
    const bool reverbOn = loadSetting (s.reverbOn) != 0;
    const float send = loadSetting (s.reverbSend);
    reverbRunning = reverbOn;

    // For example, with the switch off and a send of 0.3, reverbRunning becomes true and the block
    // gets mix 0.3, damping 1, size 0.6 and width 0.7. A send of 0 leaves the block untouched.
    if (! reverbOn && send > 0.0f)
    {
        reverbRunning = true;
        storeSetting (s.reverbMix, send);
        storeSetting (s.reverbDamping, 1.0f);
        storeSetting (s.reverbSize, 0.6f);
        storeSetting (s.reverbWidth, 0.7f);
    }
}

void MEffectsRack::prepare (float rate)
{
    sampleRate = rate;
}

void MEffectsRack::setTempo (float newBpm, int newBeatsPerBar)
{
    bpm = newBpm;
    beatsPerBar = newBeatsPerBar;
}

void MEffectsRack::process (float&, float&) noexcept {}
