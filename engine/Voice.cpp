#include "engine/Voice.h"

#include "engine/Group.h"
#include "engine/Instrument.h"
#include "engine/SoundFile.h"
#include "engine/VoiceMath.h"
#include "engine/Zone.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <typeinfo>

namespace
{
// The envelope aims past its end points so that its exponential segments
// reach 1 and 0 in finite time: 1 / 0.63 and 1 - 1 / 0.63.
constexpr float attackTarget = 1.5873016f;
constexpr float releaseTarget = -0.5873016f;

// Release coefficient of a fast release: from full level to 0 in 44 frames.
constexpr float fastReleaseCoefficient = 0.02242f;

// Gains move this much per frame toward their targets.
constexpr double gainStep = 0.01;

// Read positions derive from file frame fields and pitch factors. Keeping
// them inside this range keeps the frame index arithmetic defined.
constexpr double largestPosition = 4.0e18;

// A stereo frame as one vector: left, right and two unused lanes.
typedef float Lanes __attribute__ ((vector_size (16)));

inline Lanes lanes (const float* frame)
{
    Lanes v;
    std::memcpy (&v, frame, sizeof (v));
    return v;
}

double approach (double current, double target)
{
    if (std::fabs (current - target) < gainStep)
        return target;
    return current < target ? current + gainStep : current - gainStep;
}
} // namespace

bool MVoice::start (MZone* newZone, std::uint8_t newNote, std::uint8_t velocity, std::uint8_t newChannel)
{
    if (newZone == nullptr)
        return false;

    if (pending)
    {
        pendingZone = newZone;
        pendingNote = newNote;
        pendingVelocity = velocity;
        pendingChannel = newChannel;
        return false;
    }

    previousLeft = previousRight = 0.0f;

    const bool retrigger = playing;
    if (! retrigger)
    {
        // A zone without an engine, without sample data or without a usable
        // rate cannot be played; the voice stays free.
        MInstrument* owner = newZone->getInstrument();
        const MSoundFile* file = newZone->getSoundFile();
        if (owner == nullptr || file == nullptr || ! newZone->isLoaded())
            return false;
        const float fileRate = static_cast<float> (file->getSampleRate());
        const float engineRate = owner->getSampleRate();
        if (! (fileRate > 0.0f) || ! (engineRate > 0.0f))
            return false;

        const auto& s = owner->settings;
        const auto& zs = newZone->settings;
        instrument = owner;
        zone = newZone;
        plainVoice = typeid (*this) == typeid (MVoice);
        mono = newZone->isMono();
        // The pool's kind, not the live setting: only a streaming voice has
        // buffer halves to read.
        streaming = owner->poolIsStreaming();
        sixteenBit = loadSetting (s.sixteenBit) != 0;
        halfLength = loadSetting (s.streamLength);
        interpolation = loadSetting (s.interpolation);

        position = static_cast<double> (zs.startFrame);
        loopMode = loadSetting (zs.loopMode);
        loopStart = static_cast<double> (zs.loopStart);
        loopEnd = static_cast<double> (zs.loopEnd);
        endFrame = static_cast<double> (zs.endFrame);
        aheadFirst = nothingAhead;
        level = 0.0f;
        fastReleasing = false;
        increment = 1.0;
        releasing = false;
        attacking = true;
        note = startNote = newNote;
        glideRatio = 1.0f;

        const float range = static_cast<float> (loadSetting (s.velocityRange));
        const float sensitivity = static_cast<float> (loadSetting (s.velocitySensitivity));
        const float db = velocityCurveValue (loadSetting (s.velocityCurve), velocity) * std::fabs (sensitivity + range) + range;
        float gain = dbToGain (db);
        // A range from a file may overflow the gain; silence rather than poison the mix.
        if (! std::isfinite (gain))
            gain = 0.0f;
        if (loadSetting (zs.ignoreVelocity) != 0)
            gain = 1.0f;
        velocityGain = gain;

        const float zoneGain = newZone->getGain() * velocityGain;
        gainLeft = static_cast<double> (newZone->getPanLeft() * zoneGain);
        gainRight = static_cast<double> (newZone->getPanRight() * zoneGain);

        const MGroup* group = newZone->getGroup();
        const float groupTune = group != nullptr ? loadSetting (group->settings.tune) : 0.0f;
        float semitones = (groupTune * 100.0f + loadSetting (zs.fineTune)) / 100.0f;
        if (loadSetting (zs.fixedPitch) == 0)
            semitones += static_cast<float> (static_cast<std::int64_t> (newNote) - loadSetting (zs.rootKey));
        baseStep = static_cast<double> (fileRate / engineRate * semitonesToRatio (semitones));

        // A tuning that gives no usable step plays nothing: the voice stays free.
        if (! (baseStep > 0.0 && baseStep <= largestIncrement))
        {
            zone = nullptr;
            instrument = nullptr;
            return false;
        }
    }

    const auto& s = instrument->settings;
    const std::int32_t voiceMode = loadSetting (s.voiceMode);
    const float glideSetting = loadSetting (s.glideTime);
    glideTime = voiceMode != 0 && glideSetting > 0.0f ? glideSetting : 0.0f;

    if (retrigger)
    {
        glideTarget = semitonesToRatio (static_cast<float> (newNote) - static_cast<float> (startNote));
        note = newNote;
    }
    else
    {
        glideRatio = semitonesToRatio (static_cast<float> (instrument->getLastNote()) - static_cast<float> (newNote));
        glideTarget = 1.0f;
    }

    if (glideTime > 0.0f)
    {
        // A glide shorter than one frame arrives on the first frame.
        const float frames = std::max (glideTime * instrument->getSampleRate() / 1000.0f, 1.0f);
        glideStep = (glideTarget - glideRatio) / frames;
    }
    else
    {
        glideRatio = glideTarget;
    }
    if (voiceMode == 0)
        glideRatio = glideTarget = 1.0f;

    if (! updatePitch())
    {
        if (retrigger)
            stop();
        else
            zone = nullptr;
        return false;
    }
    channel = newChannel;
    playing = true;
    releasing = false;
    attacking = true;
    // A re-triggered note leaves any release behind, fast or not.
    fastReleasing = false;
    heldBySustain = false;
    return true;
}

