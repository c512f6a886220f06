#include "engine/Instrument.h"

#include "engine/Group.h"
#include "engine/StreamingVoice.h"
#include "engine/Voice.h"
#include "engine/VoiceMath.h"
#include "engine/Zone.h"
#include "platform/Platform.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace
{
// Largest voice pool a file may ask for; more only costs memory.
constexpr std::int32_t maximumVoiceCount = 1024;

}

MInstrument::MInstrument()
    : random (static_cast<std::uint64_t> (std::chrono::steady_clock::now().time_since_epoch().count())
              ^ static_cast<std::uint64_t> (reinterpret_cast<std::uintptr_t> (this)))
{
    settings = makeDefaultSettings();
    setDefaultSettings();

    std::fill (std::begin (noteOnVelocity), std::end (noteOnVelocity), std::uint8_t (127));
    std::fill (std::begin (noteOnTime), std::end (noteOnTime), 0.0);
    std::fill (std::begin (controllerValues), std::end (controllerValues), std::uint8_t (0));
    for (int p = 0; p < numOutputPairs; ++p)
        outputPairChannels[p].store (2 * p, std::memory_order_relaxed);

    voiceScratch = std::make_unique<MVoiceScratch>();
    createVoices();
    createDefaultGroup();

    registerStreamClient (this);
    startStreamThread();
}

MInstrument::~MInstrument()
{
    setSuspended (true);

    // After this the streaming thread is outside run() for good.
    unregisterStreamClient (this);
    stopStreamThread();

    {
        ScopedStructureChange change (*this);
        clear();
        deleteVoices();
    }
}

//==============================================================================
void MInstrument::setDefaultSettings()
{
    applyDefaultSettings (settings);

    name = "Untitled";
    vendor = "Velkorn";
    image.reset();
    imageSize = 0;
    layout = builtInLayoutText;
}

void MInstrument::applyFileSettings()
{
    settings.streamLength = settings.fileStreamLength;
    settings.sixteenBit = settings.fileSixteenBit;
    settings.streaming = settings.fileStreaming;
    settings.voiceCount = settings.fileVoiceCount;
}

void MInstrument::applySettings()
{
    auto& s = settings;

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

    effectsRack.setParameters (settings);

    if (delegate != nullptr)
        delegate->parametersApplied();
}

// The LFO increment and the output filter depend on the sample rate.
void MInstrument::applyRateDependentSettings()
{
    lfo.setRate (loadSetting (settings.lfoRate));

    if (loadSetting (settings.filterType) <= FilterType::none)
        return;

    requestFilterDesign();
}

