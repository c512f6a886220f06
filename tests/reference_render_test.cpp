// The render pinned bit for bit: the demo instrument and small test
// instruments played through MInstrument::render over fixed MIDI sequences,
// at several block sizes, against hashes stored in reference/render.txt.
// Every block size must give the same output: an event is due at the same
// frame however the blocks fall.
//
// ZSP_UPDATE_REFERENCES=1 in the environment rewrites the stored hashes.
// ZSP_RENDER_OUTPUT_DIR names a folder for each case's raw output at the first
// block size (32-bit floats, channel after channel, <case>.f32; the Linux
// build writes it), so two builds can be compared sample by sample;
// ZSP_RENDER_COMPARE_DIR names such a folder from another build (the Windows
// build compares with the Linux output of the same tree).

#include "tools/testkit/TempFolder.h"
#include "engine/instrument/Instrument.h"
#include "platform/Platform.h"
#include "tools/demo/DemoInstrument.h"
#include "tools/testkit/InstrumentWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

constexpr int totalFrames = 16384;
constexpr int chunkFrames = 64;
constexpr int blockSizes[] = { 512, 1, 7, 33, 128, 300 };
constexpr double twoPi = 6.283185307179586;

// The millisecond clock stands still: nothing the render produces may depend
// on how fast the machine renders.
std::uint32_t stillClock() { return 5000; }

struct Event
{
    int frame;
    std::uint8_t status, data1, data2;
};

struct Case
{
    std::string name;
    std::function<testkit::InstrumentWriter()> instrument; // empty: the demo instrument
    std::vector<Event> events;
    int channels = 2;
};

std::shared_ptr<const testkit::Sample> stereoTone (int frames, double leftHz, double rightHz)
{
    std::vector<float> data;
    data.reserve (static_cast<std::size_t> (frames) * 2);
    for (int i = 0; i < frames; ++i)
    {
        const double t = i / 44100.0;
        data.push_back (static_cast<float> (0.4 * std::sin (twoPi * leftHz * t) + 0.1 * std::sin (twoPi * 5.5 * leftHz * t)));
        data.push_back (static_cast<float> (0.35 * std::sin (twoPi * rightHz * t) + 0.15 * std::sin (twoPi * 3.0 * rightHz * t)));
    }
    return testkit::stereoSample (std::move (data));
}

std::shared_ptr<const testkit::Sample> monoDecay (int frames, double hz, double seconds)
{
    std::vector<float> data;
    for (int i = 0; i < frames; ++i)
    {
        const double t = i / 44100.0;
        data.push_back (static_cast<float> (0.8 * std::exp (-t / seconds) * std::sin (twoPi * hz * t + 0.3 * std::sin (twoPi * 2.0 * hz * t))));
    }
    return testkit::monoSample (std::move (data));
}

// A memory instrument of one group: a looped stereo tone over the keyboard.
testkit::InstrumentWriter toneInstrument (bool sixteenBit, int interpolation)
{
    testkit::InstrumentWriter w;
    w.embedded = true;
    auto& s = w.settings;
    s.streaming = s.fileStreaming = 0;
    s.sixteenBit = s.fileSixteenBit = sixteenBit ? 1 : 0;
    s.voiceCount = s.fileVoiceCount = 16;
    s.interpolation = interpolation;
    auto& group = w.addGroup ("Tone");
    group.settings.active = 1;
    auto z = testkit::zoneSettings (60, 0, 127, 8000);
    z.loopMode = 2;
    z.loopStart = 1000;
    z.loopEnd = 7000;
    z.attack = 2.0f;
    z.decay = 80.0f;
    z.sustain = -6.0f;
    z.release = 40.0f;
    z.pan = -0.25f;
    group.addZone ("tone.wav", stereoTone (8000, 220.0, 331.0), z);
    return w;
}

// Chords, a bend and releases, with notes within one millisecond of each other.
std::vector<Event> chordSequence()
{
    return {
        { 0, 0x90, 60, 100 },   { 300, 0x90, 64, 80 },  { 301, 0x90, 67, 127 }, { 2000, 0xe0, 0, 96 },
        { 4000, 0x80, 60, 0 },  { 5000, 0xe0, 0, 64 },  { 6000, 0x90, 72, 60 },  { 9000, 0x80, 64, 0 },
        { 9000, 0x80, 67, 0 },  { 12000, 0x80, 72, 0 },
    };
}

