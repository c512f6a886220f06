#include "VoiceFixture.h"

#include "engine/voices/StreamingService.h"
#include "engine/voices/StreamingVoice.h"
#include "engine/voices/VoiceMath.h"
#include "tests/VoicePool.h"

#include <cmath>
#include <functional>
#include <limits>
#include <map>

using voicetest::VoiceFixture;
using voicetest::zeroCrossings;

namespace
{
// A voice whose inner state the tests can read.
class ProbeVoice : public MVoice
{
public:
    using MVoice::attacking;
    using MVoice::glideRatio;
    using MVoice::glideTarget;
    using MVoice::increment;
    using MVoice::level;
    using MVoice::position;
    using MVoice::velocityGain;
};

// Frames until an envelope segment with coefficient c, aiming 1/0.63 past its
// start, crosses its end point: (1 - c)^k < 0.37.
int segmentFrames (float coefficient)
{
    return static_cast<int> (std::ceil (std::log (1.0 - 1.0 / 1.5873016) / std::log (1.0 - static_cast<double> (coefficient))));
}

float coefficientFor (float milliseconds)
{
    return 1.0f - std::exp (-1.0f / (milliseconds * 44100.0f / 1000.0f));
}
} // namespace

class VoiceTest : public VoiceFixture
{
};

//==============================================================================
TEST (VoiceMath, PitchAndGainLookups)
{
    MInstrument fillsTheTables;

    struct Case { float semitones; float ratio; };
    const Case pitches[] = {
        { 0.0f, 1.0f }, { 12.0f, 2.0f }, { -12.0f, 0.5f }, { 24.0f, 4.0f }, { -24.0f, 0.25f },
        { 0.999f, std::pow (2.0f, 99.0f / 1200.0f) },     // truncated toward 0 semitones
        { -0.999f, std::pow (2.0f, -99.0f / 1200.0f) },
        { 25.0f, std::pow (2.0f, 25.0f / 12.0f) },        // outside the table: computed
        { -30.0f, std::pow (2.0f, -30.0f / 12.0f) },
    };
    for (const auto& c : pitches)
        EXPECT_NEAR (semitonesToRatio (c.semitones), c.ratio, c.ratio * 1e-6f) << c.semitones;
    EXPECT_EQ (semitonesToRatio (12.0f), pitchTable[3600]);

    struct GainCase { float db; float gain; };
    const GainCase gains[] = {
        { 0.0f, 1.0f }, { -0.005f, 1.0f }, { -6.0f, 0.501187f }, { -60.0f, 0.001f },
        { -61.0f, std::pow (10.0f, -61.0f / 20.0f) }, { 6.0f, 1.995262f },
    };
    for (const auto& c : gains)
        EXPECT_NEAR (dbToGain (c.db), c.gain, c.gain * 1e-5f) << c.db;
    EXPECT_EQ (dbToGain (-0.005f), gainTable[6000]);
}

TEST (VoiceMath, VelocityCurves)
{
    struct Case { int curve; int velocity; float value; };
    const Case cases[] = {
        { 0, 0, 0.01f }, { 0, 64, 226.0f / 300.0f }, { 0, 127, 1.0f },
        { 1, 0, 0.0f }, { 1, 1, 0.00012207f }, { 1, 127, 1.0f },
        { 2, 0, 0.0f }, { 2, 64, 64.0f / 127.0f }, { 2, 127, 1.0f },
        { 7, 1, 0.00012207f }, { -1, 127, 1.0f },  // unknown curves read "Weak"
        { 2, 200, 1.0f }, { 2, -5, 0.0f },         // velocities outside 0..127 read the nearest end
    };
    for (const auto& c : cases)
        EXPECT_NEAR (velocityCurveValue (c.curve, c.velocity), c.value, 1e-6f) << c.curve << " " << c.velocity;
}

