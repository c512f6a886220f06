#pragma once

#include <atomic>
#include <cstdint>

// The random source of zone choices: uniform integers from 0 to 2^31 - 1,
// the range of the C library's rand(), without its process-wide lock. The
// state advances with one atomic add (SplitMix64), so a draw never waits and
// never allocates, whichever thread draws.
class MRandom
{
public:
    constexpr explicit MRandom (std::uint64_t seed = 0) : state (seed) {}

    void seed (std::uint64_t value) noexcept { state.store (value, std::memory_order_relaxed); }

    std::int32_t next() noexcept
    {
        constexpr std::uint64_t step = 0x9e3779b97f4a7c15ull;
        std::uint64_t z = state.fetch_add (step, std::memory_order_relaxed) + step;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        return static_cast<std::int32_t> (z >> 33);
    }

private:
    std::atomic<std::uint64_t> state;
};
