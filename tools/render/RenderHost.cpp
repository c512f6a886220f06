/*
 * Hosts one VST3 instrument outside a DAW and renders MIDI through it block by block. `open` first
 * checks the options, then points HOME and the settings-folder variable at a chosen or temporary
 * folder and writes the instruments folder there. It then loads the plug-in, selects the program
 * that matches the instrument, and polls the plug-in's saved state until it names that instrument.
 * `render` splits the MIDI into blocks, advances the shared play-head position and `block` buffer,
 * and passes each block to a sink. `close` undoes the environment changes. Helpers read MIDI
 * files, build a fallback phrase and stream WAVE output while tracking its peak.
 */
#include "tools/render/RenderHost.h"

#include "plugin/SettingsFile.h"
#include "plugin/StallReport.h"
#include "pluginterfaces/vst/ivstcomponent.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#ifdef _WIN32
 #ifndef WIN32_LEAN_AND_MEAN
  #define WIN32_LEAN_AND_MEAN
 #endif
 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #include <io.h>
 #include <windows.h>
#endif

namespace renderhost
{

namespace
{
#ifdef _WIN32
// The C runtime's environment, which the plug-in reads too (one msvcrt per
// process), in UTF-16: its narrow side is in the ANSI code page, which cannot
// hold most folder names. An empty value removes the variable.
int setenv (const char* name, const char* value, int)
{
    // Converts both strings from UTF-8 to UTF-16. The third argument is ignored, so an existing
    // value is always replaced.
    return ::_wputenv_s (juce::String::fromUTF8 (name).toWideCharPointer(), juce::String::fromUTF8 (value).toWideCharPointer());
}
int unsetenv (const char* name) { return setenv (name, "", 1); }
std::optional<juce::String> environmentValue (const char* name)
{
    // Returns nullopt when the variable is unset, which differs from set-but-empty, so that close
    // can restore either state.
    if (const wchar_t* value = ::_wgetenv (juce::String (name).toWideCharPointer()))
        return juce::String (value);
    return std::nullopt;
}
// The plug-in's settings folder on Windows.
const char* const settingsFolderVariable = "APPDATA";
#else
// Elsewhere the plug-in's settings follow XDG_CONFIG_HOME; prepareHome points it at
// <home>/.config, the usual default under HOME.
const char* const settingsFolderVariable = "XDG_CONFIG_HOME";
std::optional<juce::String> environmentValue (const char* name)
{
    if (const char* value = std::getenv (name))
        return juce::String::fromUTF8 (value);
    return std::nullopt;
}
#endif

// Whether two full paths name one file as the file system compares names:
// on Windows without regard to case (ordinal, as NTFS does), elsewhere exactly.
bool sameFilePath (const juce::String& a, const juce::String& b)
{
   #ifdef _WIN32
    // A length of -1 marks a NUL-terminated string; TRUE turns on case-insensitive comparison.
    return ::CompareStringOrdinal (a.toWideCharPointer(), -1, b.toWideCharPointer(), -1, TRUE) == CSTR_EQUAL;
   #else
    return a == b;
   #endif
}

// Where the plug-in remembers its instruments folder: a JUCE properties file
// in $XDG_CONFIG_HOME (default ~/.config; %APPDATA% on Windows), keyed by
// vendor and product.
const char* const settingsApplicationName = "pluginsettings";
// Together with the application name this gives <config>/<folder name>/<application name>.xml, the
// path that prepareHome builds by hand.
const char* const settingsFolderName = "Zarvel Sampler Player";
const char* const instrumentsFolderKey = "Sonnerac:QK71 Beatloom.instruments";

// JUCE's VST3 client appends its own data to the plug-in's state, ending
// with this marker.
const char* const jucePrivateDataMarker = "JUCEPrivateData";

// The plug-in's state begins with the instrument path and a NUL, at most
// this many bytes in all.
constexpr std::size_t maximumStatePathBytes = 4096;

// These message kinds are the ones at which render must end a block.
bool arrivesAsParameter (const juce::MidiMessage& message)
{
    return message.isController() || message.isChannelPressure() || message.isPitchWheel();
}

// Only differences of this counter are used: for the settle time, the load timeout and realtime
// pacing.
double nowMs()
{
    return juce::Time::getMillisecondCounterHiRes();
}

// The plug-in's own bytes in a VST3 component state written by JUCE's client.
juce::MemoryBlock pluginPartOfComponentState (const juce::MemoryBlock& chunk)
{
    const auto markerBytes = std::strlen (jucePrivateDataMarker);
    const auto size = chunk.getSize();
    // A chunk too small to hold the marker and two 8-byte fields, or one that does not end with
    // the marker, is treated as entirely the plug-in's own.
    if (size < markerBytes + 16
        || std::memcmp (static_cast<const char*> (chunk.getData()) + size - markerBytes, jucePrivateDataMarker, markerBytes) != 0)
        return chunk;

    // <plug-in bytes> <int64 0> <private data> <int64 private size> <marker>
    const auto* sizeField = static_cast<const char*> (chunk.getData()) + size - markerBytes - 8;
    const auto privateBytes = static_cast<juce::int64> (juce::ByteOrder::littleEndianInt64 (sizeField));
    // Example: for a 100-byte chunk, a 15-byte marker and 20 private bytes, 100 - 15 - 8 - 20 - 8
    // leaves 49 plug-in bytes.
    const auto pluginBytes = static_cast<juce::int64> (size - markerBytes - 8) - privateBytes - 8;
    // Sizes that do not fit yield an empty block, which instrumentInPluginState reads as naming no
    // path.
    if (privateBytes < 0 || pluginBytes < 0)
        return {};
    return juce::MemoryBlock (chunk.getData(), static_cast<std::size_t> (pluginBytes));
}
} // namespace

//==============================================================================
class RenderHost::PlayHead : public juce::AudioPlayHead
{
public:
    // Reports a steady 4/4 transport at a fixed tempo that is always playing; render moves it with
    // setTime before each block.
    PlayHead (double rate, double tempo) : sampleRate (rate), bpm (tempo) {}