TEST (VoiceMath, InterpolationKernels)
{
    // Catmull-Rom over a bump: 1.125 half-way; the optimal kernel's centre
    // value is its c0 term alone.
    EXPECT_FLOAT_EQ (interpolateSample (0.5f, 0.0f, 1.0f, 1.0f, 0.0f, 1), 1.125f);
    EXPECT_FLOAT_EQ (interpolateSample (0.5f, 0.0f, 1.0f, 1.0f, 0.0f, 2), 2.0f * 0.45868972f);

    // A ramp: linear and cubic are exact, the optimal kernel close.
    for (float f : { 0.0f, 0.25f, 0.5f, 0.9f })
    {
        EXPECT_FLOAT_EQ (interpolateSample (f, 1.0f, 2.0f, 3.0f, 4.0f, 0), 2.0f + f);
        EXPECT_FLOAT_EQ (interpolateSample (f, 1.0f, 2.0f, 3.0f, 4.0f, 1), 2.0f + f);
        EXPECT_NEAR (interpolateSample (f, 1.0f, 2.0f, 3.0f, 4.0f, 2), 2.0f + f, 0.01f);
    }
    EXPECT_EQ (interpolateSample (0.5f, 1.0f, 2.0f, 3.0f, 4.0f, 3), 0.0f);
    EXPECT_EQ (interpolateSample (0.5f, 1.0f, 2.0f, 3.0f, 4.0f, -1), 0.0f);
}

//==============================================================================
TEST_F (VoiceTest, EnvelopeFrameCountsAt44100)
{
    struct Case { float attackMs; float releaseMs; };
    const Case cases[] = { { 10.0f, 100.0f }, { 1.0f, 50.0f }, { 0.0f, 1.0f } };

    const std::string path = dcWave ("dc.wav", 16384);
    for (const auto& c : cases)
    {
        MZone* zone = addZone (defaultGroup(), path, [&] (MZoneSettings& s) {
            s.attack = c.attackMs;
            s.release = c.releaseMs;
            s.loopMode = 2; // long enough for any envelope
        });

        ProbeVoice voice;
        ASSERT_TRUE (voice.start (zone, 60, 127, 0));
        int attackFrames = 0;
        while (voice.attacking && attackFrames < 100000)
        {
            voice.stepEnvelope();
            ++attackFrames;
        }
        const int expectedAttack = c.attackMs > 0.0f ? segmentFrames (coefficientFor (c.attackMs)) : 1;
        EXPECT_NEAR (attackFrames, expectedAttack, 1) << c.attackMs;
        EXPECT_EQ (voice.level, 1.0f);
        // About the attack time: 0.994 of it, never more.
        EXPECT_LE (attackFrames, std::max (1, static_cast<int> (c.attackMs * 44.1f)));

        voice.release();
        int releaseFrames = 0;
        while (voice.isPlaying() && releaseFrames < 100000)
        {
            voice.stepEnvelope();
            ++releaseFrames;
        }
        EXPECT_NEAR (releaseFrames, segmentFrames (coefficientFor (c.releaseMs)), 1) << c.releaseMs;
        EXPECT_LE (releaseFrames, static_cast<int> (c.releaseMs * 44.1f));

        // A fast release and a steal end from full level in 44 frames (1 ms).
        for (bool steal : { false, true })
        {
            ASSERT_TRUE (voice.start (zone, 60, 127, 0));
            voice.level = 1.0f;
            voice.attacking = false;
            if (steal)
                voice.steal();
            else
                voice.fastRelease();
            int frames = 0;
            while (voice.isPlaying() && frames < 1000)
            {
                voice.stepEnvelope();
                ++frames;
            }
            EXPECT_EQ (frames, 44) << (steal ? "steal" : "fast release");
        }
    }
}

TEST_F (VoiceTest, DecaySustainAndZeroCoefficients)
{
    const std::string path = dcWave ("dc.wav", 16384);

    // Decay coefficient 0: full level after the attack, for good.
    MZone* flat = addZone (defaultGroup(), path, [] (MZoneSettings& s) { s.loopMode = 2; });
    ASSERT_EQ (flat->getDecayCoefficient(), 0.0f);
    ProbeVoice voice;
    ASSERT_TRUE (voice.start (flat, 60, 127, 0));
    for (int i = 0; i < 1000; ++i)
        voice.stepEnvelope();
    EXPECT_EQ (voice.level, 1.0f);

    // Decay toward -6 dB: 63 % of the way after the decay time.
    MZone* decaying = addZone (defaultGroup(), path, [] (MZoneSettings& s) {
        s.loopMode = 2;
        s.decay = 10.0f;
        s.sustain = -6.0f;
    });
    ProbeVoice decayVoice;
    ASSERT_TRUE (decayVoice.start (decaying, 60, 127, 0));
    decayVoice.stepEnvelope(); // attack 0: full level at once
    ASSERT_EQ (decayVoice.level, 1.0f);
    for (int i = 0; i < 441; ++i)
        decayVoice.stepEnvelope();
    const float sustain = decaying->getSustainLevel();
    EXPECT_NEAR ((1.0f - decayVoice.level) / (1.0f - sustain), 0.632f, 0.01f);
    for (int i = 0; i < 44100; ++i)
        decayVoice.stepEnvelope();
    EXPECT_NEAR (decayVoice.level, sustain, 1e-4f);

    // Release coefficient 0 (a one-shot with no release): the first step after
    // the release ends the note.
    MZone* oneShot = addZone (defaultGroup(), path, [] (MZoneSettings& s) {
        s.loopMode = 1;
        s.release = 0.0f;
    });
    ASSERT_EQ (oneShot->getReleaseCoefficient(), 0.0f);
    ProbeVoice shot;
    ASSERT_TRUE (shot.start (oneShot, 60, 127, 0));
    shot.stepEnvelope();
    shot.release();
    shot.stepEnvelope();
    EXPECT_FALSE (shot.isPlaying());
}

