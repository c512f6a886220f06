#pragma once

#include "engine/instrument/InstrumentSettings.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

class MGroup;
class MInstrument;
class MSoundFile;

// A zone's 608-byte settings block, read raw from instrument files.
// Zone loop modes as the file stores them; modes past `loop` loop too.
namespace LoopMode
{
enum : std::int32_t
{
    none = 0,
    oneShot = 1,
    loop = 2
};
}

struct MZoneSettings
{
    std::int32_t rootKey;           // note at which the sample plays at its own pitch
    std::int32_t keyLow;            // inclusive
    std::int32_t keyHigh;           // inclusive
    std::int32_t velocityHigh;      // inclusive; high comes before low in the file
    std::int32_t velocityLow;       // inclusive
    std::int32_t loopMode;          // 0 no loop, 1 one-shot, 2 loop
    std::uint64_t startFrame;
    std::uint64_t endFrame;         // the voice stops when it reaches this frame
    std::uint64_t loopStart;
    std::uint64_t loopEnd;          // exclusive
    float gain;                     // dB
    float pan;                      // -1 left .. +1 right
    float attack;                   // ms
    float decay;                    // ms
    float sustain;                  // dB, 0 = full level
    float release;                  // ms
    float fineTune;                 // cents
    std::int32_t fixedPitch;
    std::int32_t ignoreVelocity;
    std::int32_t chokeGroup;
    std::int32_t loopCrossfade;     // 0 none, 1 4800, 2 9600, 3 48000 frames, other positive 4800
    std::uint8_t reserved100[508];
};

static_assert (sizeof (MZoneSettings) == 608, "zone block is a file format");
static_assert (std::is_trivially_copyable<MZoneSettings>::value, "read raw");

