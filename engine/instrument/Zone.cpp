#include "engine/instrument/Zone.h"

#include "engine/instrument/Group.h"
#include "engine/instrument/Instrument.h"
#include "engine/instrument/SettingsLimits.h"
#include "engine/instrument/SoundFile.h"
#include "engine/voices/Voice.h"
#include "engine/voices/VoiceMath.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

namespace
{
// computeCoefficients uses this rate for a zone with no instrument.
constexpr float defaultSampleRate = 44100.0f;

// Storage for `frames` frames of `channels` samples, zeroed unless the caller
// fills it; empty when the size cannot be represented or the memory cannot
// be had.
template <typename T>
std::unique_ptr<T[]> allocateFrames (std::uint64_t frames, int channels, bool zeroed = true)
{
    // A channel count of zero or less gives zero samples per frame, so the function returns an
    // empty pointer.
    const auto perFrame = static_cast<std::uint64_t> (channels > 0 ? channels : 0);
    // The limit is checked by division, so frames x channels x sizeof(T) cannot wrap; for example,
    // 1000 stereo float frames come to 2000 floats, or 8000 bytes.
    if (frames == 0 || perFrame == 0 || frames > std::numeric_limits<std::size_t>::max() / sizeof (T) / perFrame)
        return {};
    try
    {
        const auto count = static_cast<std::size_t> (frames * perFrame);
        // The trailing () value-initialises the array to zeros; without it the contents are left
        // as they were, for callers that overwrite every element.
        return std::unique_ptr<T[]> (zeroed ? new T[count]() : new T[count]);
    }
    catch (const std::bad_alloc&)
    {
        // A failed allocation becomes a null pointer, which every caller treats as failure.
        return {};
    }
}

float envelopeCoefficient (float milliseconds, float sampleRate)
{
    // One-pole coefficient whose time constant is milliseconds x rate / 1000 samples: 10 ms at
    // 48000 Hz gives 480 samples and a coefficient of 1 - exp(-1/480), about 0.00208.
    return 1.0f - std::exp (-1.0f / (milliseconds * sampleRate / 1000.0f));
}

double now()
{
    // Converted to double so that it can be stored in lastUse.
    return static_cast<double> (platform::timeGetTime());
}

// Bytes of `frames` frames of `channels` samples; the largest value when that
// cannot be represented (no budget admits it).
std::uint64_t bytesOf (std::uint64_t frames, int channels, std::size_t sampleBytes)
{
    // Bytes per frame; for example 4800 stereo float frames give 4800 x 2 x 4 = 38400 bytes.
    const auto perFrame = static_cast<std::uint64_t> (channels > 0 ? channels : 0) * sampleBytes;
    if (perFrame != 0 && frames > std::numeric_limits<std::uint64_t>::max() / perFrame)
        return std::numeric_limits<std::uint64_t>::max();
    return frames * perFrame;
}

// A load reads a sample in steps of about this many bytes of memory and
// looks at its cancel check before each: one step is short even on a slow
// disk or a starved processor.
constexpr std::uint64_t loadReadStepBytes = std::uint64_t (1) << 18;

std::int64_t toSigned (std::uint64_t frame)
{
    // The clamp stops a huge frame position from turning negative in the signed result of
    // readFrames.
    return static_cast<std::int64_t> (std::min<std::uint64_t> (frame, static_cast<std::uint64_t> (std::numeric_limits<std::int64_t>::max())));
}
} // namespace

//==============================================================================
bool MLoadMemory::reserve (std::uint64_t bytes)
{
    // Once one reservation has failed, every later reservation fails as well. The test compares
    // held with budget - bytes, so held + bytes is never computed and cannot overflow: with a
    // budget of 100 and 60 held, asking for 50 fails because 60 > 50.
    if (overBudget || bytes > budget || held > budget - bytes)
    {
        overBudget = true;
        return false;
    }
    held += bytes;
    return true;
}

bool MLoadMemory::isCancelled()
{
    // The callback is polled only until it returns true; after that the answer is cached. Without
    // a callback, a load is never cancelled.
    if (! cancelled && cancelRequested)
        cancelled = cancelRequested();
    return cancelled;
}

void MLoadMemory::release (std::uint64_t bytes)
{
    // The amount is clamped, so releasing more than is held brings held to zero instead of
    // wrapping.
    held -= std::min (bytes, held);
}

std::shared_ptr<const MSampleFrames> MLoadMemory::find (const std::string& key) const
{
    const auto known = decoded.find (key);
    // Null when nothing has been kept under this key.
    return known != decoded.end() ? known->second.frames : nullptr;
}

void MLoadMemory::keep (const std::string& key, std::shared_ptr<const MSampleFrames> frames)
{
    // Kept with zero bytes: letGo never erases such an entry, so the frames stay with the load
    // until it ends.
    decoded[key] = Kept { std::move (frames), 0 };
}

void MLoadMemory::keepWhileHeld (const std::string& key, std::shared_ptr<const MSampleFrames> frames, std::uint64_t bytes)
{
    // The recorded byte count is what letGo gives back to the budget once the last zone has let go
    // of the frames.
    decoded[key] = Kept { std::move (frames), bytes };
}

void MLoadMemory::letGo (const std::string& key, std::shared_ptr<const MSampleFrames>& frames)
{
    // Moving out of the argument clears the caller's pointer, whether or not anything is released.
    const std::shared_ptr<const MSampleFrames> dropped = std::move (frames);
    const auto known = decoded.find (key);
    // Only an entry that was stored by keepWhileHeld, for these very frames, can be released here.
    if (dropped == nullptr || known == decoded.end() || known->second.frames != dropped || known->second.bytesWhileHeld == 0)
        return;

    // Held by the load and by the zone letting go alone: no zone plays them any more.
    if (dropped.use_count() == 2)
    {
        // The bytes go back to the budget. Erasing the entry drops the map's reference, so the
        // frames are freed when dropped goes out of scope.
        release (known->second.bytesWhileHeld);
        decoded.erase (known);
    }
}