TEST_F (VoiceTest, PitchFollowsNoteRootTuningAndRates)
{
    struct Case { int note; float fineTune; float groupTune; int fixedPitch; int fileRate; double increment; };
    const Case cases[] = {
        { 72, 0.0f, 0.0f, 0, 44100, 2.0 },
        { 48, 0.0f, 0.0f, 0, 44100, 0.5 },
        { 61, 0.0f, 0.0f, 0, 44100, std::pow (2.0, 1.0 / 12.0) },
        { 60, 100.0f, 0.0f, 0, 44100, std::pow (2.0, 1.0 / 12.0) },   // fine tune in cents
        { 60, 0.0f, -12.0f, 0, 44100, 0.5 },                         // group tune in semitones
        { 84, 0.0f, 0.0f, 1, 44100, 1.0 },                           // fixed pitch ignores the note
        { 84, 0.0f, 2.0f, 1, 44100, std::pow (2.0, 2.0 / 12.0) },    // ... but keeps its tuning
        { 60, 0.0f, 0.0f, 0, 22050, 0.5 },                           // file rate against the engine's
        { 90, 0.0f, 0.0f, 0, 44100, std::pow (2.0, 30.0 / 12.0) },   // beyond two octaves: computed
    };

    std::map<int, std::string> files;
    for (const auto& c : cases)
    {
        if (files.count (c.fileRate) == 0)
            files[c.fileRate] = writeWave ("rate" + std::to_string (c.fileRate) + ".wav", std::vector<std::int32_t> (1000, 100), 1, c.fileRate);

        defaultGroup()->settings.tune = c.groupTune;
        MZone* zone = addZone (defaultGroup(), files[c.fileRate], [&] (MZoneSettings& s) {
            s.fineTune = c.fineTune;
            s.fixedPitch = c.fixedPitch;
        });
        ProbeVoice voice;
        ASSERT_TRUE (voice.start (zone, static_cast<std::uint8_t> (c.note), 127, 0));
        EXPECT_NEAR (voice.increment, c.increment, c.increment * 1e-5) << "note " << c.note << " fine " << c.fineTune
                                                                       << " tune " << c.groupTune << " rate " << c.fileRate;
    }
}

TEST_F (VoiceTest, GlideFromNote60To72Over100Milliseconds)
{
    const std::string path = sineWave ("sine.wav", 441.0, 44100);
    MZone* zone = addZone (defaultGroup(), path, [] (MZoneSettings& s) {
        s.rootKey = 72;
        s.loopMode = 2;
    });

    instrument.editSettings().glideTime = 100.0f;
    instrument.getMidiDispatcher().setLastNote (60);

    // Poly never glides.
    ProbeVoice poly;
    ASSERT_TRUE (poly.start (zone, 72, 127, 0));
    EXPECT_EQ (poly.glideRatio, 1.0f);
    EXPECT_DOUBLE_EQ (poly.increment, 1.0);

    instrument.editSettings().voiceMode = 1;
    ProbeVoice voice;
    ASSERT_TRUE (voice.start (zone, 72, 127, 0));
    EXPECT_EQ (voice.glideRatio, 0.5f);
    EXPECT_DOUBLE_EQ (voice.increment, 0.5);

    float left, right;
    for (int i = 0; i < 2205; ++i)
        voice.renderFrame (left, right);
    EXPECT_NEAR (voice.glideRatio, 0.75f, 1e-3f);

    // 4410 frames in all; float steps may arrive a frame either side.
    for (int i = 2205; i < 4408; ++i)
        voice.renderFrame (left, right);
    EXPECT_LT (voice.glideRatio, 1.0f);
    for (int i = 4408; i < 4412; ++i)
        voice.renderFrame (left, right);
    EXPECT_EQ (voice.glideRatio, 1.0f);
    EXPECT_DOUBLE_EQ (voice.increment, 1.0);

    // A legato re-trigger glides the sounding note on from where it is.
    const double position = voice.position;
    const float level = voice.level;
    ASSERT_TRUE (voice.start (zone, 74, 127, 0));
    EXPECT_EQ (voice.getNote(), 74);
    EXPECT_EQ (voice.position, position);
    EXPECT_EQ (voice.level, level);
    EXPECT_NEAR (voice.glideTarget, std::pow (2.0f, 2.0f / 12.0f), 1e-5f);
    for (int i = 0; i < 4500; ++i)
        voice.renderFrame (left, right);
    EXPECT_NEAR (voice.increment, std::pow (2.0, 2.0 / 12.0), 1e-5);
}