bool MVoice::updatePitch()
{
    if (instrument == nullptr)
        return false;

    float ratio = instrument->getPitchRatio() * glideRatio;
    lfoInPitch = false;
    if (loadSetting (instrument->settings.lfoTarget) == 1)
    {
        // No modulation is a factor of exactly 1: nothing to apply.
        const float modulation = instrument->getLfoModulation();
        if (modulation != 0.0f)
        {
            ratio *= semitonesToRatio (modulation);
            lfoInPitch = true;
        }
    }
    increment = static_cast<double> (static_cast<float> (baseStep) * ratio);
    return increment >= 0.0 && increment <= largestIncrement;
}

// The envelope step and the interpolation, inlined into the frame loop of a
// plain voice and wrapped by the virtual operations for everyone else.
[[gnu::always_inline]] inline void MVoice::stepLevel()
{
    if (zone == nullptr)
        return;

    if (releasing)
    {
        const float releaseCoefficient = zone->getReleaseCoefficient();
        if (releaseCoefficient == 0.0f)
            level = 0.0f;
        const float coefficient = pending || fastReleasing ? fastReleaseCoefficient : releaseCoefficient;
        level += (releaseTarget - level) * coefficient;
        if (! (level > 0.0f))
            stop();
    }
    else if (attacking)
    {
        level += (attackTarget - level) * zone->getAttackCoefficient();
        if (level > 1.0f)
        {
            level = 1.0f;
            attacking = false;
        }
    }
    else
    {
        const float decayCoefficient = zone->getDecayCoefficient();
        if (decayCoefficient != 0.0f)
            level += (zone->getSustainLevel() - level) * decayCoefficient;
    }
}

[[gnu::always_inline]] inline void MVoice::interpolateAt (double x, float& left, float& right)
{
    if (! (x > 0.0))
        x = 0.0;
    else if (x > largestPosition)
        x = largestPosition;

    std::int64_t i = static_cast<std::int64_t> (x);
    const double fraction = x - static_cast<double> (i);

    if (! streaming)
    {
        // A memory voice reads its four points from the frames fetched ahead.
        const float (*points)[4] = aheadPoints (i - 1);
        if (fraction == 0.0)
        {
            left = points[1][0];
            right = points[1][1];
            return;
        }
        const Lanes out = interpolatePoints (static_cast<float> (fraction), lanes (points[0]), lanes (points[1]),
                                             lanes (points[2]), lanes (points[3]), interpolation);
        left = out[0];
        right = mono ? left : out[1];
        return;
    }

    interpolateHalves (i, fraction, left, right);
}