    void setTime (std::int64_t samples) { timeInSamples = samples; }

    // Example: at 48000 Hz and 120 bpm, sample 240000 is 5 s and 10 quarters, which puts it in bar
    // 2 (the floor of 2.5), with the last bar starting at ppq 8.
    juce::Optional<PositionInfo> getPosition() const override
    {
        const double seconds = static_cast<double> (timeInSamples) / sampleRate;
        const double quarters = seconds * bpm / 60.0;
        const double bars = std::floor (quarters / 4.0);

        PositionInfo info;
        info.setBpm (bpm);
        info.setTimeSignature (TimeSignature { 4, 4 });
        info.setTimeInSamples (timeInSamples);
        info.setTimeInSeconds (seconds);
        info.setPpqPosition (quarters);
        info.setPpqPositionOfLastBarStart (bars * 4.0);
        info.setBarCount (static_cast<juce::int64> (bars));
        info.setIsPlaying (true);
        return info;
    }

private:
    const double sampleRate, bpm;
    std::int64_t timeInSamples = 0;
};

//==============================================================================
RenderHost::RenderHost() = default;

RenderHost::~RenderHost()
{
    // Calling close here means the environment is restored and any temporary home is deleted even
    // when the caller never calls close.
    close();
}

bool RenderHost::open (const Options& newOptions, juce::String& error)
{
    // Reopening first tears down the previous plug-in and environment changes.
    close();
    options = newOptions;

    // A VST3 bundle may be a folder, so exists() is used rather than existsAsFile().
    if (! options.plugin.exists())
    {
        error = "no VST3 plug-in at " + options.plugin.getFullPathName();
        return false;
    }
    if (options.instrument != juce::File() && ! options.instrument.existsAsFile())
    {
        error = "no instrument file at " + options.instrument.getFullPathName();
        return false;
    }
    // Checked before anything touches the environment, so this failure needs no cleanup.
    if (options.sampleRate <= 0.0 || options.blockSize <= 0)
    {
        error = "the sample rate and the block size must be positive";
        return false;
    }

    // The plug-in reads HOME as soon as it is created, and listing the
    // bundle's classes already creates one.
    if (! prepareHome (error))
    {
        // prepareHome may already have created a temporary folder or changed variables; close
        // undoes both.
        close();
        return false;
    }

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    auto pluginFile = options.plugin;
   #ifdef _WIN32
    // JUCE's hosting on Windows loads the library inside the bundle.
    if (pluginFile.isDirectory())
        pluginFile = pluginFile.getChildFile ("Contents/x86_64-win").getChildFile (pluginFile.getFileName());
   #endif
    format.findAllTypesForFile (types, pluginFile.getFullPathName());
    if (types.isEmpty())
    {
        error = "no VST3 plug-in class in " + options.plugin.getFullPathName();
        close();
        return false;
    }

    // The first class is used unless some class reports itself as an instrument.
    const juce::PluginDescription* type = types[0];
    for (const auto* candidate : types)
        if (candidate->isInstrument)
        {
            type = candidate;
            break;
        }

    juce::String message;
    instance = format.createInstanceFromDescription (*type, options.sampleRate, options.blockSize, message);
    if (instance == nullptr)
    {
        error = "cannot create the plug-in: " + message;
        close();
        return false;
    }

    // The host owns the play head; close destroys the instance before the play head, so the
    // instance never refers to a freed one.
    playHead = std::make_unique<PlayHead> (options.sampleRate, options.bpm);
    instance->setPlayHead (playHead.get());
    instance->enableAllBuses();
    // In non-realtime mode the plug-in is told to wait for streamed sounds instead of playing
    // silence.
    instance->setNonRealtime (! options.realtime);

    // Prepared at once, as hosts do, while the plug-in may still be loading.
    instance->setRateAndBufferSizeDetails (options.sampleRate, options.blockSize);
    instance->prepareToPlay (options.sampleRate, options.blockSize);
    // Records that close owes a releaseResources call.
    prepared = true;
    // Sized for a full block; render shrinks it per block without reallocating.
    block.setSize (instance->getTotalNumOutputChannels(), options.blockSize);

    // selectProgram starts the settle clock that waitForInstrument measures against, so the two
    // must run in this order.
    if (! selectProgram (error) || ! waitForInstrument (error))
    {
        close();
        return false;
    }

    // The load leaves controller resets queued for the next block; they are
    // consumed here, before the first note.
    render (juce::MidiBuffer(), juce::roundToInt (options.prerollSeconds * options.sampleRate));
    return true;
}

void RenderHost::close()
{
    // Each step checks its own state, so calling close twice, or on a host that was never opened,
    // does nothing more.
    if (instance != nullptr)
    {
        if (prepared)
            instance->releaseResources();
        instance.reset();
    }
    prepared = false;
    playHead.reset();
    position = 0;

    if (homeWasSet)
    {
        // A variable that was unset before open is removed again rather than left with a value.
        const auto restore = [] (const char* name, const std::optional<juce::String>& value) {
            if (value.has_value())
                setenv (name, value->toRawUTF8(), 1);
            else
                unsetenv (name);
        };
        restore ("HOME", savedHome);
        restore (settingsFolderVariable, savedConfigHome);
        homeWasSet = false;
        savedHome.reset();
        savedConfigHome.reset();
    }
    // Only a folder this host created is deleted; a folder given with --home is left in place.
    if (temporaryHome != juce::File())
    {
        temporaryHome.deleteRecursively();
        temporaryHome = juce::File();
    }
}

bool RenderHost::prepareHome (juce::String& error)
{
    // With neither option set, nothing changes and the plug-in reads the user's own settings.
    if (options.instrument == juce::File() && options.home == juce::File())
        return true;

    juce::File home = options.home;
    if (home == juce::File())
    {
        temporaryHome = createTemporaryFolder ("zsp-render-home");
        home = temporaryHome;
        if (home == juce::File())
        {
            error = "cannot create a temporary folder";
            return false;
        }
    }
    if (! home.isDirectory() && ! home.createDirectory())
    {
        error = "cannot create the folder " + home.getFullPathName();
        return false;
    }

    // Saved before anything is overwritten, so close can restore the exact previous values,
    // including their absence.
    savedHome = environmentValue ("HOME");
    savedConfigHome = environmentValue (settingsFolderVariable);
    homeWasSet = true;
    const auto configHome = home.getChildFile (".config");
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    setenv (settingsFolderVariable, configHome.getFullPathName().toRawUTF8(), 1);

    // With only --home given, the plug-in uses whatever settings already exist in that folder.
    if (options.instrument == juce::File())
        return true;

    // Written the way the plug-in reads it, so both resolve the same file.
    juce::PropertiesFile::Options settingsOptions;
    settingsOptions.applicationName = settingsApplicationName;
    settingsOptions.folderName = settingsFolderName;
    settingsOptions.filenameSuffix = "xml";
    settingsOptions.storageFormat = juce::PropertiesFile::storeAsXML;
    settingsOptions.ignoreCaseOfKeyNames = true;

    const auto settingsFile = configHome.getChildFile (settingsFolderName)
                                  .getChildFile (settingsApplicationName).withFileExtension ("xml");
    CSettingsFile settings (settingsFile, settingsOptions);
    // The setting names the instrument's folder, not the file itself; the plug-in lists the
    // folder, which is why selectProgram must pick the program index.
    settings.setValue (instrumentsFolderKey, options.instrument.getParentDirectory().getFullPathName());
    if (! settings.save())
    {
        error = "cannot write " + settings.getFile().getFullPathName();
        return false;
    }
    return true;
}

bool RenderHost::selectProgram (juce::String& error)
{
    // The settle clock starts here even when no program change follows.
    settleStartMs = nowMs();
    if (options.instrument == juce::File())
        return true;

    // A program's index is taken as the file's position in this listing.
    const auto files = instrumentFilesInProgramOrder (options.instrument.getParentDirectory());
    int index = -1;
    // sameFilePath lets a path that differs only in case still match on Windows.
    for (int i = 0; i < files.size() && index < 0; ++i)
        if (sameFilePath (files[i].getFullPathName(), options.instrument.getFullPathName()))
            index = i;
    if (index < 0)
    {
        // Also reached when the file exists but has an extension other than .zse.
        error = "the plug-in finds only \".zse\" instrument files, not " + options.instrument.getFileName();
        return false;
    }

    // JUCE's VST3 client publishes programs only when there are two or more;
    // the plug-in loads its first file by itself.
    if (files.size() < 2)
        return true;

    // If the counts differ, file positions and program indexes cannot be taken to line up.
    if (instance->getNumPrograms() != files.size())
    {
        error = "the plug-in offers " + juce::String (instance->getNumPrograms()) + " programs, but "
              + options.instrument.getParentDirectory().getFullPathName() + " holds " + juce::String (files.size())
              + " instrument files";
        return false;
    }

    // Index 0 is what the plug-in loads on its own; any other index is set explicitly, and setting
    // it restarts the settle clock.
    if (index > 0)
    {
        instance->setCurrentProgram (index);
        settleStartMs = nowMs();
    }
    return true;
}

bool RenderHost::waitForInstrument (juce::String& error)
{
    const juce::String wanted = options.instrument.getFullPathName();
    bool stateNamesInstruments = false;

    for (;;)
    {
        // Each pass runs the message loop for about 10 ms, which also serves as the poll interval.
        pumpMessages (10);

        if (const auto path = instrumentInPluginState())
        {
            stateNamesInstruments = true;
            // Without --instrument, any non-empty path in the state counts as loaded.
            if (options.instrument == juce::File() ? path->isNotEmpty() : sameFilePath (*path, wanted))
            {
                confirmation = LoadConfirmation::pluginState;
                return true;
            }
        }

        const double elapsed = nowMs() - settleStartMs;
        // Once the state has named some instrument, settle time no longer ends the wait for a
        // requested file: only the exact path or the load timeout does.
        if ((! stateNamesInstruments || options.instrument == juce::File()) && elapsed >= options.settleMs)
        {
            confirmation = LoadConfirmation::settleTime;
            return true;
        }
        if (elapsed >= options.loadTimeoutMs)
        {
            error = "the plug-in did not load " + wanted + " within " + juce::String (options.loadTimeoutMs) + " ms";
            return false;
        }
    }
}

std::optional<juce::String> RenderHost::instrumentInPluginState()
{
    if (instance == nullptr)
        return std::nullopt;

    juce::MemoryBlock state;
    // JUCE's VST3 hosting returns the state as XML whose IComponent element carries the component
    // chunk in base64.
    instance->getStateInformation (state);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), static_cast<int> (state.getSize()));
    if (xml == nullptr)
        return std::nullopt;
    const auto* component = xml->getChildByName ("IComponent");
    if (component == nullptr)
        return std::nullopt;

    juce::MemoryBlock chunk;
    if (! chunk.fromBase64Encoding (component->getAllSubText()))
        return std::nullopt;

    const auto own = pluginPartOfComponentState (chunk);
    const auto* bytes = static_cast<const char*> (own.getData());
    // The path must end with a NUL within the first 4096 bytes of the plug-in's part; otherwise
    // the state names no path.
    const auto limit = juce::jmin (own.getSize(), maximumStatePathBytes);
    for (std::size_t i = 0; i < limit; ++i)
        if (bytes[i] == 0)
            return juce::String::fromUTF8 (bytes, static_cast<int> (i));
    return std::nullopt;
}

