#pragma once

#include "engine/common/LinearRamp.h"
#include "engine/effects/convolution/ImprovConv.h"

#include <array>
#include <cstddef>
#include <vector>

// First-order low-pass (bilinear transform with pre-warping).
class MOnePoleLowpass
{
public:
    // Ignored unless 0 < cutoff and 0 < sampleRate. Clears the history.
    void setup (float cutoff, float sampleRate) noexcept;

    float process (float x) noexcept
    {
        const float w = b1n * x1 + b0n * x - a1n * y1;
        x1 = x;
        y1 = w;
        return w;
    }

    float a0 = 0.0f, a1 = 0.0f, b0 = 1.0f, b1 = 1.0f;
    float b0n = 0.0f, b1n = 0.0f, a1n = 0.0f;
    float x1 = 0.0f, y1 = 0.0f;
};

// One channel of overdrive (an op-amp gain stage into a diode clipper, run
// eight times oversampled) and, as a separate stage, a speaker-cabinet
// convolution with the built-in response.
class MDistortion
{
public:
    static constexpr int oversampling = 8;
    static constexpr int tableSize = 10001;
    static constexpr int rampSteps = 441;

    struct ToneCoefficients
    {
        float a0, a1, a2, b0, b1, b2;
    };

    MDistortion();

    MDistortion (const MDistortion&) = delete;
    MDistortion& operator= (const MDistortion&) = delete;

    // Drive 0..1 (other values are limited to that range, a non-finite one is
    // ignored) at the given host sample rate. Advances the drive ramp by one
    // step and redesigns the tone network when the ramp moved or the rate
    // changed.
    void setDrive (float drive, double sampleRate) noexcept;
    void setGain (float gain) noexcept { gainRamp.setTargetValue (gain); }
    void setMix (float mix) noexcept { mixRamp.setTargetValue (mix); }

    // Re-designs the decimation low-pass and clears the tone network.
    void prepare() noexcept;
    void resetState() noexcept;
    // Forgets every sample heard (tone network, decimation, cabinet), keeping
    // the parameters. No allocation.
    void clear() noexcept;

    void process (float& sample) noexcept;
    // Two channels at once, each as process would do it; their recursions
    // overlap in time.
    static void processPair (MDistortion& left, float& leftSample, MDistortion& right, float& rightSample) noexcept;
    void processCabinet (float& sample) noexcept;

    // How the eight sub-samples of a frame are computed. All paths give the
    // same bits. `sequential` runs each sub-sample through the whole chain in
    // turn; the others step only the two recursions sub-sample by sub-sample
    // and do the rest for all eight at once, in plain C++, SSE2 or AVX2.
    enum class CodePath
    {
        sequential,
        scalar,
        sse2,
        avx2,
    };

    static bool isCodePathAvailable (CodePath path) noexcept;
    // The path every object takes from now on (the fastest available one
    // when the program starts). Returns the previous path; ignored when the
    // path is not available.
    static CodePath setCodePath (CodePath path) noexcept;
    static CodePath getCodePath() noexcept;

    // Copies the built-in response and initialises the convolver with it.
    // Allocates: not for the audio thread.
    void loadCabinet();

    // The diode clipper's transfer curve for inputs -5.000 .. +5.000 in
    // steps of 0.001 (tableSize entries).
    static const float* getWaveshaperTable();

    ToneCoefficients getToneCoefficients() const noexcept { return { a0, a1, a2, b0, b1, b2 }; }
    float getSampleRate() const noexcept { return sampleRate; }
    const fftconvolver::ImprovConv& getCabinetConvolver() const noexcept { return cabinetConvolver; }

private:
    void processSequential (float step, const float* scaledGains) noexcept;
    template <int channels>
    static void processChannels (MDistortion* const* stages, float* const* samples) noexcept;

    float previousInput = 0.0f;
    float a0 = 1.0f, a1 = 0.0f, a2 = 0.0f, b0 = 1.0f, b1 = 0.0f, b2 = 0.0f;
    // The network runs as input + band-pass part; bandPass is the part's
    // numerator coefficient, K C1 Rf (b0 - a0 in exact arithmetic).
    float bandPass = 0.0f;
    float x1 = 0.0f, x2 = 0.0f, w1 = 0.0f, w2 = 0.0f;
    MOnePoleLowpass decimation;
    float outputGain = 0.0f;
    float lastDrive = 0.99f;
    MLinearRamp driveRamp, gainRamp, mixRamp;
    float sampleRate = 44100.0f;
    const float* table = nullptr;
    const float* curves = nullptr;  // the interpolator's coefficients per table entry, four each
    fftconvolver::ImprovConv cabinetConvolver;
    std::vector<float> impulse;
};
