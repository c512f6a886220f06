// The voice kernel's instruction-set paths and the two voice kinds, played
// through MInstrument::render: every path must give the same bits, and a
// streamed voice (offline, so that no half is late) the bits of a memory voice.

#include "tools/testkit/TempFolder.h"
#include "engine/instrument/Instrument.h"
#include "engine/voices/StreamingVoice.h"
#include "engine/voices/VoiceKernel.h"
#include "platform/Platform.h"
#include "tools/testkit/InstrumentWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr double twoPi = 6.283185307179586;
constexpr int sampleFrames = 24000;
constexpr int renderFrames = 20000;

// Installed as the platform clock in SetUp, so every reading of the clock during a test gives the
// same value.
std::uint32_t stillClock() { return 5000; }

struct Note
{
    // Absolute frame within the render. The low nibble of status is masked off when the event is
    // queued.
    int frame;
    std::uint8_t status, data1, data2;
};

struct KernelCase
{
    const char* name;
    int interpolation;
    bool sixteenBit;
    bool stereo;
    int loopMode;               // 0 none, 2 loop
    int voiceMode;              // 0 poly, 1 mono (glide)
    int lfoTarget;              // 1 pitch
    std::vector<Note> notes;
    // Defaults to 0, so only the cases that list a ninth value (1 and 3) set a loop crossfade.
    int crossfade = 0;          // loop crossfade setting
};

// Builds sampleFrames frames at 44100 Hz: two sines on the first channel, plus a third sine
// interleaved as the second channel when stereo. The sample is longer than the render and contains
// the 3000 to 9001 loop.
std::shared_ptr<const testkit::Sample> tone (bool stereo)
{
    std::vector<float> data;
    for (int i = 0; i < sampleFrames; ++i)
    {
        const double t = i / 44100.0;
        data.push_back (static_cast<float> (0.5 * std::sin (twoPi * 233.0 * t) + 0.2 * std::sin (twoPi * 1703.0 * t)));
        if (stereo)
            data.push_back (static_cast<float> (0.45 * std::sin (twoPi * 317.0 * t + 0.4)));
    }
    return stereo ? testkit::stereoSample (std::move (data)) : testkit::monoSample (std::move (data));
}

testkit::InstrumentWriter instrumentFor (const KernelCase& c, bool streaming)
{
    testkit::InstrumentWriter w;
    w.embedded = true;
    auto& s = w.settings;
    // Each setting is written to both its runtime and its file field, so both copies carry the
    // same value.
    s.streaming = s.fileStreaming = streaming ? 1 : 0;
    // Short halves: many half edges within the render.
    s.streamLength = s.fileStreamLength = 700;
    s.sixteenBit = s.fileSixteenBit = c.sixteenBit ? 1 : 0;
    s.voiceCount = s.fileVoiceCount = 8;
    s.interpolation = c.interpolation;
    s.voiceMode = c.voiceMode;
    s.glideTime = 30.0f;
    s.lfoTarget = c.lfoTarget;
    // Depth is non-zero only when the case names a target, so cases without a target get no LFO
    // movement.
    s.lfoDepth = c.lfoTarget != 0 ? 0.7f : 0.0f;
    s.lfoRate = 6.0f;
    auto& group = w.addGroup ("Tone");
    group.settings.active = 1;
    // Root key 60 over velocities 0 to 127, spanning the whole tone.
    auto z = testkit::zoneSettings (60, 0, 127, sampleFrames);
    z.loopMode = c.loopMode;
    z.loopStart = 3000;
    z.loopEnd = 9001;
    z.loopCrossfade = c.crossfade;
    z.attack = 3.0f;
    z.decay = 60.0f;
    z.sustain = -4.0f;
    z.release = 30.0f;
    group.addZone ("tone.wav", tone (c.stereo), z);
    return w;
}

// Chords at pitches between whole steps, a bend, releases and a steal.
std::vector<Note> chordNotes()
{
    return { { 0, 0x90, 60, 100 },   { 130, 0x90, 67, 90 },  { 131, 0x90, 55, 110 }, { 2500, 0xe0, 0, 100 },
             { 4000, 0x90, 73, 80 }, { 6000, 0xe0, 0, 20 },  { 7000, 0x80, 60, 0 },  { 9000, 0x80, 67, 0 },
             { 12000, 0x90, 48, 127 }, { 15000, 0x80, 55, 0 }, { 16000, 0x80, 73, 0 }, { 17000, 0x80, 48, 0 } };
}

