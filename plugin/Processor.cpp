#include "plugin/Processor.h"

#include "plugin/Parameters.h"

#include "engine/voices/Voice.h"
#include "platform/Platform.h"
#include "platform/ThreadWatch.h"

#include <algorithm>
#include <cstring>
#include <utility>

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

CZSP::BusesProperties CZSP::makeBuses()
{
    BusesProperties buses;
    buses = buses.withOutput ("Main", juce::AudioChannelSet::stereo(), true);
    for (int i = 1; i < 16; ++i)
        buses = buses.withOutput ("Aux " + juce::String (i), juce::AudioChannelSet::stereo(), true);
    return buses;
}

namespace
{
// Runs the action now where JUCE's GUI may be touched (the message thread,
// or its lock held), else posts it to the message thread. Without a
// message manager nothing runs: there is then no desktop to change.
template <typename Action>
void onMessageThread (Action&& action)
{
    if (juce::MessageManager::existsAndIsLockedByCurrentThread())
        action();
    else
        juce::MessageManager::callAsync (std::forward<Action> (action));
}
} // namespace

CZSP::CZSP()
    : juce::AudioProcessor (makeBuses())
{
    juce::PropertiesFile::Options options;
    options.applicationName = "pluginsettings";
    options.folderName = "Zarvel Sampler Player";
    options.filenameSuffix = "xml";
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.millisecondsBeforeSaving = 3000;
    options.ignoreCaseOfKeyNames = true;
    // Earlier versions kept the file in a visible folder of the home folder
    // (JUCE's default on Linux); it is taken over once, as it stands.
    settings = std::make_unique<CSettingsFile> (settingsFile (options), options, options.getDefaultFile());

    resetPeakLevels();

    // Denormals are flushed only inside processBlock, under a scoped guard:
    // the constructing thread is the host's, and its floating-point state
    // stays as the host set it.

    library.restoreFolders (CZSPLibrary::defaultInstrumentsFolder (getPluginFilePath()), *settings);

    // The host may construct on a thread of its own (VST3 on Linux does, while
    // JUCE's message thread runs): the look and feel is installed on the
    // message thread, before anything of ours draws there; an editor created
    // before that installs it itself.
    onMessageThread ([share = lookAndFeel] { share->install(); });

    // Made before any load is queued, so that the loader thread only reads it.
    juce::WeakReference<CZSP> { this };
    progressUpdater.action = [this] {
        if (auto* editor = getEditorLink())
            editor->setLoadingProgress (loadingFraction);
    };

    refreshPoll.startTimer (refreshPollMilliseconds);
    engine.setDelegate (this);
    lastLoadSucceeded = true;

    scanInstrumentFolders (library.getInstrumentFolders());

    setParameterTree (createParameterTree (*this));
}

CZSP::~CZSP()
{
    // A running load cancels at its next step (a sample is read in short
    // steps, a folder search looks between entries) and a pending folder
    // request answers empty, so the job ends promptly without the user or
    // the message thread, which is this thread. The loader thread is joined
    // without a time limit: a thread stopped by force would leave locks
    // held and the engine half changed.
    shuttingDown = true;
    refreshPoll.stopTimer();
    folderAnswered.signal();
    folderChooser.reset();
    if (loader->stop())
        juce::MessageManager::callAsync ([] { juce::MouseCursor::hideWaitCursor(); });
    masterReference.clear();

    // A load let go above, or a refill stuck for this engine, keeps it until
    // its read returns; neither reaches this processor again.
    engine.setDelegate (nullptr);
    engine.leaveStreaming (engineOwner);
    progressUpdater.cancelPendingUpdate();

    if (settings != nullptr)
    {
        settings->saveIfNeeded();
        settings.reset();
    }

    // Given back on the message thread too; the last holder takes it out of
    // the desktop.
    onMessageThread ([share = lookAndFeel] { share->release(); });
}

//==============================================================================
juce::File CZSP::settingsFile (const juce::PropertiesFile::Options& options)
{
    // Linux: $XDG_CONFIG_HOME or ~/.config. Windows: %APPDATA%, so that a
    // process (or a test) may point its settings elsewhere as on Linux.
    const auto folder = platform::userSettingsFolder();
    if (platform::utf16Length (folder) <= 0)
        return options.getDefaultFile();
    return juce::File (juce::String::fromUTF8 (folder.data(), static_cast<int> (folder.size())))
        .getChildFile (options.folderName)
        .getChildFile (options.applicationName).withFileExtension (options.filenameSuffix);
}