//==============================================================================
MZone::MZone (MInstrument* owner, const std::string& path, FILE* instrumentFile, std::int64_t position,
              MLoadMemory* loadMemory)
    : instrument (owner)
{
    // Every setting starts at zero; openHeader then sets the frame range, the loop and the
    // envelope defaults.
    std::memset (&settings, 0, sizeof (settings));
    if (instrument != nullptr)
    {
        // These settings decide whether open keeps a preload (streaming) or the whole sample,
        // whether it keeps i16 or f32 frames, and how many frames the preload holds.
        streaming = loadSetting (instrument->getSettings().streaming) != 0;
        sixteenBit = loadSetting (instrument->getSettings().sixteenBit) != 0;
        preloadFrames = loadSetting (instrument->getSettings().streamLength);
    }
    // When open fails, loaded stays false and channels and numFrames stay zero, so the zone plays
    // and reads nothing.
    open (path, instrumentFile, position, loadMemory);
}

// No instrument is set and no file is opened: measureMemory uses this constructor to look at a
// header without affecting playback.
MZone::MZone (const MInstrumentSettings& inForce)
{
    std::memset (&settings, 0, sizeof (settings));
    streaming = loadSetting (inForce.streaming) != 0;
    sixteenBit = loadSetting (inForce.sixteenBit) != 0;
    preloadFrames = loadSetting (inForce.streamLength);
}

MZone::~MZone()
{
    // Voices are stopped before the frames they may read are released.
    stopInstrumentVoices();
    soundFile.reset();
    // With no load, freeMemory gives back no budget; it only drops this zone's references.
    freeMemory (nullptr);
    crossfadeMemory.reset();
    crossfadeBuffer = nullptr;
}

void MZone::stopInstrumentVoices()
{
    if (instrument == nullptr)
        return;

    // Every voice of the instrument is checked, not only those that play this zone.
    for (int i = 0; i < instrument->getNumVoices(); ++i)
    {
        if (MVoice* voice = instrument->getVoice (i))
        {
            // A stolen voice would start its waiting note when stopped, and
            // that note may be this zone's.
            voice->cancelPending();
            if (voice->isPlaying())
                voice->stop();
        }
    }
}

//==============================================================================
bool MZone::open (const std::string& path, FILE* instrumentFile, std::int64_t position, MLoadMemory* loadMemory)
{
    // Frames held from an earlier open are dropped first, and their bytes go back to the load.
    freeMemory (loadMemory);
    if (! openHeader (path, instrumentFile, position))
        return false;

    // A streamed zone keeps only its preload; any other zone keeps the whole sample.
    if (! (streaming ? preload (loadMemory) : loadAll (loadMemory)))
    {
        // The zone is left reporting no channels and no frames, and loaded stays false as
        // openHeader set it.
        soundFile->close();
        channels = 0;
        numFrames = 0;
        return false;
    }

    computeCoefficients();
    loaded = true;
    return true;
}

bool MZone::openHeader (const std::string& path, FILE* instrumentFile, std::int64_t position)
{
    // Any state from a previous sample is cleared first; loaded becomes true only at the end of
    // open.
    crossfadeMemory.reset();
    crossfadeBuffer = nullptr;
    crossfadeFrames = 0;
    loaded = false;
    channels = 0;
    numFrames = 0;

    // An instrument file selects the embedded block at that position, and the path is then not
    // used.
    if (instrumentFile != nullptr)
        soundFile = std::make_unique<MEmbeddedSoundFile>();
    else
        soundFile = std::make_unique<MWaveFile>();

    bool ok = soundFile->open (path, instrumentFile, position);
    const int fileChannels = soundFile->getNumChannels();
    // mono is set from the reported count even when the open fails.
    mono = fileChannels == 1;

    // Every later size and index derives from these three.
    if (ok)
        ok = (fileChannels == 1 || fileChannels == 2) && soundFile->getSampleRate() > 0 && soundFile->getNumFrames() > 0;

    if (! ok)
    {
        soundFile->close();
        return false;
    }

    // channels becomes nonzero only here, after validation; the read and fade functions treat zero
    // channels as "not opened".
    channels = fileChannels;
    numFrames = soundFile->getNumFrames();

    auto& s = settings;
    // endFrame is the last frame's index, so a sample of 1000 frames ends at 999.
    s.endFrame = numFrames - 1;
    s.loopMode = 0;
    s.attack = 0.0f;
    s.decay = 0.0f;
    s.sustain = 0.0f;
    // envelopeCoefficient takes milliseconds, so the default release time is 100 ms.
    s.release = 100.0f;
    if (soundFile->hasLoop())
    {
        s.loopMode = 2;
        // The file's loop points are taken as stored; clampFrames bounds them later, in
        // validateLoop and in measureMemory.
        s.loopStart = static_cast<std::uint64_t> (soundFile->getLoopStart());
        s.loopEnd = static_cast<std::uint64_t> (soundFile->getLoopEnd());
    }
    else
    {
        s.loopStart = 0;
        s.loopEnd = s.endFrame;
    }
    if (soundFile->hasSamplerChunk())
        s.rootKey = static_cast<std::int8_t> (soundFile->getRootNote());
    return true;
}

void MZone::validateLoop (MLoadMemory* loadMemory)
{
    // There is nothing to validate before an open has succeeded.
    if (! loaded || numFrames == 0)
        return;

    // The crossfade length depends on the loop points, so they are bounded first.
    clampFrames();

    // The preload and the tail are faded, so the buffer must be filled first.
    fillCrossfadeBuffer (loadMemory);
    // A streamed zone rebuilds its preload, whose key and contents include the fade; a zone
    // holding the whole sample builds its faded loop tail instead.
    if (streaming)
        preload (loadMemory);
    else
        fillLoopTail (loadMemory);
}

void MZone::clampFrames()
{
    clampFrameFields (settings, numFrames);
}

void MZone::clampFrameFields (MZoneSettings& s, std::uint64_t n)
{
    // Raising n to at least 1 keeps n - 1 from wrapping. For example, with n = 1000, endFrame
    // 5000, loopStart 1200 and loopEnd 2000, the result is endFrame 999, loopEnd 999 and loopStart
    // 998.
    n = std::max<std::uint64_t> (n, 1);
    if (s.endFrame >= n)
        s.endFrame = n - 1;
    if (s.startFrame >= n)
        s.startFrame = n - 1;
    // endFrame is kept at 1 or more, so that endFrame - 1 on the next step cannot wrap.
    if (s.endFrame == 0)
        s.endFrame = 1;
    if (s.startFrame >= s.endFrame)
        s.startFrame = s.endFrame - 1;
    if (s.loopEnd > s.endFrame)
        s.loopEnd = s.endFrame;
    if (s.loopStart < s.startFrame)
        s.loopStart = s.startFrame;
    // The same guard applies to loopEnd before loopStart is pulled below it.
    if (s.loopEnd == 0)
        s.loopEnd = 1;
    if (s.loopStart >= s.loopEnd)
        s.loopStart = s.loopEnd - 1;
}

