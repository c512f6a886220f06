// The render: a block of every voice into the output pairs, with the
// engine's smoothed pitch, gain and pan, the LFO, the main pair's filter and
// the effects rack. Everything but the settings' share runs on the audio
// thread, under the structure lock.

#include "engine/render/RenderEngine.h"

#include "engine/instrument/Group.h"
#include "engine/instrument/Instrument.h"
#include "engine/instrument/SoundFile.h"
#include "engine/voices/Voice.h"
#include "engine/voices/VoiceMath.h"
#include "engine/instrument/Zone.h"

#include <algorithm>
#include <cmath>
#include <cstring>

MRenderEngine::MRenderEngine (MInstrument& owner)
    : instrument (owner), voiceScratch (std::make_unique<MVoiceScratch>())
{
    for (int p = 0; p < numOutputPairs; ++p)
        outputPairChannels[p].store (2 * p, std::memory_order_relaxed);
}

MRenderEngine::~MRenderEngine() = default;

void MRenderEngine::applySettings()
{
    auto& s = instrument.editSettings();

    float target = std::pow (10.0f, loadSetting (s.gain) / 20.0f);
    if (! (target >= 0.000001f))
        target = 0.0f;
    storeSetting (gainTarget, target);

    const float p = loadSetting (s.pan);
    const PanGains balance = panGains (p);
    storeSetting (panLeft, balance.left);
    storeSetting (panRight, balance.right);

    applyRateDependentSettings();
    lfo.setWaveform (loadSetting (s.lfoShape));

    effectsRack.setParameters (instrument.editSettings());
}

// The LFO increment and the output filter depend on the sample rate.
void MRenderEngine::applyRateDependentSettings()
{
    lfo.setRate (loadSetting (instrument.getSettings().lfoRate));

    if (loadSetting (instrument.getSettings().filterType) <= FilterType::none)
        return;

    requestFilterDesign();
}

void MRenderEngine::requestFilterDesign()
{
    filterRequests.fetch_add (1, std::memory_order_seq_cst);

    // The holder checks for new requests after it gives the role up, so a
    // request whose exchange failed is always served by someone.
    while (filterServed.load (std::memory_order_seq_cst) != filterRequests.load (std::memory_order_seq_cst))
    {
        if (filterDesigning.exchange (true, std::memory_order_acquire))
            return;
        const std::uint32_t requests = filterRequests.load (std::memory_order_seq_cst);
        designAndPublishFilter();
        filterServed.store (requests, std::memory_order_seq_cst);
        filterDesigning.store (false, std::memory_order_seq_cst);
    }
}

// Only the designer role's holder runs this.
void MRenderEngine::designAndPublishFilter()
{
    const int type = loadSetting (instrument.getSettings().filterType);
    if (type <= FilterType::none)
        return;

    const double rate = instrument.getSampleRate();

    // A cutoff beyond 0..1 from a file, or a low host rate, would put the
    // design at or above Nyquist, where the section is unstable and its
    // history fills with NaN for good: keep it below.
    MBiquad design;
    bool designed = false;
    const float cutoff = loadSetting (instrument.getSettings().cutoff);
    if (std::isfinite (cutoff))
    {
        const double wanted = 20.0 + static_cast<double> (cutoff) * 19980.0;
        const double frequency = std::trunc (std::clamp (wanted, 1.0, 0.49 * rate));
        designed = designBiquad (design, type - 1, frequency, rate, 1.0, 0.0);
    }

    // Types without a design pass the signal through.
    if (! designed)
    {
        design = MBiquad();
        design.b0 = 1.0f;
    }

    const int current = activeFilterBank.load (std::memory_order_relaxed);
    const int inUse = readingFilterBank.load (std::memory_order_seq_cst);
    int next = 0;
    while (next == current || next == inUse)
        ++next;
    filterBanks[next] = design;
    activeFilterBank.store (next, std::memory_order_seq_cst);
}

const MBiquad& MRenderEngine::getFilterCoefficients() const
{
    // Mark the bank before reading it, then make sure it is still the
    // published one, so no designer writes into it meanwhile.
    int published = activeFilterBank.load (std::memory_order_acquire);
    for (;;)
    {
        readingFilterBank.store (published, std::memory_order_seq_cst);
        const int again = activeFilterBank.load (std::memory_order_seq_cst);
        if (again == published)
            return filterBanks[published];
        published = again;
    }
}

// Audio thread, at the start of a block.
void MRenderEngine::resetOutputState() noexcept
{
    filterLeft.clearHistory();
    filterRight.clearHistory();
    effectsRack.reset();
}

