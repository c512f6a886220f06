#pragma once

#include <cstddef>
#include <random>
#include <vector>

// Uniform noise in [-1, 1): the same seed gives the same signal everywhere.
inline std::vector<float> randomSignal (std::size_t n, unsigned seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    std::vector<float> x (n);
    for (auto& v : x)
        v = dist (rng);
    return x;
}