bool MZone::measureMemory (const MInstrumentSettings& inForce, const std::string& path, FILE* instrumentFile,
                           std::int64_t position, const void* storedSettings, std::size_t storedBytes,
                           std::vector<MemoryDemand>& demand)
{
    // No instrument: nothing that plays is stopped when this zone goes.
    MZone zone (inForce);
    // Only the header is read; no sample data is loaded.
    if (! zone.openHeader (path, instrumentFile, position))
        return false;

    // The stored settings are copied byte by byte up to the struct's size; a shorter block leaves
    // the rest as openHeader set it.
    std::memcpy (&zone.settings, storedSettings, std::min (storedBytes, sizeof (zone.settings)));
    limitZoneSettings (zone.settings);
    zone.clampFrames();
    // As if its buffer were filled: the preload's layout and key follow from its length.
    zone.crossfadeFrames = zone.crossfadeLengthInSample();

    const int channels = zone.channels;
    // The key and byte count match those fillCrossfadeBuffer uses, so a demand can be matched with
    // the frames the load later shares.
    if (zone.crossfadeFrames > 0)
        demand.push_back ({ zone.sharingKey ("fade", std::min (zone.settings.loopStart, zone.numFrames) - zone.crossfadeFrames,
                                             zone.crossfadeFrames, false),
                            bytesOf (zone.crossfadeFrames, channels, sizeof (float)) });

    // The preload or whole sample is counted at the width the load will keep: 2 bytes per sample
    // for i16, 4 for f32.
    const std::size_t sampleBytes = zone.sixteenBit ? sizeof (std::int16_t) : sizeof (float);
    if (zone.streaming)
    {
        // A streamed zone with no preload demands nothing beyond its fade.
        if (zone.preloadFrames > 0)
        {
            const auto frames = static_cast<std::uint64_t> (zone.preloadFrames);
            // A compact looping preload stores only its head and one pass, so its byte count comes
            // from planPreload's stored frames, not from the preload length.
            demand.push_back ({ zone.preloadSharingKey (frames), bytesOf (zone.planPreload (frames).stored, channels, sampleBytes) });
        }
    }
    else
    {
        // The whole sample, under the same key loadAll uses.
        demand.push_back ({ zone.sharingKey ("whole", 0, zone.numFrames, zone.sixteenBit), bytesOf (zone.numFrames, channels, sampleBytes) });
        // The faded copy of the loop's last frames, shared as the load shares it.
        if (const auto tailBytes = loopTailBytes (zone.settings, zone.numFrames, channels, zone.sixteenBit, false); tailBytes > 0)
        {
            // The fade is never longer than the loop: the tail is its whole buffer.
            const std::uint64_t loopEnd = std::min (zone.settings.loopEnd, zone.numFrames);
            // With the loop unchanged since the fade buffer was filled, the window uses the whole
            // buffer (offset 0), so the tail fades from loopStart - crossfadeFrames, the same
            // first frame fillLoopTail puts in its key.
            const std::uint64_t fadeFrom = zone.settings.loopStart - zone.crossfadeFrames;
            std::string key = zone.sharingKey ("tail", loopEnd - zone.crossfadeFrames, zone.crossfadeFrames, zone.sixteenBit);
            if (! key.empty())
                key += "|from " + std::to_string (fadeFrom);
            demand.push_back ({ std::move (key), tailBytes });
        }
    }
    return true;
}

int MZone::crossfadeLengthOf (std::int32_t setting)
{
    switch (setting)
    {
        // The lengths are counts of frames: setting 2 gives 9600, setting 3 gives 48000, and any
        // other setting gives 4800.
        case 2:  return 9600;
        case 3:  return 48000;
        default: return 4800;
    }
}

int MZone::getCrossfadeLength() const
{
    return crossfadeLengthOf (loadSetting (settings.loopCrossfade));
}

std::uint64_t MZone::crossfadeFramesFor (const MZoneSettings& settings, std::uint64_t sampleFrames)
{
    // A setting below 1 means no crossfade at all.
    if (settings.loopCrossfade < 1 || sampleFrames == 0)
        return 0;
    MZoneSettings s = settings;
    clampFrameFields (s, sampleFrames);
    // Only audio that exists before the loop start can be faded into, and
    // one pass is all there is to fade: a loop starting near the sample's
    // start, or a short one, gets a shorter crossfade rather than one into
    // silence or over itself.
    const std::uint64_t loopStart = std::min (s.loopStart, sampleFrames);
    const std::uint64_t loopEnd = std::min (s.loopEnd, sampleFrames);
    const std::uint64_t loopLength = loopEnd > loopStart ? loopEnd - loopStart : 0;
    // For example, setting 1 with loopStart 3000 and a loop of 10000 frames gives min(4800, 3000,
    // 10000) = 3000 frames.
    return std::min ({ static_cast<std::uint64_t> (crossfadeLengthOf (settings.loopCrossfade)), loopStart, loopLength });
}

std::uint64_t MZone::loopTailBytes (const MZoneSettings& settings, std::uint64_t sampleFrames, int channels,
                                    bool sixteenBit, bool isStreaming)
{
    // A streamed zone fades while it reads, so it has no tail; a loop mode below loop has nothing
    // to fade.
    if (isStreaming || settings.loopMode < LoopMode::loop)
        return 0;
    return bytesOf (crossfadeFramesFor (settings, sampleFrames), channels, sixteenBit ? 2 : 4);
}