std::vector<Note> lineNotes()
{
    // Overlapping held notes, so a mono voice moves from pitch to pitch while earlier keys are
    // still down. The releases then fall back through the held keys before a final separate note.
    return { { 0, 0x90, 60, 100 }, { 3000, 0x90, 65, 100 }, { 6000, 0x90, 58, 100 }, { 9000, 0x80, 65, 0 },
             { 9500, 0x80, 58, 0 }, { 10000, 0x80, 60, 0 }, { 11000, 0x90, 70, 100 }, { 17000, 0x80, 70, 0 } };
}

const std::vector<KernelCase>& kernelCases()
{
    // Built once on first use. The returned reference and the notes inside it stay valid for every
    // test.
    static const std::vector<KernelCase> cases = {
        { "linear_16bit_stereo", 0, true, true, 0, 0, 0, chordNotes() },
        { "cubic_16bit_stereo_loop", 1, true, true, 2, 0, 0, chordNotes(), 1 },
        { "optimal_float_stereo_loop", 2, false, true, 2, 0, 0, chordNotes() },
        { "optimal_16bit_mono", 2, true, false, 0, 0, 0, chordNotes() },
        { "cubic_float_mono_loop", 1, false, false, 2, 0, 0, chordNotes(), 3 },
        { "optimal_16bit_glide", 2, true, true, 0, 1, 0, lineNotes() },
        { "linear_float_lfo_pitch", 0, false, true, 2, 0, 1, chordNotes() },
    };
    return cases;
}

class VoiceKernel : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An assertion here stops the test before any file is written into an unusable folder.
        ASSERT_TRUE (folder.isValid());
        platform::setClockForTesting (&stillClock);
    }
    void TearDown() override
    {
        platform::setClockForTesting (nullptr);
        // Restores the path captured when the fixture was built, so a path chosen by one test does
        // not leak into the next.
        setVoiceKernelPath (initialPath);
    }

    // The case's left and right output, played in blocks of 256 frames
    // (offline, so that a streamed voice waits for its halves).
    std::vector<float> play (const KernelCase& c, bool streaming, std::uint64_t* underruns = nullptr)
    {
        // Each case and voice kind gets its own file name, so the memory and streamed instruments
        // never overwrite each other.
        const std::string path = folder.path() + "/" + c.name + (streaming ? "_streamed" : "_memory") + ".zse";
        EXPECT_TRUE (instrumentFor (c, streaming).write (path));

        MInstrument instrument;
        {
            // The change object covers only the load, so it has ended before the pool is queried
            // and the settings are applied.
            MInstrument::ScopedStructureChange change (instrument);
            EXPECT_TRUE (instrument.loadFile (platform::toEnginePath (path))) << c.name;
        }
        EXPECT_EQ (instrument.poolIsStreaming(), streaming);
        instrument.setRenderingOffline (true);
        instrument.setSampleRate (44100.0f);
        instrument.applySettings();

        // The 64 extra frames leave room for the settle pass. That pass plays 64 frames before any
        // note, at the front of the same buffers, which the first block then renders into again.
        std::vector<float> left (renderFrames + 64), right (renderFrames + 64);
        float* settle[] = { left.data(), right.data() };
        instrument.render (settle, 2, 64);

        std::size_t next = 0;
        constexpr int block = 256;
        // 20000 frames give 78 full blocks of 256 (19968 frames) and a last block of 32.
        for (int start = 0; start < renderFrames; start += block)
        {
            const int frames = std::min (block, renderFrames - start);
            // Events are taken in list order, so each notes list must be sorted by frame. Every
            // event with a frame in [start, start + frames) is queued on channel 0, at its offset
            // within the block. For example, the bend at frame 2500 falls in the block starting at
            // 2304 and is queued at offset 196.
            for (; next < c.notes.size() && c.notes[next].frame < start + frames; ++next)
            {
                const Note& n = c.notes[next];
                instrument.queueMidiEvent (n.status & 0xf0, 0, n.data1, n.data2, n.frame - start);
            }
            float* channels[] = { left.data() + start, right.data() + start };
            instrument.render (channels, 2, frames);
        }

        if (underruns != nullptr)
        {
            *underruns = 0;
            // Only voices that cast to MDSVoice contribute. Any other voice kind adds nothing to
            // the count.
            for (int v = 0; v < instrument.getNumVoices(); ++v)
                if (auto* voice = dynamic_cast<MDSVoice*> (instrument.getVoice (v)))
                    *underruns += voice->getUnderrunFrames();
        }

        // Returns left then right back to back, 40000 floats in all, so a single index locates a
        // difference in either channel.
        left.resize (renderFrames);
        left.insert (left.end(), right.begin(), right.begin() + renderFrames);
        return left;
    }

    testkit::TempFolder folder { "voice-kernel" };
    const MVoiceKernelPath initialPath = getVoiceKernelPath();
};

