#pragma once

#include "engine/common/SpscRing.h"
#include "engine/voices/Voice.h"
#include "platform/Platform.h"

#include <atomic>
#include <cstdint>
#include <memory>

struct MInstrumentSettings;

// A voice that plays its zone's preloaded frames and then two buffer halves
// which the streaming thread refills from disk while the other one plays.
//
// Requests go from the audio thread to the streaming thread through a small
// single-producer queue per voice, in order: each carries what the refill
// needs (the zone and, for a fresh start, the frame to read from), so the
// streaming thread never reads the voice's playing state, and everything a
// request needs is written before the request is published.
//
// A half not filled in time plays silence in real time; offline (an export,
// where nobody hears the delay) the audio thread waits for it instead, so
// that an offline render sounds exactly as from memory, unless the disk has
// stopped answering (see offlineWaitLimitMs).
class MDSVoice : public MVoice
{
public:
    MDSVoice() = default;
    ~MDSVoice() override = default;

    // Allocates and zeroes both halves of streamLength frames (two channels),
    // as 16-bit integers or floats. False when streamLength is not usable.
    bool allocateBuffers (const MInstrumentSettings& settings);

    bool start (MZone* zone, std::uint8_t note, std::uint8_t velocity, std::uint8_t channel) override;
    // Reads the frame at the stream position and moves the stream on by the
    // increment (the position argument is not used).
    void interpolate (double position, float& left, float& right) override;
    void getFrame (std::int64_t frameIndex, float& left, float& right, bool otherHalf) override;

    // Streaming thread: serves every request queued so far, in order.
    void serviceRefill();

    bool isSixteenBitStorage() const { return int16Halves[0] != nullptr; }
    std::int32_t getAllocatedHalfLength() const { return allocatedHalfLength; }
    std::int32_t getCurrentHalf() const { return currentHalf; }
    double getStreamPosition() const { return stream.toDouble(); }
    int getPendingRefills() const;
    // Requests the streaming thread has served, over the voice's life.
    std::uint32_t getServedRequests() const { return requests.getPoppedCount(); }
    platform::Mutex& getMutex() { return mutex; }

    // Frames this voice played as silence because a half it needed had not
    // been refilled yet (an underrun), over the voice's life. Any thread may
    // read it.
    std::uint64_t getUnderrunFrames() const { return underrunFrames.load (std::memory_order_relaxed); }

    // While the engine renders offline, a half that is not filled yet (or a
    // full request queue) is waited for, at most this long each time and
    // within the block's limit (MRenderEngine::blockStallLimitMs); a wait
    // that reaches either is counted, the half plays silence as in real
    // time, and the zone's stream is not waited for again until a read of
    // it comes back. Only a disk or a streaming thread that stopped working
    // gets there.
    static constexpr int offlineWaitLimitMs = 2000;
    // Offline waits that reached the limit, over the voice's life. Any thread.
    std::uint32_t getTimedOutWaits() const { return timedOutWaits.load (std::memory_order_relaxed); }

    static constexpr int requestQueueSize = 16;

protected:
    // The stream as the run kernel reads it: a chunk stays within one part of
    // the stream (the preload or one half), and within the frames before the
    // part's last two, whose points reach into the next part, or among those.
    void beginChunk (ChunkSource& source) override;
    bool chunkReady (const ChunkSource& source, std::int64_t lastIndex, bool between, int frames) override;
    void endChunk (MFramePosition readPosition) override;
    void fetchWindow (std::int64_t first, int count, float* left, float* right) override;

private:
    struct Request
    {
        std::int32_t half = 0;        // 0 or 1, or -1 for both (a fresh start)
        std::int64_t readFrom = -1;   // fresh start: the first frame after the preload
        MZone* zone = nullptr;
        std::uint32_t sequence = 0;   // published to the filled half's sequence once done
    };

    void requestRefill (std::int32_t half);
    bool pushRequest (Request& request);
    void fillHalf (int half);
    void pollFilledHalves();
    void readHalf (int half, std::int64_t from, int count, float* __restrict left, float* __restrict right) const;
    // Whether the half's frames may be read; offline it waits for them.
    bool halfReady (int half);
    bool waitsOffline() const;
    enum class Wait { done, timedOut, notWaited };
    // Offline: waits until done() or a limit; notWaited when the block's
    // waiting was spent before it began.
    template <typename Condition>
    Wait waitForStreamingThread (Condition done);
    // Offline: waits for the stream of `source` unless it has stalled; on a
    // time-out the source is marked stalled. True once done().
    template <typename Condition>
    bool waitForStream (MZone* source, Condition done);

    // Audio thread
    MFramePosition stream; // read position in the stream; frame 0 is the zone's start frame
    std::int32_t currentHalf = -1;
    std::uint32_t nextSequence = 1;
    std::uint32_t awaitedSequence[2] = { 0, 0 }; // the last request that covers each half
    MZone* awaitedZone[2] = { nullptr, nullptr }; // the zone that request reads
    bool halfFilled[2] = { true, true };         // seen complete: its frames are safe to read
    bool gaveUp[2] = { false, false };           // an offline wait for the awaited fill timed out
    bool nextHalfReadable = false;               // the chunk being read may fetch the next half's first frames
    std::atomic<std::uint64_t> underrunFrames { 0 };
    std::atomic<std::uint32_t> timedOutWaits { 0 };

    // Streaming thread
    std::int64_t readCursor = 0;
    MZone* streamZone = nullptr;

    // Streaming thread, release after a half is filled; the audio thread's
    // acquire of it is what makes the half's frames visible to it.
    std::atomic<std::uint32_t> filledSequence[2] { { 0 }, { 0 } };

    std::unique_ptr<float[]> floatHalves[2];
    std::unique_ptr<std::int16_t[]> int16Halves[2];
    std::int32_t allocatedHalfLength = 0;

    // Filled by the audio thread, served by the streaming thread; a request
    // stays in its slot until it has been served.
    MSpscRing<Request, requestQueueSize> requests;

    platform::Mutex mutex;
    // Released by the streaming thread after each request it served; only an
    // offline render waits on it.
    platform::Semaphore served { 0, 1 };
};