void MRenderEngine::setSampleRate (float rate)
{
    effectsRack.prepare (rate);
    effectsRack.setTempo (instrument.getBpm(), instrument.getBeatsPerBar());
    effectsRack.setParameters (instrument.editSettings());
    lfo.setSampleRate (rate);

    // Values that depend on the rate follow it at once rather than at the
    // next settings change.
    applyRateDependentSettings();
}

void MRenderEngine::setTempo (float bpm, int beatsPerBar)
{
    effectsRack.setTempo (bpm, beatsPerBar);

    if (loadSetting (instrument.getSettings().delayOn) != 0)
        effectsRack.setParameters (instrument.editSettings());
}

void MRenderEngine::setOutputPairChannel (int pair, int channel)
{
    if (pair >= 1 && pair < numOutputPairs)
        outputPairChannels[pair].store (channel, std::memory_order_relaxed);
}

void MRenderEngine::reserveVoices (std::int32_t count)
{
    soundingVoices.reset (new MVoice*[static_cast<std::size_t> (count) + 1]());
}

void MRenderEngine::releaseVoices() noexcept
{
    soundingVoices.reset();
}

std::vector<MRenderEngine::StalledFile> MRenderEngine::getStalledFiles()
{
    std::vector<StalledFile> files;
    const MInstrument::ScopedStructureTry structure (instrument);
    if (! structure)
        return files;
    for (const MGroup* group : instrument.groups)
    {
        for (int z = 0; z < group->getNumZones(); ++z)
        {
            const MZone* zone = group->getZone (z);
            if (zone == nullptr || zone->getStreamTimeOuts() == 0 || zone->getSoundFile() == nullptr)
                continue;
            const StalledFile file { zone->getSoundFile()->getPath(),
                                     dynamic_cast<const MEmbeddedSoundFile*> (zone->getSoundFile()) != nullptr };
            if (std::find (files.begin(), files.end(), file) == files.end())
                files.push_back (file);
        }
    }
    return files;
}

//==============================================================================
double MRenderEngine::renderedMilliseconds() const
{
    return clockRate > 0.0 ? clockBaseMilliseconds + static_cast<double> (clockFrames + dispatchFrame) * 1000.0 / clockRate
                           : clockBaseMilliseconds;
}

//==============================================================================
void MRenderEngine::render (float* const* channels, int numChannels, int numFrames)
{
    if (! clearBlock (channels, numChannels, numFrames))
        return;

    // A load or restore owns the structure: stay silent and leave the events queued.
    const MInstrument::ScopedStructureTry structure (instrument);
    if (! structure)
        return;

    BlockOutput block;
    block.channels = channels;
    block.numChannels = numChannels;
    block.numFrames = numFrames;
    beginBlock (block);
    for (int frame = 0; frame < numFrames;)
    {
        const int count = beginRun (block, frame);
        computeRunControls (count);
        renderVoices (block, count);
        renderOutputStage (block, frame, count);
        frame += count;
    }
    endBlock (numFrames);
}

// Every channel starts silent; false when nothing more is to be rendered.
bool MRenderEngine::clearBlock (float* const* channels, int numChannels, int numFrames) noexcept
{
    if (channels == nullptr || numChannels <= 0 || numFrames <= 0)
        return false;

    for (int c = 0; c < numChannels; ++c)
        if (channels[c] != nullptr)
            std::fill (channels[c], channels[c] + numFrames, 0.0f);

    return ! instrument.isSuspended() && numChannels >= 2;
}

void MRenderEngine::beginBlock (BlockOutput& block)
{
    stallBudgetMicroseconds = std::int64_t { blockStallLimitMs } * 1000;
    instrument.applyGroupRequests();

    for (int p = 0; p < numOutputPairs; ++p)
    {
        const int channel = outputPairChannels[p].load (std::memory_order_relaxed);
        // Compared with the block's channels: 2 x bus + 1 could overflow.
        block.pairChannel[p] = p >= 1 && channel >= 2 && channel < block.numChannels - 1 ? channel : -1;
    }

    if (outputResetPending.exchange (false, std::memory_order_acq_rel))
        resetOutputState();

    // A new rate counts from the time reached so far.
    const double rate = static_cast<double> (instrument.getSampleRate());
    if (rate != clockRate)
    {
        dispatchFrame = 0;
        clockBaseMilliseconds = renderedMilliseconds();
        clockFrames = 0;
        clockRate = rate;
    }

    if (fastReleasePending.exchange (false, std::memory_order_acq_rel))
        instrument.midiDispatcher.fastReleaseAllVoices();
}

