/*
 * Carries effect settings from any thread to the audio thread and runs each stereo frame through
 * distortion, cabinet, delay, chorus and reverb in that order. setParameters limits the values
 * into the Pending atomics, turns tempo divisions into delay times and bumps parameterSerial last.
 * process compares that counter with appliedSerial and, on a change, applyParameters hands the
 * values to the stages before the frame runs. Each stage runs only while its flag is on, and one
 * whose output is not finite is cleared and passes silence on. prepare and reset touch stage state
 * directly.
 */
#include "engine/effects/EffectsRack.h"

#include "engine/instrument/InstrumentSettings.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>

namespace
{

// Divisors of one bar for the tempo divisions 1 to 13.
constexpr int divisors[] = { 1, 2, 4, 8, 16, 32, 64, 3, 6, 12, 24, 48, 96 };
// Thirteen entries, so division 13 selects divisors[12] = 96.
constexpr int numDivisions = sizeof (divisors) / sizeof (divisors[0]);

// Non-finite values from a file or a caller would stay in the recursive
// paths for good: the stage keeps its previous value instead.
void storeIfFinite (std::atomic<float>& target, float value) noexcept
{
    if (std::isfinite (value))
        target.store (value, std::memory_order_relaxed);
}

// Levels and mixes beyond 0..1 would amplify without bound.
void storeLevel (std::atomic<float>& target, float value) noexcept
{
    // Only NaN is dropped; infinities pass the test and clamp to the ends, e.g. 1.5 stores 1.0 and
    // -inf stores 0.0.
    if (! std::isnan (value))
        target.store (std::clamp (value, 0.0f, 1.0f), std::memory_order_relaxed);
}

bool isFinitePair (float left, float right) noexcept
{
    return std::isfinite (left) && std::isfinite (right);
}

// The division's share of a bar, or the fixed time for any other division
// and for a tempo or a bar that cannot be divided.
float delayTime (int division, float fixedTime, float bpm, int beatsPerBar) noexcept
{
    // The negated comparison also rejects a NaN tempo, which a plain bpm <= 0 test would let
    // through.
    if (division < 1 || division > numDivisions || ! (bpm > 0.0f) || beatsPerBar <= 0)
        return fixedTime;

    // Example: division 3 (divisor 4) at 120 bpm in 4/4 gives 4 * 60 / 120 = 2 s per bar, then 0.5
    // s; division 8 (divisor 3) gives 0.667 s. The sum is formed in double and narrowed once.
    return static_cast<float> (static_cast<double> (beatsPerBar) * 60.0 / static_cast<double> (bpm)
                               / divisors[division - 1]);
}

} // namespace

MEffectsRack::MEffectsRack()
    : reverb (std::make_unique<juce::Reverb>())
{
}

MEffectsRack::~MEffectsRack() = default;

