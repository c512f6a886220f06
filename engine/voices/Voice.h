#pragma once

#include <cstdint>

class MInstrument;
class MZone;
struct MInstrumentSettings;
struct MZoneSettings;

// A read position in frames, exact: whole frames and a fraction in 2^-32
// frames. Steps add exactly, so a position after k frames is the same however
// the frames were split into runs.
struct MFramePosition
{
    std::int64_t whole = 0;
    std::uint32_t fraction = 0;

    static constexpr double unit = 4294967296.0; // 2^32

    // Negative or not a number: 0; beyond `largest`: largest.
    static MFramePosition fromDouble (double x) noexcept;
    double toDouble() const noexcept { return static_cast<double> (whole) + static_cast<double> (fraction) / unit; }

    // `step` in 2^-32 frames.
    void add (std::uint64_t step) noexcept
    {
        const std::uint64_t f = static_cast<std::uint64_t> (fraction) + (step & 0xffffffffu);
        whole += static_cast<std::int64_t> ((step >> 32) + (f >> 32));
        fraction = static_cast<std::uint32_t> (f);
    }
    MFramePosition plus (std::uint64_t step) const noexcept
    {
        MFramePosition p = *this;
        p.add (step);
        return p;
    }
    MFramePosition after (int frames, std::uint64_t step) const noexcept
    {
        const std::uint64_t r = static_cast<std::uint64_t> (fraction) + static_cast<std::uint64_t> (frames) * step;
        return { whole + static_cast<std::int64_t> (r >> 32), static_cast<std::uint32_t> (r) };
    }

    // Positions are kept below this (frames), so that no sum overflows.
    static constexpr std::int64_t largest = 4000000000000000000;
};

// Working memory for a voice's run, owned by the engine and used by one voice
// at a time on the audio thread: a run of frames of one voice never needs
// more than this.
struct MVoiceScratch
{
    static constexpr int frames = 128;  // frames per run at most
    static constexpr int window = 1024; // source frames a run may read

    alignas (32) float windowLeft[window];
    alignas (32) float windowRight[window];
    alignas (32) std::int32_t point[frames];
    alignas (32) float fraction[frames];
    alignas (32) float level[frames];
    alignas (32) float gainLeft[frames];
    alignas (32) float gainRight[frames];
    alignas (32) float left[frames];
    alignas (32) float right[frames];
};

// The engine's values for a run of frames in which no event is due, one
// entry per frame, and the buffers the run's frames are added to (the bus
// pair may be absent). The engine's gain and pan are not applied by the
// voices: the output stage applies them to each pair's sum.
struct MVoiceRun
{
    const bool* pitchChanging;
    const float* pitchRatio;
    const float* lfoValue;
    float* left;
    float* right;
    float* busLeft;
    float* busRight;
    MVoiceScratch* scratch;
};