std::vector<Event> overlappingLine()
{
    return {
        { 0, 0x90, 60, 100 },  { 3000, 0x90, 67, 90 }, { 6000, 0x90, 55, 110 }, { 8000, 0x80, 67, 0 },
        { 10000, 0x80, 55, 0 }, { 10500, 0x80, 60, 0 }, { 11000, 0x90, 62, 100 }, { 11020, 0x90, 64, 100 },
        { 14000, 0x80, 64, 0 }, { 14000, 0x80, 62, 0 },
    };
}

std::vector<Case> cases()
{
    std::vector<Case> list;

    const char* interpolationNames[] = { "linear", "cubic", "optimal" };
    for (int i = 0; i < 3; ++i)
        list.push_back ({ std::string ("interpolation_") + interpolationNames[i] + "_16bit",
                          [i] { return toneInstrument (true, i); }, chordSequence() });
    list.push_back ({ "interpolation_optimal_float", [] { return toneInstrument (false, 2); }, chordSequence() });

    for (int mode : { 1, 2 })
        list.push_back ({ mode == 1 ? "mono_glide" : "legato_glide",
                          [mode] {
                              auto w = toneInstrument (true, 2);
                              w.settings.voiceMode = mode;
                              w.settings.glideTime = 40.0f;
                              return w;
                          },
                          overlappingLine() });

    // Three voices for six notes, several starting within a millisecond.
    list.push_back ({ "stealing_small_pool",
                      [] {
                          auto w = toneInstrument (false, 1);
                          w.settings.voiceCount = w.settings.fileVoiceCount = 3;
                          return w;
                      },
                      { { 0, 0x90, 60, 100 }, { 0, 0x90, 62, 100 }, { 10, 0x90, 64, 100 }, { 20, 0x90, 65, 100 },
                        { 3000, 0x90, 67, 100 }, { 3000, 0x90, 69, 100 }, { 3010, 0x90, 71, 90 },
                        { 8000, 0x80, 60, 0 }, { 8000, 0x80, 62, 0 }, { 8000, 0x80, 64, 0 }, { 8000, 0x80, 65, 0 },
                        { 8000, 0x80, 67, 0 }, { 8000, 0x80, 69, 0 }, { 8000, 0x80, 71, 0 } } });

    // The pedal holds notes released under it; a second group picks its
    // zones at random; a release-trigger group fades with the held time.
    list.push_back ({ "sustain_random_release_trigger",
                      [] {
                          auto w = toneInstrument (true, 2);
                          auto& randomGroup = w.addGroup ("Random");
                          randomGroup.settings.active = 1;
                          randomGroup.settings.zoneChoice = 3;
                          for (int k = 0; k < 3; ++k)
                              randomGroup.addZone ("decay " + std::to_string (k) + ".wav", monoDecay (6000, 330.0 + 110.0 * k, 0.05),
                                                   testkit::zoneSettings (60, 0, 127, 6000));
                          auto& trigger = w.addGroup ("Release");
                          trigger.settings.active = 1;
                          trigger.settings.releaseTrigger = 1;
                          trigger.settings.releaseDecay = 200.0f;
                          trigger.addZone ("click.wav", monoDecay (3000, 1500.0, 0.01), testkit::zoneSettings (60, 0, 127, 3000));
                          return w;
                      },
                      { { 0, 0xb0, 64, 127 }, { 100, 0x90, 60, 100 }, { 1500, 0x80, 60, 0 }, { 2500, 0x90, 64, 90 },
                        { 4000, 0x80, 64, 0 }, { 7000, 0xb0, 64, 0 }, { 9000, 0x90, 67, 120 }, { 9001, 0x90, 60, 50 },
                        { 10000, 0x80, 67, 0 }, { 12000, 0x80, 60, 0 } } });

    const char* lfoNames[] = { "", "lfo_pitch", "lfo_gain", "lfo_pan" };
    for (int target = 1; target <= 3; ++target)
        list.push_back ({ lfoNames[target],
                          [target] {
                              auto w = toneInstrument (true, 2);
                              w.settings.lfoTarget = target;
                              w.settings.lfoShape = target - 1;
                              w.settings.lfoRate = 7.0f;
                              w.settings.lfoDepth = 0.6f;
                              w.settings.modSource = target == 1 ? 1 : 0; // the mod wheel sets the pitch depth
                              return w;
                          },
                          [target] {
                              auto events = chordSequence();
                              if (target == 1)
                              {
                                  events.push_back ({ 3000, 0xb0, 1, 100 });
                                  events.push_back ({ 8000, 0xb0, 1, 0 });
                              }
                              return events;
                          }() });

    // Group buses on 32 channels (one beyond them, one on the main pair
    // only), the output filter, every rack stage and the clip.
    list.push_back ({ "buses_filter_rack",
                      [] {
                          auto w = toneInstrument (true, 2);
                          auto& s = w.settings;
                          s.gain = 6.0f;
                          s.filterType = 1;
                          s.cutoff = 0.3f;
                          s.clip = 1;
                          s.distortionOn = 1;
                          s.distortionDrive = 0.5f;
                          s.distortionGain = 0.7f;
                          s.distortionMix = 0.5f;
                          s.cabinetOn = 1;
                          s.delayOn = 1;
                          s.delayTime = 0.05f;
                          s.delayFeedback = 0.4f;
                          s.delayMix = 0.3f;
                          s.chorusOn = 1;
                          s.chorusRate = 0.8f;
                          s.chorusDepth = 0.5f;
                          s.chorusMix = 0.4f;
                          s.reverbOn = 1;
                          s.reverbSize = 0.6f;
                          s.reverbDamping = 0.4f;
                          s.reverbWidth = 1.0f;
                          s.reverbMix = 0.3f;
                          w.groups.front().settings.outputPair = 1;
                          const int pairs[] = { 5, 15, 0 };
                          for (int g = 0; g < 3; ++g)
                          {
                              auto& group = w.addGroup ("Bus " + std::to_string (pairs[g]));
                              group.settings.active = 1;
                              group.settings.outputPair = pairs[g];
                              group.settings.keyLow = 60 + 4 * g;
                              group.addZone ("bus " + std::to_string (g) + ".wav", monoDecay (9000, 200.0 + 90.0 * g, 0.12),
                                             testkit::zoneSettings (60, 0, 127, 9000));
                          }
                          return w;
                      },
                      chordSequence(), 32 });

    // The demo: drums with round robin and choke, both key layers, the pad.
    std::vector<Event> demoEvents;
    for (int beat = 0; beat < 8; ++beat)
    {
        const int at = beat * 2000;
        demoEvents.push_back ({ at, 0x90, static_cast<std::uint8_t> (beat % 2 == 0 ? 36 : 38), 110 });
        demoEvents.push_back ({ at + 1000, 0x90, 42, 90 });
        demoEvents.push_back ({ at + 1500, 0x90, static_cast<std::uint8_t> (beat == 3 ? 46 : 44), 70 });
    }
    for (const Event e : std::initializer_list<Event> { { 0, 0x90, 60, 95 }, { 0, 0x90, 64, 60 }, { 400, 0x90, 67, 100 },
                                                        { 6000, 0x80, 60, 0 }, { 7000, 0x90, 72, 80 }, { 9000, 0x80, 64, 0 },
                                                        { 9000, 0x80, 67, 0 }, { 13000, 0x80, 72, 0 } })
        demoEvents.push_back (e);
    list.push_back ({ "demo", {}, demoEvents });

    for (auto& c : list)
        std::stable_sort (c.events.begin(), c.events.end(), [] (const Event& a, const Event& b) { return a.frame < b.frame; });
    return list;
}

