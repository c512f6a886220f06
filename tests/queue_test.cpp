/*
 * Tests the instrument's MIDI event queue and the fixed-size ring it is built on.
 * RecordingInstrument steps processMidiEvents through a block one frame at a time and records each
 * dispatched event with that frame, so a test can compare exact dispatch frames. FakeClock
 * installs fakeClock as the platform clock for the length of a test, which lets offset -1 be
 * placed by time. The queue tests cover due frames, deferral to the next block, byte masking,
 * renders that leave events queued, capacity and dropping, whole-group controller resets, and
 * ordering across producer threads; the ring tests cover refusal when full, held fronts,
 * wrap-around and two-thread ordering.
 */
#include "engine/instrument/Instrument.h"
#include "engine/common/SpscRing.h"
#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace
{
// Records every dispatched event with the frame it was dispatched at.
class RecordingInstrument : public MInstrument
{
public:
    // One record per dispatch, in dispatch order: the event as dispatched (its sampleOffset may
    // have been rewritten) and the frame runBlock was on.
    struct Seen { MMidiEvent event; int frame; };
    std::vector<Seen> seen;

    // Calls processMidiEvents once per frame. The second argument is true only on the last frame,
    // which is where events due at or past the block's end come out.
    void runBlock (int frames)
    {
        for (currentFrame = 0; currentFrame < frames; ++currentFrame)
            processMidiEvents (currentFrame, currentFrame == frames - 1);
    }

protected:
    // currentFrame is the frame runBlock is processing, so each record shows when the event was
    // released.
    void dispatchMidiEvent (const MMidiEvent& event) override { seen.push_back ({ event, currentFrame }); }

private:
    int currentFrame = 0;
};

// Milliseconds returned by the fake clock; tests assign it directly to move time.
std::atomic<std::uint32_t> fakeNow { 1000 };
std::uint32_t fakeClock() { return fakeNow.load(); }

struct FakeClock
{
    // Installs the fake clock; the destructor passes nullptr so later tests get the platform's own
    // clock back.
    FakeClock() { platform::setClockForTesting (&fakeClock); }
    ~FakeClock() { platform::setClockForTesting (nullptr); }
};
} // namespace

TEST (MidiQueue, DueTestAndFlushAtTheLastFrame)
{
    // Offsets are queued in this order into a 256-frame block; frames are the expected dispatch
    // frames, also in that order.
    struct Case { std::vector<int> offsets; std::vector<int> frames; };
    // Events leave in queue order, so a later-queued event with an earlier offset comes out with
    // the one before it: 100 then 50 gives frames 100 and 100.
    const Case cases[] = {
        { { 100, 50 }, { 100, 100 } },          // a later event waits behind an earlier one
        { { 0, 5, 5 }, { 0, 5, 5 } },
        { { 256, 1000 }, { 255, 255 } },        // at or past the end: the last frame
        { { -3 }, { 255 } },                    // negative: the last frame
        { { 10, -1000, 20 }, { 10, 255, 255 } },
    };

    for (const auto& c : cases)
    {
        RecordingInstrument instrument;
        for (int offset : c.offsets)
            instrument.queueMidiEvent (0x90, 0, 60, 100, offset == -1000 ? -2 : offset);
        instrument.runBlock (256);

        // ASSERT, not EXPECT, so the loop below never indexes past seen.
        ASSERT_EQ (instrument.seen.size(), c.frames.size());
        for (std::size_t i = 0; i < c.frames.size(); ++i)
            EXPECT_EQ (instrument.seen[i].frame, c.frames[i]) << "event " << i;
    }
}

TEST (MidiQueue, EventsQueuedDuringABlockWaitForTheNext)
{
    RecordingInstrument instrument;
    instrument.queueMidiEvent (0x90, 0, 60, 100, 0);
    // The first block releases the note-on.
    instrument.runBlock (16);
    // Queued between blocks; offset 3 counts from the start of the next block, not from this one.
    instrument.queueMidiEvent (0x80, 0, 60, 0, 3);
    EXPECT_EQ (instrument.seen.size(), 1u);
    instrument.runBlock (16);
    ASSERT_EQ (instrument.seen.size(), 2u);
    EXPECT_EQ (instrument.seen[1].frame, 3);
}