void MZone::fillCrossfadeBuffer (MLoadMemory* loadMemory)
{
    // The old crossfade is cleared first, so any early return leaves the zone with no crossfade.
    crossfadeMemory.reset();
    crossfadeBuffer = nullptr;
    crossfadeFrames = 0;
    const std::uint64_t frames = crossfadeLengthInSample();
    if (frames == 0)
        return;
    const std::uint64_t loopStart = std::min (settings.loopStart, numFrames);

    // The buffer holds the frames just before the loop start: with loopStart 3000 and 3000 fade
    // frames, it holds frames 0 to 2999.
    const std::string key = loadMemory != nullptr ? sharingKey ("fade", loopStart - frames, frames, false) : std::string();
    std::shared_ptr<const MSampleFrames> shared = key.empty() ? nullptr : loadMemory->find (key);
    if (shared == nullptr)
    {
        if (loadMemory != nullptr && ! loadMemory->reserve (bytesOf (frames, channels, sizeof (float))))
            return;
        // The buffer is always f32, whatever sixteenBit says, because fadeSpan mixes from float
        // values.
        auto buffer = allocateFrames<float> (frames, channels);
        if (buffer == nullptr)
            return;

        bool complete = false;
        if (prepareRead())
        {
            soundFile->seekToFrame (loopStart - frames);
            complete = readSoundFile (buffer.get(), frames, 0, loadMemory) == frames;
        }
        // The file stays open only for the read.
        soundFile->close();
        readable = false;
        // A short or cancelled read leaves no crossfade, rather than one faded in part from zeros.
        if (! complete)
            return;

        auto made = std::make_shared<MSampleFrames>();
        made->floatFrames = std::move (buffer);
        shared = std::move (made);
        // Kept for the rest of the load, so later zones with the same key reuse these frames.
        if (! key.empty())
            loadMemory->keep (key, shared);
    }

    crossfadeMemory = std::move (shared);
    crossfadeBuffer = crossfadeMemory->floatFrames.get();
    crossfadeFrames = frames;
}

std::uint64_t MZone::crossfadeLengthInSample() const
{
    if (channels == 0)
        return 0;
    return crossfadeFramesFor (settings, numFrames);
}

std::string MZone::sharingKey (const char* what, std::uint64_t firstFrame, std::uint64_t frames, bool asInt16) const
{
    // A sample with no identity gives an empty key, and nothing is shared.
    const std::string identity = soundFile != nullptr ? soundFile->getIdentity() : std::string();
    if (identity.empty())
        return {};
    // For example: identity|fade|f32|2|0|3000 for 3000 stereo frames from frame 0.
    return identity + "|" + what + "|" + (asInt16 ? "i16" : "f32") + "|" + std::to_string (channels) + "|"
         + std::to_string (firstFrame) + "|" + std::to_string (frames);
}

//==============================================================================
void MZone::computeCoefficients()
{
    // Coefficients depend on the playback rate, so they are computed again here from the
    // instrument's rate.
    const float rate = instrument != nullptr ? instrument->getSampleRate() : defaultSampleRate;

    float attack = loadSetting (settings.attack);
    float decay = loadSetting (settings.decay);
    float release = loadSetting (settings.release);
    float sustainOffset = 0.0f;
    float gainDb = loadSetting (settings.gain);
    float pan = loadSetting (settings.pan);
    bool silenced = false;

    if (group != nullptr)
    {
        const auto& g = group->settings;
        attack *= loadSetting (g.attackScale);
        decay *= loadSetting (g.decayScale);
        release *= loadSetting (g.releaseScale);
        // A sustain scale of 1 adds 0 dB; a scale of 0.5 adds -15 dB.
        sustainOffset = (loadSetting (g.sustainScale) - 1.0f) * 30.0f;
        const float groupGain = loadSetting (g.groupGain);
        // A group gain at or below -30 dB silences the zone completely, rather than just
        // attenuating it.
        silenced = groupGain <= -30.0f;
        gainDb += groupGain;
        pan += loadSetting (g.groupPan);
    }

    const float sustainSum = sustainOffset + loadSetting (settings.sustain);
    // Sustain is capped at 0 dB, so it never rises above full level.
    const float sustainDb = sustainSum < 0.0f ? sustainSum : 0.0f;

    // A negative sustain with no decay time gets a decay of 1 ms.
    if (sustainDb < 0.0f && decay == 0.0f)
        decay = 1.0f;
    // The release time is raised to at least 1 ms, except in oneShot mode.
    if (release <= 0.0f && loadSetting (settings.loopMode) != LoopMode::oneShot)
        release = 1.0f;

    // A zero attack gives a coefficient of 1; a zero decay or release gives a coefficient of 0.
    storeSetting (attackCoefficient, attack > 0.0f ? envelopeCoefficient (attack, rate) : 1.0f);
    storeSetting (decayCoefficient, decay > 0.0f ? envelopeCoefficient (decay, rate) : 0.0f);
    storeSetting (releaseCoefficient, release > 0.0f ? envelopeCoefficient (release, rate) : 0.0f);
    // Decibels to linear: -6 dB gives about 0.501.
    storeSetting (sustainLevel, std::pow (10.0f, sustainDb / 20.0f));

    // A gain that is not a number or overflows would poison the whole mix
    // (filter and effect state included); it plays nothing instead.
    float linear = silenced ? 0.0f : std::pow (10.0f, gainDb / 20.0f);
    if (! std::isfinite (linear))
        linear = 0.0f;
    storeSetting (gain, linear);

    // A NaN pan is centred; any other pan is clamped to the range -1 to 1.
    const float p = std::isnan (pan) ? 0.0f : std::clamp (pan, -1.0f, 1.0f);
    const PanGains balance = panGains (p);
    storeSetting (panLeft, balance.left);
    storeSetting (panRight, balance.right);
}

//==============================================================================
void MZone::freeMemory (MLoadMemory* loadMemory)
{
    // A shared preload is handed back through letGo, which gives back its bytes only when no other
    // zone still holds it.
    if (loadMemory != nullptr && ! preloadKey.empty())
        loadMemory->letGo (preloadKey, memory);
    preloadKey.clear();
    memory.reset();
    int16Frames = nullptr;
    floatFrames = nullptr;
    // ownBytes counts only this zone's unshared reservation.
    if (loadMemory != nullptr)
        loadMemory->release (ownBytes);
    ownBytes = 0;
    storedFrames = 0;
    directFrames = 0;
    holdsPreload = false;
    preloadHead = preloadPeriod = 0;
    // The tail is dropped together with the frames it was made from.
    dropLoopTail();
}

bool MZone::prepareRead()
{
    readable = false;
    if (soundFile == nullptr || channels == 0)
        return false;
    // A WAVE file is reopened and its header parsed again; an embedded block needs nothing.
    soundFile->ensureOpen();
    // A WAVE file is parsed again on every reopen; one that changed its
    // layout on disk must not write past buffers sized for the old one.
    readable = soundFile->isOpen() && soundFile->getNumChannels() == channels;
    return readable;
}