#define ZSP_CHECK_ZONE_OFFSET(field, offset) \
    static_assert (offsetof (MZoneSettings, field) == (offset), #field " moved")
ZSP_CHECK_ZONE_OFFSET (rootKey, 0);
ZSP_CHECK_ZONE_OFFSET (keyLow, 4);
ZSP_CHECK_ZONE_OFFSET (keyHigh, 8);
ZSP_CHECK_ZONE_OFFSET (velocityHigh, 12);
ZSP_CHECK_ZONE_OFFSET (velocityLow, 16);
ZSP_CHECK_ZONE_OFFSET (loopMode, 20);
ZSP_CHECK_ZONE_OFFSET (startFrame, 24);
ZSP_CHECK_ZONE_OFFSET (endFrame, 32);
ZSP_CHECK_ZONE_OFFSET (loopStart, 40);
ZSP_CHECK_ZONE_OFFSET (loopEnd, 48);
ZSP_CHECK_ZONE_OFFSET (gain, 56);
ZSP_CHECK_ZONE_OFFSET (pan, 60);
ZSP_CHECK_ZONE_OFFSET (attack, 64);
ZSP_CHECK_ZONE_OFFSET (decay, 68);
ZSP_CHECK_ZONE_OFFSET (sustain, 72);
ZSP_CHECK_ZONE_OFFSET (release, 76);
ZSP_CHECK_ZONE_OFFSET (fineTune, 80);
ZSP_CHECK_ZONE_OFFSET (fixedPitch, 84);
ZSP_CHECK_ZONE_OFFSET (ignoreVelocity, 88);
ZSP_CHECK_ZONE_OFFSET (chokeGroup, 92);
ZSP_CHECK_ZONE_OFFSET (loopCrossfade, 96);
ZSP_CHECK_ZONE_OFFSET (reserved100, 100);
#undef ZSP_CHECK_ZONE_OFFSET

// Decoded frames, interleaved by channel: one of the two is filled. Never
// written once a zone holds them, so zones may share them.
struct MSampleFrames
{
    std::unique_ptr<std::int16_t[]> int16Frames;
    std::unique_ptr<float[]> floatFrames;
};

// The memory of one instrument load. Zones that decode the same stored sample
// in the same format, the same preload, or the same frames before a loop
// start, hold one copy of them; and the load holds no more than its budget of bytes in samples,
// preloads, crossfade frames and zone maps, so that a small file cannot
// demand more memory than the machine has.
//
// It also carries the load's cancel check: reads made for the load go in
// bounded steps and stop at the first step after it answers true.
//
// Threads: used only by the loading thread, for the length of one load.
class MLoadMemory
{
public:
    explicit MLoadMemory (std::uint64_t budgetBytes, std::function<bool()> cancelCheck = {})
        : budget (budgetBytes), cancelRequested (std::move (cancelCheck)) {}

    // True from the first time the cancel check answered true.
    bool isCancelled();

    // Counts bytes about to be held. False when they would exceed the
    // budget: nothing is counted and the load is over its budget for good.
    bool reserve (std::uint64_t bytes);
    void release (std::uint64_t bytes);
    bool isOverBudget() const { return overBudget; }
    std::uint64_t getHeldBytes() const { return held; }
    std::uint64_t getBudget() const { return budget; }

    // Frames decoded earlier in this load under the key, or none.
    std::shared_ptr<const MSampleFrames> find (const std::string& key) const;
    // Kept for the rest of the load; their bytes stay counted until its end.
    void keep (const std::string& key, std::shared_ptr<const MSampleFrames> frames);

    // Frames a zone may give up during the load (a preload is made again
    // once the zone's settings are read): shared under the key and counted
    // once while any zone holds them. The zone that lets go of them last
    // gives their bytes back.
    void keepWhileHeld (const std::string& key, std::shared_ptr<const MSampleFrames> frames, std::uint64_t bytes);
    void letGo (const std::string& key, std::shared_ptr<const MSampleFrames>& frames);

private:
    struct Kept
    {
        std::shared_ptr<const MSampleFrames> frames;
        std::uint64_t bytesWhileHeld = 0; // 0: counted until the load ends
    };

    std::uint64_t budget;
    std::uint64_t held = 0;
    bool overBudget = false;
    std::function<bool()> cancelRequested;
    bool cancelled = false;
    std::map<std::string, Kept> decoded;
};

// One sample region of a group: its settings, its sound file, the frames held
// in memory (the whole sample, or only the start when the instrument streams)
// and the envelope, gain and pan values derived from its settings and group.
//
// Threads: built, opened and validated on the loader's thread while the render
// is kept out; afterwards getFrame() runs on the audio thread and readFrames()
// on the streaming thread. The derived values are single 32-bit words that the
// audio thread reads while another thread may recompute them.
class MZone
{
public:
    // Takes streaming, 16-bit storage and the preload length from the
    // instrument's settings in force (defaults without an instrument), then
    // opens the sample: the block at `position` of `instrumentFile` when a
    // file is given, else the WAVE file at `path`. isLoaded() tells the result.
    // With a load's memory, frames decoded before in that load are shared and
    // the memory is counted against its budget (see open()).
    MZone (MInstrument* instrument, const std::string& path, FILE* instrumentFile = nullptr, std::int64_t position = 0,
           MLoadMemory* loadMemory = nullptr);

    // Stops every playing voice of the instrument first: none may go on
    // reading this zone's memory.
    ~MZone();

    MZone (const MZone&) = delete;
    MZone& operator= (const MZone&) = delete;

    // Replaces the sound file and the frames in memory. A sample with no
    // frames, or more than two channels, or no usable rate, is refused; so
    // is one whose memory would exceed the load's budget (which the load's
    // memory then reports).
    bool open (const std::string& path, FILE* instrumentFile, std::int64_t position, MLoadMemory* loadMemory = nullptr);

    // Clamps the frame fields to the sample, refills the crossfade buffer and,
    // when streaming, the preload; in memory, makes the faded loop tail. Call
    // after the settings block was replaced.
    void validateLoop (MLoadMemory* loadMemory = nullptr);

    // One block of frames a zone holds in memory, and the key under which
    // zones of one load share it (empty: held by this zone alone).
    struct MemoryDemand
    {
        std::string key;
        std::uint64_t bytes = 0;
    };

    // The memory a zone would hold once opened on this sample and validated
    // with the stored settings (`storedBytes` bytes of a settings block; a
    // short block leaves the opened sample's defaults after it), worked out
    // from the sample's header alone: no frames are read or allocated.
    // Storage, streaming and preload length come from `inForce`. False, with
    // nothing added, when the sample would not open.
    static bool measureMemory (const MInstrumentSettings& inForce, const std::string& path, FILE* instrumentFile,
                               std::int64_t position, const void* storedSettings, std::size_t storedBytes,
                               std::vector<MemoryDemand>& demand);

    // The frame fields as validateLoop leaves them for a sample of
    // `sampleFrames` frames (at least 1).
    static void clampFrameFields (MZoneSettings& settings, std::uint64_t sampleFrames);

    // Frames crossfaded at the loop end with these settings (clamped first)
    // on a sample of `sampleFrames` frames: the setting's length, limited to
    // the loop length and to the frames before the loop start; 0 when the
    // crossfade is off. Frames looped past stay as stored.
    static std::uint64_t crossfadeFramesFor (const MZoneSettings& settings, std::uint64_t sampleFrames);

    // Bytes of the faded copy of the loop's last frames that a zone holding
    // the whole sample in memory keeps beside it (validateLoop makes it);
    // 0 for a streaming zone (its reads fade as they go), a zone that does
    // not loop, or no crossfade. Counted against the load's budget, once per
    // sample, loop and format within one load.
    static std::uint64_t loopTailBytes (const MZoneSettings& settings, std::uint64_t sampleFrames, int channels,
                                        bool sixteenBit, bool streaming);

    // Envelope coefficients, sustain level, gain and pan from the settings,
    // the group's scales, gain and pan, and the instrument's sample rate.
    void computeCoefficients();

    // Fill the memory: the stream's first frames (preload) or the whole sample.
    // False when the sound file cannot be read or memory cannot be had.
    bool preload (MLoadMemory* loadMemory = nullptr);
    bool loadAll (MLoadMemory* loadMemory = nullptr);

    // One frame from memory; never allocates, locks or reads the disk. Indexes
    // past the memory read the last frame (past the sample's data: silence).
    void getFrame (std::int64_t frame, float& left, float& right) const noexcept;

    // Reads `frames` frames of the stream from `firstFrame` into `destination`
    // (room for frames x channels samples), wrapping at the loop end; frames
    // the file does not deliver are silent. Returns the frame to continue from.
    // The destination's type chooses the sample format. Every frame of the
    // loop's crossfade window comes out faded, whichever read delivers it.
    std::int64_t readFrames (std::int64_t firstFrame, std::int16_t* destination, std::int32_t frames);
    std::int64_t readFrames (std::int64_t firstFrame, float* destination, std::int32_t frames);

    // Nominal crossfade length for the setting: 4800, 9600 or 48000 frames.
    int getCrossfadeLength() const;
    static int crossfadeLengthOf (std::int32_t setting);

    // Frames actually crossfaded: the nominal length, limited to the loop
    // length and to the frames that precede the loop start; 0 when the
    // crossfade is off.
    std::uint64_t getCrossfadeFrames() const { return crossfadeFrames; }

    // Frames of the faded loop tail this zone holds beside its memory (0
    // without), and its first frame.
    std::uint64_t getLoopTailFrames() const { return tailFrames; }
    std::uint64_t getLoopTailFirstFrame() const { return tailFirst; }
    const void* getLoopTailData() const;

    double getLastUseTime() const { return lastUse.load (std::memory_order_relaxed); }
    MSoundFile* getSoundFile() const { return soundFile.get(); }
    bool isLoaded() const { return loaded; }
    bool isMono() const { return mono; }
    int getNumChannels() const { return channels; }
    std::uint64_t getNumFrames() const { return numFrames; }
    bool isStreaming() const { return streaming; }
    bool isSixteenBit() const { return sixteenBit; }
    std::int32_t getPreloadFrames() const { return preloadFrames; }

    // Frames held in memory. A looping preload keeps its head and one loop
    // pass and maps the later passes onto them, so this never exceeds about
    // twice the sample however long the preload is.
    std::uint64_t getMemoryFrames() const { return storedFrames; }

    // The first byte of the frames in memory (none without): zones that share
    // their frames give the same address.
    const void* getMemoryData() const;

    // The frames [0, count) that getFrame reads one to one from memory,
    // interleaved by channel (16-bit ones scaled by 1 / 32768 as they are
    // read); a count of 0 when there are none. The frames [patchFirst,
    // patchFirst + patchCount) among them come from the patch instead (the
    // faded loop tail), in the same format.
    struct DirectFrames
    {
        const std::int16_t* int16 = nullptr;
        const float* floats = nullptr;
        int channels = 0;
        std::uint64_t count = 0;
        const std::int16_t* patchInt16 = nullptr;
        const float* patchFloats = nullptr;
        std::uint64_t patchFirst = 0, patchCount = 0;
    };
    DirectFrames getDirectFrames() const noexcept;

    // Offline renders and a stream that stops answering: once a wait for a
    // read of this zone's stream has timed out, no voice waits for it again
    // until a read of it has come back. Lock-free: the streaming thread
    // counts the reads that came back, the audio thread marks a time-out
    // with the count it saw before it began to wait, so a read that came
    // back meanwhile clears the mark at once.
    void streamReadReturned() noexcept { streamReads.fetch_add (1, std::memory_order_release); }
    std::uint32_t getStreamReads() const noexcept { return streamReads.load (std::memory_order_acquire); }
    void markStreamStalled (std::uint32_t readsBeforeWait) noexcept
    {
        stalledAtRead.store (readsBeforeWait + 1, std::memory_order_relaxed);
    }
    bool isStreamStalled() const noexcept
    {
        const std::uint32_t mark = stalledAtRead.load (std::memory_order_relaxed);
        return mark != 0 && mark - 1 == getStreamReads();
    }
    // Offline waits that timed out while the streaming thread was inside a
    // read of this zone's sound file, over the zone's life.
    void countStreamTimeOut() noexcept { streamTimeOuts.fetch_add (1, std::memory_order_relaxed); }
    std::uint32_t getStreamTimeOuts() const noexcept { return streamTimeOuts.load (std::memory_order_relaxed); }

    MInstrument* getInstrument() const { return instrument; }
    MGroup* getGroup() const { return group; }
    void setGroup (MGroup* g) { group = g; }

    float getAttackCoefficient() const { return loadSetting (attackCoefficient); }
    float getDecayCoefficient() const { return loadSetting (decayCoefficient); }
    float getReleaseCoefficient() const { return loadSetting (releaseCoefficient); }
    float getSustainLevel() const { return loadSetting (sustainLevel); }
    float getPanLeft() const { return loadSetting (panLeft); }
    float getPanRight() const { return loadSetting (panRight); }
    float getGain() const { return loadSetting (gain); } // linear, group gain included

    MZoneSettings settings {};

private:
    // How a read of some frames from a first frame walks the sample.
    struct ReadPlan
    {
        std::uint64_t first = 0;      // moved into the loop when it starts past the loop end
        bool looping = false;         // the read reaches the loop end
        std::uint64_t loopStart = 0;
        std::uint64_t loopEnd = 0;
        std::uint64_t head = 0;       // frames before the first wrap
        std::uint64_t period = 0;     // loop length
    };

    // A zone that holds no sample yet, with the storage of `inForce`.
    explicit MZone (const MInstrumentSettings& inForce);

    // Opens the sound file's header and takes the sample's defaults: no frames are read.
    bool openHeader (const std::string& path, FILE* instrumentFile, std::int64_t position);
    void clampFrames();
    // Frames the crossfade reads from before the loop start; 0 when it is off.
    std::uint64_t crossfadeLengthInSample() const;

    ReadPlan planRead (std::uint64_t first, std::uint64_t frames) const;
    bool prepareRead();

    // The loop's last frames that are crossfaded, and where their fade
    // frames lie in the crossfade buffer; a length of 0 when none are.
    struct FadeWindow
    {
        std::uint64_t first = 0, length = 0, bufferOffset = 0;
    };
    FadeWindow fadeWindow() const;

    // With a load's memory the reads go in bounded steps and end early when
    // the load is cancelled.
    template <typename Sample>
    std::int64_t readStream (std::uint64_t first, Sample* destination, std::uint64_t frames,
                             MLoadMemory* loadMemory = nullptr);
    template <typename Sample>
    std::uint64_t readSoundFile (Sample* destination, std::uint64_t frames, std::uint64_t frameOffset,
                                 MLoadMemory* loadMemory = nullptr);
    // Fades the frames [sampleFrame, sampleFrame + count) of the sample, held
    // at `destination` + destFrame frames, where they lie in the window.
    template <typename Sample>
    void fadeSpan (Sample* destination, std::uint64_t destFrame, std::uint64_t sampleFrame, std::uint64_t count,
                   const FadeWindow& window) const;
    // Where a preload of some frames keeps what (see the preload members).
    struct PreloadLayout
    {
        std::uint64_t direct = 0, stored = 0;
        bool compact = false;
        std::uint64_t head = 0, period = 0;
    };

    PreloadLayout planPreload (std::uint64_t frames) const;
    std::string preloadSharingKey (std::uint64_t frames) const;
    void usePreload (std::shared_ptr<const MSampleFrames> frames, const PreloadLayout& layout);
    template <typename Sample>
    bool fillPreload (const PreloadLayout& layout, MLoadMemory* loadMemory);

    void fillCrossfadeBuffer (MLoadMemory* loadMemory);
    void fillLoopTail (MLoadMemory* loadMemory);
    template <typename Sample>
    std::shared_ptr<const MSampleFrames> makeLoopTail (const FadeWindow& window) const;
    void dropLoopTail();
    void freeMemory (MLoadMemory* loadMemory);
    std::string sharingKey (const char* what, std::uint64_t firstFrame, std::uint64_t frames, bool asInt16) const;
    void stopInstrumentVoices();

    float attackCoefficient = 1.0f;
    float decayCoefficient = 0.0f;
    float releaseCoefficient = 0.0f;
    float sustainLevel = 1.0f;
    float panLeft = 1.0f, panRight = 1.0f;
    float gain = 1.0f;

    MInstrument* instrument = nullptr;
    MGroup* group = nullptr;
    bool loaded = false;
    std::atomic<double> lastUse { 0.0 };
    std::atomic<std::uint32_t> streamReads { 0 };
    std::atomic<std::uint32_t> stalledAtRead { 0 }; // the read count at the time-out + 1; 0: none
    std::atomic<std::uint32_t> streamTimeOuts { 0 };
    std::unique_ptr<MSoundFile> soundFile;
    bool mono = false;
    bool streaming = false;
    bool sixteenBit = true;
    std::int32_t preloadFrames = 44100;
    int channels = 0;
    std::uint64_t numFrames = 0;      // as opened; later reopens must match the channel layout
    bool readable = false;            // the sound file is open for the current read

    // Sample memory: one of the two, by the 16-bit flag, interleaved by
    // channel; the whole sample may be shared with other zones.
    std::shared_ptr<const MSampleFrames> memory;
    const std::int16_t* int16Frames = nullptr;
    const float* floatFrames = nullptr;
    std::uint64_t storedFrames = 0;
    std::uint64_t ownBytes = 0;       // counted by the load and held by this zone alone
    bool holdsPreload = false;
    std::string preloadKey;           // the preload is shared under this key in the load that made it
    // Preload layout: frames [0, directFrames) are the stream itself; when the
    // preload is longer than head + one pass, later frames repeat the pass
    // (every pass is faded alike, the final partial one included).
    std::uint64_t directFrames = 0;
    std::uint64_t preloadHead = 0;
    std::uint64_t preloadPeriod = 0;

    // The frames just before the loop start, as float, in the zone's channel
    // layout; shared like the sample memory.
    std::shared_ptr<const MSampleFrames> crossfadeMemory;
    const float* crossfadeBuffer = nullptr;
    std::uint64_t crossfadeFrames = 0;

    // A zone holding the whole sample plays its loop's faded last frames from
    // this copy: the sample's frames may be shared with zones that loop
    // elsewhere or not at all, so they are never faded in place.
    std::shared_ptr<const MSampleFrames> tailMemory;
    const std::int16_t* tailInt16 = nullptr;
    const float* tailFloats = nullptr;
    std::uint64_t tailFirst = 0, tailFrames = 0;
};