// Offset -1 is turned into a frame from the time between the block start and the queue call. At
// 48000 Hz, 10 ms is 480 frames.
TEST (MidiQueue, OffsetMinusOneIsPlacedByTimeSinceTheBlockStart)
{
    FakeClock clock;
    RecordingInstrument instrument;
    instrument.setSampleRate (48000.0f);

    fakeNow = 5000;
    instrument.runBlock (1024); // block start time 5000 ms
    fakeNow = 5010;
    // Queued 10 ms after the first block started.
    instrument.queueMidiEvent (0x90, 0, 60, 100, -1);

    instrument.runBlock (1024);
    ASSERT_EQ (instrument.seen.size(), 1u);
    // The offset stored in the event is rewritten to the computed frame as well.
    EXPECT_EQ (instrument.seen[0].event.sampleOffset, 480);
    EXPECT_EQ (instrument.seen[0].frame, 480);

    // A shorter block dispatches it at its last frame.
    fakeNow = 5020;
    // The block started at 5010 and the event is queued at 5020, so it is due at 480, past this
    // 100-frame block. It therefore goes to frame 99.
    instrument.queueMidiEvent (0x90, 0, 61, 100, -1);
    instrument.runBlock (100);
    ASSERT_EQ (instrument.seen.size(), 2u);
    EXPECT_EQ (instrument.seen[1].frame, 99);
}

TEST (MidiQueue, OffsetMinusOneBeforeTheFirstBlockLandsAtTheLastFrame)
{
    // No block has started yet: the time since "block start" is the whole
    // clock value, far more frames than 32 bits hold.
    FakeClock clock;
    // 100000000 ms at 48 frames per ms is 4.8 billion frames, past 2^32 (about 4.29 billion).
    fakeNow = 100000000;
    RecordingInstrument instrument;
    instrument.setSampleRate (48000.0f);
    instrument.queueMidiEvent (0x90, 0, 60, 100, -1);
    instrument.runBlock (64);
    ASSERT_EQ (instrument.seen.size(), 1u);
    EXPECT_EQ (instrument.seen[0].frame, 63);
}

TEST (MidiQueue, StatusAndDataBytesAreSafe)
{
    RecordingInstrument instrument;
    // Channel 3 is merged into the status byte. The data bytes 200 and 255 exceed seven bits.
    instrument.queueMidiEvent (0x90, 3, 200, 255, 0);
    const std::uint8_t message[3] = { 0xb1, 0x07, 0x40 };
    // The raw message's three bytes are expected to pass through unchanged.
    instrument.queueMidiMessage (message, 1);
    instrument.runBlock (4);

    ASSERT_EQ (instrument.seen.size(), 2u);
    EXPECT_EQ (instrument.seen[0].event.status, 0x93);
    // Only the seven-bit range is checked, not which value the byte becomes.
    EXPECT_LE (instrument.seen[0].event.data1, 127);
    EXPECT_LE (instrument.seen[0].event.data2, 127);
    EXPECT_EQ (instrument.seen[1].event.status, 0xb1);
    EXPECT_EQ (instrument.seen[1].event.data1, 7);
    EXPECT_EQ (instrument.seen[1].event.data2, 0x40);
}

TEST (MidiQueue, SuspendedOrBusyRenderLeavesEventsQueued)
{
    // A plain MInstrument is used, since render itself is what is under test here.
    MInstrument instrument;
    std::vector<float> left (64, 1.0f), right (64, 1.0f);
    float* channels[] = { left.data(), right.data() };

    instrument.queueMidiEvent (0x90, 0, 60, 100, 0);
    instrument.setSuspended (true);
    instrument.render (channels, 2, 64);
    EXPECT_EQ (instrument.getNumPendingEvents(), 1);
    // The buffer was filled with 1.0, so 0 shows the suspended render wrote silence.
    EXPECT_EQ (left[10], 0.0f);
    instrument.setSuspended (false);

    {
        // While this is held, render leaves the queue alone and outputs silence, just as when
        // suspended.
        MInstrument::ScopedStructureChange change (instrument);
        // Refilled so the silence check below proves this render wrote zeros.
        left.assign (64, 1.0f);
        instrument.render (channels, 2, 64);
        EXPECT_EQ (instrument.getNumPendingEvents(), 1);
        EXPECT_EQ (left[10], 0.0f);
    }

    instrument.render (channels, 2, 64);
    // With neither condition holding, render drains the queue.
    EXPECT_EQ (instrument.getNumPendingEvents(), 0);
}

