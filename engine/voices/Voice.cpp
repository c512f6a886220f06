#include "engine/voices/Voice.h"

#include "engine/instrument/Group.h"
#include "engine/instrument/Instrument.h"
#include "engine/instrument/SoundFile.h"
#include "engine/voices/StreamingVoice.h"
#include "engine/voices/VoiceKernel.h"
#include "engine/voices/VoiceMath.h"
#include "engine/instrument/Zone.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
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
constexpr float gainStep = 0.01f;

float approach (float current, float target) noexcept
{
    return stepToward (current, target, gainStep);
}

// The envelope's coefficients for a chunk: only an edit from another thread
// changes them, and that lands at the next chunk instead of the next frame.
struct EnvelopeCoefficients
{
    float attack, decay, sustain, release;
    bool fast;
};

// One envelope step; false when the release reached 0 (the voice must stop).
[[gnu::always_inline]] inline bool stepLevelWith (float& level, bool& rising, bool releasing,
                                                  const EnvelopeCoefficients& c) noexcept
{
    if (releasing)
    {
        if (c.release == 0.0f)
            level = 0.0f;
        const float coefficient = c.fast ? fastReleaseCoefficient : c.release;
        level += (releaseTarget - level) * coefficient;
        return level > 0.0f;
    }
    if (rising)
    {
        level += (attackTarget - level) * c.attack;
        if (level > 1.0f)
        {
            level = 1.0f;
            rising = false;
        }
    }
    else if (c.decay != 0.0f)
    {
        level += (c.sustain - level) * c.decay;
    }
    return true;
}

// Frame fields of a zone as the voice keeps them, below the largest position.
std::int64_t clampedFrames (std::uint64_t field) noexcept
{
    return static_cast<std::int64_t> (std::min<std::uint64_t> (field, MFramePosition::largest));
}

float velocityGainOf (const MInstrumentSettings& s, const MZoneSettings& zs, std::uint8_t velocity)
{
    const float range = static_cast<float> (loadSetting (s.velocityRange));
    const float sensitivity = static_cast<float> (loadSetting (s.velocitySensitivity));
    const float db = velocityCurveValue (loadSetting (s.velocityCurve), velocity) * std::fabs (sensitivity + range) + range;
    float gain = dbToGain (db);
    // A range from a file may overflow the gain; silence rather than poison the mix.
    if (! std::isfinite (gain))
        gain = 0.0f;
    if (loadSetting (zs.ignoreVelocity) != 0)
        gain = 1.0f;
    return gain;
}

// The zone's tuning for a note, in semitones: group tune and fine tune, and
// the distance from the root key unless the zone has a fixed pitch.
float tuningOf (const MZone& z, std::uint8_t note)
{
    const auto& zs = z.settings;
    const MGroup* group = z.getGroup();
    const float groupTune = group != nullptr ? loadSetting (group->settings.tune) : 0.0f;
    float semitones = (groupTune * 100.0f + loadSetting (zs.fineTune)) / 100.0f;
    if (loadSetting (zs.fixedPitch) == 0)
        semitones += static_cast<float> (static_cast<std::int64_t> (note) - loadSetting (zs.rootKey));
    return semitones;
}

} // namespace

bool MVoice::start (MZone* newZone, std::uint8_t newNote, std::uint8_t velocity, std::uint8_t newChannel)
{
    if (newZone == nullptr)
        return false;

    if (pending)
    {
        keepPending (newZone, newNote, velocity, newChannel);
        return false;
    }

    previousLeft = previousRight = 0.0f;

    const bool retrigger = playing;
    if (! retrigger && ! startFresh (*newZone, newNote, velocity))
        return false;

    setUpGlide (newNote, retrigger);
    return beginPlaying (newChannel, retrigger);
}