std::optional<RenderHost::StallReport> RenderHost::stallReport() const
{
    if (instance == nullptr)
        return std::nullopt;

    // The report is an interface of the plug-in's processor component.
    struct ComponentOf : juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& client) override { component = client.getIComponentPtr(); }
        Steinberg::Vst::IComponent* component = nullptr;
    } visitor;
    instance->getExtensions (visitor);
    void* found = nullptr;
    // When the component lacks the interface, no report is given rather than an error.
    if (visitor.component == nullptr || visitor.component->queryInterface (zsp::IStallReport_iid, &found) != Steinberg::kResultOk
        || found == nullptr)
        return std::nullopt;

    auto* report = static_cast<zsp::IStallReport*> (found);
    StallReport result;
    result.timedOutWaits = report->getTimedOutWaits();
    result.stalledHalves = report->getStalledHalves();
    // The list may grow between asking its size and reading it.
    std::vector<char> text (256);
    for (;;)
    {
        // The call returns the size it needs; the loop asks again with a larger buffer until the
        // text fits, starting from 256 bytes.
        const auto needed = report->getStalledFiles (text.data(), static_cast<Steinberg::int32> (text.size()));
        if (needed <= static_cast<Steinberg::int32> (text.size()))
            break;
        text.resize (static_cast<std::size_t> (needed));
    }
    // Releases the reference that queryInterface added, once reading is finished.
    report->release();
    // The text holds one file per line; empty lines are dropped.
    result.files.addLines (juce::String::fromUTF8 (text.data()));
    result.files.removeEmptyStrings();
    return result;
}