TEST (MidiQueue, EventsBeyondTheCapacityAreDroppedAndCounted)
{
    constexpr int capacity = static_cast<int> (MMidiEventQueue::capacity);
    struct Case { int queued; int kept; };
    // One below capacity, exactly at it, one over, and three times it.
    const Case cases[] = { { capacity - 1, capacity - 1 }, { capacity, capacity }, { capacity + 1, capacity }, { 3 * capacity, capacity } };

    for (const auto& c : cases)
    {
        RecordingInstrument instrument;
        for (int i = 0; i < c.queued; ++i)
            instrument.queueMidiEvent (0xb0, 0, i % 128, (i / 128) % 128, 0);
        EXPECT_EQ (instrument.getNumPendingEvents(), c.kept) << c.queued;
        // Every event refused is counted. For 3 × capacity, 2 × capacity are dropped.
        EXPECT_EQ (instrument.getDroppedEventCount(), static_cast<std::uint64_t> (c.queued - c.kept)) << c.queued;

        // The first ones are kept, in order; after the take-over there is room again.
        instrument.runBlock (16);
        // Only the first ones are kept, so data1 runs 0, 1, 2, ... with no gap.
        ASSERT_EQ (instrument.seen.size(), static_cast<std::size_t> (c.kept));
        for (int i = 0; i < c.kept; ++i)
            ASSERT_EQ (instrument.seen[static_cast<std::size_t> (i)].event.data1, i % 128) << i;
        // Draining the queue frees its slots again.
        instrument.queueMidiEvent (0x90, 0, 60, 100, 0);
        EXPECT_EQ (instrument.getNumPendingEvents(), 1);
    }
}

// resetControllers queues 113 events as one group. If they do not all fit, none is queued and all
// 113 count as dropped.
TEST (MidiQueue, ControllerResetsGoInWholeOrNotAtAll)
{
    RecordingInstrument instrument;
    const int capacity = static_cast<int> (MMidiEventQueue::capacity);
    for (int i = 0; i < capacity - 100; ++i)
        instrument.queueMidiEvent (0x90, 0, 60, 100, 0);
    instrument.resetControllers(); // 113 resets do not fit in the 100 left
    EXPECT_EQ (instrument.getNumPendingEvents(), capacity - 100);
    EXPECT_EQ (instrument.getDroppedEventCount(), 113u);

    instrument.runBlock (16);
    // After the drain the whole group fits.
    instrument.resetControllers();
    EXPECT_EQ (instrument.getNumPendingEvents(), 113);
}

TEST (MidiQueue, EventsFromManyThreadsArriveInEachThreadsOrder)
{
    // Three producers (a host thread, a message thread, a loader) and the
    // render taking events at the same time. Nothing is lost that was not
    // counted as dropped, and each producer's events keep their order.
    RecordingInstrument instrument;
    constexpr int producers = 3;
    // The index data1 + 128 × data2 reaches at most 15999, below 128 × 128, so every number is
    // distinct.
    constexpr int perProducer = 16000; // each numbered by the two data bytes
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back ([&instrument, p] {
            for (int i = 0; i < perProducer; ++i)
                instrument.queueMidiEvent (0x90, p, i % 128, (i / 128) % 128, 0);
        });

    std::atomic<bool> done { false };
    // The producers are joined off the main thread, so the main thread keeps consuming through
    // runBlock while they push.
    std::thread joiner ([&] {
        for (auto& t : threads)
            t.join();
        done = true;
    });
    while (! done.load())
        instrument.runBlock (8);
    joiner.join();
    // Drains whatever arrived after the loop's last pass.
    instrument.runBlock (8);

    int last[producers] = { -1, -1, -1 };
    std::size_t received = 0;
    for (const auto& seen : instrument.seen)
    {
        const int p = seen.event.status & 0x0f;
        ASSERT_LT (p, producers);
        const int index = seen.event.data1 + 128 * seen.event.data2;
        // Indices must strictly increase per producer. Gaps are allowed, since dropped events are
        // absent.
        ASSERT_GT (index, last[p]) << "producer " << p;
        last[p] = index;
        ++received;
    }
    // Each event was either received or counted as dropped.
    EXPECT_EQ (received + instrument.getDroppedEventCount(), static_cast<std::size_t> (producers * perProducer));
    EXPECT_EQ (instrument.getNumPendingEvents(), 0);
}