TEST_F (VoiceTest, PitchLosesTheLfoOffsetWhenTheDepthFallsToZero)
{
    MZone* zone = addZone (defaultGroup(), dcWave ("dc.wav", 1000), [] (MZoneSettings& s) { s.loopMode = 2; });

    struct Case { const char* what; float depth; int targetAfter; };
    const Case cases[] = {
        { "depth to 0", 1.0f, 1 },
        { "negative depth (a file's) to 0", -1.0f, 1 },
        { "depth to 0 and the LFO off the pitch", 1.0f, 0 },
    };
    for (const auto& c : cases)
    {
        instrument.editSettings().lfoTarget = 1;
        instrument.editSettings().lfoDepth = 0.0f;
        instrument.getRenderEngine().getLfo().lastValue = 0.5f;
        ProbeVoice voice;
        ASSERT_TRUE (voice.start (zone, 60, 127, 0));
        const double plain = voice.increment;
        float left, right;

        // Half a semitone either way while the depth is set.
        instrument.editSettings().lfoDepth = c.depth;
        ASSERT_TRUE (voice.renderFrame (left, right));
        EXPECT_NEAR (voice.increment, plain * std::pow (2.0, 0.5 * c.depth / 12.0), 1e-6) << c.what;

        // The next frame after the jump to 0 plays the plain pitch, and stays.
        instrument.editSettings().lfoDepth = 0.0f;
        instrument.editSettings().lfoTarget = c.targetAfter;
        for (int i = 0; i < 10; ++i)
        {
            ASSERT_TRUE (voice.renderFrame (left, right));
            ASSERT_EQ (voice.increment, plain) << c.what << " frame " << i;
        }
    }
}

TEST_F (VoiceTest, InterpolationReadsTheRightNeighbours)
{
    const std::vector<std::int32_t> samples = { 1000, -2000, 3000, 8000, -4000, 500, 6000, 7000 };
    const std::string path = writeWave ("points.wav", samples);
    MZone* zone = addZone (defaultGroup(), path);
    auto frame = [&] (int i) { return static_cast<float> (samples[static_cast<std::size_t> (i)]) / 32768.0f; };

    for (int kind = 0; kind <= 2; ++kind)
    {
        instrument.editSettings().interpolation = kind;
        ProbeVoice voice;
        ASSERT_TRUE (voice.start (zone, 60, 127, 0));
        float left, right;

        // Whole positions give the stored frame for every kernel.
        for (int i = 0; i < 8; ++i)
        {
            voice.interpolate (i, left, right);
            EXPECT_EQ (left, frame (i)) << kind << " " << i;
            EXPECT_EQ (right, left);
        }

        voice.interpolate (2.25, left, right);
        EXPECT_EQ (left, interpolateSample (0.25f, frame (1), frame (2), frame (3), frame (4), kind)) << kind;
        // Before the first frame the missing neighbour is silence.
        voice.interpolate (0.5, left, right);
        EXPECT_EQ (left, interpolateSample (0.5f, 0.0f, frame (0), frame (1), frame (2), kind)) << kind;
        // Past the end the last frame repeats.
        voice.interpolate (6.5, left, right);
        EXPECT_EQ (left, interpolateSample (0.5f, frame (5), frame (6), frame (7), frame (7), kind)) << kind;

        // Positions no sample has stay defined.
        for (double x : { -5.0, 1e300, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity() })
        {
            voice.interpolate (x, left, right);
            EXPECT_TRUE (std::isfinite (left)) << x;
        }
    }

    // A memory voice reads its zone as one piece even when the streaming
    // setting changed after the pool was built (its halves do not exist).
    for (int streamLength : { 3, 0 })
    {
        instrument.editSettings().streaming = 1;
        instrument.editSettings().streamLength = streamLength;
        ProbeVoice voice;
        ASSERT_TRUE (voice.start (zone, 60, 127, 0));
        float left, right;
        voice.interpolate (6.0, left, right);
        EXPECT_EQ (left, frame (6)) << streamLength;
        voice.interpolate (5.5, left, right);
        EXPECT_EQ (left, interpolateSample (0.5f, frame (4), frame (5), frame (6), frame (7), 2)) << streamLength;
    }
}

