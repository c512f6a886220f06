/*
 * Builds little-endian byte sequences for test fixtures. The append helpers encode integers and
 * float bit patterns, packPcm and packFloats turn sample lists into payloads, and WaveWriter
 * appends each chunk to body in call order as id, size, payload and pad byte. bytes() puts the
 * RIFF header and "WAVE" in front of body. rawFormat records the sample width that pcm later packs
 * with, so a format call must come before pcm, or the default of 2 bytes applies. embeddedBlock
 * prefixes a payload with a fixed 24-byte header.
 */
#include "tools/testkit/WaveWriter.h"

#include <filesystem>

#include <cstdio>
#include <cstring>

namespace testkit
{

void appendLE16 (Bytes& out, std::uint16_t value)
{
    out.push_back (static_cast<std::uint8_t> (value));
    out.push_back (static_cast<std::uint8_t> (value >> 8));
}

void appendLE32 (Bytes& out, std::uint32_t value)
{
    // Lowest byte first: 0x12345678 is written as 78 56 34 12.
    for (int i = 0; i < 4; ++i)
        out.push_back (static_cast<std::uint8_t> (value >> (8 * i)));
}

void appendLE64 (Bytes& out, std::uint64_t value)
{
    // Low 32 bits first, then the high 32 bits.
    appendLE32 (out, static_cast<std::uint32_t> (value));
    appendLE32 (out, static_cast<std::uint32_t> (value >> 32));
}

void appendFloat (Bytes& out, float value)
{
    std::uint32_t bits;
    // memcpy takes the IEEE bit pattern without aliasing the float: 1.0f is 0x3F800000, written as
    // 00 00 80 3F.
    std::memcpy (&bits, &value, sizeof bits);
    appendLE32 (out, bits);
}

Bytes packPcm (const std::vector<std::int32_t>& samples, int bytesPerSample)
{
    Bytes out;
    out.reserve (samples.size() * static_cast<std::size_t> (bytesPerSample));
    for (const std::int32_t s : samples)
    {
        // Widths past 4 bytes carry the sign, for fixtures of unsupported formats.
        const auto u = static_cast<std::uint64_t> (static_cast<std::int64_t> (s));
        // Each sample is truncated to its width, lowest byte first: -2 at 3 bytes is FE FF FF. The
        // i < 8 guard keeps the shift below 64 bits, so bytes past the eighth are zero.
        for (int i = 0; i < bytesPerSample; ++i)
            out.push_back (static_cast<std::uint8_t> (i < 8 ? u >> (8 * i) : 0));
    }
    return out;
}

Bytes packFloats (const std::vector<float>& samples)
{
    Bytes out;
    out.reserve (samples.size() * 4);
    for (const float f : samples)
        appendFloat (out, f);
    return out;
}

bool writeBytes (const std::string& path, const Bytes& bytes)
{
#ifdef _WIN32
    // The path is UTF-8; fopen would read it in the ANSI code page.
    FILE* file = ::_wfopen (std::filesystem::u8path (path).wstring().c_str(), L"wb");
#else
    FILE* file = std::fopen (path.c_str(), "wb");
#endif
    if (file == nullptr)
        return false;
    // An empty payload skips fwrite and counts as written.
    const bool ok = bytes.empty() || std::fwrite (bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose runs even after a short write, and a failing close, which can happen while flushing
    // buffered data, also makes the result false.
    return std::fclose (file) == 0 && ok;
}

//==============================================================================
WaveWriter& WaveWriter::format (int channels, int bitsPerSample, int sampleRate)
{
    // Rounds bits up to whole bytes, so 24 gives 3 and 12 gives 2; two channels of 24 bits give a
    // block align of 6.
    const int bytes = (bitsPerSample + 7) / 8;
    return rawFormat (1, static_cast<std::uint16_t> (channels), static_cast<std::uint32_t> (sampleRate),
                      static_cast<std::uint16_t> (channels * bytes), static_cast<std::uint16_t> (bitsPerSample));
}

WaveWriter& WaveWriter::rawFormat (std::uint16_t tag, std::uint16_t channels, std::uint32_t sampleRate,
                                   std::uint16_t blockAlign, std::uint16_t bitsPerSample)
{
    Bytes payload;
    appendLE16 (payload, tag);
    appendLE16 (payload, channels);
    appendLE32 (payload, sampleRate);
    // The byte rate is computed in 32 bits: 44100 Hz with a block align of 4 gives 176400.
    appendLE32 (payload, sampleRate * blockAlign);
    appendLE16 (payload, blockAlign);
    appendLE16 (payload, bitsPerSample);
    // Remembered for pcm(); rawFormat(3, 1, 48000, 4, 32) makes later pcm() calls pack 4-byte
    // samples.
    bytesPerSample = (bitsPerSample + 7) / 8;
    return chunk ("fmt ", payload);
}

WaveWriter& WaveWriter::pcm (const std::vector<std::int32_t>& interleaved)
{
    return chunk ("data", packPcm (interleaved, bytesPerSample));
}

WaveWriter& WaveWriter::floats (const std::vector<float>& interleaved)
{
    // Always 4 bytes per sample, whatever format was declared.
    return chunk ("data", packFloats (interleaved));
}

WaveWriter& WaveWriter::sampler (std::uint32_t unityNote, const std::vector<SampleLoop>& loops,
                                 std::optional<std::uint32_t> loopCount)
{
    Bytes payload;
    appendLE32 (payload, 0);          // manufacturer
    appendLE32 (payload, 0);          // product
    // Fixed, whatever sample rate the format chunk declares.
    appendLE32 (payload, 22676);      // sample period, ns
    appendLE32 (payload, unityNote);
    appendLE32 (payload, 0);          // pitch fraction
    appendLE32 (payload, 0);          // SMPTE format
    appendLE32 (payload, 0);          // SMPTE offset
    // The declared count can differ from the records written: two loops with loopCount 5 declare 5
    // but write two 24-byte records.
    appendLE32 (payload, loopCount.value_or (static_cast<std::uint32_t> (loops.size())));
    appendLE32 (payload, 0);          // sampler data
    std::uint32_t id = 0;
    for (const auto& loop : loops)
    {
        appendLE32 (payload, id++);
        appendLE32 (payload, 0);      // forward
        // The cast keeps the two's-complement bits, so a start of -1 is written as 0xFFFFFFFF.
        appendLE32 (payload, static_cast<std::uint32_t> (loop.start));
        appendLE32 (payload, static_cast<std::uint32_t> (loop.end));
        appendLE32 (payload, 0);      // fraction
        appendLE32 (payload, 0);      // play count: infinite
    }
    return chunk ("smpl", payload);
}

WaveWriter& WaveWriter::cue (std::uint32_t points, std::optional<std::uint32_t> pointCount)
{
    Bytes payload;
    // As in sampler(), pointCount changes only the declared count, never how many 24-byte records
    // follow.
    appendLE32 (payload, pointCount.value_or (points));
    for (std::uint32_t i = 0; i < points; ++i)
    {
        appendLE32 (payload, i);      // id
        // Each point lies 100 samples after the previous one and refers to the "data" chunk, so
        // points = 2 gives a payload of 4 + 48 = 52 bytes.
        appendLE32 (payload, i * 100);
        payload.insert (payload.end(), { 'd', 'a', 't', 'a' });
        appendLE32 (payload, 0);
        appendLE32 (payload, 0);
        appendLE32 (payload, i * 100);
    }
    return chunk ("cue ", payload);
}

WaveWriter& WaveWriter::inst (std::uint8_t unshiftedNote)
{
    // Seven bytes is odd, so chunk() adds the pad byte.
    return chunk ("inst", Bytes { unshiftedNote, 0, 0, 0, 127, 1, 127 });
}

WaveWriter& WaveWriter::chunk (const std::string& id, const Bytes& payload, std::optional<std::uint32_t> declaredSize)
{
    for (std::size_t i = 0; i < 4; ++i)
        body.push_back (static_cast<std::uint8_t> (i < id.size() ? id[i] : ' '));
    // The size field never counts the pad byte.
    appendLE32 (body, declaredSize.value_or (static_cast<std::uint32_t> (payload.size())));
    body.insert (body.end(), payload.begin(), payload.end());
    // The pad byte keeps every following chunk at an even offset, as RIFF requires.
    if (payload.size() % 2 != 0)
        body.push_back (0);
    return *this;
}

WaveWriter& WaveWriter::riffSize (std::uint32_t size)
{
    riffSizeOverride = size;
    return *this;
}

Bytes WaveWriter::bytes() const
{
    Bytes out { 'R', 'I', 'F', 'F' };
    // By default the size counts "WAVE" plus every chunk: after format() alone, body is 8 + 16 =
    // 24 bytes, the size is 28 and the file is 36 bytes.
    appendLE32 (out, riffSizeOverride.value_or (static_cast<std::uint32_t> (4 + body.size())));
    out.insert (out.end(), { 'W', 'A', 'V', 'E' });
    out.insert (out.end(), body.begin(), body.end());
    return out;
}

//==============================================================================
Bytes embeddedBlock (std::int32_t format, std::int32_t sampleRate, std::int32_t channels,
                     std::int64_t frames, const Bytes& payload)
{
    Bytes out;
    appendLE32 (out, static_cast<std::uint32_t> (format));
    appendLE32 (out, static_cast<std::uint32_t> (sampleRate));
    appendLE32 (out, static_cast<std::uint32_t> (channels));
    // Four zero bytes put the frame count at offset 16, so the header ends at byte 24.
    appendLE32 (out, 0);
    appendLE64 (out, static_cast<std::uint64_t> (frames));
    out.insert (out.end(), payload.begin(), payload.end());
    return out;
}

} // namespace testkit