// FNV-1a over the bits of every channel's samples, one hash per chunk of frames.
std::vector<std::uint32_t> chunkHashes (const std::vector<std::vector<float>>& out)
{
    std::vector<std::uint32_t> hashes;
    for (int start = 0; start < totalFrames; start += chunkFrames)
    {
        std::uint32_t h = 2166136261u;
        for (const auto& channel : out)
            for (int i = start; i < start + chunkFrames; ++i)
            {
                std::uint32_t bits;
                std::memcpy (&bits, &channel[static_cast<std::size_t> (i)], 4);
                for (int b = 0; b < 4; ++b)
                {
                    h ^= (bits >> (8 * b)) & 0xffu;
                    h *= 16777619u;
                }
            }
        hashes.push_back (h);
    }
    return hashes;
}

std::string toHex (const std::vector<std::uint32_t>& hashes)
{
    std::string text;
    char buffer[9];
    for (auto h : hashes)
    {
        std::snprintf (buffer, sizeof (buffer), "%08x", h);
        text += buffer;
    }
    return text;
}

class ReferenceRender : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (folder.isValid());
        platform::setClockForTesting (&stillClock);
        ASSERT_TRUE (demo::writeDemo (folder.path() + "/demo"));
    }
    void TearDown() override { platform::setClockForTesting (nullptr); }

    // Plays the case at one block size; false when the instrument did not load.
    bool play (const Case& c, int blockSize, std::vector<std::vector<float>>& out)
    {
        std::string path;
        if (c.instrument)
        {
            path = folder.path() + "/" + c.name + ".zse";
            if (! c.instrument().write (path))
                return false;
        }
        else
        {
            path = folder.path() + "/demo/" + demo::embeddedFileName;
        }

        MInstrument instrument;
        {
            MInstrument::ScopedStructureChange change (instrument);
            if (! instrument.loadFile (platform::toEnginePath (path)))
                return false;
        }
        instrument.getRandom().seed (20240611);
        instrument.setSampleRate (44100.0f);
        instrument.applySettings();

        // The controller resets a load queues are due at once: one block of
        // their own, so that the sequence starts on a settled engine.
        {
            std::vector<float> left (64), right (64);
            float* settle[] = { left.data(), right.data() };
            instrument.render (settle, 2, 64);
        }

        out.assign (static_cast<std::size_t> (c.channels), std::vector<float> (totalFrames));
        std::vector<float*> pointers (static_cast<std::size_t> (c.channels));
        std::size_t next = 0;
        for (int start = 0; start < totalFrames; start += blockSize)
        {
            const int frames = std::min (blockSize, totalFrames - start);
            for (; next < c.events.size() && c.events[next].frame < start + frames; ++next)
            {
                const Event& e = c.events[next];
                instrument.queueMidiEvent (e.status & 0xf0, e.status & 0x0f, e.data1, e.data2, e.frame - start);
            }
            for (std::size_t ch = 0; ch < pointers.size(); ++ch)
                pointers[ch] = out[ch].data() + start;
            instrument.render (pointers.data(), c.channels, frames);
        }
        return true;
    }

    testkit::TempFolder folder { "reference" };
};

