// End to end: small fixture instruments played through the built VST3 bundle
// in the render host, as a DAW plays them, and the audio measured.
#include "tests/BusyCores.h"
#include "tools/demo/DemoInstrument.h"
#include "tools/render/RenderHost.h"
#include "tools/testkit/InstrumentWriter.h"
#include "tools/testkit/TempFolder.h"
#include "tools/testkit/stall/StalledReads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
// The module lives in <bundle>/Contents/x86_64-linux.
const juce::File bundle = juce::File (ZSP_VST3_MODULE_DIR).getParentDirectory().getParentDirectory();

// The render host's sample rate; sampleAt turns every time in the tests into a sample index at
// this rate, so 0.7 s is sample 33600.
constexpr double hostRate = 48000.0;
constexpr int fileRate = 44100; // the fixtures' samples, so every note is resampled
constexpr double twoPi = 6.283185307179586476925;
// Peak of each fixture sine as written into the sample, before any gain the plug-in applies.
constexpr double amplitude = 0.4;
// Threshold for lastSound, about -100 dB below full scale; a release counts as ended once the
// output stays under it.
constexpr float silence = 1.0e-5f;

// Builds a mono sine at fileRate of seconds * fileRate frames, truncated: 2.0 s gives 88200
// frames, so a note longer than that runs off the sample's end.
std::shared_ptr<const testkit::Sample> sine (double frequency, double seconds)
{
    std::vector<float> frames (static_cast<std::size_t> (seconds * fileRate));
    for (std::size_t i = 0; i < frames.size(); ++i)
        frames[i] = static_cast<float> (amplitude * std::sin (twoPi * frequency * static_cast<double> (i) / fileRate));
    return testkit::monoSample (std::move (frames), fileRate);
}

// Samples held in memory as floats, so levels come out exact.
testkit::InstrumentWriter fixture()
{
    // Each test builds a fresh writer from here; streaming and sixteen-bit are set on both the
    // settings and the file fields so they agree.
    testkit::InstrumentWriter w;
    w.embedded = true;
    w.settings.streaming = w.settings.fileStreaming = 0;
    w.settings.sixteenBit = w.settings.fileSixteenBit = 0;
    return w;
}

// Adds a new active group named "Tones" to the writer; each call adds another group, so the tests
// call it once per writer and put every zone in it.
testkit::GroupRecord& group (testkit::InstrumentWriter& w)
{
    auto& g = w.addGroup ("Tones");
    g.settings.active = 1;
    return g;
}

// A zone that plays `sample` at its own pitch on `rootKey`.
void addTone (testkit::GroupRecord& g, int rootKey, int keyLow, int keyHigh, std::shared_ptr<const testkit::Sample> sample,
              float releaseMs = 20.0f, int chokeGroup = 0)
{
    // Zone spans the sample's whole length; only release and choke group are changed from what
    // zoneSettings gives.
    auto z = testkit::zoneSettings (rootKey, keyLow, keyHigh, sample->numFrames());
    z.release = releaseMs;
    z.chokeGroup = chokeGroup;
    // Files are named by the zone count at the time of the call, "tone 0.wav", "tone 1.wav" and so
    // on; the stall test relies on the first name when it blocks a non-embedded sample.
    g.addZone ("tone " + std::to_string (g.zones.size()) + ".wav", std::move (sample), z);
}

// A MIDI score on channel 1 with times in seconds, as render takes them; note and controller
// return the score so calls can be chained.
struct Score
{
    juce::MidiMessageSequence events;

    Score& note (int key, int velocity, double on, double off)
    {
        events.addEvent (juce::MidiMessage::noteOn (1, key, static_cast<juce::uint8> (velocity)), on);
        events.addEvent (juce::MidiMessage::noteOff (1, key), off);
        return *this;
    }

    Score& controller (int number, int value, double at)
    {
        events.addEvent (juce::MidiMessage::controllerEvent (1, number, value), at);
        return *this;
    }
};

//==============================================================================
// Measurements on one output channel; times in seconds from the first note.
using Signal = std::vector<float>;

// Rounds to the nearest sample rather than truncating, so 0.45 s lands on 21600 and not one below
// when the product falls just short.
int sampleAt (double seconds)
{
    return static_cast<int> (std::lround (seconds * hostRate));
}

