#pragma once

#include <cstdint>

class MInstrument;
class MZone;

// The engine's values for a run of frames in which no event is due, one
// entry per frame, and the buffers the run's frames are added to (the bus
// pair may be absent).
struct MVoiceRun
{
    const float* gain;
    const float* panLeft;
    const float* panRight;
    const bool* pitchChanging;
    const float* pitchRatio;
    float* left;
    float* right;
    float* busLeft;
    float* busRight;
};

// One note of one zone: read position, pitch with glide, envelope and the
// smoothed output gains. The pool holds plain voices when samples live in
// memory and streaming voices when they come from disk; a streaming voice
// replaces start, interpolate and getFrame and keeps the rest.
//
// Threads: driven by the audio thread (dispatch and render). The loader stops
// voices only while the render is kept out.
class MVoice
{
public:
    MVoice() = default;
    virtual ~MVoice() = default;

    MVoice (const MVoice&) = delete;
    MVoice& operator= (const MVoice&) = delete;

    // Starts the zone, or re-pitches the sounding note when the voice already
    // plays (legato). False when there is no zone, the zone cannot be played,
    // or the voice is being stolen: the note then waits until the voice stops.
    virtual bool start (MZone* zone, std::uint8_t note, std::uint8_t velocity, std::uint8_t channel);

    // One stereo frame; false (outputs untouched) when the voice is silent.
    virtual bool renderFrame (float& left, float& right);

    // Renders frames from `frame` on while each is plain sustained playback
    // of a memory voice (no release, glide or pitch change, not its last
    // frame) and adds them to the run's buffers exactly as the render adds a
    // frame of renderFrame. Returns the first frame it did not render, which
    // the caller renders through renderFrame.
    int renderSteady (int frame, int end, const MVoiceRun& run);
    // Whether renderSteady can render anything for this voice at all.
    bool rendersSteadily() const noexcept { return plainVoice && ! streaming; }

    virtual MZone* getZone() const { return zone; }
    virtual bool isPlaying() const { return playing; }
    // The same without a virtual call, for the render's per-block scan.
    bool isSounding() const noexcept { return playing; }
    virtual bool isReleasing() const { return releasing; }
    virtual void release();
    virtual void fastRelease();

    // Ends the note at once; a note waiting for this voice starts now.
    virtual void stop();

    // Fades the note out fast and keeps the next start() waiting until then.
    // A voice already fading for a waiting note keeps fading, and the next
    // start() replaces that note: the latest request wins.
    virtual void steal();
    virtual void cancelPending();
    virtual std::uint8_t getNote() const { return note; }
    virtual std::uint8_t getChannel() const { return channel; }
    virtual double getStartTime() const { return startTime; }
    virtual void setStartTime (double time) { startTime = time; }
    virtual bool isHeldBySustain() const { return heldBySustain; }
    virtual void setHeldBySustain (bool held) { heldBySustain = held; }

    // A note is waiting for this voice with this note, on this channel or any.
    virtual bool isPendingFor (std::uint8_t note, std::uint8_t channel) const;

    virtual void stepEnvelope();
    virtual void interpolate (double position, float& left, float& right);
    virtual void getFrame (std::int64_t frameIndex, float& left, float& right, bool otherHalf);

    // Recomputes the increment; false when the pitch is not a usable step
    // (not a number, or beyond largestIncrement): the voice must not play on.
    bool updatePitch();

    // Frames a voice may advance per output frame. A tuning beyond it (an
    // extreme root key, fine tune or group tune) is refused.
    static constexpr double largestIncrement = 1048576.0;

protected:
    MZone* zone = nullptr;
    bool mono = false;
    bool streaming = false;
    bool sixteenBit = false;
    std::int32_t halfLength = 0;
    std::int32_t interpolation = 0;
    bool playing = false;
    bool releasing = false;
    bool attacking = false;
    bool heldBySustain = false;
    double startTime = 0.0;
    bool pending = false;
    bool fastReleasing = false;
    MZone* pendingZone = nullptr;
    std::uint8_t pendingNote = 0, pendingVelocity = 0, pendingChannel = 0;
    double increment = 0.0;
    double baseStep = 0.0;
    double position = 0.0;
    std::uint8_t note = 0;
    std::uint8_t startNote = 0;
    std::uint8_t channel = 0;
    double gainLeft = 0.0, gainRight = 0.0;
    float level = 0.0f;
    float velocityGain = 0.0f;
    float glideRatio = 1.0f, glideTarget = 1.0f;
    float glideStep = 0.0f;
    float glideTime = 0.0f;
    float previousLeft = 0.0f, previousRight = 0.0f;
    MInstrument* instrument = nullptr; // the zone's engine, taken at each fresh start

private:
    void interpolateAt (double position, float& left, float& right);
    void stepLevel();
    void fetchAhead (std::int64_t first);
    // The four points from frame `first` on, fetched ahead when out of reach.
    // Unsigned, so that a jump back (a loop wrap) or nothing fetched yet
    // counts as out of reach.
    const float (*aheadPoints (std::int64_t first))[4]
    {
        std::uint64_t offset = static_cast<std::uint64_t> (first) - static_cast<std::uint64_t> (aheadFirst);
        if (offset > aheadFrames - 4)
        {
            fetchAhead (first);
            offset = 0;
        }
        return ahead + offset;
    }
    void interpolateHalves (std::int64_t frame, double fraction, float& left, float& right);

    // Exactly an MVoice, no subclass: its own interpolate, stepEnvelope and
    // getFrame are the ones that run, so the frame loop calls them directly.
    bool plainVoice = false;

    // The zone's frame fields as the frame loop uses them. Only a load
    // changes them, never while the zone plays, so they are taken at the start.
    std::int32_t loopMode = 0;
    double loopStart = 0.0, loopEnd = 0.0, endFrame = 0.0;

    // The increment holds an LFO offset, so it must be recomputed once more
    // after the depth falls to 0.
    bool lfoInPitch = false;

    // A memory voice's next frames, from frame aheadFirst on (frames before
    // 0 read as silence), each as left, right and two unused lanes for the
    // kernels. Fetched in runs, so that the per-frame path only reads them.
    static constexpr int aheadFrames = 32;
    static constexpr std::int64_t nothingAhead = INT64_MIN;
    std::int64_t aheadFirst = nothingAhead;
    alignas (16) float ahead[aheadFrames][4] {};
};
