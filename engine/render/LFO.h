#pragma once

#include <atomic>
#include <cstdint>

// The instrument's LFO: an 8.24 fixed-point phase over a 256-step table with
// a wrap entry, read with linear interpolation. The five waveform tables are
// built once for the process and never written again, so a waveform change
// from any thread only publishes which table the ticks read: no lock, and a
// tick reads one whole table.
class MLFO
{
public:
    static constexpr int numShapes = 5;

    MLFO();
    virtual ~MLFO() = default;

    void setWaveform (int shape); // other shapes leave the table unchanged
    void setRate (float frequency);
    void setSampleRate (float rate);
    float tick() noexcept;

    float getSampleRate() const noexcept { return sampleRate.load (std::memory_order_relaxed); }
    std::uint32_t getIncrement() const noexcept { return increment.load (std::memory_order_relaxed); }
    std::uint32_t getPhase() const noexcept { return phase; }
    const float* getTable() const noexcept { return tables[shape.load (std::memory_order_relaxed)]; }

    float lastValue = 0.0f;

private:
    using Table = float[257];
    const Table* tables; // the process-wide tables, one per shape
    std::atomic<float> sampleRate { 44100.0f };
    std::uint32_t phase = 0;
    std::atomic<std::uint32_t> increment { 0 };
    std::atomic<int> shape { 0 };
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