// From the rising zero crossings, placed between samples by linear interpolation.
double zeroCrossingFrequency (const Signal& x, double from, double to)
{
    // first and last hold the interpolated positions, in samples, of the first and last rising
    // crossing found in the window.
    double first = -1.0, last = -1.0;
    int count = 0;
    // The window is clamped to [1, size): index 1 at least because each step reads the sample
    // before it, and no further than the signal's end.
    for (int i = juce::jmax (1, sampleAt (from)); i < juce::jmin (static_cast<int> (x.size()), sampleAt (to)); ++i)
    {
        if (x[static_cast<std::size_t> (i - 1)] < 0.0f && x[static_cast<std::size_t> (i)] >= 0.0f)
        {
            const double a = x[static_cast<std::size_t> (i - 1)], b = x[static_cast<std::size_t> (i)];
            // a is negative and b is not, so a / (a - b) lies in (0, 1]: with a = -0.1 and b = 0.3
            // the crossing sits a quarter of the way from sample i - 1 to i.
            const double at = (i - 1) + a / (a - b);
            if (count == 0)
                first = at;
            last = at;
            ++count;
        }
    }
    // Crossings minus one whole cycles over the time between the first and last: 11 crossings 1000
    // samples apart give 10 * 48000 / 1000 = 480 Hz. Fewer than two crossings give 0, which fails
    // any pitch check.
    return count < 2 ? 0.0 : (count - 1) * hostRate / (last - first);
}

// Amplitude of the sine at `frequency`: one Hann-windowed DFT bin.
double toneAmplitude (const Signal& x, double from, double to, double frequency)
{
    // Only the end is clamped to the signal's length; the window is Hann over the samples actually
    // available.
    const int begin = sampleAt (from), end = juce::jmin (static_cast<int> (x.size()), sampleAt (to));
    const int length = end - begin;
    // Also keeps length - 1 in the window formula from being zero.
    if (length < 2)
        return 0.0;

    std::complex<double> sum;
    double windowSum = 0.0;
    for (int i = 0; i < length; ++i)
    {
        const double w = 0.5 - 0.5 * std::cos (twoPi * i / (length - 1));
        // Phase is taken from the absolute sample index, so every window refers to the same time
        // origin; the magnitude does not depend on it.
        const double phase = twoPi * frequency * (begin + i) / hostRate;
        sum += w * x[static_cast<std::size_t> (begin + i)] * std::complex<double> (std::cos (phase), -std::sin (phase));
        windowSum += w;
    }
    // A sine of amplitude A at exactly this frequency gives |sum| near A / 2 * windowSum, so the
    // factor 2 / windowSum returns A itself, about 0.4 for an unattenuated fixture note.
    return 2.0 * std::abs (sum) / windowSum;
}

// Seconds of the last sample louder than silence in [from, to), or -1.
double lastSound (const Signal& x, double from, double to)
{
    // Scans backwards from the window's end, so the first sample found above silence is the last
    // one that sounds; the result is in host seconds.
    for (int i = juce::jmin (static_cast<int> (x.size()), sampleAt (to)) - 1; i >= sampleAt (from); --i)
        if (std::abs (x[static_cast<std::size_t> (i)]) > silence)
            return i / hostRate;
    return -1.0;
}

// A ratio of 0.5 gives -6.02 dB; a ratio of zero gives minus infinity, which fails any
// EXPECT_NEAR.
double decibels (double ratio)
{
    return 20.0 * std::log10 (ratio);
}

//==============================================================================
class EndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, so no test writes into a folder that was not
        // made.
        ASSERT_TRUE (temporary.isValid());
    }

    // A failed write is recorded but not fatal; the file is returned anyway and the render that
    // follows reports its own failure. Writing twice with the same name replaces the file.
    juce::File write (const testkit::InstrumentWriter& w, const juce::String& name = "fixture.zse")
    {
        const auto file = folder.getChildFile (name);
        EXPECT_TRUE (w.write (file.getFullPathName().toStdString()));
        return file;
    }

    // Plays the score through the plug-in with `instrument` loaded; all output channels.
    juce::AudioBuffer<float> render (const juce::File& instrument, const juce::MidiMessageSequence& events, double seconds,
                                     int blockSize = 256)
    {
        renderhost::Options options;
        options.plugin = bundle;
        options.instrument = instrument;
        options.sampleRate = hostRate;
        options.blockSize = blockSize;

        // A fresh host per call: each render opens the plug-in anew with the given instrument, so
        // no state carries over between renders.
        renderhost::RenderHost host;
        juce::String error;
        if (! host.open (options, error))
        {
            ADD_FAILURE() << error;
            // An empty buffer with no channels is the failure signal every caller checks before
            // measuring.
            return {};
        }
        return host.render (events, seconds);
    }

    // The main left channel.
    Signal play (const testkit::InstrumentWriter& w, const Score& score, double seconds)
    {
        // Returns an empty signal when the render failed, which the tests stop on with
        // ASSERT_FALSE (out.empty()).
        const auto audio = render (write (w), score.events, seconds);
        if (audio.getNumChannels() == 0)
            return {};
        // Render length must be exact: 2.8 s gives 134400 samples.
        EXPECT_EQ (audio.getNumSamples(), sampleAt (seconds));
        return Signal (audio.getReadPointer (0), audio.getReadPointer (0) + audio.getNumSamples());
    }

    // Declared before folder, so the temporary folder exists when folder is built from its path.
    testkit::TempFolder temporary { "zsp-e2e" };
    const juce::File folder { juce::String::fromUTF8 (temporary.path().c_str()) };
};
} // namespace