MZone::FadeWindow MZone::fadeWindow() const
{
    FadeWindow window;
    // Without a crossfade buffer or a loop, the window is empty and fadeSpan does nothing.
    if (crossfadeBuffer == nullptr || crossfadeFrames == 0 || loadSetting (settings.loopMode) < LoopMode::loop)
        return window;
    const std::uint64_t loopEnd = std::min (settings.loopEnd, numFrames);
    const std::uint64_t loopStart = settings.loopStart;
    if (loopStart >= loopEnd)
        return window;
    // The buffer was made for the loop in force at validation; loop points
    // changed since then still fade within one pass.
    window.length = std::min (crossfadeFrames, loopEnd - loopStart);
    window.first = loopEnd - window.length;
    window.bufferOffset = crossfadeFrames - window.length;
    return window;
}

MZone::ReadPlan MZone::planRead (std::uint64_t first, std::uint64_t frames) const
{
    ReadPlan plan;
    plan.first = first;
    // Below loop mode, the read runs straight on and zeros follow the sample's end.
    if (loadSetting (settings.loopMode) < LoopMode::loop)
        return plan;

    // Loop points are used only within the sample, whatever the block says.
    const std::uint64_t loopEnd = std::min (settings.loopEnd, numFrames);
    const std::uint64_t loopStart = settings.loopStart;
    if (loopStart >= loopEnd)
        return plan;

    // A start at or past the loop end continues inside the loop, as a voice's
    // position does once it passes the loop end.
    if (first >= loopEnd)
        first = loopStart + (first - loopEnd) % (loopEnd - loopStart);
    plan.first = first;

    // The request fits before the loop end, so no wrap is needed.
    if (frames <= loopEnd - first)
        return plan;

    plan.looping = true;
    plan.loopStart = loopStart;
    plan.loopEnd = loopEnd;
    // The read is split into a head, from first to the loop end, then whole passes of period
    // frames: first 2500 and 5000 frames on a loop from 1000 to 3000 give head 500, period 2000,
    // two passes and a rest of 500.
    plan.head = loopEnd - first;
    plan.period = loopEnd - loopStart;
    return plan;
}

template <typename Sample>
std::uint64_t MZone::readSoundFile (Sample* destination, std::uint64_t frames, std::uint64_t frameOffset,
                                    MLoadMemory* loadMemory)
{
    // When prepareRead has failed, nothing is delivered and the caller's zeros stay.
    if (! readable || frames == 0)
        return 0;

    const auto perFrame = static_cast<std::uint64_t> (channels);
    // Refills read a bounded half at once; a load may read a whole sample of
    // any size, so it goes in steps with a look at its cancel check between.
    const std::uint64_t step = loadMemory != nullptr ? std::max<std::uint64_t> (1, loadReadStepBytes / (perFrame * sizeof (Sample)))
                                                     : frames;
    std::uint64_t done = 0;
    while (done < frames)
    {
        if (loadMemory != nullptr && loadMemory->isCancelled())
            break;

        const std::uint64_t wanted = std::min (step, frames - done);
        // frameOffset counts frames, and each frame holds channels samples.
        Sample* at = destination + (frameOffset + done) * perFrame;
        std::uint64_t got;
        if constexpr (std::is_same<Sample, std::int16_t>::value)
            got = soundFile->readInt16 (at, wanted);
        else
            got = soundFile->readFloat (at, wanted);
        // The min keeps the count within what was asked, even if a reader reports more.
        done += std::min (got, wanted);
        // A short read means the sample's end has been reached; the rest stays as the caller left
        // it.
        if (got < wanted)
            break;
    }
    return done;
}

// Frame k of the window becomes s x (1 - c) + b x c with c = k / length and
// b the matching frame before the loop start: the fade follows the frame's
// place in the loop, so every read and the memory tail give the same frames.
template <typename Sample>
void MZone::fadeSpan (Sample* destination, std::uint64_t destFrame, std::uint64_t sampleFrame, std::uint64_t count,
                      const FadeWindow& window) const
{
    if (window.length == 0 || destination == nullptr)
        return;
    // Only the part of the span that overlaps the window is faded.
    const std::uint64_t from = std::max (sampleFrame, window.first);
    const std::uint64_t to = std::min (sampleFrame + count, window.first + window.length);
    if (from >= to)
        return;

    const auto perFrame = static_cast<std::uint64_t> (channels);
    Sample* target = destination + (destFrame + from - sampleFrame) * perFrame;
    const std::uint64_t firstK = from - window.first;
    const float* fadeSource = crossfadeBuffer + (window.bufferOffset + firstK) * perFrame;
    const float length = static_cast<float> (window.length);

    for (std::uint64_t j = 0; j < to - from; ++j)
    {
        // c runs from 0 up to (length - 1) / length: a window of 4 frames uses 0, 0.25, 0.5 and
        // 0.75.
        const float c = static_cast<float> (firstK + j) / length;
        const float keep = 1.0f - c;
        for (std::uint64_t ch = 0; ch < perFrame; ++ch)
        {
            Sample& s = target[j * perFrame + ch];
            const float b = fadeSource[j * perFrame + ch];
            if constexpr (std::is_same<Sample, std::int16_t>::value)
            {
                // The float buffer frame is scaled by 32768 into the i16 range; the sum is
                // truncated and clamped to the i16 range, and a NaN becomes 0.
                const float mixed = std::trunc (std::trunc (static_cast<float> (s) * keep) + b * 32768.0f * c);
                s = std::isnan (mixed) ? std::int16_t (0)
                                       : static_cast<std::int16_t> (std::clamp (mixed, -32768.0f, 32767.0f));
            }
            else
            {
                s = s * keep + b * c;
            }
        }
    }
}