TEST_F (VoiceTest, ReadPositionKeepsItsFraction)
{
    // Past 2^24 frames a single-precision position loses its fraction.
    class CapturingVoice : public ProbeVoice
    {
    public:
        void interpolate (double x, float& left, float& right) override
        {
            seen = x;
            MVoice::interpolate (x, left, right);
        }
        double seen = 0.0;
    };

    MZone* zone = addZone (defaultGroup(), dcWave ("dc.wav", 1000), [] (MZoneSettings& s) { s.loopMode = 2; });
    zone->settings.endFrame = std::uint64_t (1) << 40; // as a long sample would have
    zone->settings.loopEnd = zone->settings.endFrame;
    CapturingVoice voice;
    ASSERT_TRUE (voice.start (zone, 60, 127, 0));
    voice.position = 16777217.5;
    float left, right;
    ASSERT_TRUE (voice.renderFrame (left, right));
    EXPECT_EQ (voice.seen, 16777217.5);
    EXPECT_EQ (voice.position, 16777218.5);
}

TEST_F (VoiceTest, LoopWrapsKeepingTheOvershootUntilReleased)
{
    const std::string path = sineWave ("loop.wav", 441.0, 1000);
    MZone* zone = addZone (defaultGroup(), path, [] (MZoneSettings& s) {
        s.loopMode = 2;
        s.loopStart = 100;
        s.loopEnd = 300;
    });

    ProbeVoice voice;
    ASSERT_TRUE (voice.start (zone, 67, 127, 0)); // 1.498 frames per output frame
    const double step = voice.increment;
    float left, right;
    bool wrapped = false;
    for (int i = 0; i < 44100; ++i)
    {
        const double before = voice.position;
        ASSERT_TRUE (voice.renderFrame (left, right));
        if (before + step >= 300.0)
        {
            EXPECT_NEAR (voice.position, 100.0 + (before + step - 300.0), 1e-9);
            wrapped = true;
        }
        ASSERT_LT (voice.position, 300.0);
    }
    EXPECT_TRUE (wrapped);

    voice.release();
    for (int i = 0; i < 44100 && voice.isPlaying(); ++i)
        voice.renderFrame (left, right);
    EXPECT_FALSE (voice.isPlaying());

    // Without a loop the note ends at the end frame.
    MZone* once = addZone (defaultGroup(), path);
    ProbeVoice plain;
    ASSERT_TRUE (plain.start (once, 72, 127, 0)); // two frames per output frame
    int frames = 0;
    while (plain.renderFrame (left, right))
        ++frames;
    EXPECT_EQ (frames, 499); // positions 0, 2, ... 996; 998 reaches the end frame 999
}