//==============================================================================
TEST_F (EndToEnd, KeysPlayAtTheirPitchAroundTheRootKey)
{
    // The sample's sine sits on root key 60; each key should shift it by equal-tempered semitones
    // after the 44100 to 48000 Hz resampling.
    constexpr double rootFrequency = 440.0;
    auto w = fixture();
    addTone (group (w), 60, 0, 127, sine (rootFrequency, 2.0));

    const int keys[] = { 60, 72, 48, 67 };
    Score score;
    // Notes start 0.7 s apart and last 0.5 s, so measurement windows never overlap a neighbour or
    // a release.
    for (int i = 0; i < 4; ++i)
        score.note (keys[i], 127, 0.7 * i, 0.7 * i + 0.5);

    const auto out = play (w, score, 2.8);
    ASSERT_FALSE (out.empty());
    for (int i = 0; i < 4; ++i)
    {
        // Key 72 expects 880 Hz, 48 expects 220 Hz and 67 expects 440 * 2^(7/12), about 659.26 Hz;
        // the 0.2 % tolerance is about 1.3 Hz at 659 Hz.
        const double expected = rootFrequency * std::pow (2.0, (keys[i] - 60) / 12.0);
        const double measured = zeroCrossingFrequency (out, 0.7 * i + 0.1, 0.7 * i + 0.45);
        EXPECT_NEAR (measured / expected, 1.0, 0.002) << "key " << keys[i] << ": " << measured << " Hz";
    }
}

TEST_F (EndToEnd, VelocityFollowsTheChosenCurve)
{
    // Velocity gain in dB = curve(v) x 48 - 48 with a velocity range of -48 dB.
    const std::map<int, int> normalTable { { 20, 108 }, { 64, 226 }, { 100, 275 }, { 127, 300 } };
    // Curve 0 is read from the table and divided by its value at 127, curve 2 is linear in
    // velocity, and any other curve is the circle formula: velocity 64 gives x = 65 / 128, 1 -
    // sqrt(1 - x * x) about 0.139, so -41.4 dB.
    auto curveValue = [&normalTable] (int curve, int v) {
        if (curve == 0)
            return normalTable.at (v) / 300.0;
        if (curve == 2)
            return v / 127.0;
        const double x = (v + 1) / 128.0;
        return 1.0 - std::sqrt (1.0 - x * x);
    };

    const int velocities[] = { 127, 100, 64, 20 };
    for (const int curve : { 0, 1, 2 })
    {
        auto w = fixture();
        w.settings.velocityCurve = curve;
        w.settings.velocityRange = -48;
        w.settings.velocitySensitivity = 0;
        addTone (group (w), 60, 0, 127, sine (440.0, 1.0));

        Score score;
        for (int i = 0; i < 4; ++i)
            score.note (60, velocities[i], 0.5 * i, 0.5 * i + 0.3);
        const auto out = play (w, score, 2.0);
        ASSERT_FALSE (out.empty());

        // Every curve gives 1 at velocity 127, so the first note is the 0 dB reference and each
        // later level relative to it is the curve's absolute gain.
        const double loudest = toneAmplitude (out, 0.05, 0.28, 440.0);
        ASSERT_GT (loudest, 0.01) << "curve " << curve;
        for (int i = 1; i < 4; ++i)
        {
            const double level = decibels (toneAmplitude (out, 0.5 * i + 0.05, 0.5 * i + 0.28, 440.0) / loudest);
            // Curve 0 at velocity 64 expects (226 / 300 - 1) * 48, about -11.8 dB; curve 2 expects
            // (64 / 127 - 1) * 48, about -23.8 dB.
            const double expected = (curveValue (curve, velocities[i]) - 1.0) * 48.0;
            EXPECT_NEAR (level, expected, 0.2) << "curve " << curve << ", velocity " << velocities[i];
        }
    }
}