std::map<std::string, std::string> readReference()
{
    std::map<std::string, std::string> stored;
    std::ifstream in (ZSP_RENDER_REFERENCE);
    std::string line;
    while (std::getline (in, line))
    {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields (line);
        std::string name, hashes;
        fields >> name >> hashes;
        stored[name] = hashes;
    }
    return stored;
}

} // namespace

// Cases whose output may differ between the C runtimes' maths libraries
// (glibc's and MinGW's round a few transcendental results differently in
// the last bit), and how far, as measured: a single sample in the
// interpolation, a few LFO frames, and a filter whose feedback carries the
// difference on to the end of the case, below -110 dBFS.
struct MathsLibraryCase
{
    const char* name;
    int framesDiffering; // at most
    float difference;    // at most, in full scale
};
const MathsLibraryCase mathsLibraryCases[] = {
    { "interpolation_optimal_float", 64, 1.0e-12f },
    { "lfo_gain", 64, 1.0e-7f },
    { "buses_filter_rack", totalFrames, 3.0e-6f },
};

std::string outputFile (const char* folder, const std::string& name)
{
    return std::string (folder) + "/" + name + ".f32";
}

void writeOutput (const std::string& path, const std::vector<std::vector<float>>& out)
{
    std::ofstream file (path, std::ios::binary);
    for (const auto& channel : out)
        file.write (reinterpret_cast<const char*> (channel.data()), static_cast<std::streamsize> (channel.size() * sizeof (float)));
    ASSERT_TRUE (file.good()) << path;
}