template <typename Sample>
std::int64_t MZone::readStream (std::uint64_t first, Sample* destination, std::uint64_t frames, MLoadMemory* loadMemory)
{
    // With nothing to read, the position is returned unchanged.
    if (destination == nullptr || frames == 0 || channels == 0)
        return toSigned (first);

    const auto perFrame = static_cast<std::uint64_t> (channels);
    // The destination is cleared first, so frames past the end, or frames a failed read did not
    // deliver, play as silence.
    std::fill (destination, destination + frames * perFrame, Sample (0));

    // If the file cannot be prepared, readable stays false, each readSoundFile below delivers
    // nothing, and the destination keeps its zeros.
    prepareRead();
    const ReadPlan plan = planRead (first, frames);
    const FadeWindow window = fadeWindow();
    std::uint64_t next;

    if (! plan.looping)
    {
        if (readable)
            soundFile->seekToFrame (plan.first);
        // The next position is just past the last frame read, so it stops short at the sample's
        // end.
        next = plan.first + readSoundFile (destination, frames, 0, loadMemory);
        fadeSpan (destination, 0, plan.first, frames, window);
    }
    else
    {
        if (readable)
            soundFile->seekToFrame (plan.first);
        readSoundFile (destination, plan.head, 0, loadMemory);
        fadeSpan (destination, 0, plan.first, plan.head, window);

        std::uint64_t written = plan.head;
        // With the example above, 4500 frames after the head make 2 passes of 2000 and a rest of
        // 500.
        const std::uint64_t passes = (frames - plan.head) / plan.period;
        const std::uint64_t rest = (frames - plan.head) % plan.period;

        if (passes > 0)
        {
            if (readable)
                soundFile->seekToFrame (plan.loopStart);
            readSoundFile (destination, plan.period, written, loadMemory);
            fadeSpan (destination, written, plan.loopStart, plan.period, window);

            // Every pass reads and fades the same frames: copy the first.
            const Sample* pass = destination + written * perFrame;
            // The copies have already been faded, because the first pass was faded before copying.
            for (std::uint64_t p = 1; p < passes; ++p)
                std::copy (pass, pass + plan.period * perFrame, destination + (written + p * plan.period) * perFrame);
            written += passes * plan.period;
        }

        if (readable)
            soundFile->seekToFrame (plan.loopStart);
        // The next read continues inside the loop: loopStart + rest, so 1500 in the example.
        next = plan.loopStart + readSoundFile (destination, rest, written, loadMemory);
        fadeSpan (destination, written, plan.loopStart, rest, window);
    }

    // The file is closed after each read, and lastUse records when it was last used.
    soundFile->close();
    readable = false;
    lastUse.store (now(), std::memory_order_relaxed);
    return toSigned (next);
}

std::int64_t MZone::readFrames (std::int64_t firstFrame, std::int16_t* destination, std::int32_t frames)
{
    // A count of zero or less returns the position unchanged; a negative start is read from frame
    // 0.
    if (frames <= 0)
        return firstFrame;
    return readStream (static_cast<std::uint64_t> (std::max<std::int64_t> (firstFrame, 0)), destination,
                       static_cast<std::uint64_t> (frames));
}

std::int64_t MZone::readFrames (std::int64_t firstFrame, float* destination, std::int32_t frames)
{
    // The float overload follows the same rules.
    if (frames <= 0)
        return firstFrame;
    return readStream (static_cast<std::uint64_t> (std::max<std::int64_t> (firstFrame, 0)), destination,
                       static_cast<std::uint64_t> (frames));
}

//==============================================================================
MZone::PreloadLayout MZone::planPreload (std::uint64_t frames) const
{
    PreloadLayout layout;
    // A preload always starts at the start frame.
    const ReadPlan plan = planRead (settings.startFrame, frames);

    // A preload of 10000 frames with head 500 and period 2000 is compact and stores 2500 frames.
    if (plan.looping && frames > plan.head + plan.period)
    {
        // Keep the head and one pass: the passes after it, the final partial
        // one included, are the same frames.
        layout.compact = true;
        layout.head = plan.head;
        layout.period = plan.period;
        layout.direct = layout.stored = plan.head + plan.period;
    }
    else if (plan.looping)
    {
        // A loop inside one pass: every frame is stored as read.
        layout.direct = layout.stored = frames;
    }
    else
    {
        // Past the sample's end a preload holds only silence.
        const std::uint64_t available = plan.first < numFrames ? numFrames - plan.first : 1;
        // For example, 48000 frames wanted from frame 0 of a 1000-frame sample store 1000 frames.
        layout.direct = layout.stored = std::min (frames, available);
    }
    return layout;
}

std::string MZone::preloadSharingKey (std::uint64_t frames) const
{
    // Everything the preload's frames follow from: where it starts, how
    // long it is, the loop it wraps in and the frames it crossfades from.
    const bool looping = loadSetting (settings.loopMode) >= LoopMode::loop;
    const std::uint64_t fadeFrames = crossfadeFrames;
    // This is the same first fade frame that fillCrossfadeBuffer reads from.
    const std::uint64_t fadeFrom = fadeFrames > 0 ? std::min (settings.loopStart, numFrames) - fadeFrames : 0;
    const std::string where = std::to_string (settings.startFrame) + "|" + (looping ? "loop " + std::to_string (settings.loopStart)
                                  + "-" + std::to_string (std::min (settings.loopEnd, numFrames)) : std::string ("once"))
                            + "|fade " + std::to_string (fadeFrom) + "+" + std::to_string (fadeFrames);
    const std::string key = sharingKey ("preload", 0, frames, sixteenBit);
    return key.empty() ? key : key + "|" + where;
}

void MZone::usePreload (std::shared_ptr<const MSampleFrames> frames, const PreloadLayout& layout)
{
    memory = std::move (frames);
    // The raw pointers stay valid for as long as memory holds the frames.
    int16Frames = memory->int16Frames.get();
    floatFrames = memory->floatFrames.get();
    storedFrames = layout.stored;
    directFrames = layout.direct;
    holdsPreload = true;
    // A layout that is not compact leaves preloadHead and preloadPeriod at the zeros freeMemory
    // set, so getFrame returns silence past directFrames.
    if (layout.compact)
    {
        preloadHead = layout.head;
        preloadPeriod = layout.period;
    }
}

