// The instrument's render: the block's stages, the values it smooths from
// frame to frame, the LFO, the main pair's filter and the effects rack.
#pragma once

#include "engine/effects/EffectsRack.h"
#include "engine/instrument/InstrumentSettings.h"
#include "engine/render/LFO.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class MInstrument;
class MVoice;
class MZone;
struct MVoiceScratch;

class MRenderEngine
{
public:
    static constexpr int numOutputPairs = 16;

    explicit MRenderEngine (MInstrument& owner);
    ~MRenderEngine();

    MRenderEngine (const MRenderEngine&) = delete;
    MRenderEngine& operator= (const MRenderEngine&) = delete;

    void render (float* const* channels, int numChannels, int numFrames);

    // The settings' share of the render: gain and pan targets, the LFO, the
    // filter design and the effects' parameters.
    void applySettings();
    void setSampleRate (float rate);
    void setTempo (float bpm, int beatsPerBar);

    // Room for the voices of a pool of this size; freed with the pool.
    void reserveVoices (std::int32_t count);
    void releaseVoices() noexcept;

    void setOutputPairChannel (int pair, int channel);
    void requestOutputReset() noexcept { outputResetPending.store (true, std::memory_order_release); }
    void requestFastRelease() noexcept { fastReleasePending.store (true, std::memory_order_release); }

    const MBiquad& getFilterCoefficients() const;

    // The rendered-frame clock. The dispatch names the frame it works on.
    double renderedMilliseconds() const;
    void setDispatchFrame (std::int32_t frame) noexcept { dispatchFrame = frame; }

    float getPitchRatio() const { return pitchRatio; }
    bool isPitchChanging() const { return pitchChanging; }
    float getPitchRatioTarget() const { return loadSetting (pitchRatioTarget); }
    void setPitchRatioTarget (float ratio) { storeSetting (pitchRatioTarget, ratio); }
    float getGainCurrent() const { return gainCurrent; }
    float getGainTarget() const { return loadSetting (gainTarget); }
    void setGainTarget (float gain) { storeSetting (gainTarget, gain); }
    float getPanLeft() const { return loadSetting (panLeft); }
    float getPanRight() const { return loadSetting (panRight); }

    void useFrameControls (float ratio, bool changing, float lfoValue) noexcept
    {
        pitchRatio = ratio;
        pitchChanging = changing;
        lfo.lastValue = lfoValue;
    }
    MVoiceScratch& getVoiceScratch() noexcept { return *voiceScratch; }

    // Offline, a streaming voice waits for a half its streaming thread has
    // not filled yet. A block spends at most blockStallLimitMs waiting while
    // the streaming thread serves nothing, however many voices wait: once
    // that is spent, the block's other halves that are not filled play
    // silence. Waiting while requests are being served is not counted, so
    // a slow disk still renders as from memory. Audio thread.
    static constexpr int blockStallLimitMs = 2000;
    std::int64_t getStallBudgetMicroseconds() const noexcept { return stallBudgetMicroseconds; }
    void spendStallBudget (std::int64_t microseconds) noexcept { stallBudgetMicroseconds -= microseconds; }
    // A wait that timed out while the streaming thread served nothing at all
    // found it stuck (in a read that does not return): no voice waits again
    // until it has served something. `served` counts what it served so far.
    void markStreamingStuck (std::uint64_t served) noexcept { stuckAtServed = served + 1; }
    bool isStreamingStuck (std::uint64_t served) const noexcept { return stuckAtServed == served + 1; }

    // Offline stalls over the instrument's life (any thread): waits that
    // ended without their half, and halves given up on (after such a wait,
    // or without one because their file had stalled before or the block's
    // waiting was spent), which play silence until a later refill.
    void countTimedOutWait() noexcept { timedOutWaits.fetch_add (1, std::memory_order_relaxed); }
    void countStalledHalf() noexcept { stalledHalves.fetch_add (1, std::memory_order_relaxed); }
    std::uint64_t getTimedOutWaits() const noexcept { return timedOutWaits.load (std::memory_order_relaxed); }
    std::uint64_t getStalledHalves() const noexcept { return stalledHalves.load (std::memory_order_relaxed); }

    // The zone whose stream the streaming thread is reading for this
    // instrument, none between reads: a wait that times out blames its file.
    // Set by the streaming thread, which holds the structure meanwhile, as
    // the render does while it looks.
    void beginStreamRead (MZone* zone) noexcept { zoneBeingRead.store (zone, std::memory_order_release); }
    void endStreamRead() noexcept { zoneBeingRead.store (nullptr, std::memory_order_release); }
    MZone* getZoneBeingRead() const noexcept { return zoneBeingRead.load (std::memory_order_acquire); }

    // The sound files (engine paths, once each, in group and zone order) of
    // the loaded zones whose reads held up an offline render until a wait
    // timed out; a sample embedded in the instrument file has no path of
    // its own. Empty while a load holds the structure. Not the audio
    // thread: it allocates.
    struct StalledFile
    {
        std::string path;
        bool embedded = false;
        bool operator== (const StalledFile& other) const { return path == other.path && embedded == other.embedded; }
    };
    std::vector<StalledFile> getStalledFiles();