void RenderHost::pumpMessages (int milliseconds)
{
    // The host's parameter changes reach the plug-in's controller from the
    // message loop, as in any host.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

// Time stamps in seconds to sample positions; meta events dropped.
static juce::MidiBuffer atSamples (const juce::MidiMessageSequence& events, double sampleRate)
{
    juce::MidiBuffer buffer;
    for (const auto* holder : events)
    {
        if (holder->message.isMetaEvent())
            continue;
        // Example: 1.5 s at 48000 Hz lands on sample 72000; negative time stamps are clamped to 0.
        const int at = juce::jmax (0, juce::roundToInt (holder->message.getTimeStamp() * sampleRate));
        buffer.addEvent (holder->message, at);
    }
    return buffer;
}

bool RenderHost::render (const juce::MidiMessageSequence& events, double seconds, const BlockSink& sink)
{
    // Seconds are rounded to samples, and a negative length renders nothing.
    return render (atSamples (events, options.sampleRate), juce::jmax (0, juce::roundToInt (seconds * options.sampleRate)), sink);
}

bool RenderHost::render (const juce::MidiBuffer& events, int numSamples, const BlockSink& sink)
{
    if (instance == nullptr || ! prepared)
        return false;

    const int channels = instance->getTotalNumOutputChannels();

    const double startMs = nowMs();
    for (int done = 0; done < numSamples;)
    {
        // Each block holds at most blockSize samples and at most the remaining samples.
        int count = juce::jmin (options.blockSize, numSamples - done);

        // JUCE's VST3 host hands controllers, channel pressure and pitch bend
        // to the plug-in as parameter changes that take effect at the start
        // of the block; a block therefore ends where the next of them is due.
        for (auto it = events.findNextSamplePosition (done + 1); it != events.cend(); ++it)
        {
            const auto event = *it;
            if (event.samplePosition >= done + count)
                break;
            // The search starts at done + 1, because an event exactly at done already falls at the
            // block's start; otherwise count would be 0 and the loop would stall. Example: for a
            // 512-sample block from 1000 and a controller at 1200, count becomes 200.
            if (arrivesAsParameter (event.getMessage()))
            {
                count = event.samplePosition - done;
                break;
            }
        }

        // The trailing flags keep the allocation made in open: no copy, no clearing and no
        // reallocation.
        block.setSize (channels, count, false, false, true);
        block.clear();

        juce::MidiBuffer midi;
        for (auto it = events.findNextSamplePosition (done); it != events.cend(); ++it)
        {
            const auto event = *it;
            if (event.samplePosition >= done + count)
                break;
            // Positions are made relative to the block's start.
            midi.addEvent (event.data, event.numBytes, event.samplePosition - done);
        }

        // The play head reports this block's first sample, counted over the host's lifetime.
        playHead->setTime (position);
        instance->processBlock (block, midi);

        if (! sink (block, count))
            return false;

        done += count;
        // position is reset only by close, so consecutive renders continue one timeline.
        position += count;

        if (options.realtime)
        {
            // Example: at 48000 Hz, after 24000 samples the block is due 500 ms after startMs.
            const double due = startMs + 1000.0 * done / options.sampleRate;
            const double wait = due - nowMs();
            // Waits under 1 ms are skipped, and a render running slower than real time never
            // sleeps.
            if (wait > 1.0)
                juce::Thread::sleep (static_cast<int> (wait));
        }
    }
    return true;
}

juce::AudioBuffer<float> RenderHost::render (const juce::MidiMessageSequence& events, double seconds)
{
    return render (atSamples (events, options.sampleRate), juce::jmax (0, juce::roundToInt (seconds * options.sampleRate)));
}

juce::AudioBuffer<float> RenderHost::render (const juce::MidiBuffer& events, int numSamples)
{
    // Returns an empty buffer when the host is not open.
    if (instance == nullptr || ! prepared)
        return {};

    // Collects every channel into one buffer, so memory grows with the length, unlike the sink
    // version.
    juce::AudioBuffer<float> out (instance->getTotalNumOutputChannels(), juce::jmax (0, numSamples));
    int written = 0;
    render (events, numSamples, [&] (const juce::AudioBuffer<float>& block, int count) {
        for (int c = 0; c < out.getNumChannels(); ++c)
            out.copyFrom (c, written, block, c, 0, count);
        written += count;
        return true;
    });
    return out;
}


//==============================================================================
juce::File createTemporaryFolder (const juce::String& prefix)
{
    // The trailing XXXXXX is replaced with unique characters.
    const auto pattern = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile (prefix + "-XXXXXX");
    std::string path = pattern.getFullPathName().toStdString();
   #ifdef _WIN32
    // On Windows _mktemp only makes the name; the folder is created separately.
    if (::_mktemp (path.data()) == nullptr || ! juce::File (juce::String::fromUTF8 (path.c_str())).createDirectory())
        return {};
   #else
    // mkdtemp both picks the name and creates the folder.
    if (mkdtemp (path.data()) == nullptr)
        return {};
   #endif
    return juce::File (juce::String::fromUTF8 (path.c_str()));
}

juce::Array<juce::File> instrumentFilesInProgramOrder (const juce::File& folder)
{
    juce::Array<juce::File> files;
    if (! folder.isDirectory())
        return files;

    // Searches subfolders too; the extension is compared without regard to case.
    for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFiles))
        if (entry.getFile().getFileExtension().equalsIgnoreCase (".zse"))
            files.add (entry.getFile());

    // Natural order of the lower-cased paths: "kit 2" before "Kit 10".
    struct ProgramOrder
    {
        static int compareElements (const juce::File& a, const juce::File& b)
        {
            return a.getFullPathName().toLowerCase().compareNatural (b.getFullPathName().toLowerCase());
        }
    } order;
    // The true keeps equivalent paths in their listing order.
    files.sort (order, true);
    return files;
}

