#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// The instrument's LFO: an 8.24 fixed-point phase over a 256-step table with
// a wrap entry, read with linear interpolation. The table is rebuilt by
// whichever thread applies the settings while the render ticks: a new table
// is built in a buffer that no tick is reading and then published, so a tick
// reads either the old or the new table, never a mix.
class MLFO
{
public:
    MLFO();
    virtual ~MLFO() = default;

    void setWaveform (int shape); // other shapes leave the table unchanged
    void setRate (float frequency);
    void setSampleRate (float rate);
    float tick() noexcept;

    float getSampleRate() const noexcept { return sampleRate.load (std::memory_order_relaxed); }
    std::uint32_t getIncrement() const noexcept { return increment.load (std::memory_order_relaxed); }
    std::uint32_t getPhase() const noexcept { return phase; }
    const float* getTable() const noexcept { return tables[active.load (std::memory_order_acquire)]; }

    float lastValue = 0.0f;

private:
    std::atomic<float> sampleRate { 44100.0f };
    std::uint32_t phase = 0;
    std::atomic<std::uint32_t> increment { 0 };
    // Three tables: the published one, the one a tick may still be reading,
    // and one to build the next waveform in.
    float tables[3][257] {};
    std::atomic<int> active { 0 };
    std::atomic<int> reading { -1 };
    std::mutex writeLock; // writers only; the render never takes it
};

// Normalised second-order section: its coefficients and its history.
struct MBiquad
{
    float b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    float y1 = 0, y2 = 0, x1 = 0, x2 = 0;

    float process (float x) noexcept { return processWith (*this, x); }
    void clearHistory() noexcept { y1 = y2 = x1 = x2 = 0.0f; }

    // Runs this section's history with another section's coefficients.
    float processWith (const MBiquad& c, float x) noexcept
    {
        const float y = c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// Audio EQ Cookbook designs: 0 low-pass, 1 high-pass, 2 band-pass (skirt
// gain), 3 band-pass (0 dB peak), 4 notch, 5 all-pass, 6 peaking, 7 low shelf,
// 8 high shelf. Returns false (coefficients untouched) for any other type or
// for a frequency, rate or Q that gives no stable design.
bool designBiquad (MBiquad& filter, int type, double frequency, double sampleRate, double q, double gainDb);