void MEffectsRack::setParameters (MInstrumentSettings& s)
{
    // A switch counts as on whenever its stored setting is nonzero.
    const bool distortion = loadSetting (s.distortionOn) != 0;
    const bool delayStage = loadSetting (s.delayOn) != 0;
    const bool chorusStage = loadSetting (s.chorusOn) != 0;
    bool reverbStage = loadSetting (s.reverbOn) != 0;
    const bool cabinetStage = loadSetting (s.cabinetOn) != 0;

    const float send = loadSetting (s.reverbSend);
    // Zero, negative, NaN or infinite sends leave the reverb off. A send of 0.3 writes reverbMix
    // 0.3 and a send of 2 writes 1.0, together with fixed damping, size and width; the values are
    // read back just below like any other reverb setting.
    if (! reverbStage && send > 0.0f && std::isfinite (send))
    {
        reverbStage = true;
        storeSetting (s.reverbMix, std::min (send, 1.0f));
        storeSetting (s.reverbDamping, 1.0f);
        storeSetting (s.reverbSize, 0.6f);
        storeSetting (s.reverbWidth, 0.7f);
    }

    // Stages that are off leave their pending values untouched.
    if (distortion)
    {
        storeIfFinite (pending.drive, loadSetting (s.distortionDrive));
        storeLevel (pending.distortionGain, loadSetting (s.distortionGain));
        storeLevel (pending.distortionMix, loadSetting (s.distortionMix));
    }

    if (delayStage)
    {
        // Times above 8 s (or NaN) are passed on: the delay ignores them
        // and keeps the channel's previous time.
        const float tempo = bpm.load (std::memory_order_relaxed);
        const int beats = beatsPerBar.load (std::memory_order_relaxed);
        const float fixedTime = loadSetting (s.delayTime);
        // A division outside 1..13, such as 0, or an unusable tempo falls back to the fixed delay
        // time.
        pending.delayTimeLeft.store (delayTime (loadSetting (s.delayLeftDivision), fixedTime, tempo, beats),
                                     std::memory_order_relaxed);
        pending.delayTimeRight.store (delayTime (loadSetting (s.delayRightDivision), fixedTime, tempo, beats),
                                      std::memory_order_relaxed);
        storeIfFinite (pending.delayFeedback, loadSetting (s.delayFeedback));
        storeLevel (pending.delayMix, loadSetting (s.delayMix));
    }

    if (chorusStage)
    {
        storeIfFinite (pending.chorusRate, loadSetting (s.chorusRate));
        storeLevel (pending.chorusDepth, loadSetting (s.chorusDepth));
        storeLevel (pending.chorusMix, loadSetting (s.chorusMix));
    }

    if (reverbStage)
    {
        storeIfFinite (pending.reverbSize, loadSetting (s.reverbSize));
        storeIfFinite (pending.reverbDamping, loadSetting (s.reverbDamping));
        storeLevel (pending.reverbWidth, loadSetting (s.reverbWidth));
        storeLevel (pending.reverbMix, loadSetting (s.reverbMix));
    }

    // The flags and pending values are all stored before the counter is bumped with release order,
    // so the audio thread's acquire load that sees the new serial also sees them.
    distortionOn.store (distortion, std::memory_order_relaxed);
    cabinetOn.store (cabinetStage, std::memory_order_relaxed);
    delayOn.store (delayStage, std::memory_order_relaxed);
    chorusOn.store (chorusStage, std::memory_order_relaxed);
    reverbOn.store (reverbStage, std::memory_order_relaxed);
    // Only inequality with appliedSerial is tested, so wrapping past 2^32 does no harm.
    parameterSerial.fetch_add (1, std::memory_order_release);
}

void MEffectsRack::prepare (float rate)
{
    // The negated comparison catches NaN and the isfinite test catches +inf.
    if (! (rate > 0.0f) || ! std::isfinite (rate))
        return;

    // Example: 500 Hz becomes 1000 Hz and 1 MHz becomes 768000 Hz.
    const double newRate = std::clamp (static_cast<double> (rate), minSampleRate, maxSampleRate);
    sampleRate.store (newRate, std::memory_order_relaxed);
    reverb->setSampleRate (newRate);
    chorus.setSampleRate (static_cast<float> (newRate));
    for (auto& stage : distortion)
        stage.prepare();
    for (auto& stage : cabinet)
        stage.prepare();
    delay.clear();
    reverb->reset();
    delay.setSampleRate (newRate);
}

void MEffectsRack::setTempo (float newBpm, int newBeatsPerBar)
{
    // Stored unchecked; delayTime falls back to the fixed time for a non-positive tempo or bar
    // length, and delay times are recomputed only at the next setParameters.
    bpm.store (newBpm, std::memory_order_relaxed);
    beatsPerBar.store (newBeatsPerBar, std::memory_order_relaxed);
}