// The latest request wins; it starts when the voice stops.
void MVoice::keepPending (MZone* newZone, std::uint8_t newNote, std::uint8_t velocity, std::uint8_t newChannel)
{
    pendingZone = newZone;
    pendingNote = newNote;
    pendingVelocity = velocity;
    pendingChannel = newChannel;
}

// A fresh start takes the zone over: false, with the voice left free, when
// the zone cannot be played.
bool MVoice::startFresh (MZone& newZone, std::uint8_t newNote, std::uint8_t velocity)
{
    // A zone without an engine, without sample data or without a usable
    // rate cannot be played; the voice stays free.
    MInstrument* owner = newZone.getInstrument();
    const MSoundFile* file = newZone.getSoundFile();
    if (owner == nullptr || file == nullptr || ! newZone.isLoaded())
        return false;
    const float fileRate = static_cast<float> (file->getSampleRate());
    const float engineRate = owner->getSampleRate();
    if (! (fileRate > 0.0f) || ! (engineRate > 0.0f))
        return false;

    takeZone (*owner, newZone);
    takeFrames (newZone.settings);
    resetNote (newNote);
    takeGains (newZone, owner->getSettings(), velocity);
    baseStep = static_cast<double> (fileRate / engineRate * semitonesToRatio (tuningOf (newZone, newNote)));

    // A tuning that gives no usable step plays nothing: the voice stays free.
    if (! (baseStep > 0.0 && baseStep <= largestIncrement))
    {
        zone = nullptr;
        instrument = nullptr;
        return false;
    }
    return true;
}

void MVoice::takeZone (MInstrument& owner, MZone& newZone)
{
    const auto& s = owner.getSettings();
    instrument = &owner;
    zone = &newZone;
    plainVoice = typeid (*this) == typeid (MVoice) || typeid (*this) == typeid (MDSVoice);
    mono = newZone.isMono();
    // The pool's kind, not the live setting: only a streaming voice has
    // buffer halves to read.
    streaming = owner.poolIsStreaming();
    sixteenBit = loadSetting (s.sixteenBit) != 0;
    halfLength = loadSetting (s.streamLength);
    interpolation = loadSetting (s.interpolation);
}

void MVoice::takeFrames (const MZoneSettings& zs)
{
    at = { clampedFrames (zs.startFrame), 0 };
    position = at.toDouble();
    loopMode = loadSetting (zs.loopMode);
    loopStart = clampedFrames (zs.loopStart);
    loopEnd = clampedFrames (zs.loopEnd);
    endFrame = clampedFrames (zs.endFrame);
    wrapped = false;
}

void MVoice::resetNote (std::uint8_t newNote)
{
    level = 0.0f;
    fastReleasing = false;
    increment = 1.0;
    releasing = false;
    attacking = true;
    note = startNote = newNote;
    glideRatio = 1.0f;
}

// The smoothed gains start at their targets.
void MVoice::takeGains (const MZone& newZone, const MInstrumentSettings& s, std::uint8_t velocity)
{
    velocityGain = velocityGainOf (s, newZone.settings, velocity);

    const float zoneGain = newZone.getGain() * velocityGain;
    gainLeft = newZone.getPanLeft() * zoneGain;
    gainRight = newZone.getPanRight() * zoneGain;
}

void MVoice::setUpGlide (std::uint8_t newNote, bool retrigger)
{
    const auto& s = instrument->getSettings();
    const std::int32_t voiceMode = loadSetting (s.voiceMode);
    const float glideSetting = loadSetting (s.glideTime);
    glideTime = voiceMode != VoiceMode::poly && glideSetting > 0.0f ? glideSetting : 0.0f;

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
    if (voiceMode == VoiceMode::poly)
        glideRatio = glideTarget = 1.0f;
}