// One note of one zone: read position, pitch with glide, envelope and the
// smoothed output gains. The pool holds plain voices when samples live in
// memory and streaming voices when they come from disk; a streaming voice
// replaces start, interpolate and getFrame, and where a chunk of frames reads
// its source frames from, and keeps the rest.
//
// The render asks for whole runs of frames (renderRun): the voice renders
// them in chunks through the one voice kernel, a frame that may change the
// pitch as a chunk of its own.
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

    // Renders frames [frame, end) of the run and adds them to its buffers
    // exactly as renderFrame would give them one by one. Returns the frame it
    // stopped at: end, or earlier when the voice fell silent or another note
    // took it over (whose group may feed another pair).
    int renderRun (int frame, int end, const MVoiceRun& run);

    virtual MZone* getZone() const { return zone; }
    virtual bool isPlaying() const { return playing; }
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
    // The source frames [first, first + count) a chunk reads, into the
    // scratch window (frames before the sample read as silence). A memory
    // voice reads its zone, its loop wrapped as a stream delivers it; a
    // streaming voice reads its stream.
    virtual void fetchWindow (std::int64_t first, int count, float* left, float* right);

    // The zone's frames [first, first + count) as held in memory, one to one.
    void fetchZoneFrames (std::int64_t first, int count, float* left, float* right);

    // Where a chunk reads: from `readPosition`, with every read position
    // below `limit` (whole frames). A streaming voice keeps a chunk within one
    // part of its stream and checks that the frames it needs are there; a
    // memory voice reads its zone as one piece.
    struct ChunkSource
    {
        MFramePosition readPosition;
        std::int64_t limit = MFramePosition::largest; // whole frames: the chunk's read positions stay below
    };
    virtual void beginChunk (ChunkSource& source);
    // `frames` frames read at indices up to lastIndex (whole read positions
    // only, or some between frames): false when their points are not there
    // to read (the chunk then plays silence).
    virtual bool chunkReady (const ChunkSource& source, std::int64_t lastIndex, bool between, int frames);
    // After the chunk's frames were read: the read position moves on to this.
    virtual void endChunk (MFramePosition readPosition);

    // One frame at read position x, without envelope or gain.
    void interpolateWith (MVoiceScratch& scratch, MFramePosition x, float& left, float& right);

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
    // The read position as a number, for the virtual frame steps; the exact
    // one below is what the voice follows.
    double position = 0.0;
    MFramePosition at;
    std::uint64_t step = 0; // the increment in 2^-32 frames
    std::uint8_t note = 0;
    std::uint8_t startNote = 0;
    std::uint8_t channel = 0;
    float gainLeft = 0.0f, gainRight = 0.0f;
    float level = 0.0f;
    float velocityGain = 0.0f;
    float glideRatio = 1.0f, glideTarget = 1.0f;
    float glideStep = 0.0f;
    float glideTime = 0.0f;
    float previousLeft = 0.0f, previousRight = 0.0f;
    MInstrument* instrument = nullptr; // the zone's engine, taken at each fresh start

private:
    // The steps of start().
    void keepPending (MZone* newZone, std::uint8_t newNote, std::uint8_t velocity, std::uint8_t newChannel);
    bool startFresh (MZone& newZone, std::uint8_t newNote, std::uint8_t velocity);
    void takeZone (MInstrument& owner, MZone& newZone);
    void takeFrames (const MZoneSettings& zs);
    void resetNote (std::uint8_t newNote);
    void takeGains (const MZone& newZone, const MInstrumentSettings& s, std::uint8_t velocity);
    void setUpGlide (std::uint8_t newNote, bool retrigger);
    bool beginPlaying (std::uint8_t newChannel, bool retrigger);

    void stepLevel();
    void approachGains (float targetLeft, float targetRight) noexcept;
    bool followPitch();
    void advance();
    // Renders the next 1 to `frames` frames (fewer where the voice reaches a
    // loop end, its end, another part of its stream or its last release step)
    // into the scratch's left and right, and returns how many it took and, in
    // `heard`, how many of them from the first are heard. With followsPitch
    // each frame follows the engine's pitch, the glide and the LFO after it is
    // read (with the run's values of frame `frame` + k, when a run is given).
    int renderChunk (int frames, const MVoiceRun* run, int frame, bool followsPitch, MVoiceScratch& scratch, int& heard);

    // Exactly an MVoice or an MDSVoice, no subclass: their own interpolate,
    // stepEnvelope and getFrame are the ones that run, so frames go through
    // the run kernel. Anything else renders frame by frame through the
    // virtual operations.
    bool plainVoice = false;

    // The zone's frame fields as the frame loop uses them. Only a load
    // changes them, never while the zone plays, so they are taken at the start.
    std::int32_t loopMode = 0;
    std::int64_t loopStart = 0, loopEnd = 0, endFrame = 0;
    // The position has wrapped at the loop end: the frame before the loop
    // start is now the loop's last, as in a stream.
    bool wrapped = false;

    // The increment holds an LFO offset, so it must be recomputed once more
    // after the depth falls to 0.
    bool lfoInPitch = false;
};