TEST_F (EndToEnd, ReleaseEndsWithinTheEnvelopeTime)
{
    // The release curve aims below zero and reaches it at 0.994 of the release time.
    struct Case
    {
        int key;
        float releaseMs;
        double on, off;
    };
    // Each case has its own single-key zone, so the two releases are measured independently; the
    // second note starts at 0.8 s, after the first window has ended.
    const Case cases[] = { { 60, 50.0f, 0.0, 0.3 }, { 62, 250.0f, 0.8, 1.1 } };

    auto w = fixture();
    auto& g = group (w);
    Score score;
    for (const auto& c : cases)
    {
        addTone (g, c.key, c.key, c.key, sine (440.0, 2.0), c.releaseMs);
        score.note (c.key, 127, c.on, c.off);
    }

    const auto out = play (w, score, 1.7);
    ASSERT_FALSE (out.empty());
    for (const auto& c : cases)
    {
        // The window from note-on to 0.8 s later holds the note and its release but not the other
        // case's note.
        const double end = lastSound (out, c.on, c.on + 0.8);
        const double release = (end - c.off) * 1000.0;
        // With 250 ms the release must end between 242.5 and 252.5 ms after the note-off.
        EXPECT_GE (release, 0.97 * c.releaseMs) << "key " << c.key;
        EXPECT_LE (release, 1.01 * c.releaseMs) << "key " << c.key;
    }
}

TEST_F (EndToEnd, RoundRobinGroupOfThreePlaysZonesOneTwoZero)
{
    const double frequencies[] = { 300.0, 450.0, 675.0 };
    auto w = fixture();
    auto& g = group (w);
    // With this zone choice the three zones on the same key are expected to be played in turn.
    g.settings.zoneChoice = 1;
    for (const double f : frequencies)
        addTone (g, 60, 60, 60, sine (f, 1.0));

    Score score;
    for (int i = 0; i < 4; ++i)
        score.note (60, 127, 0.4 * i, 0.4 * i + 0.25);
    const auto out = play (w, score, 1.6);
    ASSERT_FALSE (out.empty());

    std::vector<int> played;
    for (int i = 0; i < 4; ++i)
    {
        double levels[3];
        for (int z = 0; z < 3; ++z)
            levels[z] = toneAmplitude (out, 0.4 * i + 0.03, 0.4 * i + 0.23, frequencies[z]);
        // Each zone has its own frequency, so the loudest of the three bins names the zone that
        // sounded.
        const int loudest = static_cast<int> (std::max_element (levels, levels + 3) - levels);
        played.push_back (loudest);
        for (int z = 0; z < 3; ++z)
        {
            if (z == loudest)
                continue;
            // Any other zone above 5 %, about -26 dB, means two zones played for one note.
            EXPECT_LT (levels[z], 0.05 * levels[loudest]) << "note " << i << " sounds zones " << loudest << " and " << z;
        }
    }
    // The expected order starts at zone 1 and wraps from 2 back to 0.
    EXPECT_EQ (played, (std::vector<int> { 1, 2, 0, 1 }));
}

TEST_F (EndToEnd, ChokeGroupCutsTheOtherZone)
{
    struct Case
    {
        int chokeA, chokeB;
        bool cut;
    };
    // Same nonzero group cuts; 0 means no choke group; different groups leave each other alone.
    const Case cases[] = { { 1, 1, true }, { 0, 0, false }, { 1, 2, false } };

    for (const auto& c : cases)
    {
        auto w = fixture();
        auto& g = group (w);
        addTone (g, 60, 60, 60, sine (300.0, 1.5), 20.0f, c.chokeA);
        addTone (g, 64, 64, 64, sine (500.0, 1.5), 20.0f, c.chokeB);

        Score score;
        score.note (60, 127, 0.0, 0.9).note (64, 127, 0.4, 0.9);
        const auto out = play (w, score, 1.2);
        ASSERT_FALSE (out.empty());

        const double before = toneAmplitude (out, 0.1, 0.35, 300.0);
        ASSERT_GT (before, 0.01);
        // Measured from 0.45 s, past the cut's 20 ms release, while key 60 is still held; a cut
        // must leave less than 1 % (-40 dB).
        const double after = toneAmplitude (out, 0.45, 0.85, 300.0);
        const double other = toneAmplitude (out, 0.45, 0.85, 500.0);
        const auto label = "choke groups " + std::to_string (c.chokeA) + " and " + std::to_string (c.chokeB);
        if (c.cut)
        {
            EXPECT_LT (after, 0.01 * before) << label;
        }
        else
        {
            EXPECT_NEAR (after / before, 1.0, 0.05) << label;
        }
        // The second note's tone must be at full level in every case, as both sines share
        // amplitude and play at their root key.
        EXPECT_NEAR (other / before, 1.0, 0.05) << label;
    }
}

