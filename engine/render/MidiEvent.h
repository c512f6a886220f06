#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

// One MIDI message for the engine: status (type | channel), two data bytes
// and the sample frame within the block at which it is due.
struct MMidiEvent
{
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
    std::int32_t sampleOffset = 0;
    // Non-zero for the controller resets the engine queues itself: the
    // number of their batch, so that a restored state can outrank them;
    // resetByLoad tells a load's batch from one asked for by controller 121.
    std::uint32_t resetBatch = 0;
    bool resetByLoad = false;
};

// Fixed-capacity queue of events from any number of threads to the one
// thread that renders. Nobody waits on anybody: a producer claims slots by
// moving the tail with a compare-exchange and publishes each slot with its
// own sequence number; the consumer takes published slots in order and stops
// at the first one still being written (it is taken next time). Events that
// do not fit are dropped and counted. Nothing allocates after construction.
class MMidiEventQueue
{
public:
    static constexpr std::uint32_t capacity = 1024; // a power of two

    MMidiEventQueue() : slots (std::make_unique<Slot[]> (capacity))
    {
        for (std::uint32_t i = 0; i < capacity; ++i)
            slots[i].sequence.store (i, std::memory_order_relaxed);
    }

    // Queues all the events or none of them (a batch stays whole).
    bool push (const MMidiEvent* events, std::uint32_t count) noexcept
    {
        if (count == 0)
            return true;
        std::uint32_t first = tail.load (std::memory_order_relaxed);
        do
        {
            if (count > capacity || first - head.load (std::memory_order_acquire) > capacity - count)
            {
                dropped.fetch_add (count, std::memory_order_relaxed);
                return false;
            }
        } while (! tail.compare_exchange_weak (first, first + count, std::memory_order_relaxed, std::memory_order_relaxed));

        for (std::uint32_t i = 0; i < count; ++i)
        {
            Slot& slot = slots[(first + i) & (capacity - 1)];
            slot.event = events[i];
            slot.sequence.store (first + i + 1, std::memory_order_release);
        }
        return true;
    }

    bool push (const MMidiEvent& event) noexcept { return push (&event, 1); }

    // Consumer only: moves published events, in order, into the array (room
    // for capacity events) and returns how many.
    std::uint32_t takeAll (MMidiEvent* into) noexcept
    {
        std::uint32_t position = head.load (std::memory_order_relaxed);
        std::uint32_t taken = 0;
        for (;;)
        {
            Slot& slot = slots[position & (capacity - 1)];
            if (slot.sequence.load (std::memory_order_acquire) != position + 1)
                break;
            into[taken++] = slot.event;
            ++position;
        }
        head.store (position, std::memory_order_release);
        return taken;
    }

    // Claimed slots not yet taken (a snapshot).
    std::uint32_t size() const noexcept
    {
        return tail.load (std::memory_order_acquire) - head.load (std::memory_order_acquire);
    }

    std::uint64_t getDroppedCount() const noexcept { return dropped.load (std::memory_order_relaxed); }

private:
    struct Slot
    {
        std::atomic<std::uint32_t> sequence { 0 };
        MMidiEvent event;
    };

    std::unique_ptr<Slot[]> slots;
    std::atomic<std::uint32_t> head { 0 }; // next to take (consumer)
    std::atomic<std::uint32_t> tail { 0 }; // next to claim (producers)
    std::atomic<std::uint64_t> dropped { 0 };
};
