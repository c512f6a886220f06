#pragma once

#include <cstddef>
#include <vector>

// Real-valued FFT of power-of-two length N, used by the partitioned
// convolvers (FFTConvolver.h). The transform is Ooura's radix-4 real DFT
// (fft4g: bit reversal driven by an index work table, a complex radix-4 FFT
// with a radix-2 or radix-4 last stage, and a real post/pre-step), computed in
// double precision on a work buffer owned by the object.
//
// Spectrum layout: a half spectrum of N/2 + 1 bins held as separate real and
// imaginary float arrays,
//     re[k] + i*im[k] = sum_j data[j] * exp(-2*pi*i*j*k/N),  k = 0 .. N/2,
// with im[0] = im[N/2] = 0. ifft(fft(x)) == x (the inverse carries the 1/N).
namespace audiofft
{

class FFTAbstract
{
public:
    virtual ~FFTAbstract() = default;

    // Prepares for transforms of length n (a power of two >= 2, or 0 to free).
    virtual void init (std::size_t n) = 0;

    // data: n floats (read); re, im: n/2 + 1 floats each (written).
    virtual void fft (const float* data, float* re, float* im) = 0;

    // data: n floats (written); re, im: n/2 + 1 floats each (read).
    // im[0] and im[n/2] are ignored.
    virtual void ifft (float* data, const float* re, const float* im) = 0;
};

class R4Fft final : public FFTAbstract
{
public:
    R4Fft();
    ~R4Fft() override;

    R4Fft (const R4Fft&) = delete;
    R4Fft& operator= (const R4Fft&) = delete;

    // Allocates and fills the tables for length n; nothing happens when n is
    // the current size. init(0) frees everything. The only allocating call.
    void init (std::size_t n) override;

    void fft (const float* data, float* re, float* im) override;
    void ifft (float* data, const float* re, const float* im) override;

    std::size_t getSize() const noexcept { return size; }

    // Read-only views of the internal tables (for tests).
    const std::vector<int>& getIndexTable() const noexcept { return ip; }
    const std::vector<double>& getTables() const noexcept { return w; }

private:
    std::size_t size = 0;
    std::vector<int> ip;      // [0] nw, [1] nc, [2..] bit-reversal work space
    std::vector<double> w;    // twiddle table (nw) then cosine table (nc)
    std::vector<double> work; // N doubles being transformed
};

// destination[i] = float (source[i] * factor), rounded to nearest.
void scaleBuffer (float* destination, const double* source, double factor, std::size_t count) noexcept;

namespace detail
{
// R4Fft, scaleBuffer and the convolvers' vector loops use an AVX code path
// where the processor has AVX (same results bit for bit as the SSE2 path).
bool isAvxEnabled() noexcept;
// For tests and benchmarks:
bool isAvxAvailable() noexcept;
// Returns the previous setting; true is refused where AVX is missing.
bool setAvxEnabled (bool enabled) noexcept;
} // namespace detail

} // namespace audiofft
