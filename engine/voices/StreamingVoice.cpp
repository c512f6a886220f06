#include "engine/voices/StreamingVoice.h"

#include "engine/instrument/Instrument.h"
#include "engine/instrument/InstrumentSettings.h"
#include "engine/voices/StreamingService.h"
#include "engine/instrument/Zone.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <cmath>
#include <mutex>
#include <new>

bool MDSVoice::allocateBuffers (const MInstrumentSettings& settings)
{
    for (auto& half : floatHalves)
        half.reset();
    for (auto& half : int16Halves)
        half.reset();
    allocatedHalfLength = 0;

    const std::int32_t length = settings.streamLength;
    if (length <= 0)
        return false;

    const auto samples = static_cast<std::size_t> (length) * 2;
    for (int h = 0; h < 2; ++h)
    {
        if (settings.sixteenBit != 0)
            int16Halves[h].reset (new (std::nothrow) std::int16_t[samples]());
        else
            floatHalves[h].reset (new (std::nothrow) float[samples]());

        if (int16Halves[h] == nullptr && floatHalves[h] == nullptr)
        {
            for (auto& half : floatHalves)
                half.reset();
            for (auto& half : int16Halves)
                half.reset();
            return false;
        }
    }
    allocatedHalfLength = length;
    return true;
}

int MDSVoice::getPendingRefills() const
{
    return static_cast<int> (requests.size());
}

bool MDSVoice::pushRequest (Request& request)
{
    // The halves it covers now wait for this request, queued or not: a
    // dropped request leaves its half unfilled until a later one is served.
    request.sequence = nextSequence++;
    for (int h = 0; h < 2; ++h)
    {
        if (request.half == -1 || request.half == h)
        {
            awaitedSequence[h] = request.sequence;
            awaitedZone[h] = request.zone;
            halfFilled[h] = false;
            gaveUp[h] = false;
        }
    }

    auto queueHasRoom = [this] { return requests.hasRoom(); };
    // The thread is more than a whole queue behind: in real time the half
    // plays what it holds; offline the request waits for room.
    if (! queueHasRoom() && ! (waitsOffline() && waitForStream (request.zone, queueHasRoom)))
        return false;

    requests.push (request); // room was found above, and only this thread fills
    releaseStreamSemaphore();
    return true;
}

void MDSVoice::pollFilledHalves()
{
    for (int h = 0; h < 2; ++h)
        if (! halfFilled[h])
            halfFilled[h] = static_cast<std::int32_t> (filledSequence[h].load (std::memory_order_acquire) - awaitedSequence[h]) >= 0;
}

bool MDSVoice::waitsOffline() const
{
    return instrument != nullptr && instrument->isRenderingOffline();
}

namespace
{
// Requests the streaming thread has served, for every voice of every
// instrument in this library: a wait that sees it move is not waiting for a
// thread that stopped.
std::atomic<std::uint64_t> servedAnywhere { 0 };
} // namespace

// Offline only, so the real-time path never gets here. The streaming thread
// is woken again whenever a slice passes without a served request: a pass
// that found the structure held served nothing of this instrument.
template <typename Condition>
MDSVoice::Wait MDSVoice::waitForStreamingThread (Condition done)
{
    if (done())
        return Wait::done;

    MRenderEngine& engine = instrument->getRenderEngine();
    const std::uint64_t servedAtStart = servedAnywhere.load (std::memory_order_relaxed);
    if (engine.getStallBudgetMicroseconds() <= 0 || engine.isStreamingStuck (servedAtStart))
        return Wait::notWaited;

    using namespace std::chrono;
    // Counted with its length however it ends: the host side leaves our own
    // waits out of its measure of the host's pace.
    struct CountedWait
    {
        MInstrument* instrument;
        steady_clock::time_point began = steady_clock::now();
        ~CountedWait()
        {
            if (instrument != nullptr)
                instrument->countOfflineWait (static_cast<std::uint64_t> (
                    duration_cast<microseconds> (steady_clock::now() - began).count()));
        }
    } const counted { instrument };

    const auto deadline = counted.began + milliseconds (offlineWaitLimitMs);
    auto sliceBegan = counted.began;
    std::uint64_t servedBefore = servedAtStart;
    while (! done())
    {
        // Time in which nothing at all was served is what the block's limit counts.
        const auto now = steady_clock::now();
        const std::uint64_t servedNow = servedAnywhere.load (std::memory_order_relaxed);
        if (servedNow == servedBefore)
            engine.spendStallBudget (duration_cast<microseconds> (now - sliceBegan).count());
        servedBefore = servedNow;
        sliceBegan = now;

        const auto left = std::min (deadline - now, duration_cast<steady_clock::duration> (
                                                        microseconds (engine.getStallBudgetMicroseconds())));
        if (left <= steady_clock::duration::zero())
        {
            timedOutWaits.fetch_add (1, std::memory_order_relaxed);
            engine.countTimedOutWait();
            if (servedNow == servedAtStart)
                engine.markStreamingStuck (servedNow);
            return Wait::timedOut;
        }
        const auto slice = std::min<long long> (duration_cast<milliseconds> (left).count() + 1, 10);
        if (! served.waitFor (static_cast<int> (slice)))
            releaseStreamSemaphore();
    }
    return Wait::done;
}