// False when the pitch gives no usable step: a re-triggered voice stops, a
// fresh one stays free.
bool MVoice::beginPlaying (std::uint8_t newChannel, bool retrigger)
{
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
    if (loadSetting (instrument->getSettings().lfoTarget) == LfoTarget::pitch)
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
    if (! (increment >= 0.0 && increment <= largestIncrement))
        return false;
    // Scaled by a power of two, so exact: the float product has no bits
    // below 2^-32 unless it is below 2^-8, which rounds to the nearest step.
    step = static_cast<std::uint64_t> (increment * MFramePosition::unit + 0.5);
    return true;
}

namespace
{
EnvelopeCoefficients envelopeOf (const MZone& z, bool fast) noexcept
{
    return { z.getAttackCoefficient(), z.getDecayCoefficient(), z.getSustainLevel(), z.getReleaseCoefficient(), fast };
}
} // namespace

MFramePosition MFramePosition::fromDouble (double x) noexcept
{
    if (! (x > 0.0))
        return {};
    if (x >= static_cast<double> (largest))
        return { largest, 0 };
    MFramePosition p;
    p.whole = static_cast<std::int64_t> (x);
    const double fraction = std::round ((x - static_cast<double> (p.whole)) * unit);
    if (fraction >= unit)
        ++p.whole;
    else
        p.fraction = static_cast<std::uint32_t> (fraction);
    return p;
}

void MVoice::stepLevel()
{
    if (zone == nullptr)
        return;
    if (! stepLevelWith (level, attacking, releasing, envelopeOf (*zone, pending || fastReleasing)))
        stop();
}

void MVoice::approachGains (float targetLeft, float targetRight) noexcept
{
    gainLeft = approach (gainLeft, targetLeft);
    gainRight = approach (gainRight, targetRight);
}

// The pitch of a frame that may change it: false when the new pitch has no
// usable step (the voice must stop).
bool MVoice::followPitch()
{
    if (glideTime > 0.0f)
    {
        if (std::fabs (glideStep) >= std::fabs (glideTarget - glideRatio))
            glideRatio = glideTarget;
        else
            glideRatio += glideStep;
        return updatePitch();
    }
    // Also once after the depth returned to 0 (or the LFO left the pitch), so
    // that the last offset does not stay on the note. A negative depth
    // inverts the LFO and is followed too.
    if (instrument->isPitchChanging() || loadSetting (instrument->getSettings().lfoDepth) != 0.0f || lfoInPitch)
        return updatePitch();
    return true;
}

void MVoice::advance()
{
    at.add (step);
    if (loopMode == LoopMode::loop && at.whole >= loopEnd)
    {
        at.whole = loopStart + (at.whole - loopEnd);
        wrapped = true;
    }
    position = at.toDouble();
    if (at.whole >= endFrame)
        stop();
}