juce::MidiMessageSequence builtInPhrase()
{
    // Four bars of four beats give an 8-second phrase on MIDI channel 1, with times in seconds.
    constexpr double beat = 0.5; // 120 bpm
    constexpr double bar = 4 * beat;
    juce::MidiMessageSequence phrase;

    auto note = [&phrase] (int key, int velocity, double start, double length) {
        phrase.addEvent (juce::MidiMessage::noteOn (1, key, static_cast<juce::uint8> (velocity)), start);
        phrase.addEvent (juce::MidiMessage::noteOff (1, key), start + length);
    };

    struct Chord
    {
        int bass;
        int upper[2];
    };
    const Chord chords[] = { { 48, { 64, 67 } }, { 57, { 64, 69 } }, { 53, { 65, 69 } }, { 55, { 62, 67 } } };
    const int melody[4][4] = { { 72, 76, 79, 76 }, { 72, 76, 81, 76 }, { 77, 72, 69, 72 }, { 74, 71, 67, 71 } };

    // Moderate velocities: the demo instrument's reverb lifts its dry signal,
    // and louder playing of this many voices runs into the output clip.
    for (int b = 0; b < 4; ++b)
    {
        const double at = b * bar;

        // Drums: kick, snare on the backbeat, closed hats on the eighths and
        // an open hat closing the phrase.
        note (36, 46, at, 0.1);
        note (36, 42, at + 2 * beat, 0.1);
        // Odd bars get an extra kick on the "and" of beat 3.
        if (b % 2 == 1)
            note (36, 38, at + 2.5 * beat, 0.1);
        note (38, 48, at + beat, 0.1);
        note (38, 52, at + 3 * beat, 0.1);
        for (int eighth = 0; eighth < 8; ++eighth)
        {
            const bool last = b == 3 && eighth == 7;
            // Eighths on the beat play at velocity 40, those between beats at 28.
            note (last ? 46 : 42, eighth % 2 == 0 ? 40 : 28, at + eighth * beat / 2, 0.1);
        }

        // Soft chords under a melody.
        note (chords[b].bass, 36, at, bar * 0.95);
        for (const int key : chords[b].upper)
            note (key, 30, at, bar * 0.95);
        for (int q = 0; q < 4; ++q)
            note (melody[b][q], 60, at + q * beat, beat * 0.9);
    }

    // Links each note-on to its note-off within the sequence.
    phrase.updateMatchedPairs();
    return phrase;
}