TEST_F (VoiceTest, StealingKeepsTheNewNoteWaiting)
{
    const std::string path = dcWave ("dc.wav", 16384);
    MZone* first = addZone (defaultGroup(), path, [] (MZoneSettings& s) { s.loopMode = 2; });
    MZone* second = addZone (defaultGroup(), path, [] (MZoneSettings& s) { s.loopMode = 2; });
    MZone* third = addZone (defaultGroup(), path, [] (MZoneSettings& s) {
        s.loopMode = 2;
        s.rootKey = 55; // a note sounds at another pitch here than on the second zone
    });
    float left, right;

    auto playing = [&] (ProbeVoice& v) {
        ASSERT_TRUE (v.start (first, 60, 127, 0));
        v.renderFrame (left, right);
        ASSERT_EQ (v.level, 1.0f);
    };

    // The waiting note starts once the fast fade ends.
    {
        ProbeVoice voice;
        playing (voice);
        voice.steal();
        EXPECT_TRUE (voice.isReleasing());
        EXPECT_FALSE (voice.start (second, 64, 90, 3));
        EXPECT_TRUE (voice.isPendingFor (64, 3));
        EXPECT_FALSE (voice.isPendingFor (64, 4));
        EXPECT_FALSE (voice.isPendingFor (65, 3));
        for (int i = 0; i < 44; ++i)
            voice.renderFrame (left, right);
        EXPECT_TRUE (voice.isPlaying());
        EXPECT_EQ (voice.getZone(), second);
        EXPECT_EQ (voice.getNote(), 64);
        EXPECT_EQ (voice.getChannel(), 3);
        EXPECT_FALSE (voice.isReleasing());
        EXPECT_FALSE (voice.isPendingFor (64, 3));
    }

    // A waiting note for any channel answers every channel.
    {
        ProbeVoice voice;
        playing (voice);
        voice.steal();
        voice.start (second, 64, 90, 0);
        EXPECT_TRUE (voice.isPendingFor (64, 9));
    }

    // Stolen again while waiting: the fade goes on and the latest request
    // replaces the waiting one (zone, note, velocity and channel), which was
    // never heard.
    {
        ProbeVoice reference;
        ASSERT_TRUE (reference.start (third, 67, 30, 5));

        ProbeVoice voice;
        playing (voice);
        voice.steal();
        EXPECT_FALSE (voice.start (second, 64, 90, 0));
        for (int i = 0; i < 10; ++i)
            voice.renderFrame (left, right);
        voice.steal();
        EXPECT_TRUE (voice.isPlaying());
        EXPECT_TRUE (voice.isReleasing());
        EXPECT_EQ (voice.getZone(), first);
        EXPECT_FALSE (voice.start (third, 67, 30, 5));
        EXPECT_TRUE (voice.isPendingFor (67, 5));
        EXPECT_FALSE (voice.isPendingFor (64, 5));

        // The fade keeps its pace: 44 frames from full level in all.
        for (int i = 10; i < 43; ++i)
            voice.renderFrame (left, right);
        EXPECT_EQ (voice.getZone(), first);
        voice.renderFrame (left, right);
        ASSERT_TRUE (voice.isPlaying());
        EXPECT_EQ (voice.getZone(), third);
        EXPECT_EQ (voice.getNote(), 67);
        EXPECT_EQ (voice.getChannel(), 5);
        EXPECT_EQ (voice.velocityGain, reference.velocityGain);
        EXPECT_EQ (voice.increment, reference.increment);
        EXPECT_FALSE (voice.isReleasing());
        EXPECT_FALSE (voice.isPendingFor (67, 5));
    }

    // Cancelled: the old note releases at its own pace and nothing follows.
    {
        ProbeVoice voice;
        playing (voice);
        voice.steal();
        voice.start (second, 64, 90, 0);
        voice.cancelPending();
        for (int i = 0; i < 44; ++i)
            voice.renderFrame (left, right);
        EXPECT_TRUE (voice.isPlaying()); // 100 ms release
        while (voice.renderFrame (left, right))
        {
        }
        EXPECT_FALSE (voice.isPlaying());
        EXPECT_EQ (voice.getZone(), nullptr);
    }

    // Stop ends at once and starts nothing when nothing waits.
    {
        ProbeVoice voice;
        playing (voice);
        voice.stop();
        EXPECT_FALSE (voice.isPlaying());
        EXPECT_FALSE (voice.renderFrame (left, right));
    }

    // An idle voice has nothing to fade: stealing it leaves it free.
    {
        ProbeVoice voice;
        voice.steal();
        EXPECT_TRUE (voice.start (first, 60, 127, 0));
    }

    // A note re-triggered out of a fast release releases at its own pace later.
    {
        ProbeVoice voice;
        playing (voice);
        voice.fastRelease();
        voice.renderFrame (left, right);
        ASSERT_TRUE (voice.start (first, 62, 127, 0));
        voice.release();
        for (int i = 0; i < 100; ++i)
            voice.renderFrame (left, right);
        EXPECT_TRUE (voice.isPlaying()); // 100 ms, not 1 ms
    }
}