int MVoice::renderChunk (int frames, const MVoiceRun* run, int frame, bool followsPitch, MVoiceScratch& scratch, int& heard)
{
    heard = 0;
    ChunkSource source;
    beginChunk (source);
    frames = std::max (1, std::min (frames, MVoiceScratch::frames));
    const std::int64_t limit = loopMode == LoopMode::loop ? std::min (loopEnd, endFrame) : endFrame;
    constexpr std::int64_t span = MVoiceScratch::window - 8; // read frames a chunk may cover

    // At a fixed pitch the frames go on the plain arithmetic until the next
    // one reaches the loop end, the end, another part of the stream or the
    // window's end; that frame's advance is the chunk's last and takes the
    // whole rule.
    const std::uint64_t fixedStep = step;
    if (! followsPitch && fixedStep > 0)
    {
        // Frames whose positions after the first stay below a limit.
        auto within = [fixedStep] (MFramePosition from, std::int64_t end) {
            const std::int64_t distance = end - from.whole;
            if (distance <= 0)
                return std::int64_t (1);
            const std::uint64_t room = (static_cast<std::uint64_t> (std::min<std::int64_t> (distance, std::int64_t (1) << 30)) << 32) - from.fraction;
            return static_cast<std::int64_t> ((room + fixedStep - 1) / fixedStep);
        };
        frames = static_cast<int> (std::min<std::int64_t> ({ frames, within (at, limit), within (source.readPosition, source.limit),
                                                           static_cast<std::int64_t> (1 + (static_cast<std::uint64_t> (span) << 32) / fixedStep) }));
    }

    // The envelope, which may end the note on a frame of the chunk: that
    // frame is not heard and the chunk ends with it.
    const MZone& z = *zone;
    const EnvelopeCoefficients coefficients = envelopeOf (z, pending || fastReleasing);
    float envelope = level;
    bool rising = attacking;
    int risingEnd = frames; // the frame whose step ended the attack
    bool released = false;
    for (int k = 0; k < frames; ++k)
    {
        const float before = envelope;
        const bool wasRising = rising;
        const bool sounds = stepLevelWith (envelope, rising, releasing, coefficients);
        scratch.level[k] = envelope;
        if (wasRising && ! rising)
            risingEnd = k;
        if (! sounds)
        {
            released = true;
            frames = k + 1;
            break;
        }
        // A step that changed nothing changes nothing again: the level holds
        // for the rest of the chunk (a sustain, or a decay at its end).
        if (envelope == before && rising == wasRising && ! releasing)
        {
            std::fill (scratch.level + k + 1, scratch.level + frames, envelope);
            break;
        }
    }

    // Read positions, relative to the first frame's.
    const MFramePosition start = source.readPosition;
    const std::int64_t first = start.whole;
    MFramePosition lastPosition = at, lastRead = start;
    int count = frames;
    bool pitchFailed = false;
    std::uint32_t fractions = 0;
    if (! followsPitch)
    {
        std::uint64_t r = start.fraction;
        for (int k = 0; k < count; ++k, r += fixedStep)
        {
            const auto fraction = static_cast<std::uint32_t> (r);
            scratch.point[k] = static_cast<std::int32_t> (r >> 32);
            scratch.fraction[k] = static_cast<float> (fraction) * (1.0f / 4294967296.0f);
            fractions |= fraction;
        }
        lastPosition = at.after (count - 1, fixedStep);
        lastRead = start.after (count - 1, fixedStep);
    }
    else
    {
        // Each frame follows the engine's pitch, the glide and the LFO after
        // it is read, and the next frame takes the new step.
        MFramePosition x = at, s = start;
        for (int k = 0;; ++k)
        {
            if (s.whole - first > span)
            {
                count = k;
                break;
            }
            scratch.point[k] = static_cast<std::int32_t> (s.whole - first);
            scratch.fraction[k] = static_cast<float> (s.fraction) * (1.0f / 4294967296.0f);
            fractions |= s.fraction;
            lastPosition = x;
            lastRead = s;
            if (run != nullptr)
                instrument->useFrameControls (run->pitchRatio[frame + k], run->pitchChanging[frame + k], run->lfoValue[frame + k]);
            // The last release step ends the note before its pitch moves.
            if (released && k == frames - 1)
                break;
            if (! followPitch())
            {
                pitchFailed = true;
                count = k + 1;
                break;
            }
            if (k == frames - 1)
                break;
            x.add (step);
            s.add (step);
            if (x.whole >= limit || s.whole >= source.limit)
            {
                count = k + 1;
                break;
            }
        }
    }
    released = released && count == frames;
    const int sounding = released ? count - 1 : count;

    const float zoneGain = z.getGain() * velocityGain;
    const float targetLeft = z.getPanLeft() * zoneGain;
    const float targetRight = z.getPanRight() * zoneGain;
    float gainL = gainLeft, gainR = gainRight;
    if (gainL == targetLeft && gainR == targetRight)
    {
        // Gains at their targets stay there.
        std::fill (scratch.gainLeft, scratch.gainLeft + sounding, gainL);
        std::fill (scratch.gainRight, scratch.gainRight + sounding, gainR);
    }
    else
    {
        for (int k = 0; k < sounding; ++k)
        {
            gainL = approach (gainL, targetLeft);
            gainR = approach (gainR, targetRight);
            scratch.gainLeft[k] = gainL;
            scratch.gainRight[k] = gainR;
        }
    }

    // The points: one fetch of the source frames and one kernel call.
    if (sounding > 0)
    {
        const std::int64_t lastIndex = static_cast<std::int64_t> (scratch.point[sounding - 1]) + first;
        if (chunkReady (source, lastIndex, fractions != 0, sounding))
        {
            fetchWindow (first - 1, static_cast<int> (lastIndex - first) + 4, scratch.windowLeft, scratch.windowRight);
            const MVoiceKernelInput input { scratch.windowLeft, scratch.windowRight, scratch.point, scratch.fraction,
                                            scratch.level, scratch.gainLeft, scratch.gainRight, sounding, interpolation, mono };
            renderVoiceKernel (input, scratch.left, scratch.right);
        }
        else
        {
            std::fill (scratch.left, scratch.left + sounding, 0.0f);
            std::fill (scratch.right, scratch.right + sounding, 0.0f);
        }
    }

    level = scratch.level[count - 1];
    attacking = attacking && risingEnd > count - 1;
    if (sounding > 0)
    {
        gainLeft = gainL;
        gainRight = gainR;
    }
    at = lastPosition;
    position = at.toDouble();

    if (released)
    {
        // A note waiting for this voice starts here and takes the rest of
        // the frame: its pitch and its first advance.
        endChunk (lastRead.plus (step));
        heard = sounding;
        stop();
        if (playing && ! followPitch())
            stop();
        else if (playing)
            advance();
        return count;
    }

    if (pitchFailed)
    {
        heard = count - 1;
        stop();
        return count;
    }

    // The read position takes the same step as the position, the frame's
    // new pitch included, so that a streamed note reads where a note from
    // memory reads.
    endChunk (lastRead.plus (step));
    // A read position beyond any stream ended the note.
    if (! playing)
        return count;
    advance();
    // The frame whose advance ends the note is not heard (unless a waiting
    // note took the voice over).
    heard = playing ? count : count - 1;
    return count;
}