void MEffectsRack::applyParameters() noexcept
{
    // Relaxed loads suffice here because process already performed the acquire load of the
    // counter.
    const auto get = [] (const std::atomic<float>& value) { return value.load (std::memory_order_relaxed); };
    const double rate = sampleRate.load (std::memory_order_relaxed);

    if (distortionOn.load (std::memory_order_relaxed))
    {
        for (auto& stage : distortion)
        {
            // Both channels receive the same values. setDrive steps the drive ramp once per call,
            // and this runs once per new serial.
            stage.setDrive (get (pending.drive), rate);
            stage.setGain (get (pending.distortionGain));
            stage.setMix (get (pending.distortionMix));
        }
    }

    if (delayOn.load (std::memory_order_relaxed))
    {
        // The delay takes the rate as float; times above 8 s or NaN are ignored by it.
        delay.setLeftTime (get (pending.delayTimeLeft), static_cast<float> (rate));
        delay.setRightTime (get (pending.delayTimeRight), static_cast<float> (rate));
        delay.setFeedback (get (pending.delayFeedback));
        delay.setMix (get (pending.delayMix));
    }

    if (chorusOn.load (std::memory_order_relaxed))
    {
        chorus.setFrequency (get (pending.chorusRate));
        chorus.setDepth (get (pending.chorusDepth));
        chorus.setMix (get (pending.chorusMix));
    }

    if (reverbOn.load (std::memory_order_relaxed))
    {
        // Beyond 0..1 the reverb's comb filters would feed back more than they take in.
        juce::Reverb::Parameters parameters;
        parameters.roomSize = std::clamp (get (pending.reverbSize), 0.0f, 1.0f);
        parameters.damping = std::clamp (get (pending.reverbDamping), 0.0f, 1.0f);
        // The mix is not clamped again because storeLevel already held reverbMix within 0..1, so
        // dryLevel stays within 0..1 too: mix 0.3 gives wet 0.3, dry 0.7.
        parameters.wetLevel = get (pending.reverbMix);
        parameters.dryLevel = 1.0f - parameters.wetLevel;
        parameters.width = get (pending.reverbWidth);
        parameters.freezeMode = 0.0f;
        reverb->setParameters (parameters);
        // Kept for getReverbSettings, which reads it outside process.
        appliedReverb = { parameters.roomSize, parameters.damping, parameters.wetLevel, parameters.dryLevel,
                          parameters.width };
    }
}

void MEffectsRack::process (float& left, float& right) noexcept
{
    // Pairs with the release increment in setParameters.
    const std::uint32_t serial = parameterSerial.load (std::memory_order_acquire);
    if (serial != appliedSerial)
    {
        appliedSerial = serial;
        applyParameters();
    }

    const bool distortionStage = distortionOn.load (std::memory_order_relaxed);
    const bool cabinetStage = cabinetOn.load (std::memory_order_relaxed);
    const bool delayStage = delayOn.load (std::memory_order_relaxed);
    const bool chorusStage = chorusOn.load (std::memory_order_relaxed);
    const bool reverbStage = reverbOn.load (std::memory_order_relaxed);
    // With every stage off the frame returns before the finiteness check, so non-finite input
    // passes through unchanged.
    if (! (distortionStage || cabinetStage || delayStage || chorusStage || reverbStage))
        return;

    // One non-finite sample would circulate in the delay, chorus and reverb
    // for good.
    if (! std::isfinite (left))
        left = 0.0f;
    if (! std::isfinite (right))
        right = 0.0f;

    // Finite input and limited parameters keep every stage finite; a stage
    // that overflows all the same starts again from silence.
    if (distortionStage)
    {
        // processPair overlaps the two channels' recursions; on failure both channels are cleared
        // so they stay in step.
        MDistortion::processPair (distortion[0], left, distortion[1], right);
        if (! isFinitePair (left, right))
        {
            distortion[0].clear();
            distortion[1].clear();
            left = right = 0.0f;
        }
    }

    if (cabinetStage)
    {
        // The cabinet array holds separate MDistortion objects used only for convolution, so its
        // state is independent of the distortion pair.
        cabinet[0].processCabinet (left);
        cabinet[1].processCabinet (right);
        if (! isFinitePair (left, right))
        {
            cabinet[0].clear();
            cabinet[1].clear();
            left = right = 0.0f;
        }
    }

    if (delayStage)
    {
        // The delay writes its results into its own outputs, which are read back into the frame.
        delay.process (left, right);
        left = delay.getOutputLeft();
        right = delay.getOutputRight();
        if (! isFinitePair (left, right))
        {
            delay.reset();
            left = right = 0.0f;
        }
    }

    if (chorusStage)
    {
        chorus.process (left, right);
        if (! isFinitePair (left, right))
        {
            chorus.clear();
            left = right = 0.0f;
        }
    }

    if (reverbStage)
    {
        // One sample per channel, in place.
        reverb->processStereo (&left, &right, 1);
        if (! isFinitePair (left, right))
        {
            reverb->reset();
            left = right = 0.0f;
        }
    }
}

void MEffectsRack::reset() noexcept
{
    // Parameters, flags and the serial counter are left as they are, so the next frame runs with
    // the same settings from silence.
    for (auto& stage : distortion)
        stage.clear();
    for (auto& stage : cabinet)
        stage.clear();
    delay.reset();
    chorus.clear();
    reverb->reset();
}