// Dispatches the events due at the frame and returns the frames up to the
// one at which the next event becomes due (its offset, read as the due test
// reads it, or the block's last frame).
int MRenderEngine::beginRun (BlockOutput& block, int frame)
{
    const int numFrames = block.numFrames;
    MMidiDispatcher& dispatcher = instrument.midiDispatcher;
    const std::uint64_t dispatchedBefore = dispatcher.getDispatchedEventCount();
    dispatcher.processMidiEvents (frame, frame == numFrames - 1);
    // Only dispatch starts a voice: the pool is scanned again only then.
    if (frame == 0 || dispatcher.getDispatchedEventCount() != dispatchedBefore)
    {
        block.soundingCount = 0;
        for (std::int32_t v = 0; v < instrument.voiceArraySize; ++v)
            if (instrument.voiceArray[static_cast<std::size_t> (v)]->isPlaying())
                soundingVoices[static_cast<std::size_t> (block.soundingCount++)] = instrument.voiceArray[static_cast<std::size_t> (v)];
    }

    int runEnd = std::min (numFrames, frame + maxRunFrames);
    if (const MMidiEvent* next = dispatcher.peekNextEvent())
    {
        const auto offset = static_cast<std::uint32_t> (next->sampleOffset);
        const auto last = static_cast<std::uint32_t> (numFrames - 1);
        runEnd = std::min (runEnd, static_cast<int> (std::min (offset, last)));
    }
    return std::max (runEnd - frame, 1);
}

// The engine's pitch, gain, LFO and pan for every frame of the run.
void MRenderEngine::computeRunControls (int count)
{
    RunControls& run = *runControls;
    for (int t = 0; t < count; ++t)
    {
        pitchChanging = pitchRatio != pitchRatioTarget;
        if (pitchChanging)
            pitchRatio = stepToward (pitchRatio, pitchRatioTarget, 0.01f);

        // Targets are published by whichever thread applies the instrument.getSettings().
        const float target = loadSetting (gainTarget);
        gainCurrent = stepToward (gainCurrent, target, 0.01f);

        const float lfoValue = lfo.tick();
        lfo.lastValue = lfoValue;

        const float depth = loadSetting (instrument.getSettings().lfoDepth);
        switch (loadSetting (instrument.getSettings().lfoTarget))
        {
            case LfoTarget::expression:
                gainCurrent = static_cast<float> (std::fabs (0.5 + 0.5 * static_cast<double> (depth) * static_cast<double> (lfoValue)));
                break;
            case LfoTarget::pan:
            {
                const float p = lfoValue * depth;
                storeSetting (instrument.editSettings().pan, p);
                const PanGains balance = panGains (p);
                storeSetting (panLeft, balance.left);
                storeSetting (panRight, balance.right);
                break;
            }
            default:
                break;
        }

        run.pitchRatio[t] = pitchRatio;
        run.pitchChanging[t] = pitchChanging;
        run.lfoValue[t] = lfoValue;
        run.gain[t] = gainCurrent;
        run.panLeft[t] = loadSetting (panLeft);
        run.panRight[t] = loadSetting (panRight);
    }
}

// Every sounding voice, in pool order, into the main pair's mix and its
// group pair's mix.
void MRenderEngine::renderVoices (BlockOutput& block, int count)
{
    RunControls& run = *runControls;
    std::fill (pairMix[0].left, pairMix[0].left + count, 0.0f);
    std::fill (pairMix[0].right, pairMix[0].right + count, 0.0f);
    std::fill (std::begin (block.pairUsed), std::end (block.pairUsed), false);

    for (std::int32_t v = 0; v < block.soundingCount; ++v)
    {
        MVoice* voice = soundingVoices[static_cast<std::size_t> (v)];
        // A voice that falls silent stays so until the next dispatch.
        for (int t = 0; t < count && voice->isPlaying();)
        {
            // The voice's group pair, when it has one among the channels.
            PairMix* bus = nullptr;
            if (MZone* zone = voice->getZone())
            {
                if (MGroup* group = zone->getGroup())
                {
                    const int pair = loadSetting (group->settings.outputPair);
                    if (pair >= 1 && pair < numOutputPairs && block.pairChannel[pair] >= 0)
                    {
                        bus = &pairMix[pair];
                        if (! block.pairUsed[pair])
                        {
                            block.pairUsed[pair] = true;
                            std::fill (bus->left, bus->left + count, 0.0f);
                            std::fill (bus->right, bus->right + count, 0.0f);
                        }
                    }
                }
            }

            const MVoiceRun voiceRun { run.pitchChanging, run.pitchRatio, run.lfoValue, pairMix[0].left, pairMix[0].right,
                                       bus != nullptr ? bus->left : nullptr, bus != nullptr ? bus->right : nullptr,
                                       voiceScratch.get() };
            t = voice->renderRun (t, count, voiceRun);
        }
    }

    // The engine shows the run's last frame from here on.
    pitchRatio = run.pitchRatio[count - 1];
    pitchChanging = run.pitchChanging[count - 1];
    lfo.lastValue = run.lfoValue[count - 1];
}