TEST_F (EndToEnd, SustainPedalHoldsNotesUntilItLifts)
{
    constexpr float releaseMs = 50.0f;
    struct Case
    {
        bool pedal;
        double soundEndsAfter; // the note-off, or the pedal lifting
    };
    // With the pedal the sound ends after the lift at 0.9 s, although the key goes up at 0.3 s;
    // without it, after the note-off.
    const Case cases[] = { { true, 0.9 }, { false, 0.3 } };

    for (const auto& c : cases)
    {
        auto w = fixture();
        addTone (group (w), 60, 0, 127, sine (440.0, 2.0), releaseMs);

        Score score;
        score.note (60, 127, 0.0, 0.3);
        // The pedal goes down at 0.1 s while the key is held, and lifts at 0.9 s.
        if (c.pedal)
            score.controller (64, 127, 0.1).controller (64, 0, 0.9);
        const auto out = play (w, score, 1.3);
        ASSERT_FALSE (out.empty());

        const double held = toneAmplitude (out, 0.05, 0.25, 440.0);
        ASSERT_GT (held, 0.01);
        if (c.pedal)
        {
            // Between note-off and pedal lift the note keeps its level within 2 %, so no release
            // starts while the pedal is down.
            EXPECT_NEAR (toneAmplitude (out, 0.4, 0.85, 440.0) / held, 1.0, 0.02) << "the pedal holds the note";
        }

        // lastSound scans the whole render, so any sound after the expected end lengthens the
        // measured release.
        const double release = (lastSound (out, 0.0, 1.3) - c.soundEndsAfter) * 1000.0;
        EXPECT_GE (release, 0.97 * releaseMs) << (c.pedal ? "with" : "without") << " the pedal";
        EXPECT_LE (release, 1.01 * releaseMs) << (c.pedal ? "with" : "without") << " the pedal";
    }
}

TEST_F (EndToEnd, PlaysTheChosenInstrumentOfAFolder)
{
    // Programs follow the natural order of the paths: "tone 2" before "Tone 10".
    // The plug-in loads the first by itself; the second takes a program change.
    struct Case
    {
        const char* name;
        double frequency;
    };
    const Case files[] = { { "tone 2.zse", 300.0 }, { "Tone 10.zse", 500.0 } };
    for (const auto& file : files)
    {
        auto w = fixture();
        addTone (group (w), 60, 0, 127, sine (file.frequency, 1.0));
        write (w, file.name);
    }
    // Both files are written into the same folder first, so the order covers the two of them.
    const auto order = renderhost::instrumentFilesInProgramOrder (folder);
    ASSERT_EQ (order.size(), 2);
    EXPECT_EQ (order[0].getFileName(), "tone 2.zse");

    for (const auto& file : files)
    {
        Score score;
        score.note (60, 127, 0.0, 0.5);
        // Each instrument is rendered by its own host opened with that file, and its pitch
        // identifies which instrument played.
        const auto audio = render (folder.getChildFile (file.name), score.events, 0.6);
        ASSERT_GT (audio.getNumSamples(), 0);
        const Signal out (audio.getReadPointer (0), audio.getReadPointer (0) + audio.getNumSamples());
        EXPECT_NEAR (zeroCrossingFrequency (out, 0.05, 0.45), file.frequency, 0.01 * file.frequency) << file.name;
    }
}