TEST (SpscRing, FullRingRefusesAndAHeldFrontKeepsItsSlot)
{
    MSpscRing<int, 4> ring;
    int value = -1;
    // An empty ring refuses pop, and front returns nullptr.
    EXPECT_FALSE (ring.pop (value));
    EXPECT_EQ (ring.front(), nullptr);

    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE (ring.push (i));
    EXPECT_FALSE (ring.hasRoom());
    EXPECT_FALSE (ring.push (99));
    EXPECT_EQ (ring.size(), 4u);

    // The consumer still works on the oldest item: the producer must not
    // reuse its slot yet.
    ASSERT_NE (ring.front(), nullptr);
    EXPECT_EQ (*ring.front(), 0);
    // Reading front does not free its slot; only popFront does.
    EXPECT_FALSE (ring.push (99));
    ring.popFront();
    EXPECT_TRUE (ring.hasRoom());
    EXPECT_TRUE (ring.push (4));
    // popFront counts as a pop.
    EXPECT_EQ (ring.getPoppedCount(), 1u);

    for (int expected = 1; expected <= 4; ++expected)
    {
        ASSERT_TRUE (ring.pop (value));
        EXPECT_EQ (value, expected);
    }
    EXPECT_FALSE (ring.pop (value));

    ring.push (5);
    ring.push (6);
    // discardAll empties the ring, and the ring works normally afterwards.
    ring.discardAll();
    EXPECT_EQ (ring.size(), 0u);
    EXPECT_FALSE (ring.pop (value));
    EXPECT_TRUE (ring.push (7));
    ASSERT_TRUE (ring.pop (value));
    EXPECT_EQ (value, 7);
}

TEST (SpscRing, ItemsKeepTheirOrderAcrossManyWrapsForEveryFillLevel)
{
    // Batches of each size up to beyond the capacity: every slot boundary is
    // crossed with the ring nearly empty, exactly full and refusing.
    for (std::uint32_t batch = 1; batch <= 10; ++batch)
    {
        // Capacity 8, with batches of 1 to 10.
        MSpscRing<std::uint32_t, 8> ring;
        std::uint32_t next = 0, expected = 0;
        for (int round = 0; round < 50; ++round)
        {
            std::uint32_t accepted = 0;
            for (std::uint32_t i = 0; i < batch; ++i)
                if (ring.push (next))
                    ++next, ++accepted;
            // With batch 10, 8 are accepted and 2 refused each round. next advances only on
            // acceptance, so the values stay consecutive.
            EXPECT_EQ (accepted, std::min<std::uint32_t> (batch, 8)) << "batch " << batch;
            for (std::uint32_t value = 0; ring.pop (value); ++expected)
                ASSERT_EQ (value, expected) << "batch " << batch;
        }
        // Every accepted value was popped.
        EXPECT_EQ (ring.getPoppedCount(), next);
    }
}

TEST (SpscRing, TwoThreadsPassEveryItemInOrder)
{
    // check holds ~value, so an item read while half-written shows up as a mismatch.
    struct Item { std::uint32_t value; std::uint32_t check; };
    MSpscRing<Item, 16> ring;
    constexpr std::uint32_t count = 200000;
    std::thread producer ([&] {
        // i advances only when the push succeeds; while the ring is full the producer yields and
        // retries.
        for (std::uint32_t i = 0; i < count;)
            if (ring.push ({ i, ~i }))
                ++i;
            else
                std::this_thread::yield();
    });

    std::uint32_t expected = 0;
    bool torn = false;
    while (expected < count)
    {
        Item item {};
        if (! ring.pop (item))
        {
            std::this_thread::yield();
            continue;
        }
        // Keeps draining after a fault so that the producer can finish.
        torn = torn || item.value != expected || item.check != ~expected;
        ++expected;
    }
    producer.join();
    EXPECT_FALSE (torn);
    EXPECT_EQ (expected, count);
}
