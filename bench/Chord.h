// The benchmarks' test sound: one second of a 16-bit stereo chord at
// 44.1 kHz (two sines per channel), looped from frame 1000 to 1000 frames
// before its end, as a WAVE file for the engine and as a SoundFont for
// FluidSynth.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace bench
{

// The loop runs from frame 1000 up to frame 43100 (44100 minus 1000); the SoundFont's sample
// headers reuse these values.
constexpr int chordFrames = 44100;
constexpr int chordLoopStart = 1000;
constexpr int chordLoopEnd = chordFrames - 1000;

using Bytes = std::vector<std::uint8_t>;

// Frame i of channel 0 (left) or 1 (right).
inline std::int16_t chordSample (int i, int channel)
{
    constexpr double twoPi = 6.283185307179586;
    const double t = i / 44100.0;
    const double v = channel == 0 ? 0.3 * std::sin (twoPi * 220.0 * t) + 0.2 * std::sin (twoPi * 331.0 * t)
                                  : 0.3 * std::sin (twoPi * 277.0 * t) + 0.2 * std::sin (twoPi * 440.0 * t);
    // Each channel is two sines of amplitude 0.3 and 0.2, so the sum stays within ±0.5. Scaled by
    // 32767, it peaks near ±16384, well inside the 16-bit range.
    return static_cast<std::int16_t> (std::lround (v * 32767.0));
}

// Appends the low `bytes` bytes of v, least significant first (little-endian). For example, put
// (out, 0x1234, 2) appends 0x34 then 0x12; higher bytes are dropped.
inline void put (Bytes& out, std::uint32_t v, int bytes)
{
    for (int b = 0; b < bytes; ++b)
        out.push_back (static_cast<std::uint8_t> ((v >> (8 * b)) & 0xff));
}

// Writes a fixed-size, zero-padded field that copies at most length - 1 characters, so a zero
// always ends it. "Chord" in 20 gives 5 characters and 15 zeros; "EMU8000" in 8 gives 7 characters
// and 1 zero.
inline void putName (Bytes& out, const char* name, std::size_t length)
{
    std::vector<char> field (length, 0);
    std::memcpy (field.data(), name, std::min (std::strlen (name), length - 1));
    out.insert (out.end(), field.begin(), field.end());
}

// Reads exactly four characters from id. The size field counts the body without the pad byte,
// which is added only when the body length is odd.
inline Bytes chunk (const char* id, const Bytes& body)
{
    Bytes out (id, id + 4);
    put (out, static_cast<std::uint32_t> (body.size()), 4);
    out.insert (out.end(), body.begin(), body.end());
    if (body.size() % 2 != 0)
        out.push_back (0);
    return out;
}

// The LIST chunk's body is the four-character type followed by the given chunks, already framed.
inline Bytes list (const char* type, const std::vector<Bytes>& chunks)
{
    Bytes body (type, type + 4);
    for (const auto& c : chunks)
        body.insert (body.end(), c.begin(), c.end());
    return chunk ("LIST", body);
}

// The chord as a 16-bit stereo WAVE file.
inline bool writeChordWave (const std::string& path)
{
    // 44100 frames × 2 channels × 2 bytes = 176400 bytes.
    const std::uint32_t dataBytes = chordFrames * 2 * 2;
    std::vector<std::uint8_t> bytes;
    bytes.insert (bytes.end(), { 'R', 'I', 'F', 'F' });
    // The RIFF size is everything after this field: "WAVE" (4) + fmt header (8) + fmt body (16) +
    // data header (8) = 36, plus the samples.
    put (bytes, 36 + dataBytes, 4);
    bytes.insert (bytes.end(), { 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ' });
    put (bytes, 16, 4);
    put (bytes, 1, 2);          // PCM
    put (bytes, 2, 2);          // channels
    put (bytes, 44100, 4);
    put (bytes, 44100 * 4, 4);  // bytes per second
    put (bytes, 4, 2);          // block align
    put (bytes, 16, 2);
    bytes.insert (bytes.end(), { 'd', 'a', 't', 'a' });
    put (bytes, dataBytes, 4);
    for (int i = 0; i < chordFrames; ++i)
    {
        // Samples are interleaved left then right. The cast to uint16 keeps the two's-complement
        // bits of negative values.
        put (bytes, static_cast<std::uint16_t> (chordSample (i, 0)), 2);
        put (bytes, static_cast<std::uint16_t> (chordSample (i, 1)), 2);
    }

    FILE* file = std::fopen (path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite (bytes.data(), 1, bytes.size(), file) == bytes.size();
    // The file is closed even when the write fell short; success needs both a full write and a
    // clean close.
    return std::fclose (file) == 0 && written;
}


// The chord as a SoundFont: a linked left and right sample, one instrument
// zone each, panned hard, looped as the zone of writeChordWave is.
inline Bytes chordSoundFont()
{
    // Both channels of the chord, each followed by the 46 zero samples a SoundFont wants.
    constexpr int gap = 46;
    // Left samples take indices 0 to 44099 and are followed by 46 zeros. Right samples start at
    // 44146.
    Bytes samples;
    for (int channel = 0; channel < 2; ++channel)
    {
        for (int i = 0; i < chordFrames; ++i)
        {
            put (samples, static_cast<std::uint16_t> (chordSample (i, channel)), 2);
        }
        for (int i = 0; i < gap; ++i)
            put (samples, 0, 2);
    }

    Bytes ifil, isng, inam;
    put (ifil, 2, 2);
    put (ifil, 1, 2);
    putName (isng, "EMU8000", 8);
    putName (inam, "Bench", 6);

    // The pmod and imod chunks each hold only one all-zero 10-byte terminal modulator record.
    Bytes phdr, pbag, pmod (10, 0), pgen, inst, ibag, imod (10, 0), igen, shdr;
    // Writes two preset headers. The second, "EOP", is the terminal record; its bag index of 1
    // closes the first preset's bag range at one bag.
    for (int p = 0; p < 2; ++p)
    {
        putName (phdr, p == 0 ? "Chord" : "EOP", 20);
        put (phdr, 0, 2);          // preset
        put (phdr, 0, 2);          // bank
        put (phdr, static_cast<std::uint32_t> (p), 2); // bag index
        put (phdr, 0, 4);
        put (phdr, 0, 4);
        put (phdr, 0, 4);
    }
    // Each bag is a generator index and a modulator index. The second bag is the terminal one.
    put (pbag, 0, 2); put (pbag, 0, 2);
    put (pbag, 1, 2); put (pbag, 0, 2);
    // Generator 41 selects instrument 0. The four zero bytes after it form the terminal generator.
    put (pgen, 41, 2); put (pgen, 0, 2); // instrument 0
    put (pgen, 0, 4);

    putName (inst, "Chord", 20); put (inst, 0, 2);
    // The "EOI" bag index of 2 gives the "Chord" instrument exactly two zones (bags 0 and 1).
    putName (inst, "EOI", 20); put (inst, 2, 2);
    for (int zone = 0; zone < 3; ++zone)
    {
        // Each zone owns three generators, so the generator indices run 0, 3 and 6. Index 6 is the
        // terminal one.
        put (ibag, static_cast<std::uint32_t> (3 * zone), 2);
        put (ibag, 0, 2);
    }
    for (int zone = 0; zone < 2; ++zone)
    {
        put (igen, 54, 2); put (igen, 1, 2);                                       // loop continuously
        // Pan is in 0.1% units, so -500 is hard left for zone 0 and 500 is hard right for zone 1.
        put (igen, 17, 2); put (igen, static_cast<std::uint16_t> (zone == 0 ? -500 : 500), 2); // pan
        // The sample generator is the zone's last generator; zone 0 plays sample 0 and zone 1
        // plays sample 1.
        put (igen, 53, 2); put (igen, static_cast<std::uint32_t> (zone), 2);     // sample
    }
    put (igen, 0, 4);

    for (int s = 0; s < 3; ++s)
    {
        // Start is s × 44146: 0 for Left and 44146 for Right. The terminal "EOS" record writes
        // zeros instead.
        const std::uint32_t start = static_cast<std::uint32_t> (s * (chordFrames + gap));
        putName (shdr, s == 0 ? "Left" : s == 1 ? "Right" : "EOS", 20);
        const bool real = s < 2;
        put (shdr, real ? start : 0, 4);
        put (shdr, real ? start + chordFrames : 0, 4);
        put (shdr, real ? start + chordLoopStart : 0, 4);
        // The loop points are absolute indices; for Right they are 45146 and 87246.
        put (shdr, real ? start + chordLoopEnd : 0, 4);
        put (shdr, real ? 44100 : 0, 4);
        // Original key 60, followed by a pitch correction of zero.
        shdr.push_back (real ? 60 : 0);
        shdr.push_back (0);
        // Each of the pair names the other through its link: Left's link is 1 (Right) and Right's
        // link is 0 (Left).
        put (shdr, s == 0 ? 1 : 0, 2);         // link
        // Sample type 4 marks the left sample and 2 the right; the terminal record takes 0.
        put (shdr, s == 0 ? 4 : s == 1 ? 2 : 0, 2); // left, right
    }

    Bytes body { 's', 'f', 'b', 'k' };
    for (const auto& part : { list ("INFO", { chunk ("ifil", ifil), chunk ("isng", isng), chunk ("INAM", inam) }),
                              list ("sdta", { chunk ("smpl", samples) }),
                              list ("pdta", { chunk ("phdr", phdr), chunk ("pbag", pbag), chunk ("pmod", pmod),
                                              chunk ("pgen", pgen), chunk ("inst", inst), chunk ("ibag", ibag),
                                              chunk ("imod", imod), chunk ("igen", igen), chunk ("shdr", shdr) }) })
        body.insert (body.end(), part.begin(), part.end());
    // A RIFF chunk of form type "sfbk" holding the INFO, sdta and pdta lists in that order.
    return chunk ("RIFF", body);
}

} // namespace bench