TEST_F (EndToEnd, OfflineRenderOfAStreamedInstrumentUnderLoadEqualsTheSameFromMemory)
{
    // An export renders far faster than real time, here with every core kept
    // busy so that the streaming thread is starved: the streamed instrument
    // must still come out bit for bit as the one that holds its samples in
    // memory, on every output channel. Short halves put a half edge every
    // few milliseconds; the host's rate differs from the samples', so the
    // kernels read across the edges.
    struct Case
    {
        int blockSize;
        bool embedded;
        bool sixteenBit;
        int interpolation;
    };
    const Case cases[] = {
        { 33, true, false, 2 },
        { 64, false, true, 1 },
        { 512, true, true, 2 },
    };

    Score score;
    // The second note, key 67, sounds 300 * 2^(7/12), about 449.5 Hz.
    score.note (60, 127, 0.0, 0.6).note (67, 110, 0.6, 1.2).note (72, 90, 1.2, 1.8); // 300, 450 and 600 Hz
    for (int i = 0; i < 8; ++i)
        score.note (48 + 3 * i, 100, 1.9 + 0.01 * i, 2.4);
    constexpr double seconds = 2.7;

    // Kept busy across every case and both renders of each.
    const BusyCores busy;
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("block size " + std::to_string (c.blockSize));
        // Index 0 holds the render from memory, index 1 the streamed one, following the streaming
        // flag.
        juce::AudioBuffer<float> audio[2];
        for (const int streaming : { 0, 1 })
        {
            testkit::InstrumentWriter w;
            w.embedded = c.embedded;
            w.settings.streaming = w.settings.fileStreaming = streaming;
            w.settings.sixteenBit = w.settings.fileSixteenBit = c.sixteenBit ? 1 : 0;
            w.settings.streamLength = w.settings.fileStreamLength = 512;
            w.settings.interpolation = c.interpolation;
            addTone (group (w), 60, 0, 127, sine (300.0, 2.0));
            // Different file names per flag keep both instruments on disk; the case's block size,
            // 33 included, goes to the host.
            audio[streaming] = render (write (w, streaming != 0 ? "streamed.zse" : "memory.zse"), score.events, seconds, c.blockSize);
        }

        const auto& memory = audio[0];
        const auto& streamed = audio[1];
        ASSERT_EQ (memory.getNumSamples(), sampleAt (seconds));
        ASSERT_EQ (streamed.getNumSamples(), memory.getNumSamples());
        ASSERT_EQ (streamed.getNumChannels(), memory.getNumChannels());
        // Exact equality on every channel; the first mismatch stops the case and reports its
        // channel and time.
        for (int channel = 0; channel < memory.getNumChannels(); ++channel)
            for (int i = 0; i < memory.getNumSamples(); ++i)
                ASSERT_EQ (streamed.getSample (channel, i), memory.getSample (channel, i))
                    << "channel " << channel << ", " << i / hostRate << " s";

        // Not two silences: each section sounds at its pitch.
        const Signal out (memory.getReadPointer (0), memory.getReadPointer (0) + memory.getNumSamples());
        // Checked on the memory render; the equality above already carries it over to the streamed
        // one.
        const double frequencies[] = { 300.0, 300.0 * std::pow (2.0, 7.0 / 12.0), 600.0 };
        for (int section = 0; section < 3; ++section)
            EXPECT_GT (toneAmplitude (out, 0.6 * section + 0.1, 0.6 * section + 0.5, frequencies[section]), 0.05)
                << frequencies[section] << " Hz";
    }
}

