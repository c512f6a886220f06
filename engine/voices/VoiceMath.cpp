/*
 * Converts semitones to pitch ratios and decibels to gains, reading tables inside fixed ranges and
 * using the power function outside them. It also computes three velocity curves over a clamped
 * velocity.
 */
#include "engine/voices/VoiceMath.h"

#include "engine/voices/StreamingService.h"

#include <cmath>
#include <cstdint>

namespace
{
// The "Normal" curve, in 300ths.
constexpr std::uint16_t normalCurve[128] = {
    3, 7, 14, 20, 27, 33, 39, 45, 51, 56, 61, 67, 72, 77, 81, 86,
    91, 95, 100, 104, 108, 112, 116, 120, 124, 127, 131, 134, 138, 141, 145, 148,
    151, 154, 157, 160, 163, 166, 169, 171, 174, 177, 179, 182, 184, 187, 189, 192,
    194, 196, 198, 201, 203, 205, 207, 209, 211, 213, 215, 217, 219, 221, 222, 224,
    226, 228, 230, 231, 233, 235, 236, 238, 239, 241, 242, 244, 245, 247, 248, 250,
    251, 252, 254, 255, 256, 258, 259, 260, 262, 263, 264, 265, 266, 268, 269, 270,
    271, 272, 273, 274, 275, 276, 277, 279, 280, 281, 282, 283, 284, 285, 285, 286,
    287, 288, 289, 290, 291, 292, 293, 294, 294, 295, 296, 297, 298, 299, 299, 300,
};
} // namespace

// Inside ±24 semitones the table index is 2400 plus hundredths: 1.234 gives 123 and index 2523,
// while -0.5 gives index 2350.
float semitonesToRatio (float semitones) noexcept
{
    // NaN fails both comparisons and is passed to the power function.
    if (semitones >= -24.0f && semitones <= 24.0f)
        return pitchTable[2400 + static_cast<int> (100.0f * semitones)];
    return std::pow (2.0f, semitones / 12.0f);
}

float dbToGain (float decibels) noexcept
{
    // In the same way, -3.456 dB gives -345 and index 5655; above 0 dB or below -60 dB the power
    // function runs.
    if (decibels >= -60.0f && decibels <= 0.0f)
        return gainTable[6000 + static_cast<int> (100.0f * decibels)];
    return std::pow (10.0f, decibels / 20.0f);
}

float velocityCurveValue (int curve, int velocity) noexcept
{
    const int v = velocity < 0 ? 0 : velocity > 127 ? 127 : velocity;
    switch (curve)
    {
        case 0:
            // Entries are 300ths, so the last one, at velocity 127, gives 1.
            return static_cast<float> (normalCurve[v]) / 300.0f;
        case 2:
            return static_cast<float> (v) / 127.0f;
        default:
        {
            if (v == 0)
                return 0.0f;
            // A quarter-circle curve: velocity 63 gives x = 0.5 and 1 - sqrt(0.75) ≈ 0.134, and
            // 127 gives x = 1 and a result of 1. Velocity 0 is handled above and returns 0, since
            // x would otherwise be 1/128.
            const float x = static_cast<float> (v + 1) / 128.0f;
            return 1.0f - std::sqrt (1.0f - x * x);
        }
    }
}
