// Test-only builder for WAVE files and embedded sample blocks. Every field can
// be set to any value, so tests can also build malformed fixtures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testkit
{

using Bytes = std::vector<std::uint8_t>;

void appendLE16 (Bytes& out, std::uint16_t value);
void appendLE32 (Bytes& out, std::uint32_t value);
void appendLE64 (Bytes& out, std::uint64_t value);
void appendFloat (Bytes& out, float value);

// Packs interleaved sample values as little-endian PCM of bytesPerSample bytes
// each; 1-byte samples are written as given (unsigned, 128 = silence).
Bytes packPcm (const std::vector<std::int32_t>& samples, int bytesPerSample);
Bytes packFloats (const std::vector<float>& samples);

bool writeBytes (const std::string& path, const Bytes& bytes);

struct SampleLoop
{
    std::int32_t start = 0;
    std::int32_t end = 0;
};

// Chunks are written in the order they are added, after "RIFF" size "WAVE".
class WaveWriter
{
public:
    // A PCM "fmt " chunk for the given layout (block align = channels x bytes).
    WaveWriter& format (int channels, int bitsPerSample, int sampleRate);

    // "fmt " with every field given; tag 3 is IEEE float.
    WaveWriter& rawFormat (std::uint16_t tag, std::uint16_t channels, std::uint32_t sampleRate,
                           std::uint16_t blockAlign, std::uint16_t bitsPerSample);

    // "data" with the samples packed by the bits of the last format() call.
    WaveWriter& pcm (const std::vector<std::int32_t>& interleaved);
    WaveWriter& floats (const std::vector<float>& interleaved);

    // "smpl" with the unity note and loops; loopCount overrides the declared count.
    WaveWriter& sampler (std::uint32_t unityNote, const std::vector<SampleLoop>& loops,
                         std::optional<std::uint32_t> loopCount = {});

    // "cue " holding the given points; pointCount overrides the declared count.
    WaveWriter& cue (std::uint32_t points, std::optional<std::uint32_t> pointCount = {});

    // "inst": 7 bytes plus a pad byte.
    WaveWriter& inst (std::uint8_t unshiftedNote);

    // Any chunk; declaredSize overrides the size field (the payload written
    // is always the bytes given, plus a pad byte when their count is odd).
    WaveWriter& chunk (const std::string& id, const Bytes& payload, std::optional<std::uint32_t> declaredSize = {});

    // Overrides the size after "RIFF" (default: the bytes that follow it).
    WaveWriter& riffSize (std::uint32_t size);

    Bytes bytes() const;
    bool write (const std::string& path) const { return writeBytes (path, bytes()); }

private:
    Bytes body;
    std::optional<std::uint32_t> riffSizeOverride;
    int bytesPerSample = 2;
};

// An embedded sample block: the 24-byte header (format, sample rate,
// channels, 4 padding bytes, i64 frame count) followed by the payload.
Bytes embeddedBlock (std::int32_t format, std::int32_t sampleRate, std::int32_t channels,
                     std::int64_t frames, const Bytes& payload);

} // namespace testkit