template <typename Condition>
bool MDSVoice::waitForStream (MZone* source, Condition done)
{
    // A stream that stopped answering is not waited for again until a read
    // of it has come back: one dead file costs one time-out, not one per
    // half. A block whose waiting is spent gives its source up as well, or
    // every zone on a dead disk would cost a time-out of its own.
    if (source != nullptr && source->isStreamStalled())
        return done();
    const std::uint32_t readsBefore = source != nullptr ? source->getStreamReads() : 0;
    const Wait result = waitForStreamingThread (done);
    if (result == Wait::done)
        return true;
    if (source != nullptr)
        source->markStreamStalled (readsBefore);
    if (result == Wait::timedOut)
        if (MZone* reading = instrument->getRenderEngine().getZoneBeingRead())
            reading->countStreamTimeOut();
    return false;
}

bool MDSVoice::halfReady (int h)
{
    if (halfFilled[h])
        return true;
    if (gaveUp[h] || ! waitsOffline())
        return false;

    // One wait per request: after a time-out (or none, for a stalled stream
    // or a block whose waiting is spent) the half plays silence until a
    // later request covers it, so a dead disk cannot stall every frame.
    if (waitForStream (awaitedZone[h], [this, h] {
            pollFilledHalves();
            return halfFilled[h];
        }))
        return true;
    gaveUp[h] = true;
    instrument->getRenderEngine().countStalledHalf();
    return false;
}

bool MDSVoice::start (MZone* newZone, std::uint8_t newNote, std::uint8_t velocity, std::uint8_t newChannel)
{
    // A voice being stolen keeps the note waiting; a legato re-trigger keeps
    // the stream as it is. Only a fresh start sets the stream up.
    const bool fresh = ! pending && ! playing;

    if (fresh && (newZone == nullptr || allocatedHalfLength <= 0))
        return false;

    if (! MVoice::start (newZone, newNote, velocity, newChannel))
        return false;

    if (! fresh)
        return true;

    // The halves were sized when the pool was built; the stream follows them.
    halfLength = allocatedHalfLength;
    stream = {};
    currentHalf = -1;

    const auto& zs = newZone->settings;
    // Frame fields change only while the zone is loaded, never while it plays.
    const auto start = static_cast<std::int64_t> (zs.startFrame);
    std::int64_t readFrom = start + halfLength;
    const auto loopStart = static_cast<std::int64_t> (zs.loopStart);
    const auto loopEnd = static_cast<std::int64_t> (zs.loopEnd);
    if (loadSetting (zs.loopMode) >= LoopMode::loop && readFrom > loopEnd && loopEnd > loopStart && loopStart >= 0)
        readFrom = loopStart + (readFrom - loopEnd) % (loopEnd - loopStart);

    // Everything the refill needs travels in the request, published after it
    // was written.
    Request request;
    request.half = -1;
    request.readFrom = readFrom;
    request.zone = newZone;
    pushRequest (request);
    return true;
}

void MDSVoice::requestRefill (std::int32_t half)
{
    Request request;
    request.half = half;
    request.zone = zone;
    pushRequest (request);
}

