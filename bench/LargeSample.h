#pragma once

#include "tools/testkit/InstrumentWriter.h"

#include <cstddef>
#include <vector>

namespace bench
{
constexpr std::size_t largeSampleFrames = 524288; // 2 MiB of 16-bit stereo

// A deterministic noise-like stereo sample that no compressor or cache can shortcut.
inline std::shared_ptr<const testkit::Sample> largeStereoSample()
{
    std::vector<float> values (2 * largeSampleFrames);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float> (static_cast<int> ((i * 7919) % 2001) - 1000) / 1001.0f;
    return testkit::stereoSample (std::move (values));
}
} // namespace bench