bool MVoice::renderFrame (float& left, float& right)
{
    if (! playing)
        return false;

    left = right = 0.0f;
    if (plainVoice)
    {
        interpolateAt (position, left, right);
        stepLevel();
    }
    else
    {
        interpolate (position, left, right);
        stepEnvelope();
    }
    // The release ended (a waiting note may have started in its place).
    if (! playing)
        return false;
    left *= level;
    right *= level;

    const float zoneGain = zone->getGain() * velocityGain;
    gainLeft = approach (gainLeft, static_cast<double> (zone->getPanLeft() * zoneGain));
    gainRight = approach (gainRight, static_cast<double> (zone->getPanRight() * zoneGain));
    left = static_cast<float> (left * gainLeft);
    right = static_cast<float> (right * gainRight);

    if (glideTime > 0.0f)
    {
        if (std::fabs (glideStep) >= std::fabs (glideTarget - glideRatio))
            glideRatio = glideTarget;
        else
            glideRatio += glideStep;
        if (! updatePitch())
        {
            stop();
            return false;
        }
    }
    else if (instrument->isPitchChanging() || loadSetting (instrument->settings.lfoDepth) != 0.0f || lfoInPitch)
    {
        // Also once after the depth returned to 0 (or the LFO left the
        // pitch), so that the last offset does not stay on the note. A
        // negative depth inverts the LFO and is followed too.
        if (! updatePitch())
        {
            stop();
            return false;
        }
    }

    double next = position + increment;
    if (loopMode == 2 && next >= loopEnd)
        next = loopStart + (next - loopEnd);
    position = next;
    // Written so that a position that is not a number ends the note too.
    if (! (position < endFrame))
        stop();

    return playing;
}