void MDSVoice::interpolate (double, float& left, float& right)
{
    left = right = 0.0f;
    if (instrument == nullptr)
        return;
    ChunkSource source;
    beginChunk (source);
    if (chunkReady (source, stream.whole, stream.fraction != 0, 1))
        interpolateWith (instrument->getVoiceScratch(), stream, left, right);
    endChunk (stream.plus (step));
}

void MDSVoice::beginChunk (ChunkSource& source)
{
    source.readPosition = stream;
    source.limit = MFramePosition::largest;
    if (halfLength <= 0)
        return;
    const std::int64_t partEnd = (stream.whole / halfLength + 1) * halfLength;
    source.limit = stream.whole < partEnd - 2 ? partEnd - 2 : partEnd;
}

// No frame of a half is read before its fill has been seen complete: the
// streaming thread may still be writing it. Until then the voice plays
// silence and keeps its pace.
bool MDSVoice::chunkReady (const ChunkSource& source, std::int64_t lastIndex, bool between, int frames)
{
    pollFilledHalves();
    bool ready = currentHalf < 0 || halfReady (currentHalf);
    nextHalfReadable = false;
    if (ready && halfLength > 0)
    {
        // Between a part's last two frames and the next the points reach the
        // next half; a whole position reads its own frame only, and the next
        // half's frames are not even fetched unless seen complete.
        const std::int64_t partEnd = (source.readPosition.whole / halfLength + 1) * halfLength;
        if (lastIndex + 2 >= partEnd)
        {
            const int next = currentHalf == 0 ? 1 : 0;
            if (between)
                ready = halfReady (next);
            nextHalfReadable = halfFilled[next];
        }
    }
    if (! ready)
        underrunFrames.fetch_add (static_cast<std::uint64_t> (frames), std::memory_order_relaxed);
    return ready;
}

void MDSVoice::endChunk (MFramePosition readPosition)
{
    stream = readPosition;
    if (halfLength <= 0 || stream.whole < halfLength)
        return;

    // The start refuses pitches without a usable step, so this only ends a
    // note whose position left the range an integer half index can count.
    if (stream.whole >= MFramePosition::largest)
    {
        stop();
        return;
    }

    const auto h = static_cast<std::int32_t> ((stream.whole - halfLength) / halfLength % 2);
    if (h == currentHalf)
        return;

    // The last frame of the half just left feeds the kernels across the edge,
    // but only once that half's fill has been seen complete: a half still
    // waiting may be written by the streaming thread right now.
    pollFilledHalves();
    if (currentHalf == -1 || halfReady (currentHalf))
        getFrame (halfLength - 1, previousLeft, previousRight, false);
    else
        previousLeft = previousRight = 0.0f;
    if (currentHalf != -1)
        requestRefill (currentHalf);
    currentHalf = h;
}

// Stream frames [first, first + count) around one part: the frame before it
// is the previous part's last, the frames after it the next half's first.
void MDSVoice::fetchWindow (std::int64_t first, int count, float* left, float* right)
{
    if (halfLength <= 0)
    {
        fetchZoneFrames (first, count, left, right);
        return;
    }

    const std::int64_t partStart = std::max<std::int64_t> (first + 1, 0) / halfLength * halfLength;
    int k = 0;
    for (; k < count && first + k < partStart; ++k)
    {
        left[k] = previousLeft;
        right[k] = previousRight;
    }
    const std::int64_t local = first + k - partStart;
    const int inPart = static_cast<int> (std::max<std::int64_t> (0, std::min<std::int64_t> (count - k, halfLength - local)));
    if (currentHalf == -1)
        fetchZoneFrames (local, inPart, left + k, right + k);
    else
        readHalf (currentHalf, local, inPart, left + k, right + k);
    k += inPart;

    // Past a half's last frame its points come from the other half's first,
    // as far as it has them (and are not needed while it is not filled: the
    // chunk then reads whole positions only).
    const int other = currentHalf == 0 ? 1 : 0;
    for (std::int64_t next = 0; k < count; ++k, ++next)
    {
        if (nextHalfReadable)
            readHalf (other, std::min<std::int64_t> (next, halfLength - 1), 1, left + k, right + k);
        else
            left[k] = right[k] = 0.0f;
    }
}