    MLFO& getLfo() noexcept { return lfo; }
    const MLFO& getLfo() const noexcept { return lfo; }
    MEffectsRack& getEffectsRack() noexcept { return effectsRack; }
    const MEffectsRack& getEffectsRack() const noexcept { return effectsRack; }
    // The main pair's filter history, left and right (tests set a state).
    MBiquad& getFilterLeft() noexcept { return filterLeft; }
    MBiquad& getFilterRight() noexcept { return filterRight; }

private:
    // The render's stages (audio thread). A block goes by runs of frames in
    // which no event is due: the events due at the run's first frame are
    // dispatched, the engine's values are worked out for every frame of the
    // run, every sounding voice renders the run in pool order (so each frame
    // sums its voices in the same order) into the mix of the main pair and
    // of its group's pair, and the output stage turns the mixes into the
    // block's channels.
    static constexpr int maxRunFrames = 128;
    struct RunControls
    {
        float gain[maxRunFrames], panLeft[maxRunFrames], panRight[maxRunFrames];
        float pitchRatio[maxRunFrames], lfoValue[maxRunFrames];
        bool pitchChanging[maxRunFrames];
    };
    // The voices' sum for one pair, before the engine's gain and pan.
    struct PairMix
    {
        alignas (32) float left[maxRunFrames];
        alignas (32) float right[maxRunFrames];
    };
    struct BlockOutput
    {
        float* const* channels = nullptr;
        int numChannels = 0;
        int numFrames = 0;
        int pairChannel[numOutputPairs] {}; // the left channel of each group pair, -1 for none
        bool pairUsed[numOutputPairs] {};   // some voice fed the pair in this run
        std::int32_t soundingCount = 0;
    };
    bool clearBlock (float* const* channels, int numChannels, int numFrames) noexcept;
    void beginBlock (BlockOutput& block);
    int beginRun (BlockOutput& block, int frame);
    void computeRunControls (int count);
    void renderVoices (BlockOutput& block, int count);
    void renderOutputStage (BlockOutput& block, int frame, int count);
    void endBlock (int numFrames);

    void applyRateDependentSettings();
    void resetOutputState() noexcept;

    // Filter publication without a lock: a thread that wants a design counts
    // a request; whichever requester holds the designer role (taken with an
    // exchange, never waited for) designs from the settings in force until
    // every request counted so far is served. A requester that finds the
    // role taken leaves its request to the holder.
    void requestFilterDesign();
    void designAndPublishFilter();

    MInstrument& instrument;

    MLFO lfo;
    MBiquad filterLeft, filterRight; // the main pair's filter history
    MEffectsRack effectsRack;

    // Smoothed values the render uses. The targets and the pan gains are
    // written by whichever thread applies the settings or dispatches.
    float pitchRatio = 1.0f, pitchRatioTarget = 1.0f;
    bool pitchChanging = false;
    float panLeft = 1.0f, panRight = 1.0f;
    float gainCurrent = 1.0f, gainTarget = 1.0f;

    // The voices that were playing at the last event, in pool order: only
    // dispatch starts a voice, so the render scans the pool again only at the
    // start of a block and after a frame's events.
    std::unique_ptr<MVoice*[]> soundingVoices;
    std::unique_ptr<RunControls> runControls { std::make_unique<RunControls>() };
    std::unique_ptr<PairMix[]> pairMix { std::make_unique<PairMix[]> (numOutputPairs) };
    std::unique_ptr<MVoiceScratch> voiceScratch;

    // Milliseconds of audio rendered before the frame being dispatched: the
    // clock of note starts (the oldest voice is stolen first) and of the
    // time a note was held. It advances only with rendered frames, so an
    // offline render repeats exactly however fast it runs. Audio thread:
    // milliseconds up to the last rate change, frames since then at that
    // rate, the frame in the block.
    double clockBaseMilliseconds = 0.0;
    std::int64_t clockFrames = 0;
    double clockRate = 0.0;
    std::int32_t dispatchFrame = 0;

    // The filter design in force. Designs are written into a bank that is
    // neither the published one nor the one the reader marked, then
    // published, so a frame is filtered with the old or the new coefficients,
    // never a mix. One reader at a time: the render (or a test without one).
    MBiquad filterBanks[3];
    std::atomic<int> activeFilterBank { 0 };
    mutable std::atomic<int> readingFilterBank { -1 };
    std::atomic<std::uint32_t> filterRequests { 0 };
    std::atomic<std::uint32_t> filterServed { 0 };
    std::atomic<bool> filterDesigning { false };

    std::int64_t stallBudgetMicroseconds = std::int64_t { blockStallLimitMs } * 1000;
    std::uint64_t stuckAtServed = 0; // the streaming thread's served count + 1 when found stuck; 0: never
    std::atomic<std::uint64_t> timedOutWaits { 0 };
    std::atomic<std::uint64_t> stalledHalves { 0 };
    std::atomic<MZone*> zoneBeingRead { nullptr };

    std::atomic<bool> outputResetPending { false };
    std::atomic<bool> fastReleasePending { false };
    std::atomic<int> outputPairChannels[numOutputPairs];
};