bool MVoice::renderFrame (float& left, float& right)
{
    if (! playing)
        return false;

    if (plainVoice && instrument != nullptr)
    {
        MVoiceScratch& scratch = instrument->getVoiceScratch();
        int heard = 0;
        renderChunk (1, nullptr, 0, true, scratch, heard);
        if (heard == 0)
            return false;
        left = scratch.left[0];
        right = scratch.right[0];
        return true;
    }

    // Anything but a plain voice: frame by frame through the virtual steps,
    // from the position as they see it.
    at = MFramePosition::fromDouble (position);
    left = right = 0.0f;
    interpolate (position, left, right);
    stepEnvelope();
    // The release ended (a waiting note may have started in its place).
    if (! playing)
        return false;
    left *= level;
    right *= level;

    const float zoneGain = zone->getGain() * velocityGain;
    approachGains (zone->getPanLeft() * zoneGain, zone->getPanRight() * zoneGain);
    left *= gainLeft;
    right *= gainRight;

    if (! followPitch())
    {
        stop();
        return false;
    }
    advance();
    return playing;
}

int MVoice::renderRun (int t, const int end, const MVoiceRun& run)
{
    // A note that took the voice over (a stolen voice's waiting note) may
    // belong to another group pair: the caller picks the buffers again.
    const MZone* const runZone = zone;
    while (t < end && playing && zone == runZone)
    {
        if (! plainVoice || instrument == nullptr)
        {
            if (instrument != nullptr)
                instrument->useFrameControls (run.pitchRatio[t], run.pitchChanging[t], run.lfoValue[t]);
            float l, r;
            const int frame = t++;
            if (! renderFrame (l, r))
                continue;
            run.left[frame] += l;
            run.right[frame] += r;
            if (run.busLeft != nullptr)
            {
                run.busLeft[frame] += l;
                run.busRight[frame] += r;
            }
            continue;
        }

        // Frames that may change the pitch each frame follow it frame by
        // frame within the chunk; at a fixed pitch a chunk goes up to the
        // next frame at which the engine's pitch moves.
        instrument->useFrameControls (run.pitchRatio[t], run.pitchChanging[t], run.lfoValue[t]);
        // (A glide at its target moves nothing: the pitch holds until the
        // engine's pitch or the LFO moves it.)
        const bool followsPitch = (glideTime > 0.0f && glideRatio != glideTarget) || lfoInPitch || run.pitchChanging[t]
                                  || (loadSetting (instrument->getSettings().lfoDepth) != 0.0f && loadSetting (instrument->getSettings().lfoTarget) == LfoTarget::pitch);
        int frames = end - t;
        if (! followsPitch)
        {
            frames = 1;
            while (t + frames < end && ! run.pitchChanging[t + frames])
                ++frames;
        }

        MVoiceScratch& scratch = *run.scratch;
        int heard = 0;
        const int taken = renderChunk (frames, &run, t, followsPitch, scratch, heard);

        float* __restrict left = run.left + t;
        float* __restrict right = run.right + t;
        for (int k = 0; k < heard; ++k)
        {
            left[k] += scratch.left[k];
            right[k] += scratch.right[k];
        }
        if (run.busLeft != nullptr)
        {
            float* __restrict busLeft = run.busLeft + t;
            float* __restrict busRight = run.busRight + t;
            for (int k = 0; k < heard; ++k)
            {
                busLeft[k] += scratch.left[k];
                busRight[k] += scratch.right[k];
            }
        }
        t += taken;
    }
    return t;
}

