// The instrument-wide settings record. Its 592 bytes are read raw from an
// instrument file and saved raw in the plug-in state, so the layout is fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// What the instrument's LFO moves, as the file stores it.
namespace LfoTarget
{
enum : std::int32_t
{
    none = 0,
    pitch = 1,
    expression = 2,
    pan = 3
};
}

// How a voice reads between sample frames, as the file stores it; other
// values play silence.
namespace Interpolation
{
enum : std::int32_t
{
    linear = 0,
    cubic = 1,
    optimal = 2
};
}

// How notes share the voices, as the file stores it; other values play poly.
namespace VoiceMode
{
enum : std::int32_t
{
    poly = 0,
    mono = 1,
    legato = 2
};
}

// The main pair's filter, as the file stores it: 0 and below filter nothing;
// above, the filter design type is one less.
namespace FilterType
{
enum : std::int32_t
{
    none = 0,
    lowPass = 1,
    highPass = 2
};
}

struct MInstrumentSettings
{
    // Each pair: the value in force, then the value as stored in the file.
    std::int32_t streamLength;
    std::int32_t fileStreamLength;
    std::int32_t sixteenBit;
    std::int32_t fileSixteenBit;
    std::int32_t streaming;
    std::int32_t fileStreaming;
    std::int32_t voiceCount;
    std::int32_t fileVoiceCount;

    std::int32_t interpolation;       // 0 linear, 1 cubic, 2 optimal 4-point
    std::int32_t velocityCurve;       // 0 normal, 1 weak, 2 strong
    std::int32_t voiceMode;           // 0 poly, 1 mono, 2 legato
    float glideTime;                  // ms
    float gain;                       // dB
    float pan;                        // -1..+1
    std::int32_t lfoShape;
    std::int32_t lfoTarget;           // 0 none, 1 pitch, 2 expression, 3 pan
    std::int32_t modSource;           // 0 none, 1 mod wheel, 2 aftertouch, 3 velocity
    float lfoRate;                    // Hz
    float lfoDepth;                   // 0..1
    float reverbSend;                 // 0..1
    std::int32_t velocityRange;       // dB, -60..0
    std::int32_t velocitySensitivity; // -30..0
    std::int32_t reserved88;
    std::int32_t filterType;          // 0 none, 1 low-pass, 2 high-pass
    float cutoff;                     // 0..1
    std::int32_t colour;              // 0xAARRGGBB
    std::int32_t clip;
    std::int32_t distortionOn;
    float distortionDrive;
    float distortionGain;
    float distortionMix;
    std::int32_t fixedVelocity;
    std::int32_t cabinetOn;
    std::int32_t delayRightDivision;
    std::int32_t delayOn;
    float delayTime;                  // s
    std::int32_t delayLeftDivision;
    float delayFeedback;
    float delayMix;
    std::int32_t chorusOn;
    float chorusRate;
    float chorusDepth;
    float chorusMix;
    std::int32_t reverbOn;
    float reverbSize;
    float reverbDamping;
    float reverbWidth;
    float reverbMix;
    std::uint8_t reserved192[400];
};

static_assert (sizeof (MInstrumentSettings) == 592, "settings block is a file format");
static_assert (std::is_trivially_copyable<MInstrumentSettings>::value, "read and written raw");

