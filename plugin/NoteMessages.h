#pragma once

#include <atomic>
#include <cstdint>

// One short MIDI message for the panel to show: a note, a controller or a
// pitch bend, as its three bytes.
struct CNoteButtonMessage
{
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;

    int type() const noexcept { return status & 0xf0; }
    // Notes, controllers and pitch bend; the panel shows nothing else.
    static bool isShown (std::uint8_t status) noexcept
    {
        const int type = status & 0xf0;
        return type == 0x80 || type == 0x90 || type == 0xb0 || type == 0xe0;
    }
};

// Incoming messages from the audio thread to the message thread: one
// producer, one consumer, a fixed number of slots, nothing allocated or
// waited for. A message that finds the ring full is dropped and counted; the
// panel only shows them.
class CNoteMessageRing
{
public:
    static constexpr std::uint32_t capacity = 512; // a power of two

    // Producer only.
    bool push (const CNoteButtonMessage& message) noexcept
    {
        const std::uint32_t tail = writePosition.load (std::memory_order_relaxed);
        if (tail - readPosition.load (std::memory_order_acquire) >= capacity)
        {
            dropped.fetch_add (1, std::memory_order_relaxed);
            return false;
        }
        slots[tail & (capacity - 1)] = message;
        writePosition.store (tail + 1, std::memory_order_release);
        return true;
    }

    // Consumer only.
    bool pop (CNoteButtonMessage& message) noexcept
    {
        const std::uint32_t head = readPosition.load (std::memory_order_relaxed);
        if (head == writePosition.load (std::memory_order_acquire))
            return false;
        message = slots[head & (capacity - 1)];
        readPosition.store (head + 1, std::memory_order_release);
        return true;
    }

    // Consumer only: forgets what is waiting.
    void discardAll() noexcept
    {
        readPosition.store (writePosition.load (std::memory_order_acquire), std::memory_order_release);
    }

    std::uint64_t getDroppedCount() const noexcept { return dropped.load (std::memory_order_relaxed); }

private:
    CNoteButtonMessage slots[capacity];
    std::atomic<std::uint32_t> readPosition { 0 };
    std::atomic<std::uint32_t> writePosition { 0 };
    std::atomic<std::uint64_t> dropped { 0 };
};