int MVoice::renderSteady (int t, const int end, const MVoiceRun& run)
{
    if (! plainVoice || streaming || ! playing || releasing || glideTime > 0.0f || lfoInPitch || zone == nullptr
        || ! (increment >= 0.0 && increment <= largestIncrement))
        return t;
    // While the LFO has a depth the frame loop recomputes the increment every
    // frame; away from the pitch that gives the same step unless the engine's
    // pitch moved, which the check below sees. On the pitch it changes.
    const bool recomputeStep = loadSetting (instrument->settings.lfoDepth) != 0.0f;
    if (recomputeStep && loadSetting (instrument->settings.lfoTarget) == 1)
        return t;

    // Read once per run: only an edit from another thread changes them, and
    // that lands at the next run instead of the next frame.
    const MZone& z = *zone;
    const float zoneGain = z.getGain() * velocityGain;
    const double targetLeft = static_cast<double> (z.getPanLeft() * zoneGain);
    const double targetRight = static_cast<double> (z.getPanRight() * zoneGain);
    const float attackCoefficient = z.getAttackCoefficient();
    const float decayCoefficient = z.getDecayCoefficient();
    const float sustainLevel = z.getSustainLevel();
    const bool looping = loopMode == 2;
    const float stepBase = static_cast<float> (baseStep);
    const float glide = glideRatio;

    // The state lives in locals for the run: the stores into the buffers
    // could otherwise alias it and force it through memory every frame.
    const bool* const pitchChanging = run.pitchChanging;
    const float* const pitchRatio = run.pitchRatio;
    const float* const gain = run.gain;
    const float* const panL = run.panLeft;
    const float* const panR = run.panRight;
    float* __restrict const outLeft = run.left;
    float* __restrict const outRight = run.right;
    float* __restrict const busLeft = run.busLeft;
    float* __restrict const busRight = run.busRight;
    double pos = position;
    const double step = increment;
    float envelope = level;
    bool rising = attacking;
    double gainL = gainLeft, gainR = gainRight;
    // Gains at their targets stay there: smoothing them changes nothing.
    const bool gainsSettled = gainL == targetLeft && gainR == targetRight;
    const bool monoVoice = mono;

    // The memory branch of interpolateAt, with the kernel fixed for the run.
    auto loop = [&] (auto kernel) {
        constexpr int kind = decltype (kernel)::value;
        for (; t < end; ++t)
        {
            if (pitchChanging[t])
                break;
            if (recomputeStep && static_cast<double> (stepBase * (pitchRatio[t] * glide)) != step)
                break;
            // The frame that ends the note goes the per-frame way.
            double next = pos + step;
            if (looping && next >= loopEnd)
                next = loopStart + (next - loopEnd);
            if (! (next < endFrame))
                break;

            double x = pos;
            if (! (x > 0.0))
                x = 0.0;
            else if (x > largestPosition)
                x = largestPosition;
            const std::int64_t i = static_cast<std::int64_t> (x);
            const double fraction = x - static_cast<double> (i);
            const float (*points)[4] = aheadPoints (i - 1);
            float l, r;
            if (fraction == 0.0)
            {
                l = points[1][0];
                r = points[1][1];
            }
            else
            {
                const Lanes v = interpolatePoints (static_cast<float> (fraction), lanes (points[0]), lanes (points[1]),
                                                   lanes (points[2]), lanes (points[3]), kind);
                l = v[0];
                r = monoVoice ? l : v[1];
            }

            if (rising)
            {
                envelope += (attackTarget - envelope) * attackCoefficient;
                if (envelope > 1.0f)
                {
                    envelope = 1.0f;
                    rising = false;
                }
            }
            else if (decayCoefficient != 0.0f)
            {
                envelope += (sustainLevel - envelope) * decayCoefficient;
            }
            l *= envelope;
            r *= envelope;

            if (! gainsSettled)
            {
                gainL = approach (gainL, targetLeft);
                gainR = approach (gainR, targetRight);
            }
            l = static_cast<float> (l * gainL);
            r = static_cast<float> (r * gainR);

            pos = next;

            const float outL = l * gain[t] * panL[t];
            const float outR = r * gain[t] * panR[t];
            outLeft[t] += outL;
            outRight[t] += outR;
            if (busLeft != nullptr)
            {
                busLeft[t] += outL;
                busRight[t] += outR;
            }
        }
    };
    switch (interpolation)
    {
        case 0: loop (std::integral_constant<int, 0>()); break;
        case 1: loop (std::integral_constant<int, 1>()); break;
        case 2: loop (std::integral_constant<int, 2>()); break;
        default: loop (std::integral_constant<int, -1>()); break; // no kernel: silence
    }

    position = pos;
    level = envelope;
    attacking = rising;
    gainLeft = gainL;
    gainRight = gainR;
    return t;
}

void MVoice::release()
{
    if (playing)
        releasing = true;
}

void MVoice::fastRelease()
{
    if (playing)
    {
        fastReleasing = true;
        releasing = true;
    }
}

void MVoice::stop()
{
    playing = false;
    releasing = false;
    attacking = false;
    fastReleasing = false;
    // An idle voice keeps no pointer to a zone that may go away.
    zone = nullptr;

    if (pending)
    {
        pending = false;
        MZone* next = pendingZone;
        pendingZone = nullptr;
        if (next != nullptr)
            start (next, pendingNote, pendingVelocity, pendingChannel);
    }
}

void MVoice::steal()
{
    // Already fading for an earlier waiting note: that note was never heard,
    // and starting it now would only play it under the new note's pitch (a
    // start on a playing voice re-pitches it). The fade goes on and the new
    // request, which follows this call, takes the earlier one's place.
    if (pending)
    {
        pendingZone = nullptr;
        return;
    }
    // An idle voice has nothing to fade: the next start plays at once.
    if (! playing)
        return;

    pending = true;
    pendingZone = nullptr;
    release();
}

void MVoice::cancelPending()
{
    pending = false;
    pendingZone = nullptr;
}

bool MVoice::isPendingFor (std::uint8_t n, std::uint8_t c) const
{
    return pending && pendingNote == n && (pendingChannel == c || pendingChannel == 0);
}

void MVoice::stepEnvelope()
{
    stepLevel();
}

void MVoice::interpolate (double x, float& left, float& right)
{
    interpolateAt (x, left, right);
}

