#include "engine/instrument/Instrument.h"

#include "engine/instrument/Group.h"
#include "engine/voices/StreamingVoice.h"
#include "engine/voices/Voice.h"
#include "engine/voices/VoiceMath.h"
#include "engine/instrument/Zone.h"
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

    createVoices();
    createDefaultGroup();

    registerStreamClient (this);
    startStreamThread();
}

void MInstrument::leaveStreaming (std::shared_ptr<void> keepAlive)
{
    setSuspended (true);
    unregisterStreamClient (this, std::move (keepAlive));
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
    applyFileStorage (settings);
}

void MInstrument::applySettings()
{
    renderEngine.applySettings();

    if (auto* d = getDelegate())
        d->parametersApplied();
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
    if (auto* d = getDelegate())
        d->groupStateChanged();
}

void MInstrument::deactivateGroup (MGroup* group)
{
    auto it = std::find (activeGroups.begin(), activeGroups.end(), group);
    if (it == activeGroups.end())
        return;
    activeGroups.erase (it);
    storeSetting (group->settings.active, 0);
    if (auto* d = getDelegate())
        d->groupStateChanged();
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
    renderEngine.reserveVoices (count);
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
    renderEngine.releaseVoices();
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
    renderEngine.setSampleRate (rate);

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

void MInstrument::setTempo (float newBpm, int newBeatsPerBar)
{
    if (std::fabs (static_cast<double> (newBpm) - static_cast<double> (bpm)) <= 0.1 && newBeatsPerBar == beatsPerBar)
        return;

    bpm = newBpm;
    beatsPerBar = newBeatsPerBar;
    renderEngine.setTempo (newBpm, newBeatsPerBar);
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

    // An instrument let go mid-pass stops at the next voice.
    for (auto* voice : voices)
    {
        if (isSuspended())
            return;
        static_cast<MDSVoice*> (voice)->serviceRefill();
    }
}