template <typename Sample>
bool MZone::fillPreload (const PreloadLayout& layout, MLoadMemory* loadMemory)
{
    const std::uint64_t bytes = bytesOf (layout.stored, channels, sizeof (Sample));
    // Bytes are reserved before allocating, and given back if the allocation fails.
    if (loadMemory != nullptr && ! loadMemory->reserve (bytes))
        return false;
    auto frames = allocateFrames<Sample> (layout.stored, channels);
    if (frames == nullptr)
    {
        if (loadMemory != nullptr)
            loadMemory->release (bytes);
        return false;
    }

    // Only the direct frames are read; in a compact layout that is the head and one faded pass.
    readStream (settings.startFrame, frames.get(), layout.direct, loadMemory);
    // A cancelled load keeps nothing; its bytes go back to the budget and the partly read frames
    // are discarded.
    if (loadMemory != nullptr && loadMemory->isCancelled())
    {
        loadMemory->release (bytes);
        return false;
    }

    auto made = std::make_shared<MSampleFrames>();
    if constexpr (std::is_same<Sample, std::int16_t>::value)
        made->int16Frames = std::move (frames);
    else
        made->floatFrames = std::move (frames);
    usePreload (std::move (made), layout);
    // ownBytes is set only when a load counts the bytes.
    ownBytes = loadMemory != nullptr ? bytes : 0;
    return true;
}

bool MZone::preload (MLoadMemory* loadMemory)
{
    // A preload length of zero or less gives zero frames, and no key.
    const std::uint64_t frames = preloadFrames > 0 ? static_cast<std::uint64_t> (preloadFrames) : 0;

    // Zones of one load that preload the same frames of the same sample
    // hold one copy: an instrument may name one streamed sample in a
    // thousand zones. A zone asked again for the preload it holds keeps it.
    const std::string key = loadMemory != nullptr && frames > 0 && channels > 0 ? preloadSharingKey (frames) : std::string();
    // The preload already held under the same key is kept as it is.
    bool ok = ! key.empty() && key == preloadKey && memory != nullptr;

    if (! ok)
    {
        freeMemory (loadMemory);
        if (auto shared = key.empty() ? nullptr : loadMemory->find (key))
        {
            // The layout is recomputed, since everything it depends on is part of the key.
            usePreload (std::move (shared), planPreload (frames));
            preloadKey = key;
            ok = true;
        }
        else
        {
            // With zero frames, success only means the file could be prepared; nothing is stored.
            ok = prepareRead();
            if (ok && frames > 0)
            {
                const PreloadLayout layout = planPreload (frames);
                ok = sixteenBit ? fillPreload<std::int16_t> (layout, loadMemory) : fillPreload<float> (layout, loadMemory);
                if (ok && ! key.empty())
                {
                    // The load counts the shared preload from now on, not this zone.
                    loadMemory->keepWhileHeld (key, memory, ownBytes);
                    ownBytes = 0;
                    preloadKey = key;
                }
            }
        }
    }

    // Every path closes the file, whether or not anything was read.
    if (soundFile != nullptr)
        soundFile->close();
    readable = false;
    lastUse.store (now(), std::memory_order_relaxed);
    return ok;
}

bool MZone::loadAll (MLoadMemory* loadMemory)
{
    freeMemory (loadMemory);
    if (! prepareRead())
    {
        if (soundFile != nullptr)
            soundFile->close();
        return false;
    }

    // Zones of one load that name the same sample play the same frames.
    const std::string key = loadMemory != nullptr ? sharingKey ("whole", 0, numFrames, sixteenBit) : std::string();
    std::shared_ptr<const MSampleFrames> shared = key.empty() ? nullptr : loadMemory->find (key);
    bool ok = shared != nullptr;

    // Bytes are reserved for the width actually kept: 2 per sample for i16, 4 for f32.
    if (! ok && (loadMemory == nullptr || loadMemory->reserve (bytesOf (numFrames, channels, sixteenBit ? 2 : 4))))
    {
        // Not zeroed first: the read fills the memory, and only what it could
        // not deliver is silenced. Zeroing it all would double the memory
        // traffic of a load.
        auto made = std::make_shared<MSampleFrames>();
        // Only one of the two arrays is allocated; asking for zero frames gives the other an empty
        // pointer.
        made->int16Frames = allocateFrames<std::int16_t> (sixteenBit ? numFrames : 0, channels, false);
        made->floatFrames = allocateFrames<float> (sixteenBit ? 0 : numFrames, channels, false);
        ok = made->int16Frames != nullptr || made->floatFrames != nullptr;

        if (ok)
        {
            soundFile->seekToFrame (0);
            const auto samples = numFrames * static_cast<std::uint64_t> (channels);
            auto* int16 = made->int16Frames.get();
            float* floats = made->floatFrames.get();
            // got counts samples, not frames, because it is multiplied by the channel count for
            // the fills below.
            const auto got = (int16 != nullptr ? readSoundFile (int16, numFrames, 0, loadMemory)
                                               : readSoundFile (floats, numFrames, 0, loadMemory))
                           * static_cast<std::uint64_t> (channels);

            // A cancelled read is not the sample: nothing keeps or shares it,
            // and the rest of its memory is never touched.
            if (loadMemory != nullptr && loadMemory->isCancelled())
            {
                ok = false;
            }
            else
            {
                // Whatever the read did not deliver, for example a file shorter than its header
                // says, is set to zero.
                if (int16 != nullptr)
                    std::fill (int16 + got, int16 + samples, std::int16_t (0));
                else
                    std::fill (floats + got, floats + samples, 0.0f);
                shared = std::move (made);
                // Without a name to share it under, the frames are this zone's
                // alone; the load counts them until its end all the same.
                if (! key.empty())
                    loadMemory->keep (key, shared);
            }
        }
    }

    if (ok)
    {
        memory = std::move (shared);
        int16Frames = memory->int16Frames.get();
        floatFrames = memory->floatFrames.get();
        // The whole sample is stored, and all of it can be read directly.
        storedFrames = directFrames = numFrames;
    }

    soundFile->close();
    readable = false;
    return ok;
}

const void* MZone::getMemoryData() const
{
    // At most one of the two pointers is set; i16 is checked first.
    if (int16Frames != nullptr)
        return int16Frames;
    return floatFrames;
}

//==============================================================================
const void* MZone::getLoopTailData() const
{
    // As with the main frames, at most one tail pointer is set.
    if (tailInt16 != nullptr)
        return tailInt16;
    return tailFloats;
}

void MZone::dropLoopTail()
{
    tailMemory.reset();
    tailInt16 = nullptr;
    tailFloats = nullptr;
    tailFirst = tailFrames = 0;
}