void MVoice::beginChunk (ChunkSource& source)
{
    source.readPosition = at;
    source.limit = MFramePosition::largest;
}

bool MVoice::chunkReady (const ChunkSource&, std::int64_t, bool, int)
{
    return true;
}

void MVoice::endChunk (MFramePosition)
{
}

// The points around a loop's end are those a stream holds: after the loop's
// last frame come the loop start's, and once the voice has wrapped, the frame
// before the loop start is the loop's last. Frames outside the loop, after
// its end, are never heard.
void MVoice::fetchWindow (std::int64_t first, int count, float* left, float* right)
{
    if (loopMode != LoopMode::loop || loopEnd <= loopStart)
    {
        fetchZoneFrames (first, count, left, right);
        return;
    }

    const std::int64_t period = loopEnd - loopStart;
    for (int k = 0; k < count;)
    {
        const std::int64_t j = first + k;
        std::int64_t from = j;
        std::int64_t run = count - k;
        if (j >= loopEnd)
        {
            from = loopStart + (j - loopEnd) % period;
            run = std::min (run, loopEnd - from);
        }
        else if (wrapped && j < loopStart)
        {
            from = loopEnd - 1 - (loopStart - 1 - j) % period;
            run = std::min ({ run, loopStart - j, loopEnd - from });
        }
        else
        {
            run = std::min (run, loopEnd - j);
        }
        fetchZoneFrames (from, static_cast<int> (run), left + k, right + k);
        k += static_cast<int> (run);
    }
}