TEST_F (VoiceTest, ZonesThatCannotPlayAreRefused)
{
    ProbeVoice voice;
    EXPECT_FALSE (voice.start (nullptr, 60, 100, 0));

    auto* missing = new MZone (&instrument, dir + "/missing.wav");
    EXPECT_TRUE (defaultGroup()->addZone (missing));
    EXPECT_FALSE (voice.start (missing, 60, 100, 0));

    // A sample rate of 0 in the file.
    const std::string zeroRate = writeWave ("rate0.wav", std::vector<std::int32_t> (100, 1000), 1, 0);
    auto* silent = new MZone (&instrument, zeroRate);
    EXPECT_TRUE (defaultGroup()->addZone (silent));
    EXPECT_FALSE (voice.start (silent, 60, 100, 0));

    // No engine to take the rate and settings from.
    MZone orphan (nullptr, dcWave ("dc.wav", 1000));
    EXPECT_FALSE (voice.start (&orphan, 60, 100, 0));

    EXPECT_FALSE (voice.isPlaying());
}

TEST_F (VoiceTest, HostileValuesGiveFiniteOutput)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        const char* what;
        std::function<void (MZoneSettings&)> zone;
        std::function<void (MInstrumentSettings&)> settings;
        bool refused; // the pitch gives no usable step: the voice does not start
        float groupTune = 0.0f;
    };
    const Case cases[] = {
        { "huge velocity range", {}, [] (MInstrumentSettings& s) { s.velocityRange = 100000; }, false },
        { "extreme range and sensitivity", {}, [] (MInstrumentSettings& s) { s.velocityRange = std::numeric_limits<std::int32_t>::min(); s.velocitySensitivity = -1; }, false },
        { "NaN fine tune", [] (MZoneSettings& s) { s.fineTune = nan; }, {}, true },
        { "infinite fine tune", [] (MZoneSettings& s) { s.fineTune = inf; }, {}, true },
        { "huge fine tune", [] (MZoneSettings& s) { s.fineTune = 1e30f; }, {}, true },
        { "lowest root key", [] (MZoneSettings& s) { s.rootKey = std::numeric_limits<std::int32_t>::min(); }, {}, true },
        { "highest root key", [] (MZoneSettings& s) { s.rootKey = std::numeric_limits<std::int32_t>::max(); }, {}, true },
        { "NaN group tune", {}, {}, true, nan },
        { "infinite group tune", {}, {}, true, -inf },
        { "NaN LFO depth on pitch", {}, [] (MInstrumentSettings& s) { s.lfoTarget = 1; s.lfoDepth = nan; }, true },
        { "NaN glide", {}, [] (MInstrumentSettings& s) { s.voiceMode = 1; s.glideTime = nan; }, false },
        { "tiny glide", {}, [] (MInstrumentSettings& s) { s.voiceMode = 1; s.glideTime = 1e-40f; }, false },
        { "interpolation out of range", {}, [] (MInstrumentSettings& s) { s.interpolation = 77; }, false },
    };

    for (bool streamingPool : { false, true })
    {
        if (streamingPool)
        {
            // Short halves; the tests serve the refills themselves.
            instrument.editSettings().streaming = 1;
            instrument.editSettings().sixteenBit = 1;
            instrument.editSettings().streamLength = 256;
            instrument.editSettings().voiceCount = 2;
            rebuildVoicePool (instrument);
            instrument.setSuspended (true);
        }
        // Long enough to cross several stream halves.
        const std::string path = dcWave (streamingPool ? "dc-stream.wav" : "dc.wav", 16384, 2000);

        for (const auto& c : cases)
        {
            SCOPED_TRACE (std::string (c.what) + (streamingPool ? ", streaming" : ", memory"));
            const MInstrumentSettings saved = instrument.getSettings();
            if (c.settings)
                c.settings (instrument.editSettings());
            defaultGroup()->settings.tune = c.groupTune;
            MZone* zone = addZone (defaultGroup(), path, c.zone);

            MVoice& voice = *instrument.getVoice (0);
            EXPECT_EQ (voice.start (zone, 70, 100, 0), ! c.refused);
            EXPECT_EQ (voice.isPlaying(), ! c.refused);
            for (int i = 0; i < 3000; ++i)
            {
                if (streamingPool)
                    static_cast<MDSVoice&> (voice).serviceRefill();
                float left = 0.0f, right = 0.0f;
                if (! voice.renderFrame (left, right))
                    break;
                ASSERT_TRUE (std::isfinite (left) && std::isfinite (right)) << " frame " << i;
            }
            voice.stop();
            instrument.editSettings() = saved;
            defaultGroup()->settings.tune = 0.0f;
        }
    }
    instrument.setSuspended (false);
    usePool (8);

    // A start frame beyond the sample (set after the zone clamped its fields).
    MZone* zone = addZone (defaultGroup(), dcWave ("dc-end.wav", 16384, 2000));
    zone->settings.startFrame = std::numeric_limits<std::uint64_t>::max();
    ProbeVoice voice;
    ASSERT_TRUE (voice.start (zone, 60, 100, 0));
    float left, right;
    EXPECT_FALSE (voice.renderFrame (left, right)); // past the end frame: over at once
}