namespace
{
// Adds a pair's mix to its channels with the engine's gain and pan.
void addWithGainAndPan (const float* __restrict mixLeft, const float* __restrict mixRight, const float* __restrict gain,
                        const float* __restrict panLeft, const float* __restrict panRight, float* __restrict left,
                        float* __restrict right, int count) noexcept
{
    for (int t = 0; t < count; ++t)
    {
        left[t] += mixLeft[t] * gain[t] * panLeft[t];
        right[t] += mixRight[t] * gain[t] * panRight[t];
    }
}

// The clip, when on, and the finite check of one pair: the clip lets NaN
// through, and without it an infinity passes; neither reaches the host.
void finishPair (float* __restrict left, float* __restrict right, int count, bool clip) noexcept
{
    if (clip)
        for (int t = 0; t < count; ++t)
        {
            left[t] = std::min (std::max (left[t], -1.0f), 1.0f);
            right[t] = std::min (std::max (right[t], -1.0f), 1.0f);
        }
    // On the bits, without a branch, so that it goes several frames at a
    // time: a value is finite unless all its exponent bits are set.
    constexpr std::uint32_t exponent = 0x7f800000u;
    for (int t = 0; t < count; ++t)
    {
        std::uint32_t l, r;
        std::memcpy (&l, left + t, sizeof (l));
        std::memcpy (&r, right + t, sizeof (r));
        const std::uint32_t keep = static_cast<std::uint32_t> ((l & exponent) != exponent && (r & exponent) != exponent);
        l &= 0u - keep;
        r &= 0u - keep;
        std::memcpy (left + t, &l, sizeof (l));
        std::memcpy (right + t, &r, sizeof (r));
    }
}
} // namespace

// The mixes into the channels with the engine's gain and pan; then the main
// pair's filter and effects; then clip and finite check on every pair that
// holds anything (the others are silent and stay so).
void MRenderEngine::renderOutputStage (BlockOutput& block, int frame, int count)
{
    const RunControls& run = *runControls;
    float* const* channels = block.channels;
    float* const left = channels[0] + frame;
    float* const right = channels[1] + frame;
    addWithGainAndPan (pairMix[0].left, pairMix[0].right, run.gain, run.panLeft, run.panRight, left, right, count);

    int pairs[2 * numOutputPairs + 1];
    int pairCount = 0;
    auto useChannelPair = [&] (int pair) {
        if (2 * pair + 1 < block.numChannels && std::find (pairs, pairs + pairCount, pair) == pairs + pairCount)
            pairs[pairCount++] = pair;
    };
    for (int p = 1; p < numOutputPairs; ++p)
    {
        if (! block.pairUsed[p])
            continue;
        const int channel = block.pairChannel[p];
        addWithGainAndPan (pairMix[p].left, pairMix[p].right, run.gain, run.panLeft, run.panRight, channels[channel] + frame,
                           channels[channel + 1] + frame, count);
        useChannelPair (channel / 2);
        useChannelPair ((channel + 1) / 2);
    }

    if (loadSetting (instrument.getSettings().filterType) > FilterType::none)
    {
        const MBiquad& coefficients = getFilterCoefficients();
        for (int t = 0; t < count; ++t)
        {
            float l = filterLeft.processWith (coefficients, left[t]);
            float r = filterRight.processWith (coefficients, right[t]);
            // Its history would keep a value that is not a number for good.
            if (! (std::isfinite (l) && std::isfinite (r)))
            {
                filterLeft.clearHistory();
                filterRight.clearHistory();
                l = r = 0.0f;
            }
            left[t] = l;
            right[t] = r;
        }
    }
    for (int t = 0; t < count; ++t)
        effectsRack.process (left[t], right[t]);

    const bool clip = loadSetting (instrument.getSettings().clip) != 0;
    finishPair (left, right, count, clip);
    for (int i = 0; i < pairCount; ++i)
        if (pairs[i] != 0)
            finishPair (channels[2 * pairs[i]] + frame, channels[2 * pairs[i] + 1] + frame, count, clip);
}

void MRenderEngine::endBlock (int numFrames)
{
    clockFrames += numFrames;
    dispatchFrame = 0;
}