#if defined(__linux__)
TEST_F (EndToEnd, AnOfflineRenderWhoseSampleStopsAnsweringEndsAndReportsTheFile)
{
    // The plug-in streams a sample whose disk stops answering once the
    // instrument is loaded, from a WAVE file or from the instrument file
    // itself: the export still ends, the waiting it cost is one time-out,
    // and the host learns which file stalled.
    namespace stall = testkit::stalledreads;
    // Fatal: without the stalling facility the test could not block reads at all.
    ASSERT_TRUE (stall::available());

    struct Case
    {
        bool embedded;
        const char* blockedFile;
    };
    // Without embedding the sample is a separate WAVE file named by addTone; with embedding the
    // instrument file itself holds it.
    const Case cases[] = { { false, "tone 0.wav" }, { true, "stalled.zse" } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.blockedFile);
        testkit::InstrumentWriter w;
        w.embedded = c.embedded;
        w.settings.streaming = w.settings.fileStreaming = 1;
        w.settings.sixteenBit = w.settings.fileSixteenBit = 1;
        w.settings.streamLength = w.settings.fileStreamLength = 512;
        addTone (group (w), 60, 0, 127, sine (300.0, 3.0));
        const auto instrument = write (w, "stalled.zse");
        const auto blocked = folder.getChildFile (c.blockedFile);
        ASSERT_TRUE (blocked.existsAsFile());

        renderhost::Options options;
        options.plugin = bundle;
        options.instrument = instrument;
        options.sampleRate = hostRate;
        options.blockSize = 256;
        renderhost::RenderHost host;
        juce::String error;
        // Opened before the block, so loading the instrument reads normally and only later
        // streaming reads stall.
        ASSERT_TRUE (host.open (options, error)) << error;
        // Whatever fails, the streaming thread leaves the read before the
        // plug-in goes.
        struct ReleaseAtEnd
        {
            // Locals are destroyed in reverse order, so this runs before the host's destructor,
            // also when an ASSERT returns early.
            ~ReleaseAtEnd() { stall::release(); }
        } const releaseAtEnd;
        ASSERT_TRUE (stall::block (blocked.getFullPathName().toStdString()));

        Score score;
        // Sixteen notes on keys 48 to 63, started 10 ms apart and held to 1.5 s, each needing
        // streamed data.
        for (int k = 0; k < 16; ++k)
            score.note (48 + k, 100, 0.01 * k, 1.5);
        constexpr double seconds = 2.0;

        // Waiting per half, the render would take hours: after a minute the
        // stall is let go so that it can end, and the test fails.
        std::mutex lock;
        std::condition_variable finished;
        bool done = false;
        std::thread watchdog ([&] {
            std::unique_lock<std::mutex> guard (lock);
            // The predicate catches a render that ended before the wait began, so the notify is
            // never missed; on time-out, releasing the stall lets the render finish.
            if (! finished.wait_for (guard, std::chrono::seconds (60), [&] { return done; }))
            {
                ADD_FAILURE() << "the render of " << seconds << " s did not end within a minute";
                stall::release();
            }
        });
        const auto audio = host.render (score.events, seconds);
        {
            // done is set under the lock before notifying, so the watchdog sees it on waking.
            const std::lock_guard<std::mutex> guard (lock);
            done = true;
        }
        finished.notify_all();
        watchdog.join();

        EXPECT_EQ (audio.getNumSamples(), sampleAt (seconds));
        EXPECT_GE (stall::stalledReads(), 1) << "the plug-in never read the stalled file: the test proves nothing";
        const auto report = host.stallReport();
        ASSERT_TRUE (report.has_value());
        EXPECT_GE (report->timedOutWaits, 1u);
        EXPECT_LE (report->timedOutWaits, 2u);
        // The bound equals the number of notes in the score.
        EXPECT_GE (report->stalledHalves, 16u);
        // Exactly one file, the blocked one, with its full path.
        EXPECT_EQ (report->files.joinIntoString ("\n"), blocked.getFullPathName());

    }
}
#endif

TEST_F (EndToEnd, RendersTheDemoFromAMidiFileIntoAWaveFile)
{
    ASSERT_TRUE (demo::writeDemo (folder.getChildFile ("demo").getFullPathName().toStdString()));
    const auto instrument = folder.getChildFile ("demo").getChildFile (demo::embeddedFileName);

    // The built-in phrase through a standard MIDI file at 120 bpm.
    juce::MidiMessageSequence track;
    const auto phrase = renderhost::builtInPhrase();
    // 500000 microseconds per quarter note is 120 bpm, two quarters a second.
    track.addEvent (juce::MidiMessage::tempoMetaEvent (500000), 0.0);
    for (const auto* e : phrase)
    {
        juce::MidiMessage m (e->message);
        // Seconds times two quarters a second times 960 ticks a quarter: 1.5 s becomes 2880 ticks.
        m.setTimeStamp (e->message.getTimeStamp() * 960.0 * 2.0); // ticks
        track.addEvent (m);
    }
    juce::MidiFile midi;
    midi.setTicksPerQuarterNote (960);
    midi.addTrack (track);
    const auto midiFile = folder.getChildFile ("phrase.mid");
    {
        juce::FileOutputStream out (midiFile);
        ASSERT_TRUE (out.openedOk());
        ASSERT_TRUE (midi.writeTo (out));
    }

    juce::MidiMessageSequence events;
    double bpm = 0.0;
    juce::String error;
    ASSERT_TRUE (renderhost::readMidiFile (midiFile, events, bpm, error)) << error;
    EXPECT_NEAR (bpm, 120.0, 1.0e-6);
    // Reading the file back converts ticks to seconds again; the phrase must end within 1 ms of
    // the original.
    EXPECT_NEAR (events.getEndTime(), phrase.getEndTime(), 1.0e-3);

    // Half a second past the last event leaves room for releases.
    auto audio = render (instrument, events, events.getEndTime() + 0.5);
    ASSERT_EQ (audio.getNumChannels(), 32);
    for (int c = 0; c < audio.getNumChannels(); ++c)
        for (int i = 0; i < audio.getNumSamples(); ++i)
            ASSERT_TRUE (std::isfinite (audio.getSample (c, i))) << "channel " << c;
    // Keeps only the first two channels, existing data kept, for the peak check and the stereo
    // file.
    audio.setSize (2, audio.getNumSamples(), true);
    const float peak = audio.getMagnitude (0, audio.getNumSamples());
    EXPECT_GT (peak, 0.01f);
    EXPECT_LT (peak, 1.0f) << "the output clip cuts the phrase that the README renders";

    const auto wave = folder.getChildFile ("demo.wav");
    // Written at 24 bits, which the reader checks below with the channel count, rate and length.
    ASSERT_TRUE (renderhost::writeWaveFile (wave, audio, hostRate, 24, error)) << error;
    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (new juce::FileInputStream (wave), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->numChannels, 2u);
    EXPECT_EQ (reader->sampleRate, hostRate);
    EXPECT_EQ (reader->bitsPerSample, 24u);
    EXPECT_EQ (reader->lengthInSamples, audio.getNumSamples());
}