void MDSVoice::readHalf (int half, std::int64_t from, int count, float* __restrict left, float* __restrict right) const
{
    if (from < 0 || from + count > allocatedHalfLength)
    {
        for (int k = 0; k < count; ++k)
            left[k] = right[k] = 0.0f;
        return;
    }
    const auto at = static_cast<std::size_t> (from);
    if (const std::int16_t* data = int16Halves[half].get())
    {
        if (mono)
            for (int k = 0; k < count; ++k)
                left[k] = right[k] = static_cast<float> (data[at + static_cast<std::size_t> (k)]) / 32768.0f;
        else
            for (int k = 0; k < count; ++k)
            {
                left[k] = static_cast<float> (data[2 * (at + static_cast<std::size_t> (k))]) / 32768.0f;
                right[k] = static_cast<float> (data[2 * (at + static_cast<std::size_t> (k)) + 1]) / 32768.0f;
            }
    }
    else if (const float* samples = floatHalves[half].get())
    {
        if (mono)
            for (int k = 0; k < count; ++k)
                left[k] = right[k] = samples[at + static_cast<std::size_t> (k)];
        else
            for (int k = 0; k < count; ++k)
            {
                left[k] = samples[2 * (at + static_cast<std::size_t> (k))];
                right[k] = samples[2 * (at + static_cast<std::size_t> (k)) + 1];
            }
    }
    else
    {
        for (int k = 0; k < count; ++k)
            left[k] = right[k] = 0.0f;
    }
}

void MDSVoice::getFrame (std::int64_t i, float& left, float& right, bool otherHalf)
{
    int half = currentHalf;
    if (otherHalf)
        half = currentHalf == 0 ? 1 : 0;

    if (half == -1)
    {
        MVoice::getFrame (i, left, right, false);
        return;
    }

    if (i < 0 || i >= allocatedHalfLength)
    {
        left = right = 0.0f;
        return;
    }

    const auto index = static_cast<std::size_t> (i);
    if (int16Halves[half] != nullptr)
    {
        const std::int16_t* data = int16Halves[half].get();
        if (mono)
            left = right = static_cast<float> (data[index]) / 32768.0f;
        else
        {
            left = static_cast<float> (data[2 * index]) / 32768.0f;
            right = static_cast<float> (data[2 * index + 1]) / 32768.0f;
        }
    }
    else if (floatHalves[half] != nullptr)
    {
        const float* data = floatHalves[half].get();
        if (mono)
            left = right = data[index];
        else
        {
            left = data[2 * index];
            right = data[2 * index + 1];
        }
    }
}

void MDSVoice::fillHalf (int half)
{
    if (streamZone == nullptr || half < 0 || half > 1)
        return;

    // The zone's instrument, not the voice's: the audio thread sets that at
    // each start.
    struct Reading
    {
        MRenderEngine* engine;
        ~Reading()
        {
            if (engine != nullptr)
                engine->endStreamRead();
        }
    } const reading { streamZone->getInstrument() != nullptr ? &streamZone->getInstrument()->getRenderEngine() : nullptr };
    if (reading.engine != nullptr)
        reading.engine->beginStreamRead (streamZone);

    if (int16Halves[half] != nullptr)
        readCursor = streamZone->readFrames (readCursor, int16Halves[half].get(), allocatedHalfLength);
    else if (floatHalves[half] != nullptr)
        readCursor = streamZone->readFrames (readCursor, floatHalves[half].get(), allocatedHalfLength);
    streamZone->streamReadReturned();
}

void MDSVoice::serviceRefill()
{
    const std::lock_guard<platform::Mutex> guard (mutex);
    while (const Request* next = requests.front())
    {
        const Request request = *next;
        if (request.half == -1)
        {
            streamZone = request.zone;
            readCursor = request.readFrom;
            fillHalf (0);
            fillHalf (1);
            filledSequence[0].store (request.sequence, std::memory_order_release);
            filledSequence[1].store (request.sequence, std::memory_order_release);
        }
        else if (request.zone == streamZone && (request.half == 0 || request.half == 1))
        {
            fillHalf (request.half);
            filledSequence[request.half].store (request.sequence, std::memory_order_release);
        }
        requests.popFront();
        servedAnywhere.fetch_add (1, std::memory_order_relaxed);
        served.release();
    }
}
