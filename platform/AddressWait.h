#pragma once

// The one system service the semaphore needs, supplied by each system's
// part of the platform layer (a futex on Linux, WaitOnAddress on Windows).
// Private to platform/.
#include <atomic>
#include <chrono>

namespace platform
{
static_assert (sizeof (std::atomic<int>) == sizeof (int) && std::atomic<int>::is_always_lock_free,
               "the system waits on the atomic's own storage");

// Sleeps while the word holds 0, for at most `left` when it is given (a
// positive time), for good otherwise; returns at once when the word is not 0.
// May also return early: callers check again.
void waitWhileZero (std::atomic<int>& word, const std::chrono::steady_clock::duration* left);

// Wakes one thread sleeping on the word. Never sleeps itself, so the audio
// thread may call it.
void wakeOne (std::atomic<int>& word);
} // namespace platform