#define ZSP_CHECK_OFFSET(field, offset) \
    static_assert (offsetof (MInstrumentSettings, field) == (offset), #field " moved")
ZSP_CHECK_OFFSET (streamLength, 0);
ZSP_CHECK_OFFSET (fileStreamLength, 4);
ZSP_CHECK_OFFSET (sixteenBit, 8);
ZSP_CHECK_OFFSET (fileSixteenBit, 12);
ZSP_CHECK_OFFSET (streaming, 16);
ZSP_CHECK_OFFSET (fileStreaming, 20);
ZSP_CHECK_OFFSET (voiceCount, 24);
ZSP_CHECK_OFFSET (fileVoiceCount, 28);
ZSP_CHECK_OFFSET (interpolation, 32);
ZSP_CHECK_OFFSET (velocityCurve, 36);
ZSP_CHECK_OFFSET (voiceMode, 40);
ZSP_CHECK_OFFSET (glideTime, 44);
ZSP_CHECK_OFFSET (gain, 48);
ZSP_CHECK_OFFSET (pan, 52);
ZSP_CHECK_OFFSET (lfoShape, 56);
ZSP_CHECK_OFFSET (lfoTarget, 60);
ZSP_CHECK_OFFSET (modSource, 64);
ZSP_CHECK_OFFSET (lfoRate, 68);
ZSP_CHECK_OFFSET (lfoDepth, 72);
ZSP_CHECK_OFFSET (reverbSend, 76);
ZSP_CHECK_OFFSET (velocityRange, 80);
ZSP_CHECK_OFFSET (velocitySensitivity, 84);
ZSP_CHECK_OFFSET (reserved88, 88);
ZSP_CHECK_OFFSET (filterType, 92);
ZSP_CHECK_OFFSET (cutoff, 96);
ZSP_CHECK_OFFSET (colour, 100);
ZSP_CHECK_OFFSET (clip, 104);
ZSP_CHECK_OFFSET (distortionOn, 108);
ZSP_CHECK_OFFSET (distortionDrive, 112);
ZSP_CHECK_OFFSET (distortionGain, 116);
ZSP_CHECK_OFFSET (distortionMix, 120);
ZSP_CHECK_OFFSET (fixedVelocity, 124);
ZSP_CHECK_OFFSET (cabinetOn, 128);
ZSP_CHECK_OFFSET (delayRightDivision, 132);
ZSP_CHECK_OFFSET (delayOn, 136);
ZSP_CHECK_OFFSET (delayTime, 140);
ZSP_CHECK_OFFSET (delayLeftDivision, 144);
ZSP_CHECK_OFFSET (delayFeedback, 148);
ZSP_CHECK_OFFSET (delayMix, 152);
ZSP_CHECK_OFFSET (chorusOn, 156);
ZSP_CHECK_OFFSET (chorusRate, 160);
ZSP_CHECK_OFFSET (chorusDepth, 164);
ZSP_CHECK_OFFSET (chorusMix, 168);
ZSP_CHECK_OFFSET (reverbOn, 172);
ZSP_CHECK_OFFSET (reverbSize, 176);
ZSP_CHECK_OFFSET (reverbDamping, 180);
ZSP_CHECK_OFFSET (reverbWidth, 184);
ZSP_CHECK_OFFSET (reverbMix, 188);
ZSP_CHECK_OFFSET (reserved192, 192);
#undef ZSP_CHECK_OFFSET

// The defaults of every field from offset 32 to 191 (the pairs and the
// reserved bytes are left alone).
void applyDefaultSettings (MInstrumentSettings& settings) noexcept;

// Puts the file's stream length, storage, streaming and voice count in force.
void applyFileStorage (MInstrumentSettings& settings) noexcept;

// A block as a new instrument holds it: zero, the four pairs, the defaults.
MInstrumentSettings makeDefaultSettings() noexcept;

// Settings fields are single 32-bit words shared between the audio thread and
// whichever thread changes a parameter. These accessors make each access one
// whole relaxed atomic load or store, so the sharing is well defined.
template <typename T>
inline T loadSetting (const T& field) noexcept
{
    static_assert (sizeof (T) == 4 && std::is_trivially_copyable<T>::value, "32-bit fields only");
    T value;
    __atomic_load (&field, &value, __ATOMIC_RELAXED);
    return value;
}

template <typename T>
inline void storeSetting (T& field, T value) noexcept
{
    static_assert (sizeof (T) == 4 && std::is_trivially_copyable<T>::value, "32-bit fields only");
    __atomic_store (&field, &value, __ATOMIC_RELAXED);
}

// Copies a whole block one 32-bit word at a time with relaxed atomic
// stores, for blocks that other threads read while it is written.
template <typename Block>
inline void storeSettingsBlock (Block& destination, const Block& source) noexcept
{
    static_assert (sizeof (Block) % 4 == 0 && std::is_trivially_copyable<Block>::value, "32-bit words");
    auto* out = reinterpret_cast<std::uint32_t*> (&destination);
    const auto* in = reinterpret_cast<const std::uint32_t*> (&source);
    for (std::size_t i = 0; i < sizeof (Block) / 4; ++i)
        __atomic_store_n (out + i, in[i], __ATOMIC_RELAXED);
}

template <typename Block>
inline void loadSettingsBlock (Block& destination, const Block& source) noexcept
{
    static_assert (sizeof (Block) % 4 == 0 && std::is_trivially_copyable<Block>::value, "32-bit words");
    auto* out = reinterpret_cast<std::uint32_t*> (&destination);
    const auto* in = reinterpret_cast<const std::uint32_t*> (&source);
    for (std::size_t i = 0; i < sizeof (Block) / 4; ++i)
        out[i] = __atomic_load_n (in + i, __ATOMIC_RELAXED);
}
