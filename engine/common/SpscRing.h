#pragma once

#include <atomic>
#include <cstdint>

// A fixed ring from one producer thread to one consumer thread. Nothing is
// allocated after construction and nobody waits: a push that finds the ring
// full fails, a pop that finds it empty fails. The producer publishes a slot
// with a release store of the write position after filling it; the consumer
// frees it with a release store of the read position after it is done with
// it, so the producer never overwrites a slot that is still being read.
template <typename T, std::uint32_t Capacity>
class MSpscRing
{
    static_assert (Capacity > 0 && (Capacity & (Capacity - 1)) == 0, "the capacity must be a power of two");

public:
    static constexpr std::uint32_t capacity = Capacity;

    // Producer only.
    bool hasRoom() const noexcept
    {
        return writePosition.load (std::memory_order_relaxed) - readPosition.load (std::memory_order_acquire) < capacity;
    }

    // Producer only.
    bool push (const T& item) noexcept
    {
        const std::uint32_t tail = writePosition.load (std::memory_order_relaxed);
        if (tail - readPosition.load (std::memory_order_acquire) >= capacity)
            return false;
        slots[tail & (capacity - 1)] = item;
        writePosition.store (tail + 1, std::memory_order_release);
        return true;
    }

    // Consumer only: the oldest item, which stays in the ring (and its slot
    // unavailable to the producer) until popFront; null when empty.
    const T* front() const noexcept
    {
        const std::uint32_t head = readPosition.load (std::memory_order_relaxed);
        if (head == writePosition.load (std::memory_order_acquire))
            return nullptr;
        return &slots[head & (capacity - 1)];
    }

    // Consumer only, after front returned an item.
    void popFront() noexcept
    {
        readPosition.store (readPosition.load (std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    // Consumer only.
    bool pop (T& item) noexcept
    {
        const T* oldest = front();
        if (oldest == nullptr)
            return false;
        item = *oldest;
        popFront();
        return true;
    }

    // Consumer only: forgets what is waiting.
    void discardAll() noexcept
    {
        readPosition.store (writePosition.load (std::memory_order_acquire), std::memory_order_release);
    }

    // Any thread: items pushed and not yet popped (a snapshot).
    std::uint32_t size() const noexcept
    {
        return writePosition.load (std::memory_order_acquire) - readPosition.load (std::memory_order_acquire);
    }

    // Any thread: items popped over the ring's life (wraps at 2^32).
    std::uint32_t getPoppedCount() const noexcept { return readPosition.load (std::memory_order_acquire); }

private:
    T slots[Capacity] {};
    std::atomic<std::uint32_t> readPosition { 0 };
    std::atomic<std::uint32_t> writePosition { 0 };
};
