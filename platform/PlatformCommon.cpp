/*
 * Holds the parts of the platform layer that Linux and Windows share: a lock-free counting
 * semaphore built on the address waits waitWhileZero and wakeOne, the std::thread-based Thread
 * used off Windows, UTF-8 validation that counts UTF-16 units, and a replaceable millisecond
 * clock. Semaphore::release raises the count and wakes a sleeper only when waiters says one is
 * counted, while wait and waitFor take a unit through tryTake and otherwise count themselves in
 * waiters and sleep while the count is zero.
 */
#include "platform/Platform.h"
#include "platform/AddressWait.h"

#include <algorithm>
#include <atomic>
#include <chrono>

// The parts of the platform layer that are the same on Linux and Windows.
namespace platform
{

//==============================================================================
// Semaphore: the count is the word the system sleeps on. A waiter counts
// itself before the system compares the word, so a release either sees it
// or raised the count before the comparison.
Semaphore::Semaphore (int initialCount, int maximumCount)
    : current (0), maximum (maximumCount < 1 ? 1 : maximumCount)
{
    // The start is clamped to the maximum, which is at least 1: Semaphore (5, 3) starts at 3, and
    // Semaphore (-1, 0) starts at 0 with maximum 1.
    current.store (std::clamp (initialCount, 0, maximum), std::memory_order_relaxed);
}

bool Semaphore::release()
{
    int value = current.load (std::memory_order_relaxed);
    // A failed exchange reloads value, so a racing release tests the maximum again before it adds.
    do
    {
        if (value >= maximum)
            return false;
    } while (! current.compare_exchange_weak (value, value + 1, std::memory_order_seq_cst, std::memory_order_relaxed));

    // This sequentially consistent load pairs with the waiter's fetch_add: either it sees the
    // waiter, or the waiter's compare sees the raised count and does not sleep.
    if (waiters.load (std::memory_order_seq_cst) > 0)
        wakeOne (current);
    return true;
}

bool Semaphore::tryTake()
{
    int value = current.load (std::memory_order_relaxed);
    while (value > 0)
        if (current.compare_exchange_weak (value, value - 1, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    return false;
}

void Semaphore::wait()
{
    // A wake may come with no unit left, since another thread may take it first, so the loop tries
    // again.
    while (! tryTake())
    {
        waiters.fetch_add (1, std::memory_order_seq_cst);
        waitWhileZero (current, nullptr);
        waiters.fetch_sub (1, std::memory_order_relaxed);
    }
}

bool Semaphore::waitFor (int milliseconds)
{
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + std::chrono::milliseconds (milliseconds < 0 ? 0 : milliseconds);
    while (! tryTake())
    {
        const auto left = deadline - steady_clock::now();
        // The deadline is tested before each sleep, so spurious wakes never stretch the total wait
        // past it.
        if (left <= steady_clock::duration::zero())
            return false;

        waiters.fetch_add (1, std::memory_order_seq_cst);
        waitWhileZero (current, &left);
        waiters.fetch_sub (1, std::memory_order_relaxed);
    }
    return true;
}

int Semaphore::count() const
{
    return current.load (std::memory_order_acquire);
}

Thread::~Thread()
{
    join();
}

#ifndef _WIN32
// A thread still joinable refuses a second start, and a throw from std::thread becomes false.
bool Thread::start (Function function, void* context)
{
    if (handle.joinable() || function == nullptr)
        return false;

    try
    {
        handle = std::thread ([function, context] { function (context); });
    }
    catch (...)
    {
        return false;
    }
    return true;
}

void Thread::join()
{
    if (handle.joinable())
        handle.join();
}

void Thread::detach()
{
    if (handle.joinable())
        handle.detach();
}

bool Thread::isRunning() const
{
    return handle.joinable();
}
#endif

int utf16Length (const std::string& utf8)
{
    int units = 0;
    const auto* p = reinterpret_cast<const unsigned char*> (utf8.data());
    const auto* end = p + utf8.size();

    while (p < end)
    {
        const unsigned char c = *p;
        int extra;
        std::uint32_t codePoint;

        // C0 and C1 could only begin overlong forms, and F5 or above would pass U+10FFFF.
        if (c < 0x80)        { extra = 0; codePoint = c; }
        else if (c >= 0xC2 && c < 0xE0) { extra = 1; codePoint = c & 0x1Fu; }
        else if (c >= 0xE0 && c < 0xF0) { extra = 2; codePoint = c & 0x0Fu; }
        else if (c >= 0xF0 && c < 0xF5) { extra = 3; codePoint = c & 0x07u; }
        else return -1;

        // The lead byte needs its extra bytes after it: "\xE2\x82" has 2 bytes, extra is 2, so it
        // returns -1.
        if (end - p <= extra)
            return -1;

        for (int i = 1; i <= extra; ++i)
        {
            if ((p[i] & 0xC0) != 0x80)
                return -1;
            codePoint = (codePoint << 6) | (p[i] & 0x3Fu);
        }

        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((extra == 2 && codePoint < 0x800) || (extra == 3 && codePoint < 0x10000)
            || (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF)
            return -1;

        // U+1F600 (4 bytes) counts 2 units and "é" (2 bytes) counts 1.
        units += codePoint >= 0x10000 ? 2 : 1;
        p += extra + 1;
    }

    return units;
}

//==============================================================================
namespace
{
std::atomic<ClockFunction> clockFunction { &systemClock };
} // namespace

std::uint32_t timeGetTime()
{
    return clockFunction.load (std::memory_order_acquire)();
}

void setClockForTesting (ClockFunction clock)
{
    clockFunction.store (clock != nullptr ? clock : &systemClock, std::memory_order_release);
}
} // namespace platform
