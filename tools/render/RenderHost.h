// Headless host for the built VST3 plug-in: loads the bundle through JUCE's
// VST3 hosting as a DAW does, points the plug-in at one instrument file, plays
// MIDI into it offline and collects its output. Used by the zsp_render tool
// and by the end-to-end tests.
#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace renderhost
{

struct Options
{
    juce::File plugin;              // the ".vst3" bundle folder
    juce::File instrument;          // the instrument to play; none: whatever the plug-in loads by itself
    juce::File home;                // HOME while the plug-in lives; none with an instrument: a temporary folder
    double sampleRate = 48000.0;
    int blockSize = 512;
    double bpm = 120.0;             // the play head's tempo, 4/4

    // Waiting for the instrument (see RenderHost::open).
    int loadTimeoutMs = 15000;
    int settleMs = 1000;            // only for a plug-in whose state names no instrument
    double prerollSeconds = 0.25;   // rendered and discarded before the first note

    // Plays as a live host does: paces the blocks to the wall clock and tells
    // the plug-in it is not rendering offline. Offline (the default), the
    // plug-in waits for what it streams from disk, so nothing needs pacing.
    bool realtime = false;
};

// How the wait for the instrument ended.
enum class LoadConfirmation
{
    pluginState,  // the plug-in's state names the instrument
    settleTime,   // the plug-in reports no instrument in its state: waited Options::settleMs
};

class RenderHost
{
public:
    RenderHost();
    ~RenderHost();

    // Message thread. Creates the plug-in and returns once the instrument is
    // loaded and a pre-roll has been rendered; false with a reason otherwise.
    bool open (const Options& options, juce::String& error);
    void close();

    // Receives every rendered block in turn: all output channels, the first
    // numSamples samples valid. Returning false stops the render.
    using BlockSink = std::function<bool (const juce::AudioBuffer<float>& block, int numSamples)>;

    // Plays `events` (time stamps in seconds from now) over the next `seconds`
    // of audio, handing each block to `sink` as it is rendered; false when
    // nothing could be rendered or the sink stopped it. Successive calls
    // continue the same timeline.
    bool render (const juce::MidiMessageSequence& events, double seconds, const BlockSink& sink);

    // The same with time stamps in samples from now.
    bool render (const juce::MidiBuffer& events, int numSamples, const BlockSink& sink);

    // The same, collecting every output channel in memory.
    juce::AudioBuffer<float> render (const juce::MidiMessageSequence& events, double seconds);
    juce::AudioBuffer<float> render (const juce::MidiBuffer& events, int numSamples);

    juce::AudioPluginInstance* getInstance() const { return instance.get(); }
    double getSampleRate() const { return options.sampleRate; }
    LoadConfirmation getLoadConfirmation() const { return confirmation; }

    // What the plug-in reports of streamed samples whose disk stopped
    // answering during an offline render (plugin/StallReport.h); nothing
    // when the plug-in offers no such report.
    struct StallReport
    {
        std::uint64_t timedOutWaits = 0;
        std::uint64_t stalledHalves = 0;
        juce::StringArray files;
    };
    std::optional<StallReport> stallReport() const;

    // The instrument path in the plug-in's saved state: empty when nothing is
    // loaded, none when the plug-in reports no state of its own.
    std::optional<juce::String> instrumentInPluginState();

private:
    class PlayHead;

    bool prepareHome (juce::String& error);
    bool selectProgram (juce::String& error);
    bool waitForInstrument (juce::String& error);
    void pumpMessages (int milliseconds);

    Options options;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    std::unique_ptr<PlayHead> playHead;
    juce::AudioBuffer<float> block;
    std::int64_t position = 0;
    bool prepared = false;
    double settleStartMs = 0.0;
    LoadConfirmation confirmation = LoadConfirmation::settleTime;

    std::optional<juce::String> savedHome;  // the HOME to restore
    std::optional<juce::String> savedConfigHome;  // the XDG_CONFIG_HOME to restore
    bool homeWasSet = false;
    juce::File temporaryHome;
};

// A new, empty folder in the temporary directory, unique even among
// processes running at once; none when it cannot be made.
juce::File createTemporaryFolder (const juce::String& prefix);

// The instrument files that the plug-in offers as programs when its
// instruments folder is `folder`, in program order.
juce::Array<juce::File> instrumentFilesInProgramOrder (const juce::File& folder);

// A few bars at 120 bpm: drums on keys 36 to 46, chords and a melody from 48
// up. Time stamps in seconds.
juce::MidiMessageSequence builtInPhrase();

// All tracks of a standard MIDI file merged, time stamps in seconds; the
// first tempo in the file, when it has one, goes to `bpm`.
bool readMidiFile (const juce::File& file, juce::MidiMessageSequence& events, double& bpm, juce::String& error);

// A WAVE file of 16 or 24-bit integers or 32-bit floats written block by
// block, so that its length costs no memory. Finished when the object goes.
class WaveFileStream
{
public:
    bool open (const juce::File& file, double sampleRate, int numChannels, int bitsPerSample, juce::String& error);

    // The first numChannels() channels of audio's first numSamples samples.
    bool write (const juce::AudioBuffer<float>& audio, int numSamples);

    int numChannels() const { return channels; }
    std::int64_t getLength() const { return length; }
    float getPeak() const { return peak; }

private:
    std::unique_ptr<juce::AudioFormatWriter> writer;
    int channels = 0;
    std::int64_t length = 0;
    float peak = 0.0f;
};

// The channels of `audio` as a WAVE file of 16 or 24-bit integers or 32-bit floats.
bool writeWaveFile (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate,
                    int bitsPerSample, juce::String& error);

} // namespace renderhost
