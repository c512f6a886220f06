// The arithmetic of a voice over a run of frames: interpolation between the
// four points around each read position, the envelope level and the smoothed
// gains. Memory and streamed voices, whole runs and single frames, all come
// through here.
#pragma once

#include <cstdint>

// The frames of one run of a voice, as the kernel reads them.
struct MVoiceKernelInput
{
    // The source frames the run reads, from the frame before its first read
    // position to two after its last.
    const float* windowLeft;
    const float* windowRight;
    // Per frame: where in the window its first point (the frame before the
    // read position) lies, and the read position's fraction.
    const std::int32_t* point;
    const float* fraction;
    // Per frame: envelope level and output gains.
    const float* level;
    const float* gainLeft;
    const float* gainRight;
    int frames;
    int kind;  // interpolation: 0 linear, 1 cubic, 2 optimal, anything else silence
    bool mono; // the right channel repeats the left
};

// Writes each frame's left and right output: the interpolated point (the
// stored frame itself at a fraction of 0) times the level, times the gain.
void renderVoiceKernel (const MVoiceKernelInput& input, float* left, float* right) noexcept;

// The instruction sets the kernel runs on. The best one the processor has is
// chosen when the program starts; every one gives the same bits.
enum class MVoiceKernelPath
{
    scalar,
    sse2,
    avx2
};

bool isVoiceKernelPathAvailable (MVoiceKernelPath path) noexcept;
MVoiceKernelPath getVoiceKernelPath() noexcept;
// For tests and benchmarks; a path the processor lacks is not taken. Returns
// the path in force before.
MVoiceKernelPath setVoiceKernelPath (MVoiceKernelPath path) noexcept;
