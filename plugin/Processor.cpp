#include "plugin/Processor.h"
#include "editor/ZSPGUI.h"

#include "plugin/Parameters.h"

#include "engine/Voice.h"
#include "platform/Platform.h"

#include <xmmintrin.h>

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

CZSP::BusesProperties CZSP::makeBuses()
{
    BusesProperties buses;
    buses = buses.withOutput ("Main", juce::AudioChannelSet::stereo(), true);
    for (int i = 1; i < 16; ++i)
        buses = buses.withOutput ("Aux " + juce::String (i), juce::AudioChannelSet::stereo(), true);
    return buses;
}

CZSP::CZSP()
    : juce::AudioProcessor (makeBuses())
{
    // One loader thread, so loads and restores run one at a time.
    loaderPool = std::make_unique<juce::ThreadPool> (1);

    juce::PropertiesFile::Options options;
    options.applicationName = "pluginsettings";
    options.folderName = "Zarvel Sampler Player";
    options.filenameSuffix = "xml";
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.millisecondsBeforeSaving = 3000;
    options.ignoreCaseOfKeyNames = true;
    settings = std::make_unique<juce::PropertiesFile> (options);

    resetPeakLevels();

    // Denormals cost the render dearly; flush them on this thread from now on.
    _mm_setcsr (_mm_getcsr() | 0x8040);

    instrumentFolders = defaultInstrumentsFolder (getPluginFilePath());

    const auto remembered = settings->getValue (rememberedFoldersKey());
    if (remembered.isNotEmpty() && platform::isDirectory (remembered.toStdString()))
        instrumentFolders = remembered;

    juce::Desktop::getInstance().setDefaultLookAndFeel (&lookAndFeel.get());
    for (int i = juce::Desktop::getInstance().getNumComponents(); --i >= 0;)
        if (auto* c = juce::Desktop::getInstance().getComponent (i))
            c->sendLookAndFeelChange();

    // Made here, on the message thread, so that the loader thread only reads it.
    juce::WeakReference<CZSP> { this };
    refreshUpdater.action = [this] {
        if (auto* editor = getEditorLink())
            editor->refreshControls();
    };
    progressUpdater.action = [this] {
        if (auto* editor = getEditorLink())
            editor->setLoadingProgress (loadingFraction);
    };

    engine.setDelegate (this);
    isLoading = false;
    lastLoadSucceeded = true;

    scanInstrumentFolders (instrumentFolders);

    setParameterTree (createParameterTree (*this));
}

CZSP::~CZSP()
{
    // A running load cancels at its next step and a pending folder request
    // answers empty, so destroying the pool does not wait for the user or
    // for the message thread, which is this thread.
    shuttingDown = true;
    folderAnswered.signal();
    folderChooser.reset();
    loaderPool.reset();
    masterReference.clear();
    refreshUpdater.cancelPendingUpdate();
    progressUpdater.cancelPendingUpdate();

    if (settings != nullptr)
    {
        settings->saveIfNeeded();
        settings.reset();
    }

    // The shared look and feel goes with the last processor; the desktop must
    // not keep pointing at it.
    if (lookAndFeel.getReferenceCount() == 1
        && &juce::Desktop::getInstance().getDefaultLookAndFeel() == &lookAndFeel.get())
        juce::Desktop::getInstance().setDefaultLookAndFeel (nullptr);
}

//==============================================================================
juce::String CZSP::getPluginFilePath()
{
    return juce::String::fromUTF8 (platform::modulePathContaining (reinterpret_cast<const void*> (&createPluginFilter)).c_str());
}

juce::String CZSP::defaultInstrumentsFolder (const juce::String& pluginFilePath)
{
    if (pluginFilePath.isEmpty())
        return {};
    const juce::File file (pluginFilePath);
    return file.getParentDirectory().getChildFile (file.getFileNameWithoutExtension() + ".instruments").getFullPathName();
}

//==============================================================================
void CZSP::prepareToPlay (double sampleRate, int)
{
    engine.setSampleRate (static_cast<float> (sampleRate));
}

void CZSP::reset()
{
    if (engine.isSuspended() || ! engine.tryLockStructureShared())
        return;

    for (int i = 0; i < engine.getNumVoices(); ++i)
        if (auto* voice = engine.getVoice (i); voice->isPlaying())
            voice->release();

    engine.unlockStructureShared();
}

bool CZSP::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
}

void CZSP::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;

    for (const auto metadata : midi)
    {
        const int size = metadata.numBytes;
        if (size < 1 || size > 3)
            continue;

        const auto* data = metadata.data;
        const int status = data[0];
        engine.queueMidiEvent (status & 0xf0, status & 0x0f, size > 1 ? data[1] : 0, size > 2 ? data[2] : 0,
                               metadata.samplePosition);
    }
    midi.clear();

    if (auto* playHead = getPlayHead())
    {
        if (const auto position = playHead->getPosition())
        {
            double bpm = 120.0;
            int numerator = 4;
            if (const auto hostBpm = position->getBpm())
                bpm = *hostBpm;
            if (const auto signature = position->getTimeSignature())
                numerator = signature->numerator;

            if (std::isfinite (bpm) && bpm > 0.0 && bpm < 10000.0 && numerator > 0)
                engine.setTempo (static_cast<float> (bpm), numerator);
        }
    }

    // Group values that reached the parameters while the structure was busy.
    applyPendingParameterWrites (*this);

    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();
    engine.render (buffer.getArrayOfWritePointers(), numChannels, numSamples);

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
    return new CZSPGUI (*this);
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    // Instruments keep many sample files open at once.
    platform::raiseOpenFileLimit (2048);
    return new CZSP();
}
