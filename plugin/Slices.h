// Work on a large library (reading headers, sorting) split over a few
// threads: the host waits for plug-in creation, and most of the time goes to
// the kernel's path lookups, which run well side by side.
#pragma once

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace slices
{
// How many slices `count` items make when each slice has at least
// `minimumPerSlice` items, at most one per core and never more than 8.
inline int sliceCount (int count, int minimumPerSlice)
{
    const int cores = static_cast<int> (std::max (1u, std::thread::hardware_concurrency()));
    return std::clamp (count / std::max (1, minimumPerSlice), 1, std::min (cores, 8));
}

// Calls work (slice, begin, end) for `slices` contiguous slices of [0, count)
// and returns when all are done. The last slice runs on the calling thread,
// and so does any slice whose thread cannot be started.
template <typename Work>
void forEach (int count, int slices, const Work& work)
{
    slices = std::clamp (slices, 1, std::max (1, count));
    auto bounds = [&] (int s) { return static_cast<int> (static_cast<long long> (count) * s / slices); };

    std::vector<std::thread> threads;
    threads.reserve (static_cast<std::size_t> (slices));
    for (int s = 0; s + 1 < slices; ++s)
    {
        try
        {
            threads.emplace_back ([&work, s, begin = bounds (s), end = bounds (s + 1)] { work (s, begin, end); });
        }
        catch (const std::system_error&)
        {
            work (s, bounds (s), bounds (s + 1));
        }
    }
    work (slices - 1, bounds (slices - 1), count);
    for (auto& thread : threads)
        thread.join();
}
} // namespace slices