// Out of line: it calls the frame fetch for every point, which the memory
// path above must not pay for in its prologue.
[[gnu::noinline]] void MVoice::interpolateHalves (std::int64_t i, double fraction, float& left, float& right)
{
    const bool halves = halfLength > 0;
    if (halves)
        i %= halfLength;

    if (fraction == 0.0)
    {
        getFrame (i, left, right, false);
        return;
    }

    // Across a buffer half's edges the neighbours come from the previous
    // half's last frame and the other half's first frames.
    const bool lastOfHalf = halves && i == halfLength - 1;
    const bool nextToLast = halves && i == halfLength - 2;

    float lm1 = 0.0f, rm1 = 0.0f, l0, r0, l1, r1, l2, r2;
    if (halves && i == 0)
    {
        lm1 = previousLeft;
        rm1 = previousRight;
    }
    else if (i >= 1)
    {
        getFrame (i - 1, lm1, rm1, false);
    }
    getFrame (i, l0, r0, false);
    if (lastOfHalf)
    {
        getFrame (0, l1, r1, true);
        getFrame (halfLength > 1 ? 1 : 0, l2, r2, true);
    }
    else
    {
        getFrame (i + 1, l1, r1, false);
        if (nextToLast)
            getFrame (0, l2, r2, true);
        else
            getFrame (i + 2, l2, r2, false);
    }

    const float f = static_cast<float> (fraction);
    left = interpolateSample (f, lm1, l0, l1, l2, interpolation);
    right = mono ? left : interpolateSample (f, rm1, r0, r1, r2, interpolation);
}

[[gnu::noinline]] void MVoice::fetchAhead (std::int64_t first)
{
    // Frames already fetched from `first` on move to the front.
    const std::uint64_t start = static_cast<std::uint64_t> (first) - static_cast<std::uint64_t> (aheadFirst);
    int kept = 0;
    if (start < aheadFrames)
    {
        kept = aheadFrames - static_cast<int> (start);
        std::memmove (ahead[0], ahead[start], sizeof (ahead[0]) * static_cast<std::size_t> (kept));
    }
    aheadFirst = first;

    int k = kept;
    for (; k < aheadFrames && first + k < 0; ++k)
        ahead[k][0] = ahead[k][1] = 0.0f; // before the first frame: silence

    if (const MZone* source = plainVoice ? zone : nullptr)
    {
        // Straight from memory while the frames are there as stored.
        const MZone::DirectFrames direct = source->getDirectFrames();
        auto inMemory = [&] (int n) { return static_cast<std::uint64_t> (first + n) < direct.count; };
        if (direct.int16 != nullptr)
        {
            const std::int16_t* frames = direct.int16;
            if (direct.channels == 2)
            {
                for (; k < aheadFrames && inMemory (k); ++k)
                {
                    const std::uint64_t at = static_cast<std::uint64_t> (first + k) * 2;
                    ahead[k][0] = static_cast<float> (frames[at]) / 32768.0f;
                    ahead[k][1] = static_cast<float> (frames[at + 1]) / 32768.0f;
                }
            }
            else
            {
                for (; k < aheadFrames && inMemory (k); ++k)
                    ahead[k][0] = ahead[k][1] = static_cast<float> (frames[first + k]) / 32768.0f;
            }
        }
        else if (direct.floats != nullptr)
        {
            const float* frames = direct.floats;
            if (direct.channels == 2)
            {
                for (; k < aheadFrames && inMemory (k); ++k)
                {
                    const std::uint64_t at = static_cast<std::uint64_t> (first + k) * 2;
                    ahead[k][0] = frames[at];
                    ahead[k][1] = frames[at + 1];
                }
            }
            else
            {
                for (; k < aheadFrames && inMemory (k); ++k)
                    ahead[k][0] = ahead[k][1] = frames[first + k];
            }
        }
        for (; k < aheadFrames; ++k)
            source->getFrame (first + k, ahead[k][0], ahead[k][1]);
    }
    else
    {
        for (; k < aheadFrames; ++k)
            getFrame (first + k, ahead[k][0], ahead[k][1], false);
    }
}

void MVoice::getFrame (std::int64_t frameIndex, float& left, float& right, bool)
{
    if (zone != nullptr)
        zone->getFrame (frameIndex, left, right);
    else
        left = right = 0.0f;
}