template <typename Sample>
std::shared_ptr<const MSampleFrames> MZone::makeLoopTail (const FadeWindow& window) const
{
    // The array is not zeroed, because the copy below fills every element.
    auto frames = allocateFrames<Sample> (window.length, channels, false);
    if (frames == nullptr)
        return nullptr;
    const Sample* source = nullptr;
    if constexpr (std::is_same<Sample, std::int16_t>::value)
        source = int16Frames;
    else
        source = floatFrames;
    const auto perFrame = static_cast<std::uint64_t> (channels);
    // The window's frames are copied from the whole sample, then faded exactly as a stream read
    // would fade them.
    std::copy (source + window.first * perFrame, source + (window.first + window.length) * perFrame, frames.get());
    fadeSpan (frames.get(), 0, window.first, window.length, window);

    auto made = std::make_shared<MSampleFrames>();
    if constexpr (std::is_same<Sample, std::int16_t>::value)
        made->int16Frames = std::move (frames);
    else
        made->floatFrames = std::move (frames);
    return made;
}

// The faded frames that a stream reads at the loop's end, for a zone that
// holds the whole sample: zones of one load that fade the same frames of one
// sample alike hold one copy.
void MZone::fillLoopTail (MLoadMemory* loadMemory)
{
    dropLoopTail();
    // Only a non-streamed zone that holds the whole sample gets a tail.
    if (streaming || holdsPreload || (int16Frames == nullptr && floatFrames == nullptr))
        return;
    const FadeWindow window = fadeWindow();
    // The window must lie inside the stored frames.
    if (window.length == 0 || window.first + window.length > storedFrames)
        return;

    // This is the first buffer frame that the window uses: with 3000 fade frames, loopStart 3000
    // and bufferOffset 1000, it is frame 1000.
    const std::uint64_t fadeFrom = settings.loopStart - crossfadeFrames + window.bufferOffset;
    std::string key = loadMemory != nullptr ? sharingKey ("tail", window.first, window.length, int16Frames != nullptr) : std::string();
    if (! key.empty())
        key += "|from " + std::to_string (fadeFrom);
    std::shared_ptr<const MSampleFrames> shared = key.empty() ? nullptr : loadMemory->find (key);
    if (shared == nullptr)
    {
        // The tail is sized at the same sample width as the frames it copies.
        if (loadMemory != nullptr && ! loadMemory->reserve (bytesOf (window.length, channels, int16Frames != nullptr ? 2 : 4)))
            return;
        shared = int16Frames != nullptr ? makeLoopTail<std::int16_t> (window) : makeLoopTail<float> (window);
        if (shared == nullptr)
            return;
        // Without a name to share it under, the tail is this zone's alone;
        // the load counts it until its end all the same.
        if (! key.empty())
            loadMemory->keep (key, shared);
    }

    tailMemory = std::move (shared);
    tailInt16 = tailMemory->int16Frames.get();
    // Only one tail pointer is set; i16 is preferred.
    tailFloats = tailInt16 != nullptr ? nullptr : tailMemory->floatFrames.get();
    tailFirst = window.first;
    tailFrames = window.length;
}

//==============================================================================
MZone::DirectFrames MZone::getDirectFrames() const noexcept
{
    DirectFrames frames;
    // Nothing is offered for direct reading until frames are held.
    if (channels < 1 || channels > 2 || (int16Frames == nullptr && floatFrames == nullptr))
        return frames;
    frames.int16 = int16Frames;
    frames.floats = int16Frames != nullptr ? nullptr : floatFrames;
    frames.channels = channels;
    frames.count = storedFrames;
    // For a preload, only frames before directFrames and preloadFrames are direct; the passes
    // beyond them come through getFrame's wrap.
    if (holdsPreload)
        frames.count = std::min ({ storedFrames, directFrames, static_cast<std::uint64_t> (std::max (preloadFrames, 0)) });
    else if (tailFrames > 0)
    {
        // The faded tail replaces the frames of its window in the whole sample.
        frames.patchInt16 = tailInt16;
        frames.patchFloats = tailFloats;
        frames.patchFirst = tailFirst;
        frames.patchCount = tailFrames;
    }
    return frames;
}

void MZone::getFrame (std::int64_t frame, float& left, float& right) const noexcept
{
    left = right = 0.0f;
    // A zone with nothing stored plays silence.
    if (storedFrames == 0)
        return;

    std::uint64_t i = frame > 0 ? static_cast<std::uint64_t> (frame) : 0;
    if (holdsPreload)
    {
        // preloadFrames is at least 1 whenever a preload is held, so limit - 1 cannot wrap.
        const auto limit = static_cast<std::uint64_t> (preloadFrames);
        if (i >= limit)
            i = limit - 1;
        if (i >= directFrames)
        {
            if (preloadPeriod == 0)
                return; // past the sample's data
            // With head 500 and period 2000, frame 3200 maps to 500 + 2700 % 2000 = 1200.
            i = preloadHead + (i - preloadHead) % preloadPeriod;
            // A mapped frame outside the stored frames plays as silence.
            if (i >= storedFrames)
                return;
        }
    }
    else
    {
        // A frame past the end repeats the last stored frame.
        if (i >= storedFrames)
            i = storedFrames - 1;
        // The unsigned difference wraps when i is below tailFirst, which is why the second test is
        // needed.
        if (i - tailFirst < tailFrames && i >= tailFirst)
        {
            const std::uint64_t at = (i - tailFirst) * static_cast<std::uint64_t> (channels);
            if (tailInt16 != nullptr)
            {
                // i16 values are divided by 32768, giving the range -1 to just below 1.
                left = static_cast<float> (tailInt16[at]) / 32768.0f;
                // A mono frame is duplicated to the right channel.
                right = channels == 2 ? static_cast<float> (tailInt16[at + 1]) / 32768.0f : left;
            }
            else if (tailFloats != nullptr)
            {
                left = tailFloats[at];
                right = channels == 2 ? tailFloats[at + 1] : left;
            }
            return;
        }
    }

    // Frames are interleaved, so frame i starts at sample i x channels.
    const std::uint64_t at = i * static_cast<std::uint64_t> (channels);
    if (int16Frames != nullptr)
    {
        left = static_cast<float> (int16Frames[at]) / 32768.0f;
        right = channels == 2 ? static_cast<float> (int16Frames[at + 1]) / 32768.0f : left;
    }
    else if (floatFrames != nullptr)
    {
        left = floatFrames[at];
        right = channels == 2 ? floatFrames[at + 1] : left;
    }
}