void MInstrument::requestFilterDesign()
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
void MInstrument::designAndPublishFilter()
{
    const int type = loadSetting (settings.filterType);
    if (type <= FilterType::none)
        return;

    const double rate = getSampleRate();

    // A cutoff beyond 0..1 from a file, or a low host rate, would put the
    // design at or above Nyquist, where the section is unstable and its
    // history fills with NaN for good: keep it below.
    MBiquad design;
    bool designed = false;
    const float cutoff = loadSetting (settings.cutoff);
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

const MBiquad& MInstrument::getFilterCoefficients() const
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
void MInstrument::resetOutputState() noexcept
{
    filterLeft.clearHistory();
    filterRight.clearHistory();
    effectsRack.reset();
}

//==============================================================================
MGroup* MInstrument::getGroup (int index) const
{
    return index >= 0 && index < getNumGroups() ? groups[static_cast<std::size_t> (index)] : nullptr;
}

MGroup* MInstrument::addGroup (const std::string& groupName)
{
    auto* group = new MGroup (this);
    group->name = groupName;
    groups.push_back (group);
    // Every group may become active from the audio thread: room for all of them.
    activeGroups.reserve (groups.size());
    selectedGroup = group;
    return group;
}

void MInstrument::selectGroup (int index)
{
    selectedGroup = getGroup (index);
}

int MInstrument::getSelectedGroupIndex() const
{
    MGroup* const selected = selectedGroup.load (std::memory_order_acquire);
    if (selected == nullptr)
        return -1;
    auto it = std::find (groups.begin(), groups.end(), selected);
    return it == groups.end() ? -1 : static_cast<int> (it - groups.begin());
}

bool MInstrument::isGroupActive (MGroup* group) const
{
    return std::find (activeGroups.begin(), activeGroups.end(), group) != activeGroups.end();
}

void MInstrument::activateGroup (MGroup* group)
{
    if (group == nullptr || isGroupActive (group))
        return;
    activeGroups.push_back (group);
    storeSetting (group->settings.active, 1);
    if (delegate != nullptr)
        delegate->groupStateChanged();
}

void MInstrument::deactivateGroup (MGroup* group)
{
    auto it = std::find (activeGroups.begin(), activeGroups.end(), group);
    if (it == activeGroups.end())
        return;
    activeGroups.erase (it);
    storeSetting (group->settings.active, 0);
    if (delegate != nullptr)
        delegate->groupStateChanged();
}

void MInstrument::clearActiveGroups()
{
    for (auto* group : activeGroups)
        storeSetting (group->settings.active, 0);
    activeGroups.clear();
}

bool MInstrument::requestGroupActivation (int index)
{
    return queueGroupRequest (GroupChange::activate, index);
}

bool MInstrument::requestGroupDeactivation (int index)
{
    return queueGroupRequest (GroupChange::deactivate, index);
}

bool MInstrument::requestGroupSelection (int index)
{
    const ScopedStructureTry structure (*this);
    if (! structure || getGroup (index) == nullptr)
        return false;

    {
        std::lock_guard<std::mutex> guard (groupRequestWriters);
        const std::uint32_t position = groupRequestTail.load (std::memory_order_relaxed);
        selectionRequest.store ((static_cast<std::uint64_t> (position) << 32) | static_cast<std::uint32_t> (index + 1),
                                std::memory_order_release);
    }

    // The selected group and the active flags belong to the editor's side
    // and show the choice whether or not the render runs; the flags already
    // say what the render will make of the active list.
    selectGroup (index);
    for (int i = 0; i < getNumGroups(); ++i)
        storeSetting (groups[static_cast<std::size_t> (i)]->settings.active, static_cast<std::int32_t> (i == index ? 1 : 0));
    return true;
}

bool MInstrument::queueGroupRequest (GroupChange change, int index)
{
    // While a load replaces the groups, an index would name a group of the
    // instrument that is going away.
    const ScopedStructureTry structure (*this);
    if (! structure)
        return false;

    if (getGroup (index) == nullptr)
        return false;

    std::lock_guard<std::mutex> guard (groupRequestWriters);
    const std::uint32_t tail = groupRequestTail.load (std::memory_order_relaxed);
    if (tail - groupRequestHead.load (std::memory_order_acquire) >= groupRequestCapacity)
        return false;
    groupRequests[tail % groupRequestCapacity] = { change, static_cast<std::int32_t> (index) };
    groupRequestTail.store (tail + 1, std::memory_order_release);
    return true;
}

// Audio thread, at the start of a block. The active list has room for every
// group (addGroup reserves it), so nothing here allocates.
void MInstrument::applyGroupRequests()
{
    std::uint32_t head = groupRequestHead.load (std::memory_order_relaxed);
    std::uint32_t tail = groupRequestTail.load (std::memory_order_acquire);

    // Taken after the tail was read: every request before a selection that
    // is seen here is visible too, and any request after it that the tail
    // covers stays after it. A selection seen by an earlier block left
    // nothing behind it, so its position is never before the head.
    const std::uint64_t selection = selectionRequest.exchange (0, std::memory_order_acq_rel);
    if (selection != 0)
    {
        std::uint32_t position = static_cast<std::uint32_t> (selection >> 32);
        if (position - head > groupRequestCapacity)
            position = head;
        // The requests before the selection change nothing it leaves.
        if (position - head > tail - head)
            tail = position;
        head = position;
        if (MGroup* group = getGroup (static_cast<int> (static_cast<std::uint32_t> (selection)) - 1))
        {
            clearActiveGroups();
            activateGroup (group);
        }
    }

    for (; head != tail; ++head)
    {
        const GroupRequest request = groupRequests[head % groupRequestCapacity];
        MGroup* group = getGroup (request.index);
        if (group == nullptr)
            continue;
        switch (request.change)
        {
            case GroupChange::activate:
                activateGroup (group);
                break;
            case GroupChange::deactivate:
                deactivateGroup (group);
                break;
        }
    }
    groupRequestHead.store (head, std::memory_order_release);
}

void MInstrument::clear()
{
    selectedGroup = nullptr;
    activeGroups.clear();
    // Requests name groups by index: they do not carry over to other groups.
    // Requesters and the render are kept out here, so this thread may
    // consume them.
    groupRequestHead.store (groupRequestTail.load (std::memory_order_acquire), std::memory_order_release);
    selectionRequest.store (0, std::memory_order_release);
    for (auto* group : groups)
        delete group;
    groups.clear();
    if (instrumentFile != nullptr)
    {
        std::fclose (instrumentFile);
        instrumentFile = nullptr;
    }
    image.reset();
    imageSize = 0;
}

void MInstrument::createDefaultGroup()
{
    clear();
    auto* group = addGroup ("Default Group");
    activateGroup (group);
    selectedGroup = getGroup (0);
    setDefaultSettings();
    applySettings();
}

//==============================================================================
void MInstrument::createVoices()
{
    deleteVoices();

    // A negative count in a file gives an empty pool; an absurd one is capped.
    const std::int32_t count = std::clamp (settings.voiceCount, std::int32_t (0), maximumVoiceCount);
    const bool streamingPool = settings.streaming != 0;

    voiceArray.reset (new MVoice*[static_cast<std::size_t> (count) + 1]());
    soundingVoices.reset (new MVoice*[static_cast<std::size_t> (count) + 1]());
    voiceArraySize = count;
    voices.reserve (static_cast<std::size_t> (count));

    for (std::int32_t i = 0; i < count; ++i)
    {
        MVoice* voice;
        if (streamingPool)
        {
            auto* streamingVoice = new MDSVoice();
            streamingVoice->allocateBuffers (settings);
            voice = streamingVoice;
        }
        else
        {
            voice = new MVoice();
        }
        voices.push_back (voice);
        voiceArray[static_cast<std::size_t> (i)] = voice;
    }

    // The refill and the render decide the voice kind from this, never from
    // the live settings field.
    poolStreaming = streamingPool;
}

void MInstrument::deleteVoices()
{
    for (auto* voice : voices)
    {
        voice->stop();
        delete voice;
    }
    voices.clear();
    voiceArray.reset();
    soundingVoices.reset();
    voiceArraySize = 0;
}

MVoice* MInstrument::getVoice (int index) const
{
    return index >= 0 && index < getNumVoices() ? voices[static_cast<std::size_t> (index)] : nullptr;
}

//==============================================================================
void MInstrument::setSampleRate (float rate)
{
    if (! (rate > 0.0f) || ! std::isfinite (rate))
        return;

    sampleRate.store (rate, std::memory_order_relaxed);
    effectsRack.prepare (rate);
    effectsRack.setTempo (bpm, beatsPerBar);
    effectsRack.setParameters (settings);
    lfo.setSampleRate (rate);

    // Values that depend on the rate follow it at once rather than at the
    // next settings change.
    applyRateDependentSettings();

    if (isSuspended())
        return;

    // A load holding the structure recomputes the zones when it finishes.
    zonesNeedUpdate.store (true, std::memory_order_release);
    const ScopedStructureTry structure (*this);
    if (structure && zonesNeedUpdate.exchange (false, std::memory_order_acq_rel))
        updateAllGroupZones();
}

void MInstrument::updateAllGroupZones()
{
    for (auto* group : groups)
        group->updateZones();
}

void MInstrument::setOutputPairChannel (int pair, int channel)
{
    if (pair >= 1 && pair < numOutputPairs)
        outputPairChannels[pair].store (channel, std::memory_order_relaxed);
}

void MInstrument::setTempo (float newBpm, int newBeatsPerBar)
{
    if (std::fabs (static_cast<double> (newBpm) - static_cast<double> (bpm)) <= 0.1 && newBeatsPerBar == beatsPerBar)
        return;

    bpm = newBpm;
    beatsPerBar = newBeatsPerBar;
    effectsRack.setTempo (newBpm, newBeatsPerBar);

    if (loadSetting (settings.delayOn) != 0)
        effectsRack.setParameters (settings);
}

//==============================================================================
void MInstrument::lockStructure()
{
    structureMutex.lock();
}

bool MInstrument::tryLockStructure()
{
    return structureMutex.try_lock();
}

bool MInstrument::tryLockStructureShared()
{
    return structureMutex.try_lock_shared();
}

void MInstrument::unlockStructureShared()
{
    structureMutex.unlock_shared();
}

void MInstrument::unlockStructure()
{
    // Whoever releases the structure applies a sample-rate change that could
    // not reach the zones while it was held.
    if (zonesNeedUpdate.exchange (false, std::memory_order_acq_rel) && ! isSuspended())
        updateAllGroupZones();
    structureMutex.unlock();
}

//==============================================================================
void MInstrument::run()
{
    // The pool's kind decides, never the live setting: a streaming flag read
    // from a file takes effect only once the pool is rebuilt.
    if (isSuspended())
        return;

    // A load or restore owns the structure: its requests are served later.
    const ScopedStructureTry structure (*this);
    if (! structure || ! poolStreaming)
        return;

    for (auto* voice : voices)
        static_cast<MDSVoice*> (voice)->serviceRefill();
}

//==============================================================================
void MInstrument::queueMidiEvent (int type, int channel, int data1, int data2, int sampleOffset)
{
    MMidiEvent event;
    event.status = static_cast<std::uint8_t> ((type & 0xf0) | (channel & 0x0f));
    // Data bytes are seven bits; masking keeps 128-entry tables safe.
    event.data1 = static_cast<std::uint8_t> (data1 & 0x7f);
    event.data2 = static_cast<std::uint8_t> (data2 & 0x7f);
    event.sampleOffset = sampleOffset == -1 ? offsetFromBlockStart() : sampleOffset;
    eventQueue.push (event);
}

// Due in the next block as far from its start as now is from this one's.
std::int32_t MInstrument::offsetFromBlockStart() const
{
    const double elapsed = static_cast<double> (platform::timeGetTime()) - blockStartTime.load (std::memory_order_acquire);
    const double frames = elapsed * static_cast<double> (getSampleRate()) / 1000.0;
    return frames > 2147483647.0 ? 2147483647 : frames < -2147483647.0 ? -2147483647 : static_cast<std::int32_t> (frames);
}

void MInstrument::queueMidiMessage (const std::uint8_t* message, int sampleOffset)
{
    queueMidiEvent (message[0] & 0xf0, message[0] & 0x0f, message[1], message[2], sampleOffset);
}

int MInstrument::getNumPendingEvents() const
{
    return static_cast<int> (eventQueue.size());
}

double MInstrument::renderedMilliseconds() const
{
    return clockRate > 0.0 ? clockBaseMilliseconds + static_cast<double> (clockFrames + dispatchFrame) * 1000.0 / clockRate
                           : clockBaseMilliseconds;
}

void MInstrument::processMidiEvents (int frameIndex, bool flushAll)
{
    dispatchFrame = frameIndex;
    if (frameIndex == 0)
    {
        blockStartTime.store (static_cast<double> (platform::timeGetTime()), std::memory_order_release);
        // The working list has room for a whole queue, so nothing allocates.
        workingCount = static_cast<std::int32_t> (eventQueue.takeAll (workingList.get()));
        nextEvent = 0;
    }

    const auto count = workingCount;
    while (nextEvent < count)
    {
        const MMidiEvent& event = workingList[static_cast<std::size_t> (nextEvent)];
        if (! flushAll && static_cast<std::uint32_t> (event.sampleOffset) > static_cast<std::uint32_t> (frameIndex))
            return;
        ++nextEvent;
        ++dispatchedEvents;
        dispatchMidiEvent (event);
    }

    if (count > 0)
    {
        workingCount = 0;
        nextEvent = 0;
    }
}

//==============================================================================
void MInstrument::render (float* const* channels, int numChannels, int numFrames)
{
    if (! clearBlock (channels, numChannels, numFrames))
        return;

    // A load or restore owns the structure: stay silent and leave the events queued.
    const ScopedStructureTry structure (*this);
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
bool MInstrument::clearBlock (float* const* channels, int numChannels, int numFrames) noexcept
{
    if (channels == nullptr || numChannels <= 0 || numFrames <= 0)
        return false;

    for (int c = 0; c < numChannels; ++c)
        if (channels[c] != nullptr)
            std::fill (channels[c], channels[c] + numFrames, 0.0f);

    return ! isSuspended() && numChannels >= 2;
}

void MInstrument::beginBlock (BlockOutput& block)
{
    applyGroupRequests();

    for (int p = 0; p < numOutputPairs; ++p)
    {
        const int channel = outputPairChannels[p].load (std::memory_order_relaxed);
        // Compared with the block's channels: 2 x bus + 1 could overflow.
        block.pairChannel[p] = p >= 1 && channel >= 2 && channel < block.numChannels - 1 ? channel : -1;
    }

    if (outputResetPending.exchange (false, std::memory_order_acq_rel))
        resetOutputState();

    // A new rate counts from the time reached so far.
    const double rate = static_cast<double> (getSampleRate());
    if (rate != clockRate)
    {
        dispatchFrame = 0;
        clockBaseMilliseconds = renderedMilliseconds();
        clockFrames = 0;
        clockRate = rate;
    }

    if (fastReleasePending.exchange (false, std::memory_order_acq_rel))
        fastReleaseAllVoices();
}

// Dispatches the events due at the frame and returns the frames up to the
// one at which the next event becomes due (its offset, read as the due test
// reads it, or the block's last frame).
int MInstrument::beginRun (BlockOutput& block, int frame)
{
    const int numFrames = block.numFrames;
    const std::uint64_t dispatchedBefore = dispatchedEvents;
    processMidiEvents (frame, frame == numFrames - 1);
    // Only dispatch starts a voice: the pool is scanned again only then.
    if (frame == 0 || dispatchedEvents != dispatchedBefore)
    {
        block.soundingCount = 0;
        for (std::int32_t v = 0; v < voiceArraySize; ++v)
            if (voiceArray[static_cast<std::size_t> (v)]->isSounding())
                soundingVoices[static_cast<std::size_t> (block.soundingCount++)] = voiceArray[static_cast<std::size_t> (v)];
    }

    int runEnd = std::min (numFrames, frame + maxRunFrames);
    if (nextEvent < workingCount)
    {
        const auto offset = static_cast<std::uint32_t> (workingList[static_cast<std::size_t> (nextEvent)].sampleOffset);
        const auto last = static_cast<std::uint32_t> (numFrames - 1);
        runEnd = std::min (runEnd, static_cast<int> (std::min (offset, last)));
    }
    return std::max (runEnd - frame, 1);
}

// The engine's pitch, gain, LFO and pan for every frame of the run.
void MInstrument::computeRunControls (int count)
{
    RunControls& run = *runControls;
    for (int t = 0; t < count; ++t)
    {
        pitchChanging = pitchRatio != pitchRatioTarget;
        if (pitchChanging)
            pitchRatio = stepToward (pitchRatio, pitchRatioTarget, 0.01f);

        // Targets are published by whichever thread applies the settings.
        const float target = loadSetting (gainTarget);
        gainCurrent = stepToward (gainCurrent, target, 0.01f);

        const float lfoValue = lfo.tick();
        lfo.lastValue = lfoValue;

        const float depth = loadSetting (settings.lfoDepth);
        switch (loadSetting (settings.lfoTarget))
        {
            case LfoTarget::expression:
                gainCurrent = static_cast<float> (std::fabs (0.5 + 0.5 * static_cast<double> (depth) * static_cast<double> (lfoValue)));
                break;
            case LfoTarget::pan:
            {
                const float p = lfoValue * depth;
                storeSetting (settings.pan, p);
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
void MInstrument::renderVoices (BlockOutput& block, int count)
{
    RunControls& run = *runControls;
    std::fill (pairMix[0].left, pairMix[0].left + count, 0.0f);
    std::fill (pairMix[0].right, pairMix[0].right + count, 0.0f);
    std::fill (std::begin (block.pairUsed), std::end (block.pairUsed), false);

    for (std::int32_t v = 0; v < block.soundingCount; ++v)
    {
        MVoice* voice = soundingVoices[static_cast<std::size_t> (v)];
        // A voice that falls silent stays so until the next dispatch.
        for (int t = 0; t < count && voice->isSounding();)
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
void MInstrument::renderOutputStage (BlockOutput& block, int frame, int count)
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

    if (loadSetting (settings.filterType) > FilterType::none)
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

    const bool clip = loadSetting (settings.clip) != 0;
    finishPair (left, right, count, clip);
    for (int i = 0; i < pairCount; ++i)
        if (pairs[i] != 0)
            finishPair (channels[2 * pairs[i]] + frame, channels[2 * pairs[i] + 1] + frame, count, clip);
}

void MInstrument::endBlock (int numFrames)
{
    clockFrames += numFrames;
    dispatchFrame = 0;
}