juce::String CZSP::getPluginFilePath()
{
    // A folder name that is not UTF-8 cannot be represented: no default folder then.
    const auto path = platform::modulePathContaining (reinterpret_cast<const void*> (&createPluginFilter));
    if (platform::utf16Length (path) < 0)
        return {};
    return juce::String::fromUTF8 (path.data(), static_cast<int> (path.size()));
}

//==============================================================================
void CZSP::prepareToPlay (double sampleRate, int)
{
    updateOutputPairChannels();
    engine.setSampleRate (static_cast<float> (sampleRate));

    hostPrepared = true;
    if (hostNewsPending.exchange (false))
        postCompletion ([] (CZSP& p) { p.tellHostValuesInForce (true); });
}

void CZSP::reset()
{
    engine.requestOutputReset();

    if (isBusy())
        return;
    const MInstrument::ScopedStructureTry structure (engine);
    if (! structure)
        return;

    for (int i = 0; i < engine.getNumVoices(); ++i)
        if (auto* voice = engine.getVoice (i); voice->isPlaying())
            voice->release();
}

//==============================================================================
CZSP::ScopedInstrumentChange::ScopedInstrumentChange (CZSP& processor) : owner (processor), engine (processor.engine)
{
    // Busy before the structure is taken and until it is released, so whoever
    // finds the structure held exclusively by a load sees busy too.
    owner.busy.store (true, std::memory_order_release);
    owner.suspendProcessing (true);
    engine.lockStructure();
}

CZSP::ScopedInstrumentChange::~ScopedInstrumentChange()
{
    engine.unlockStructure();
    // A loader let go while it read: the processor may be gone.
    if (platform::isThreadLetGo())
        return;
    owner.suspendProcessing (false);
    owner.busy.store (false, std::memory_order_release);
}

//==============================================================================
bool CZSP::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    // The render writes each group to one channel pair: an aux bus is stereo
    // or switched off.
    if (layouts.outputBuses.isEmpty() || layouts.getMainOutputChannelSet() != juce::AudioChannelSet::stereo())
        return false;
    for (int bus = 1; bus < layouts.outputBuses.size(); ++bus)
    {
        const auto& set = layouts.outputBuses.getReference (bus);
        if (! set.isDisabled() && set != juce::AudioChannelSet::stereo())
            return false;
    }
    return true;
}

void CZSP::processorLayoutsChanged()
{
    updateOutputPairChannels();
}

void CZSP::updateOutputPairChannels()
{
    // A switched-off bus has no channels in the buffer: its groups are heard
    // on the main pair only, and the buses after it move down.
    for (int pair = 1; pair < MInstrument::numOutputPairs; ++pair)
    {
        const auto* bus = getBus (false, pair);
        const bool stereo = bus != nullptr && bus->isEnabled() && bus->getNumberOfChannels() == 2;
        engine.setOutputPairChannel (pair, stereo ? getChannelIndexInProcessBlockBuffer (false, pair, 0) : -1);
    }
}

void CZSP::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    if (! hostProcessed.load (std::memory_order_relaxed))
        hostProcessed.store (true, std::memory_order_release);

    // A VST2 host may start or end an export between any two blocks.
    const auto renderMode = hostRenderMode.blockStarted (buffer.getNumSamples(), getSampleRate());
    if (renderMode.levelKnown)
        setNonRealtime (renderMode.offline);

    // The editor gets its copies through the ring, never by being reached
    // from here: the host may be deleting it meanwhile.
    const bool showInEditor = ! isNonRealtime() && editorListening.load (std::memory_order_acquire);

    for (const auto metadata : midi)
    {
        const int size = metadata.numBytes;
        if (size < 1 || size > 3)
            continue;

        const auto* data = metadata.data;
        const int status = data[0];
        if (showInEditor && CNoteButtonMessage::isShown (data[0]))
            incomingMessages.push ({ data[0], static_cast<std::uint8_t> (size > 1 ? data[1] & 0x7f : 0),
                                     static_cast<std::uint8_t> (size > 2 ? data[2] & 0x7f : 0) });
        engine.queueMidiEvent (status & 0xf0, status & 0x0f, size > 1 ? data[1] : 0, size > 2 ? data[2] : 0,
                               metadata.samplePosition);
    }
    midi.clear();

    if (auto* playHead = getPlayHead())
    {
        if (const auto position = playHead->getPosition())
        {
            // Each part the host gets right is taken on its own. A tempo of 0
            // is passed on: tempo-synced delays then use their fixed time.
            float bpm = engine.getBpm();
            int numerator = engine.getBeatsPerBar();
            if (const auto hostBpm = position->getBpm(); hostBpm && std::isfinite (*hostBpm) && *hostBpm >= 0.0 && *hostBpm < 10000.0)
                bpm = static_cast<float> (*hostBpm);
            if (const auto signature = position->getTimeSignature(); signature && signature->numerator > 0)
                numerator = signature->numerator;
            engine.setTempo (bpm, numerator);
        }
    }

    // Group values that reached the parameters while the structure was busy.
    applyPendingParameterWrites (*this);

    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();
    // Asked per block: a host may switch between playing and exporting. A
    // host rendering well ahead of the clock is exporting as far as streaming
    // goes: nobody hears a late half, but a lost one is lost from the file.
    engine.setRenderingOffline (isNonRealtime() || renderMode.aheadOfClock);
    const auto waitedBefore = engine.getOfflineWaitMicroseconds();
    engine.render (buffer.getArrayOfWritePointers(), numChannels, numSamples);
    hostRenderMode.blockEnded (engine.getOfflineWaitMicroseconds() - waitedBefore);

    if (isNonRealtime())
        return;

    updatePeakLevels (buffer);
}