//==============================================================================
// Whole-engine playback through MIDI, measured on the rendered output.
class VoicePlayback : public VoiceFixture
{
};

TEST_F (VoicePlayback, Note72OnRoot60SoundsAnOctaveUp)
{
    const std::string path = sineWave ("sine441.wav", 441.0, 44100);
    addZone (defaultGroup(), path);

    auto crossingsFor = [&] (int note) {
        send (0x90, note, 127);
        const auto out = renderLeft (8192);
        send (0x80, note, 0);
        render (8192);
        EXPECT_EQ (playingVoices(), 0);
        return zeroCrossings (out, 64);
    };

    const int root = crossingsFor (60);
    const int octave = crossingsFor (72);
    // 441 Hz over 8128 frames crosses zero about 162.5 times; 882 Hz twice as often.
    EXPECT_NEAR (root, 162.5, 2.0);
    EXPECT_NEAR (octave, 325.0, 2.0);
    EXPECT_NEAR (static_cast<double> (octave) / root, 2.0, 0.03);
}

TEST_F (VoicePlayback, VelocityFollowsTheChosenCurve)
{
    // A constant 0.5 at the root key shows the velocity gain directly.
    addZone (defaultGroup(), dcWave ("dc.wav", 16384));

    struct Case { int curve; int velocity; double curveValue; };
    const Case cases[] = {
        { 0, 127, 1.0 }, { 0, 64, 226.0 / 300.0 }, { 0, 10, 61.0 / 300.0 },
        { 1, 64, 1.0 - std::sqrt (1.0 - std::pow (65.0 / 128.0, 2.0)) }, { 1, 127, 1.0 },
        { 2, 64, 64.0 / 127.0 }, { 2, 1, 1.0 / 127.0 },
    };
    for (const auto& c : cases)
    {
        instrument.editSettings().velocityCurve = c.curve;
        send (0x90, 60, c.velocity);
        const auto out = renderLeft (256);
        send (0x80, 60, 0);
        render (8192);

        // Default range -48 dB, sensitivity 0.
        const double expected = 0.5 * std::pow (10.0, (c.curveValue * 48.0 - 48.0) / 20.0);
        EXPECT_NEAR (out[100], expected, expected * 2e-3) << "curve " << c.curve << " velocity " << c.velocity;
    }

    // A zone that ignores velocity plays at full gain.
    defaultGroup()->getZone (0)->settings.ignoreVelocity = 1;
    send (0x90, 60, 1);
    EXPECT_FLOAT_EQ (renderLeft (256)[100], 0.5f);
}

TEST_F (VoicePlayback, ReleaseEndsWithinTheEnvelopeTime)
{
    for (float releaseMs : { 50.0f, 200.0f })
    {
        MZone* zone = addZone (defaultGroup(), dcWave ("dc.wav", 16384), [&] (MZoneSettings& s) {
            s.release = releaseMs;
            s.loopMode = 2;
        });
        send (0x90, 60, 127);
        render (512);
        send (0x80, 60, 0);
        const int budget = static_cast<int> (releaseMs * 44.1f);
        const auto out = renderLeft (budget + 100);

        int last = -1;
        for (int i = 0; i < static_cast<int> (out.size()); ++i)
            if (out[static_cast<std::size_t> (i)] != 0.0f)
                last = i;
        EXPECT_LE (last + 1, budget) << releaseMs;
        EXPECT_GE (last + 1, budget * 0.99) << releaseMs;
        EXPECT_EQ (voiceOf (zone), nullptr);
        zone->settings.keyHigh = -1; // out of the way of the next case
        defaultGroup()->buildZoneMap();
    }
}