namespace
{
// A stored sample as the kernels read it.
inline float sampleValue (std::int16_t s) noexcept { return static_cast<float> (s) / 32768.0f; }
inline float sampleValue (float s) noexcept { return s; }

// `count` frames of interleaved memory from frame `from` as left and right.
template <typename Sample>
void copyFrames (const Sample* frames, int channels, std::uint64_t from, int count, float* __restrict left,
                 float* __restrict right) noexcept
{
    const Sample* at = frames + from * static_cast<std::uint64_t> (channels);
    if (channels == 2)
        for (int j = 0; j < count; ++j)
        {
            left[j] = sampleValue (at[2 * j]);
            right[j] = sampleValue (at[2 * j + 1]);
        }
    else
        for (int j = 0; j < count; ++j)
            left[j] = right[j] = sampleValue (at[j]);
}

void copyDirect (const std::int16_t* int16, const float* floats, int channels, std::uint64_t from, int count,
                 float* left, float* right) noexcept
{
    if (int16 != nullptr)
        copyFrames (int16, channels, from, count, left, right);
    else if (floats != nullptr)
        copyFrames (floats, channels, from, count, left, right);
}
} // namespace

void MVoice::fetchZoneFrames (std::int64_t first, int count, float* __restrict left, float* __restrict right)
{
    int k = 0;
    for (; k < count && first + k < 0; ++k)
        left[k] = right[k] = 0.0f; // before the first frame: silence
    if (zone == nullptr)
    {
        for (; k < count; ++k)
            left[k] = right[k] = 0.0f;
        return;
    }

    // Straight from memory while the frames are there as stored.
    const MZone::DirectFrames direct = zone->getDirectFrames();
    const std::uint64_t from = static_cast<std::uint64_t> (first + k);
    int stored = 0;
    if (from < direct.count && (direct.int16 != nullptr || direct.floats != nullptr))
        stored = static_cast<int> (std::min<std::uint64_t> (direct.count - from, static_cast<std::uint64_t> (count - k)));

    // The stored run, its patched frames (the faded loop tail) from the patch.
    const std::uint64_t patchEnd = direct.patchFirst + direct.patchCount;
    for (int j = 0; j < stored;)
    {
        const std::uint64_t frame = from + static_cast<std::uint64_t> (j);
        const bool patched = direct.patchCount > 0 && frame >= direct.patchFirst && frame < patchEnd;
        std::uint64_t until = from + static_cast<std::uint64_t> (stored);
        if (patched)
            until = std::min (until, patchEnd);
        else if (direct.patchCount > 0 && frame < direct.patchFirst)
            until = std::min (until, direct.patchFirst);
        const int run = static_cast<int> (until - frame);
        if (patched)
            copyDirect (direct.patchInt16, direct.patchFloats, direct.channels, frame - direct.patchFirst, run,
                        left + k + j, right + k + j);
        else
            copyDirect (direct.int16, direct.floats, direct.channels, frame, run, left + k + j, right + k + j);
        j += run;
    }
    k += stored;
    for (; k < count; ++k)
        zone->getFrame (first + k, left[k], right[k]);
}

void MVoice::interpolateWith (MVoiceScratch& scratch, MFramePosition x, float& left, float& right)
{
    scratch.point[0] = 0;
    scratch.fraction[0] = static_cast<float> (x.fraction) * (1.0f / 4294967296.0f);
    scratch.level[0] = scratch.gainLeft[0] = scratch.gainRight[0] = 1.0f;
    fetchWindow (x.whole - 1, 4, scratch.windowLeft, scratch.windowRight);
    const MVoiceKernelInput input { scratch.windowLeft, scratch.windowRight, scratch.point, scratch.fraction,
                                    scratch.level, scratch.gainLeft, scratch.gainRight, 1, interpolation, mono };
    renderVoiceKernel (input, scratch.left, scratch.right);
    left = scratch.left[0];
    right = scratch.right[0];
}

void MVoice::stepEnvelope()
{
    stepLevel();
}

void MVoice::interpolate (double x, float& left, float& right)
{
    if (instrument == nullptr)
    {
        left = right = 0.0f;
        return;
    }
    interpolateWith (instrument->getVoiceScratch(), MFramePosition::fromDouble (x), left, right);
}

void MVoice::getFrame (std::int64_t frameIndex, float& left, float& right, bool)
{
    if (zone != nullptr)
        zone->getFrame (frameIndex, left, right);
    else
        left = right = 0.0f;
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