bool readMidiFile (const juce::File& file, juce::MidiMessageSequence& events, double& bpm, juce::String& error)
{
    juce::FileInputStream in (file);
    if (! in.openedOk())
    {
        error = "cannot open " + file.getFullPathName();
        return false;
    }

    juce::MidiFile midi;
    if (! midi.readFrom (in))
    {
        error = file.getFullPathName() + " is not a standard MIDI file";
        return false;
    }

    juce::MidiMessageSequence tempos;
    midi.findAllTempoEvents (tempos);
    // Only the first tempo sets bpm for the play head; later tempo changes still shape the time
    // stamps through the conversion below.
    if (tempos.getNumEvents() > 0)
    {
        const double secondsPerQuarter = tempos.getEventPointer (0)->message.getTempoSecondsPerQuarterNote();
        if (secondsPerQuarter > 0.0)
            bpm = 60.0 / secondsPerQuarter;
    }

    // Tick times become seconds using the file's tempo map.
    midi.convertTimestampTicksToSeconds();
    events.clear();
    // All tracks are merged, meta events included; atSamples drops those later.
    for (int t = 0; t < midi.getNumTracks(); ++t)
        events.addSequence (*midi.getTrack (t), 0.0);
    events.updateMatchedPairs();
    return true;
}

bool WaveFileStream::open (const juce::File& file, double sampleRate, int numChannels, int bitsPerSample, juce::String& error)
{
    // Resets all state, so a reopened stream counts its length and peak from zero.
    writer.reset();
    channels = 0;
    length = 0;
    peak = 0.0f;

    if (bitsPerSample != 16 && bitsPerSample != 24 && bitsPerSample != 32)
    {
        error = "WAVE files are written with 16, 24 or 32 bits, not " + juce::String (bitsPerSample);
        return false;
    }

    // A failure here shows up when the stream is opened below.
    file.getParentDirectory().createDirectory();
    // An existing file is deleted first, because JUCE's FileOutputStream writes at the end of an
    // existing file.
    if (file.exists() && ! file.deleteFile())
    {
        error = "cannot replace " + file.getFullPathName();
        return false;
    }

    auto stream = std::make_unique<juce::FileOutputStream> (file);
    if (! stream->openedOk())
    {
        error = "cannot write " + file.getFullPathName();
        return false;
    }

    juce::WavAudioFormat wav;
    writer.reset (wav.createWriterFor (stream.get(), sampleRate, static_cast<unsigned int> (juce::jmax (0, numChannels)),
                                       bitsPerSample, {}, 0));
    if (writer == nullptr)
    {
        error = "cannot write a WAVE file with " + juce::String (numChannels) + " channels";
        return false;
    }
    // Released only after the writer exists; on failure the unique_ptr still owns the stream and
    // deletes it.
    stream.release(); // the writer owns it now
    channels = numChannels;
    return true;
}

bool WaveFileStream::write (const juce::AudioBuffer<float>& audio, int numSamples)
{
    // Rejects buffers with fewer channels than were opened; extra channels are ignored.
    if (writer == nullptr || audio.getNumChannels() < channels || numSamples < 0 || numSamples > audio.getNumSamples())
        return false;

    for (int c = 0; c < channels; ++c)
        peak = juce::jmax (peak, audio.getMagnitude (c, 0, numSamples));
    // Counts frames, not individual samples.
    length += numSamples;
    return writer->writeFromFloatArrays (audio.getArrayOfReadPointers(), channels, numSamples);
}

bool writeWaveFile (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate,
                    int bitsPerSample, juce::String& error)
{
    WaveFileStream stream;
    // Writes a whole buffer in one step: every channel at once, through the same stream and
    // checks.
    if (! stream.open (file, sampleRate, audio.getNumChannels(), bitsPerSample, error))
        return false;
    if (! stream.write (audio, audio.getNumSamples()))
    {
        error = "cannot write " + file.getFullPathName();
        return false;
    }
    return true;
}

} // namespace renderhost
