#pragma once

struct MInstrumentSettings;

// The effect chain of the main output pair.
class MEffectsRack
{
public:
    MEffectsRack() = default;

    // Takes the whole settings block. When the reverb switch is off but a
    // reverb send is set, the rack runs its own reverb and writes the send's
    // reverb values back into the block.
    void setParameters (MInstrumentSettings& settings);
    void prepare (float sampleRate);
    void setTempo (float bpm, int beatsPerBar);
    void process (float& left, float& right) noexcept;

    bool isReverbRunning() const { return reverbRunning; }
    float getSampleRate() const { return sampleRate; }
    float getBpm() const { return bpm; }
    int getBeatsPerBar() const { return beatsPerBar; }

private:
    float sampleRate = 44100.0f;
    float bpm = 120.0f;
    int beatsPerBar = 4;
    bool reverbRunning = false;
};