// The render tool writes its output block by block as it renders.
TEST (RenderToolWaveStream, BlocksWrittenInTurnReadBackAsOneFile)
{
    struct Case
    {
        int channelsWritten, bits;
        // Includes a zero-length block and lengths that do not divide evenly, to check writes in
        // turn join without gaps.
        std::vector<int> blocks;  // lengths written in turn
    };
    const Case cases[] = {
        { 2, 16, { 512, 512, 100 } },
        { 32, 24, { 1, 7, 0, 300, 33 } },
        { 1, 32, { 4096 } },
    };

    testkit::TempFolder folder { "wave-stream" };
    ASSERT_TRUE (folder.isValid());
    for (const auto& c : cases)
    {
        // Each block holds 32 channels, as the plug-in gives them; channel k
        // of block sample i is a value unique to its place in the file.
        const auto wave = juce::File (folder.path() + "/out.wav");
        renderhost::WaveFileStream stream;
        juce::String error;
        ASSERT_TRUE (stream.open (wave, 48000.0, c.channelsWritten, c.bits, error)) << error;
        int written = 0;
        for (int length : c.blocks)
        {
            juce::AudioBuffer<float> block (32, 4096);
            for (int k = 0; k < 32; ++k)
                for (int i = 0; i < length; ++i)
                    block.setSample (k, i, static_cast<float> ((written + i) % 200 - 100) / 128.0f * (k % 2 == 0 ? 1.0f : -0.5f));
            ASSERT_TRUE (stream.write (block, length));
            written += length;
        }
        EXPECT_EQ (stream.getLength(), written);
        // Sample 0 holds -100 / 128 on even channels, the largest magnitude any sample reaches.
        EXPECT_FLOAT_EQ (stream.getPeak(), 100.0f / 128.0f);  // the first sample
        // Assigning an empty stream ends the old one before the file is read.
        stream = renderhost::WaveFileStream();  // finishes the file

        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (new juce::FileInputStream (wave), true));
        ASSERT_NE (reader, nullptr) << c.channelsWritten;
        EXPECT_EQ (reader->numChannels, static_cast<unsigned int> (c.channelsWritten));
        EXPECT_EQ (reader->bitsPerSample, static_cast<unsigned int> (c.bits));
        ASSERT_EQ (reader->lengthInSamples, written);
        juce::AudioBuffer<float> back (c.channelsWritten, written);
        ASSERT_TRUE (reader->read (&back, 0, written, 0, true, true));
        // One 16-bit step, otherwise 2^-23, a 24-bit step, used for the 32-bit case too.
        const float step = c.bits == 16 ? 1.0f / 32768.0f : 1.0f / 8388608.0f;
        for (int k = 0; k < c.channelsWritten; ++k)
            for (int i = 0; i < written; ++i)
                ASSERT_NEAR (back.getSample (k, i), static_cast<float> (i % 200 - 100) / 128.0f * (k % 2 == 0 ? 1.0f : -0.5f), step)
                    << c.channelsWritten << " channels, sample " << i;
    }
}

int main (int argc, char** argv)
{
    // Kept alive for the whole of main, so JUCE is initialised for every plug-in host the tests
    // open.
    juce::ScopedJuceInitialiser_GUI juce;
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