// Index of the first sample whose bits differ, or -1.
long firstDifference (const std::vector<float>& a, const std::vector<float>& b)
{
    // A size mismatch is reported as a difference at index 0.
    if (a.size() != b.size())
        return 0;
    // Compares raw bits, so 0.0 and -0.0 count as different, while two NaNs with equal bits count
    // as equal.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::memcmp (&a[i], &b[i], sizeof (float)) != 0)
            return static_cast<long> (i);
    return -1;
}

// Largest absolute output value. Callers use it to reject a silent case, since two silent renders
// would match trivially.
double peak (const std::vector<float>& out)
{
    double p = 0.0;
    for (float v : out)
        p = std::max (p, std::fabs (static_cast<double> (v)));
    return p;
}

} // namespace

TEST_F (VoiceKernel, EveryInstructionSetGivesTheSameBits)
{
    // For each case and voice kind, a scalar render is the reference, and every other available
    // path must match it bit for bit.
    const MVoiceKernelPath paths[] = { MVoiceKernelPath::scalar, MVoiceKernelPath::sse2, MVoiceKernelPath::avx2 };
    for (const auto& c : kernelCases())
    {
        for (bool streaming : { false, true })
        {
            setVoiceKernelPath (MVoiceKernelPath::scalar);
            ASSERT_EQ (getVoiceKernelPath(), MVoiceKernelPath::scalar);
            const std::vector<float> reference = play (c, streaming);
            ASSERT_GT (peak (reference), 0.05) << c.name << ": the case must sound";
            for (auto path : paths)
            {
                // Paths the machine lacks are skipped without failing, so on a machine without
                // avx2 only sse2 is compared.
                if (path == MVoiceKernelPath::scalar || ! isVoiceKernelPathAvailable (path))
                    continue;
                setVoiceKernelPath (path);
                ASSERT_EQ (getVoiceKernelPath(), path);
                EXPECT_EQ (firstDifference (play (c, streaming), reference), -1)
                    << c.name << (streaming ? " streamed" : " from memory") << ", path " << static_cast<int> (path);
            }
        }
    }
}

TEST_F (VoiceKernel, AStreamedVoiceSoundsExactlyAsFromMemory)
{
    // Loops and their crossfades included: across a wrap both voice kinds
    // read the loop start, and both play the same faded loop end.
    const MVoiceKernelPath paths[] = { MVoiceKernelPath::scalar, MVoiceKernelPath::sse2, MVoiceKernelPath::avx2 };
    for (auto path : paths)
    {
        if (! isVoiceKernelPathAvailable (path))
            continue;
        setVoiceKernelPath (path);
        for (const auto& c : kernelCases())
        {
            const std::vector<float> memory = play (c, false);
            // Starts at 1, so the check below passes only once play has reset the count and summed
            // the voices into it.
            std::uint64_t underruns = 1;
            const std::vector<float> streamed = play (c, true, &underruns);
            ASSERT_GT (peak (memory), 0.05) << c.name;
            // Zero underrun frames shows the offline streamed voice always had its halves in time,
            // so any difference below comes from the kernel and not from missing data.
            EXPECT_EQ (underruns, 0u) << c.name;
            EXPECT_EQ (firstDifference (streamed, memory), -1) << c.name << ", path " << static_cast<int> (path);
        }
    }
}