// How the output differs from the one stored at path: the number of frames
// that differ and the largest difference. False when there is none to read.
bool compareOutput (const std::string& path, const std::vector<std::vector<float>>& out, int& framesDiffering, float& largest)
{
    std::ifstream file (path, std::ios::binary);
    framesDiffering = 0;
    largest = 0.0f;
    std::vector<bool> differs (static_cast<std::size_t> (totalFrames), false);
    for (const auto& channel : out)
    {
        std::vector<float> other (channel.size());
        if (! file.read (reinterpret_cast<char*> (other.data()), static_cast<std::streamsize> (other.size() * sizeof (float))))
            return false;
        for (std::size_t i = 0; i < channel.size(); ++i)
            if (std::memcmp (&channel[i], &other[i], sizeof (float)) != 0)
            {
                differs[i] = true;
                largest = std::max (largest, std::abs (channel[i] - other[i]));
            }
    }
    framesDiffering = static_cast<int> (std::count (differs.begin(), differs.end(), true));
    return true;
}

TEST_F (ReferenceRender, EveryCaseAndBlockSizeMatchesTheStoredHashes)
{
    const char* outputDir = std::getenv ("ZSP_RENDER_OUTPUT_DIR");
    const char* compareDir = std::getenv ("ZSP_RENDER_COMPARE_DIR");
    const bool update = std::getenv ("ZSP_UPDATE_REFERENCES") != nullptr;
    const auto stored = readReference();
    std::ostringstream written;
    written << "# Render hashes: FNV-1a of the float bits of all channels per " << chunkFrames
            << " frames, " << totalFrames << " frames per case.\n"
            << "# Written by reference_render_test with ZSP_UPDATE_REFERENCES=1.\n";

    for (const auto& c : cases())
    {
        const auto found = stored.find (c.name);
        if (! update && found == stored.end())
        {
            ADD_FAILURE() << c.name << ": no stored reference";
            continue;
        }
        std::string expected = update ? std::string() : found->second;
        for (int blockSize : blockSizes)
        {
            std::vector<std::vector<float>> out;
            ASSERT_TRUE (play (c, blockSize, out)) << c.name;
            const std::string hashes = toHex (chunkHashes (out));
            if (outputDir != nullptr && blockSize == blockSizes[0])
                writeOutput (outputFile (outputDir, c.name), out);

            // Rewriting: the first block size renders what the file stores,
            // and the others must still agree with it.
            if (update && expected.empty())
            {
                expected = hashes;
                written << c.name << ' ' << hashes << '\n';
                continue;
            }
            if (hashes == expected)
                continue;

            // Another maths library: the named cases may differ from the
            // other build's output within the bound, nothing else may.
            const auto* mathsCase = std::find_if (std::begin (mathsLibraryCases), std::end (mathsLibraryCases),
                                                  [&] (const MathsLibraryCase& m) { return c.name == m.name; });
            if (compareDir != nullptr && mathsCase != std::end (mathsLibraryCases))
            {
                int framesDiffering = 0;
                float largest = 0.0f;
                ASSERT_TRUE (compareOutput (outputFile (compareDir, c.name), out, framesDiffering, largest))
                    << c.name << ": no output of the other build in " << compareDir;
                EXPECT_LE (framesDiffering, mathsCase->framesDiffering) << c.name << ", block size " << blockSize;
                EXPECT_LE (largest, mathsCase->difference) << c.name << ", block size " << blockSize;
                RecordProperty (c.name + "_frames_differing", framesDiffering);
                RecordProperty (c.name + "_largest_difference", std::to_string (largest));
                if (blockSize == blockSizes[0])
                    std::printf ("%s: %d frames differ from the other build, by at most %g\n", c.name.c_str(),
                                 framesDiffering, static_cast<double> (largest));
                continue;
            }
            std::size_t at = 0;
            while (at < hashes.size() && at < expected.size() && hashes.compare (at, 8, expected, at, 8) == 0)
                at += 8;
            const int frame = static_cast<int> (at / 8) * chunkFrames;
            ADD_FAILURE() << c.name << ", block size " << blockSize << ": differs in frames " << frame << " to "
                          << frame + chunkFrames - 1;
        }
    }

    if (update)
    {
        std::ofstream file (ZSP_RENDER_REFERENCE);
        file << written.str();
        ASSERT_TRUE (file.good());
    }
}
