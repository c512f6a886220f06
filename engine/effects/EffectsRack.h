#pragma once

#include "engine/effects/DelayChorus.h"
#include "engine/effects/Distortion.h"

#include <atomic>
#include <cstdint>
#include <memory>

struct MInstrumentSettings;

namespace juce
{
class Reverb;
}

// The effect chain of the main output pair: distortion, cabinet, delay,
// chorus and reverb, each run only when switched on.
//
// Threads: process() runs on the audio thread. setParameters() and setTempo()
// may run on any thread at the same time; they only store whole 32-bit values
// and bump a change counter, and process() hands the values to the stages
// itself, so every stage is touched by the audio thread alone. prepare() may
// allocate and must not run concurrently with process().
class MEffectsRack
{
public:
    // Rates outside this range are limited to it (the reverb and chorus
    // lines need a few samples; 768 kHz is the highest rate hosts offer).
    static constexpr double minSampleRate = 1000.0;
    static constexpr double maxSampleRate = 768000.0;

    // The reverb parameters last handed to the reverb.
    struct ReverbSettings
    {
        float roomSize = 0.0f, damping = 0.0f, wetLevel = 0.0f, dryLevel = 0.0f, width = 0.0f;
    };

    MEffectsRack();
    ~MEffectsRack();

    MEffectsRack (const MEffectsRack&) = delete;
    MEffectsRack& operator= (const MEffectsRack&) = delete;

    // Takes the whole settings block. When the reverb switch is off but a
    // reverb send is set, the rack runs its own reverb and writes the send's
    // reverb values back into the block. A stage that is off keeps its old
    // parameters until a later call finds it on.
    void setParameters (MInstrumentSettings& settings);

    // A non-positive or non-finite rate is ignored.
    void prepare (float sampleRate);
    // Takes effect at the next setParameters().
    void setTempo (float bpm, int beatsPerBar);
    // Runs the chain on one frame. A stage whose output is not a finite
    // number forgets its state and passes silence on, so nothing that is not
    // a number stays in a recursive path.
    void process (float& left, float& right) noexcept;

    // Every stage forgets the audio heard so far (delay and chorus lines,
    // reverb tails, distortion and cabinet state); parameters stay. No
    // allocation; must not run concurrently with process().
    void reset() noexcept;

    bool isReverbRunning() const noexcept { return reverbOn.load (std::memory_order_relaxed); }
    float getSampleRate() const noexcept { return static_cast<float> (sampleRate.load (std::memory_order_relaxed)); }
    float getBpm() const noexcept { return bpm.load (std::memory_order_relaxed); }
    int getBeatsPerBar() const noexcept { return beatsPerBar.load (std::memory_order_relaxed); }

    // The stages, for inspection while process() is not running.
    const MStereoDelay& getDelay() const noexcept { return delay; }
    const MChorus& getChorus() const noexcept { return chorus; }
    ReverbSettings getReverbSettings() const noexcept { return appliedReverb; }

private:
    void applyParameters() noexcept;

    std::unique_ptr<juce::Reverb> reverb;
    MStereoDelay delay;
    MDistortion distortion[2];
    MDistortion cabinet[2];
    MChorus chorus;
    std::atomic<double> sampleRate { 48000.0 };

    std::atomic<bool> distortionOn { false }, delayOn { false }, chorusOn { false }, reverbOn { false },
        cabinetOn { false };
    std::atomic<float> bpm { 120.0f };
    std::atomic<int> beatsPerBar { 4 };

    // Values taken by setParameters(), handed to the stages by process().
    struct Pending
    {
        std::atomic<float> drive { 1.0f }, distortionGain { 0.7f }, distortionMix { 0.5f };
        std::atomic<float> delayTimeLeft { 0.25f }, delayTimeRight { 0.25f };
        std::atomic<float> delayFeedback { 0.01f }, delayMix { 0.5f };
        std::atomic<float> chorusRate { 0.5f }, chorusDepth { 0.5f }, chorusMix { 0.5f };
        std::atomic<float> reverbSize { 0.6f }, reverbDamping { 1.0f }, reverbWidth { 0.7f }, reverbMix { 0.5f };
    };
    Pending pending;
    std::atomic<std::uint32_t> parameterSerial { 0 };
    std::uint32_t appliedSerial = 0;
    ReverbSettings appliedReverb;
};