void CZSP::updatePeakLevels (const juce::AudioBuffer<float>& buffer)
{
    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();
    float overallLeft = 0.0f, overallRight = 0.0f;
    for (int c = 0; c < numChannels; ++c)
    {
        const auto range = juce::FloatVectorOperations::findMinAndMax (buffer.getReadPointer (c), numSamples);
        const float m = juce::jmax (std::abs (range.getStart()), std::abs (range.getEnd()));

        // Channels past the 32 that the levels cover still count towards the overall pair.
        if (c < 32 && m > peakLevels[(size_t) c].load (std::memory_order_relaxed))
            peakLevels[(size_t) c].store (m, std::memory_order_relaxed);

        if ((c & 1) == 0)
            overallLeft = juce::jmax (overallLeft, m);
        else
            overallRight = juce::jmax (overallRight, m);
    }

    if (overallLeft > peakLevels[32].load (std::memory_order_relaxed))
        peakLevels[32].store (overallLeft, std::memory_order_relaxed);
    if (overallRight > peakLevels[33].load (std::memory_order_relaxed))
        peakLevels[33].store (overallRight, std::memory_order_relaxed);
}

//==============================================================================
void CZSP::resetPeakLevels()
{
    for (auto& level : peakLevels)
        level.store (0.0f, std::memory_order_relaxed);
}

float CZSP::getPeakLevel (int index) const
{
    return index >= 0 && index < numPeakLevels ? peakLevels[(size_t) index].load (std::memory_order_relaxed) : 0.0f;
}

juce::AudioProcessorEditor* CZSP::createEditor()
{
    // Hosts create the editor on the message thread or with its lock held,
    // maybe before the install posted by the constructor has run.
    lookAndFeel->install();
    return createPluginEditor (*this);
}

void CZSP::setEditorListening (bool listening)
{
    // Whatever an earlier editor left unread is old news for a new one.
    if (listening)
        incomingMessages.discardAll();
    editorListening.store (listening, std::memory_order_release);
}

int CZSP::getSelectedGroupIndex()
{
    const MInstrument::ScopedStructureTry structure (engine);
    return structure ? engine.getSelectedGroupIndex() : -1;
}

//==============================================================================
void CZSP::handleVstHostCallbackAvailable (std::function<VstHostCallbackType>&& callback)
{
    hostRenderMode.setHostCallback (std::move (callback));
}

juce::pointer_sized_int CZSP::handleVstManufacturerSpecific (juce::int32 index, juce::pointer_sized_int value, void*, float)
{
    if (index != static_cast<juce::int32> (juce::ByteOrder::bigEndianInt ("Qk71")))
        return 0;
    if (value == static_cast<juce::pointer_sized_int> (juce::ByteOrder::bigEndianInt ("mode")))
        return (engine.isRenderingOffline() ? 1 : 0) | (isNonRealtime() ? 2 : 0);
    if (value == static_cast<juce::pointer_sized_int> (juce::ByteOrder::bigEndianInt ("wait")))
        return static_cast<juce::pointer_sized_int> (engine.getOfflineWaits());
    return 0;
}

//==============================================================================
void CZSP::RefreshPoll::timerCallback()
{
    if (processor.hostProcessed.load (std::memory_order_acquire) && processor.valuesNewsPending.exchange (false))
        showEngineValues (processor);
    if (processor.editorRefreshRequested.exchange (false, std::memory_order_acq_rel))
        if (auto* editor = processor.getEditorLink())
            editor->refreshControls();
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    // Instruments keep many sample files open at once.
    platform::raiseOpenFileLimit (2048);
    return new CZSP();
}
