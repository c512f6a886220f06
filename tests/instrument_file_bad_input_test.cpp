// Malformed and cut instrument files: each gives a clean false or a partial
// instrument, never a crash, a hang or an allocation sized by a corrupt value.
#include "engine/instrument/InstrumentFile.h"
#include "engine/instrument/SettingsLimits.h"
#include "instrument_file_helpers.h"
#include "tools/testkit/SettingsFields.h"

#include <climits>
#include <cmath>
#include <functional>
#include <limits>

using namespace instrumentfile;
using testkit::Bytes;
using testkit::FieldOffsets;
using testkit::InstrumentWriter;

namespace
{
// Overwrites four bytes at offset at, in host byte order, without changing the file's length. This
// damages one field after the writer has laid the bytes out. at + 4 must lie within bytes.
void patchI32 (Bytes& bytes, std::size_t at, std::int32_t value)
{
    std::memcpy (bytes.data() + at, &value, sizeof (value));
}

// The same as patchI32, for an eight-byte field.
void patchI64 (Bytes& bytes, std::size_t at, std::int64_t value)
{
    std::memcpy (bytes.data() + at, &value, sizeof (value));
}

// Two groups; the second zone repeats the first one's sample name.
InstrumentWriter smallFixture (bool embedded)
{
    // Memory-only playback with two voices. The colour 0x12345678 is a value the tests can
    // recognise after a load. The image and layout are short known bytes, so a misread size shows
    // up in the layout text.
    InstrumentWriter w;
    w.embedded = embedded;
    w.settings.streaming = w.settings.fileStreaming = 0;
    w.settings.voiceCount = w.settings.fileVoiceCount = 2;
    w.settings.colour = 0x12345678;
    w.image = Bytes { 'P', 'N', 'G', 'D', 'A', 'T', 'A' };
    w.layout = "<player/>";
    w.strings = { "s1" };
    auto& g0 = w.addGroup ("G0");
    // Only G0 is marked active.
    g0.settings.active = 1;
    // Narrow key ranges keep the groups' key maps, and so each load, cheap.
    const auto a = testkit::monoSample (ramp (6, 1));
    // Both zones of G0 share sample a under the one name x.wav, differing only in their
    // zoneSettings ranges.
    g0.addZone ("x.wav", a, testkit::zoneSettings (60, 60, 60, 6));
    g0.addZone ("x.wav", a, testkit::zoneSettings (60, 61, 61, 6));
    auto& g1 = w.addGroup ("G1");
    // An embedded sample may have an empty name; a WAVE file needs one.
    g1.addZone (embedded ? "" : "y.wav", testkit::monoSample (ramp (5, 2)), testkit::zoneSettings (48, 48, 48, 5));
    return w;
}
} // namespace

class InstrumentFileBadInput : public TempFolderTest
{
protected:
    // Writes bytes unchanged into the test's temporary folder and returns the path. A failed write
    // is recorded, but the path is still returned.
    std::string writeBytes (const Bytes& bytes, const std::string& name = "bad.zse")
    {
        const std::string file = path (name);
        EXPECT_TRUE (testkit::writeBytes (file, bytes));
        return file;
    }
};

TEST_F (InstrumentFileBadInput, CorruptCountsSizesAndStringsLoadCleanly)
{
    // huge is the largest int32, a count or size no small file can hold. any (-1) in a case's
    // groups skips the group-count check.
    static constexpr std::int32_t huge = 0x7fffffff;
    static constexpr int any = -1;

    // Each case may change the writer before it lays out the bytes (describe) and the bytes
    // afterwards (patch). It then states what load returns, how many groups remain, and any
    // further check.
    struct Case
    {
        const char* what;
        std::function<void (InstrumentWriter&)> describe;
        std::function<void (Bytes&, const FieldOffsets&)> patch;
        bool loads;
        int groups; // any: not predictable from the damage
        std::function<void (const MInstrument&)> check;
    };

    // No-op halves for cases that damage only one side.
    const auto none = [] (InstrumentWriter&) {};
    const auto untouched = [] (Bytes&, const FieldOffsets&) {};

    // A count that is too large still keeps what the file holds: a huge group count gives the two
    // groups present, and a huge zone count in G1 gives its one zone. An image size past the end,
    // or a huge string count, gives no groups at all.
    const Case cases[] = {
        { "name without a NUL within its 1024 bytes",
          [] (InstrumentWriter& w) { w.name = std::string (1024, 'n'); },
          [] (Bytes& b, const FieldOffsets& at) { b.erase (b.begin() + static_cast<std::ptrdiff_t> (at.vendor - 1)); },
          true, 2,
          [] (const MInstrument& i) {
              // The field is cut at 1023 characters and the next one is read in step.
              EXPECT_EQ (i.getName(), std::string (1023, 'n'));
              // Vendor and colour read correctly show the reader stopped at the name field's end
              // rather than at the next NUL.
              EXPECT_EQ (i.getVendor(), "Testkit");
              EXPECT_EQ (i.getSettings().colour, 0x12345678);
          } },
        { "negative image size",
          [] (InstrumentWriter& w) { w.imageSizeField = -1; }, untouched, true, 2,
          [] (const MInstrument& i) {
              // With the image size read as 0, the seven image bytes become the start of the
              // layout: PNGDATA followed by <player/>.
              EXPECT_EQ (i.getImageSize(), 0);
              EXPECT_EQ (i.getLayout(), "PNGDATA<player/>");
          } },
        { "image size beyond the file",
          [] (InstrumentWriter& w) { w.imageSizeField = huge; }, untouched, true, 0,
          [] (const MInstrument& i) {
              // An image larger than the file leaves no image, layout or groups, yet load still
              // returns true.
              EXPECT_EQ (i.getImageSize(), 0);
              EXPECT_TRUE (i.getLayout().empty());
          } },
        { "image one byte longer than the rest of the file", none,
          [] (Bytes& b, const FieldOffsets& at) {
              // Bytes from the image start to the end of the file, plus one: the smallest size
              // that runs past the end.
              patchI32 (b, at.imageSize, static_cast<std::int32_t> (b.size() - at.image + 1));
          },
          true, 0, nullptr },
        { "negative string count", [] (InstrumentWriter& w) { w.strings.clear(); w.stringCountField = -5; },
          untouched, true, 2, nullptr },
        { "string count beyond the file", [] (InstrumentWriter& w) { w.stringCountField = huge; },
          untouched, true, 0, nullptr },
        { "negative group count", [] (InstrumentWriter& w) { w.groupCountField = -1; }, untouched, true, 0,
          [] (const MInstrument& i) {
              // A negative group count reads as none, so no group is active and none is selected.
              EXPECT_TRUE (i.getActiveGroups().empty());
              EXPECT_EQ (i.getSelectedGroup(), nullptr);
          } },
        { "group count beyond the file", [] (InstrumentWriter& w) { w.groupCountField = huge; },
          untouched, true, 2, nullptr },
        { "negative zone count", [] (InstrumentWriter& w) { w.groups[0].zoneCountField = -3; },
          untouched, true, any, nullptr },
        { "zone count beyond the file", [] (InstrumentWriter& w) { w.groups[1].zoneCountField = huge; },
          untouched, true, 2,
          [] (const MInstrument& i) { EXPECT_EQ (i.getGroup (1)->getNumZones(), 1); } },
        { "sample block longer than the file", none,
          [] (Bytes& b, const FieldOffsets& at) { patchI64 (b, at.blocks[0][0] + 16, std::int64_t (1) << 40); },
          true, 1,
          [] (const MInstrument& i) {
              // Only the frames the file holds are read.
              for (int z = 0; z < i.getGroup (0)->getNumZones(); ++z)
                  EXPECT_LT (i.getGroup (0)->getZone (z)->getNumFrames(), 4096u);
          } },
        { "sample block with negative frames", none,
          [] (Bytes& b, const FieldOffsets& at) { patchI64 (b, at.blocks[0][0] + 16, -1); }, true, 1, nullptr },
        { "sample block with negative channels", none,
          [] (Bytes& b, const FieldOffsets& at) { patchI32 (b, at.blocks[0][0] + 8, -2); }, true, 1, nullptr },
        { "sample block whose size overflows", none,
          [] (Bytes& b, const FieldOffsets& at) {
              // Channels and frames both at their maximum, so their product overflows 64 bits. No
              // buffer may be sized from it.
              patchI32 (b, at.blocks[0][0] + 8, huge);
              patchI64 (b, at.blocks[0][0] + 16, 0x7fffffffffffffff);
          },
          true, 1, nullptr },
        { "sample block with no channels", none,
          [] (Bytes& b, const FieldOffsets& at) { patchI32 (b, at.blocks[0][0] + 8, 0); }, true, any, nullptr },
    };

    // One instrument is loaded over case after case, so each load starts from the previous case's
    // result. The group counts checked show what this load left.
    MInstrument instrument;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto w = smallFixture (true);
        c.describe (w);
        FieldOffsets at;
        Bytes bytes = w.bytes (&at);
        c.patch (bytes, at);

        // Every case here expects true: damage gives a partial instrument, not a refusal.
        EXPECT_EQ (load (instrument, writeBytes (bytes)), c.loads);
        if (c.groups != any)
        {
            EXPECT_EQ (instrument.getNumGroups(), c.groups);
        }
        if (c.check)
            c.check (instrument);
    }
}

TEST_F (InstrumentFileBadInput, StreamLengthBeyondAnyInstrumentIsLimited)
{
    auto w = smallFixture (false);
    w.settings.streaming = w.settings.fileStreaming = 1;
    w.settings.voiceCount = w.settings.fileVoiceCount = 1;
    w.settings.streamLength = w.settings.fileStreamLength = 0x7fffffff;
    // Written with external samples, so G0's and G1's sample files are written beside the
    // instrument file.
    ASSERT_TRUE (w.write (path ("long.zse")));

    MInstrument instrument;
    ASSERT_TRUE (load (instrument, path ("long.zse")));
    EXPECT_EQ (instrument.getNumVoices(), 1);
    // The working stream length is capped at 1 << 20 = 1,048,576 frames.
    EXPECT_EQ (instrument.getSettings().streamLength, 1 << 20);
    // The file's own value travels on unchanged.
    EXPECT_EQ (instrument.getSettings().fileStreamLength, 0x7fffffff);
    // Both zones of G0 still load with the capped length.
    EXPECT_EQ (instrument.getGroup (0)->getNumZones(), 2);
}

TEST_F (InstrumentFileBadInput, LayoutTextAtItsMaximumSize)
{
    // 52,428,799 characters and their NUL fill the field exactly; 52,428,800
    // characters without a NUL are cut to the same text, and the reading goes
    // on right after the field in both cases.
    for (const bool withNul : { true, false })
    {
        SCOPED_TRACE (withNul ? "with NUL" : "without NUL");
        auto w = smallFixture (true);
        // maximumLayoutText - 1 characters leave room for the NUL. maximumLayoutText characters
        // fill the whole field, and the byte before the string count is then removed, so no NUL
        // remains inside the field.
        w.layout.assign (withNul ? maximumLayoutText - 1 : maximumLayoutText, 'x');
        FieldOffsets at;
        Bytes bytes = w.bytes (&at);
        if (! withNul)
            bytes.erase (bytes.begin() + static_cast<std::ptrdiff_t> (at.stringCount - 1));
        const std::string file = writeBytes (bytes, "kit.zse");
        // Releases the buffer of roughly 50 MB before loading, so two copies are never held at
        // once.
        bytes.clear();
        bytes.shrink_to_fit();

        MInstrument instrument;
        ASSERT_TRUE (load (instrument, file));
        EXPECT_EQ (instrument.getLayout().size(), static_cast<std::size_t> (maximumLayoutText - 1));
        // Correct group and zone counts show the reading resumed at the string count right after
        // the field.
        ASSERT_EQ (instrument.getNumGroups(), 2);
        EXPECT_EQ (instrument.getGroup (0)->getNumZones(), 2);
        EXPECT_EQ (instrument.getGroup (1)->getNumZones(), 1);
    }
}

TEST_F (InstrumentFileBadInput, EveryTruncationOfASmallFileLoadsCleanly)
{
    for (const bool embedded : { true, false })
    {
        SCOPED_TRACE (embedded ? "embedded" : "external");
        const auto w = smallFixture (embedded);
        ASSERT_TRUE (w.write (path ("cut.zse"))); // the external samples
        FieldOffsets at;
        const Bytes full = w.bytes (&at);

        MInstrument instrument;
        // Loading the whole file first means every cut below loads over a full instrument, whose
        // counts must never be exceeded.
        ASSERT_TRUE (load (instrument, path ("cut.zse")));

        // Shortened in place, from the longest cut down: no file is rewritten.
        const std::string file = writeBytes (full, "cut.zse");
        // cut runs from size - 1 down to 0; the post-decrement test stops the loop after 0.
        for (std::size_t cut = full.size(); cut-- > 0;)
        {
            // Truncating the one file in place leaves the external sample files untouched between
            // cuts.
            std::filesystem::resize_file (file, cut);

            // Magic and version must be whole; everything else may be missing.
            ASSERT_EQ (load (instrument, file), cut >= at.embedded) << "cut at " << cut;
            ASSERT_LE (instrument.getNumGroups(), 2) << "cut at " << cut;
            for (int g = 0; g < instrument.getNumGroups(); ++g)
                ASSERT_LE (instrument.getGroup (g)->getNumZones(), 2) << "cut at " << cut;
            // A cut before the layout starts leaves the image unread, so its size is 0.
            if (cut >= at.embedded && cut < at.layout)
            {
                ASSERT_EQ (instrument.getImageSize(), 0) << "cut at " << cut;
            }
            // A cut at or before the layout's start leaves the layout empty.
            if (cut >= at.embedded && cut <= at.layout)
            {
                ASSERT_TRUE (instrument.getLayout().empty()) << "cut at " << cut;
            }

            std::string text;
            // Reads only the header of the cut file. Its return value is compared with the
            // fixture's colour.
            const int colour = MInstrument::readFileHeader (platform::toEnginePath (file), text, false);
            // Once at least 104 bytes past the settings offset survive, the header reader must
            // find the colour.
            if (cut >= at.settings + 104)
            {
                ASSERT_EQ (colour, 0x12345678) << "cut at " << cut;
            }
        }

        // Whole again: everything is back.
        ASSERT_TRUE (load (instrument, writeBytes (full, "cut.zse")));
        EXPECT_EQ (instrument.getNumGroups(), 2);
        // Two zones in G0 plus one in G1, as smallFixture builds them.
        EXPECT_EQ (instrument.getGroup (0)->getNumZones() + instrument.getGroup (1)->getNumZones(), 3);
    }
}

//==============================================================================
namespace
{
// Deterministic values in [-1000/1001, 1000/1001] from index and seed, with no random state. For i
// = 0 and seed 1, 104729 % 2001 = 677, giving (677 - 1000) / 1001 ≈ -0.3227. Different seeds give
// different samples.
std::vector<float> noise (std::size_t samples, int seed)
{
    std::vector<float> out (samples);
    for (std::size_t i = 0; i < samples; ++i)
        out[i] = static_cast<float> (static_cast<int> ((i * 7919 + static_cast<std::size_t> (seed) * 104729) % 2001) - 1000) / 1001.0f;
    return out;
}
} // namespace

TEST_F (InstrumentFileBadInput, ZonesNamingOneSampleHoldOneCopyOfIt)
{
    // Each zone once decoded its own copy: a 2.7 MB file of 1,000 zones on one
    // 2 MiB sample demanded 2 GB.
    constexpr std::uint64_t frames = 4096;
    // 2 x frames values for 4096 stereo frames.
    const auto sample = testkit::stereoSample (noise (2 * frames, 1));

    for (const bool embedded : { true, false })
    {
        for (const bool sixteenBit : { true, false })
        {
            SCOPED_TRACE (::testing::Message() << "embedded " << embedded << ", 16-bit " << sixteenBit);
            InstrumentWriter w;
            w.embedded = embedded;
            w.settings.streaming = w.settings.fileStreaming = 0;
            w.settings.sixteenBit = w.settings.fileSixteenBit = sixteenBit ? 1 : 0;
            auto& g = w.addGroup ("G");
            for (int z = 0; z < 1000; ++z)
                g.addZone ("one.wav", sample, testkit::zoneSettings (60, z % 128, z % 128, frames));
            // A separate file per combination: one, then e or x, then 16 or 32.
            const std::string file = path (std::string ("one") + (embedded ? "e" : "x") + (sixteenBit ? "16" : "32") + ".zse");
            ASSERT_TRUE (w.write (file));

            MInstrument instrument;
            ASSERT_TRUE (load (instrument, file));
            MGroup* group = instrument.getGroup (0);
            ASSERT_EQ (group->getNumZones(), 1000);
            // Zone 0's memory pointer is taken as the shared copy. Every zone must report that
            // same pointer.
            const void* shared = group->getZone (0)->getMemoryData();
            ASSERT_NE (shared, nullptr);
            int sharing = 0;
            for (int z = 0; z < group->getNumZones(); ++z)
                sharing += group->getZone (z)->getMemoryData() == shared ? 1 : 0;
            EXPECT_EQ (sharing, 1000);

            // Sharing changes nothing any zone plays.
            // WAVE files hold 16-bit data.
            expectSameAudio (memoryFrames (*group->getZone (999), frames), sample->frames, sixteenBit || ! embedded ? 1e-4f : 0.0f);
        }
    }
}

TEST_F (InstrumentFileBadInput, GroupsKeepKeyMapsToTheRangesTheirZonesDivide)
{
    // Each group once held 128 x 128 cells whatever its zones: 2,000 groups of
    // one zone over every key and velocity took 1.8 GB.
    InstrumentWriter w;
    w.embedded = true;
    w.settings.streaming = w.settings.fileStreaming = 0;
    const auto sample = testkit::monoSample (ramp (16, 1));
    for (int g = 0; g < 2000; ++g)
        w.addGroup ("G").addZone ("s", sample, testkit::zoneSettings (60, 0, 127, 16));
    ASSERT_TRUE (w.write (path ("groups.zse")));

    MInstrument instrument;
    ASSERT_TRUE (load (instrument, path ("groups.zse")));
    ASSERT_EQ (instrument.getNumGroups(), 2000);
    std::size_t largest = 0;
    for (int g = 0; g < instrument.getNumGroups(); ++g)
    {
        MGroup* group = instrument.getGroup (g);
        // getZoneMapBytes gives each group's map size; the largest over all groups is checked
        // below.
        largest = std::max (largest, group->getZoneMapBytes());
        // Two corners of the key and velocity grid and one middle point must all pick the group's
        // only zone.
        for (const auto& [key, velocity] : { std::pair<int, int> { 0, 0 }, { 127, 127 }, { 60, 1 } })
            ASSERT_EQ (group->pickZone (static_cast<std::uint8_t> (key), static_cast<std::uint8_t> (velocity)), group->getZone (0));
    }
    EXPECT_LE (largest, 64u); // one cell listing one zone
}

TEST_F (InstrumentFileBadInput, AFileOverTheMemoryBudgetIsRefusedWhole)
{
    // 4 << 20 = 4,194,304 bytes. 262144 stereo frames at 2 bytes a sample is 1,048,576 bytes.
    constexpr std::uint64_t budgetBytes = 4 << 20;
    constexpr std::uint64_t frames = 262144; // 1 MiB as 16-bit stereo
    const auto sample = testkit::stereoSample (noise (2 * frames, 2));

    // Each file needs about 8 MiB in a different way; the budget is 4 MiB.
    struct Case
    {
        const char* what;
        std::function<void (InstrumentWriter&)> build;
    };
    const Case cases[] = {
        { "distinct samples", [&] (InstrumentWriter& w) {
              auto& g = w.addGroup ("G");
              for (int z = 0; z < 8; ++z)
                  g.addZone ("s" + std::to_string (z), testkit::stereoSample (noise (2 * frames, 10 + z)), testkit::zoneSettings (60, z, z, frames));
          } },
        { "float frames of 8-bit data", [&] (InstrumentWriter& w) {
              w.embedded = false;
              w.settings.sixteenBit = w.settings.fileSixteenBit = 0;
              // 2 MB on disk, four bytes a sample in memory.
              testkit::Sample eightBit = *testkit::stereoSample (noise (2 * 4 * frames, 3));
              eightBit.bitsPerSample = 8;
              // 4 x frames stereo frames at 8 bits take 2 MiB on disk and 4 x 262144 x 2 x 4 = 8
              // MiB as float.
              w.addGroup ("G").addZone ("eight.wav", std::make_shared<testkit::Sample> (eightBit), testkit::zoneSettings (60, 0, 127, 4 * frames));
          } },
        { "preloads from different starts", [&] (InstrumentWriter& w) {
              w.settings.streaming = w.settings.fileStreaming = 1;
              w.settings.voiceCount = w.settings.fileVoiceCount = 1;
              w.settings.streamLength = w.settings.fileStreamLength = 1 << 17;
              auto& g = w.addGroup ("G");
              // Sixteen zones on one sample, each starting one frame later, so each zone's preload
              // begins at a different frame.
              for (int z = 0; z < 16; ++z)
              {
                  auto s = testkit::zoneSettings (60, z, z, frames);
                  s.startFrame = static_cast<std::uint64_t> (z);
                  g.addZone ("one", sample, s);
              }
          } },
        { "crossfades into different loop starts", [&] (InstrumentWriter& w) {
              auto& g = w.addGroup ("G");
              // Thirty-two loop starts one frame apart, each with crossfade setting 3.
              for (int z = 0; z < 32; ++z)
              {
                  auto s = testkit::zoneSettings (60, z, z, frames);
                  s.loopMode = 2;
                  s.loopStart = 48000 + static_cast<std::uint64_t> (z);
                  s.loopEnd = frames - 1;
                  s.loopCrossfade = 3;
                  g.addZone ("one", sample, s);
              }
          } },
        { "key maps of many bands", [&] (InstrumentWriter& w) {
              // Zone i covers keys and velocities i..127: 16,384 cells listing 700,000 zones.
              auto& g = w.addGroup ("G");
              const auto tiny = testkit::monoSample (ramp (16, 4));
              for (int z = 0; z < 128; ++z)
              {
                  auto s = testkit::zoneSettings (60, z, 127, 16);
                  s.velocityLow = z;
                  g.addZone ("tiny", tiny, s);
              }
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        InstrumentWriter w;
        w.embedded = true;
        w.settings.streaming = w.settings.fileStreaming = 0;
        w.settings.voiceCount = w.settings.fileVoiceCount = 2;
        c.build (w);
        ASSERT_TRUE (w.write (path ("big.zse")));

        MInstrument instrument;
        // A small file is loaded first, so the refused load can be checked for leaving it as it
        // was.
        auto small = smallFixture (true);
        small.name = "Small";
        ASSERT_TRUE (load (instrument, writeBytes (small.bytes(), "small.zse")));
        // The group pointers and zone 0's first six frames are kept, to compare after the refused
        // load.
        const std::vector<MGroup*> groups { instrument.getGroup (0), instrument.getGroup (1) };
        const std::vector<float> heard = memoryFrames (*groups[0]->getZone (0), 6);
        {
            // The budget lasts to the end of this block; after it the default budget applies
            // again.
            const ScopedLoadBudget budget (budgetBytes);
            EXPECT_FALSE (load (instrument, path ("big.zse")));
            // Refused before anything was replaced: the small instrument
            // plays on, with its groups, zones, name, settings and frames.
            EXPECT_EQ (instrument.getName(), "Small");
            EXPECT_EQ (instrument.getSettings().colour, 0x12345678);
            EXPECT_EQ (instrument.getSettings().voiceCount, 2);
            ASSERT_EQ (instrument.getNumGroups(), 2);
            // The same group objects, not equal copies of them.
            EXPECT_EQ (instrument.getGroup (0), groups[0]);
            EXPECT_EQ (instrument.getGroup (1), groups[1]);
            EXPECT_EQ (groups[0]->getNumZones() + groups[1]->getNumZones(), 3);
            EXPECT_EQ (instrument.getActiveGroups(), std::vector<MGroup*> { groups[0] });
            EXPECT_TRUE (instrument.holdsCompleteInstrument());
            expectSameAudio (memoryFrames (*groups[0]->getZone (0), 6), heard, 0.0f);

            // The budget holds for the load, not for the process: a small file loads after it.
            EXPECT_TRUE (load (instrument, path ("small.zse")));
        }
        // Under the default budget the same file loads.
        EXPECT_TRUE (load (instrument, path ("big.zse")));
    }
}

TEST_F (InstrumentFileBadInput, FramesZonesShareCountOnceAgainstTheBudget)
{
    // Sixteen zones on one 1 MiB sample: counted per zone they would need
    // 16 MiB, shared they fit a 4 MiB budget and the file loads.
    constexpr std::uint64_t frames = 262144;
    constexpr int zones = 16;
    const auto sample = testkit::stereoSample (noise (2 * frames, 5));

    struct Case
    {
        const char* what;
        bool embedded, streaming, crossfade;
    };
    // Each case holds the shared frames a different way: an embedded sample, a WAVE file, a
    // streaming preload of 1 << 17 frames, or a crossfade copy. Each way must be counted once for
    // all sixteen zones.
    const Case cases[] = {
        { "one embedded sample in memory", true, false, false },
        { "one WAVE file in memory", false, false, false },
        { "one preload", true, true, false },
        { "one crossfade", true, false, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        InstrumentWriter w;
        w.embedded = c.embedded;
        w.settings.streaming = w.settings.fileStreaming = c.streaming ? 1 : 0;
        w.settings.voiceCount = w.settings.fileVoiceCount = 1;
        w.settings.streamLength = w.settings.fileStreamLength = 1 << 17;
        auto& g = w.addGroup ("G");
        for (int z = 0; z < zones; ++z)
        {
            auto s = testkit::zoneSettings (60, z, z, frames);
            if (c.crossfade)
            {
                s.loopMode = 2;
                s.loopStart = 60000;
                s.loopEnd = frames - 1;
                s.loopCrossfade = 3;
            }
            // All sixteen zones name one.wav with the same sample.
            g.addZone ("one.wav", sample, s);
        }
        ASSERT_TRUE (w.write (path ("shared.zse")));

        MInstrument instrument;
        const ScopedLoadBudget budget (4 << 20);
        ASSERT_TRUE (load (instrument, path ("shared.zse")));
        ASSERT_EQ (instrument.getNumGroups(), 1);
        EXPECT_EQ (instrument.getGroup (0)->getNumZones(), zones);
    }
}

TEST_F (InstrumentFileBadInput, TheBudgetCountsTheFadedLoopTails)
{
    // A memory zone plays its loop's faded last frames from a copy of them:
    // a file that fits only without those copies is refused. A streamed zone
    // fades as it reads and holds no copy.
    constexpr std::uint64_t frames = 20000;
    constexpr std::uint64_t fade = 4800; // setting 1, within the loop and before its start
    const auto sample = testkit::stereoSample (noise (2 * frames, 5));

    for (const bool streaming : { false, true })
    {
        SCOPED_TRACE (::testing::Message() << "streaming " << streaming);
        InstrumentWriter w;
        w.embedded = true;
        w.settings.streaming = w.settings.fileStreaming = streaming ? 1 : 0;
        w.settings.sixteenBit = w.settings.fileSixteenBit = 1;
        w.settings.streamLength = w.settings.fileStreamLength = 4096;
        w.settings.voiceCount = w.settings.fileVoiceCount = 2;
        auto z = testkit::zoneSettings (60, 0, 127, frames);
        z.loopMode = 2;
        z.loopStart = 6000;
        z.loopEnd = 18000;
        z.loopCrossfade = 1;
        w.addGroup ("G").addZone ("looped", sample, z);
        ASSERT_TRUE (w.write (path ("looped.zse")));

        std::uint64_t mapBytes = 0;
        {
            // A load with no budget measures the zone map's size, which the expected totals
            // include.
            MInstrument probe;
            ASSERT_TRUE (load (probe, path ("looped.zse")));
            mapBytes = probe.getGroup (0)->getZoneMapBytes();
        }
        // The frames in memory as 16-bit stereo, the frames before the loop
        // start as float stereo, and the zone map.
        const std::uint64_t held = (streaming ? 4096 : frames) * 4 + fade * 8 + mapBytes;
        // Worked for memory playback: 20000 x 4 + 4800 x 8 = 118,400 bytes plus the map, with a
        // tail of 4800 x 4 = 19,200. Streaming holds 4096 x 4 + 38,400 = 54,784 bytes plus the
        // map, with no tail.
        const std::uint64_t tail = streaming ? 0 : fade * 4;

        struct Case { std::uint64_t budget; bool loads; };
        // The exact total loads and one byte less is refused. held - 1 is refused too. When
        // streaming, tail is 0 and the last two budgets are equal.
        const Case cases[] = { { held + tail, true }, { held + tail - 1, false }, { held - 1, false } };
        for (const auto& c : cases)
        {
            SCOPED_TRACE (::testing::Message() << "budget " << c.budget);
            const ScopedLoadBudget budget (c.budget);
            MInstrument instrument;
            EXPECT_EQ (load (instrument, path ("looped.zse")), c.loads);
        }
    }
}

TEST_F (InstrumentFileBadInput, OutOfRangeValuesAreLimitedWhereRead)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        const char* what;
        std::function<void (InstrumentWriter&)> prepare;
        std::function<void (const MInstrument&)> check;
    };
    // The first group's settings and its first zone, where each case's damaged value lands.
    auto group = [] (const MInstrument& i) -> const MGroupSettings& { return i.getGroup (0)->settings; };
    auto zone = [] (const MInstrument& i) { return i.getGroup (0)->getZone (0); };

    // An output pair outside 0 to 15 becomes 0, even INT_MAX, while 15 is kept as it is.
    const Case cases[] = {
        { "output pair 2^30", [] (InstrumentWriter& w) { w.groups[0].settings.outputPair = 1 << 30; },
          [&] (const MInstrument& i) { EXPECT_EQ (group (i).outputPair, 0); } },
        { "output pair INT_MAX", [] (InstrumentWriter& w) { w.groups[0].settings.outputPair = INT_MAX; },
          [&] (const MInstrument& i) { EXPECT_EQ (group (i).outputPair, 0); } },
        { "output pair -1", [] (InstrumentWriter& w) { w.groups[0].settings.outputPair = -1; },
          [&] (const MInstrument& i) { EXPECT_EQ (group (i).outputPair, 0); } },
        { "output pair 15", [] (InstrumentWriter& w) { w.groups[0].settings.outputPair = 15; },
          [&] (const MInstrument& i) { EXPECT_EQ (group (i).outputPair, 15); } },
        { "zone gain +600 dB", [] (InstrumentWriter& w) { w.groups[0].zones[0].settings.gain = 600.0f; },
          [&] (const MInstrument& i) {
              EXPECT_EQ (zone (i)->settings.gain, maximumZoneGainDb);
              // getGain is the linear factor derived from the capped dB value, not from 600 dB.
              EXPECT_NEAR (zone (i)->getGain(), 15.8489f, 1e-3f);
          } },
        { "zone pan not a number", [] (InstrumentWriter& w) { w.groups[0].zones[0].settings.pan = nan; },
          [&] (const MInstrument& i) { EXPECT_EQ (zone (i)->settings.pan, 0.0f); } },
        { "group gain +600 dB and pan beyond their ends, tune infinite", [] (InstrumentWriter& w) {
              w.groups[0].settings.groupGain = 600.0f;
              w.groups[0].settings.tune = -inf;
              w.groups[0].settings.groupPan = 9.0f;
          },
          [&] (const MInstrument& i) {
              // Finite values beyond a range end become that end: +600 dB gives the maximum, and a
              // pan of 9 gives 1.0.
              EXPECT_EQ (group (i).groupGain, maximumGroupGainDb);
              // Not finite: the default, not a range end.
              EXPECT_EQ (group (i).tune, 0.0f);
              EXPECT_EQ (group (i).groupPan, 1.0f);
          } },
        { "envelope scale not a number", [] (InstrumentWriter& w) { w.groups[0].settings.releaseScale = nan; },
          [&] (const MInstrument& i) { EXPECT_EQ (group (i).releaseScale, 1.0f); } },
        { "instrument gain +600 dB and pan not a number", [] (InstrumentWriter& w) {
              w.settings.gain = 600.0f;
              w.settings.pan = nan;
          },
          [] (const MInstrument& i) {
              EXPECT_EQ (i.getSettings().gain, maximumInstrumentGainDb);
              EXPECT_EQ (i.getSettings().pan, 0.0f);
              // The render engine's gain target follows the capped gain. A NaN pan becomes the
              // centre, which gives 1.0 on both sides.
              EXPECT_NEAR (i.getRenderEngine().getGainTarget(), 1.99526f, 1e-4f);
              EXPECT_EQ (i.getRenderEngine().getPanLeft(), 1.0f);
              EXPECT_EQ (i.getRenderEngine().getPanRight(), 1.0f);
          } },
        { "infinite pan, velocity range above 0 dB", [] (InstrumentWriter& w) {
              w.settings.pan = -inf;
              w.settings.velocityRange = 100000;
              w.settings.velocitySensitivity = -100;
          },
          [] (const MInstrument& i) {
              EXPECT_EQ (i.getSettings().pan, 0.0f);
              EXPECT_EQ (i.getSettings().velocityRange, 0);
              EXPECT_EQ (i.getSettings().velocitySensitivity, -30);
          } },
        { "effect levels", [] (InstrumentWriter& w) {
              w.settings.distortionMix = 1e30f;
              w.settings.reverbMix = 1e30f;
              w.settings.reverbSend = inf;
              w.settings.delayMix = -3.0f;
              w.settings.chorusDepth = nan;
              w.settings.lfoDepth = 1e30f;
          },
          [] (const MInstrument& i) {
              EXPECT_EQ (i.getSettings().distortionMix, 1.0f);
              EXPECT_EQ (i.getSettings().reverbMix, 1.0f);
              EXPECT_EQ (i.getSettings().reverbSend, 0.0f); // infinite: the default
              EXPECT_EQ (i.getSettings().delayMix, 0.0f);
              // NaN gives the default 0.5. The finite 1e30 of lfoDepth and the -3 of delayMix are
              // clamped to 1 and 0.
              EXPECT_EQ (i.getSettings().chorusDepth, 0.5f);
              EXPECT_EQ (i.getSettings().lfoDepth, 1.0f);
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto w = smallFixture (false);
        c.prepare (w);
        // Each case writes the fixture with external samples and loads it into a new instrument.
        ASSERT_TRUE (w.write (path ("limits.zse")));
        MInstrument instrument;
        ASSERT_TRUE (load (instrument, path ("limits.zse")));
        // The check lambdas dereference the first zone, so its presence is asserted first.
        ASSERT_NE (zone (instrument), nullptr);
        c.check (instrument);
    }
}

TEST_F (InstrumentFileBadInput, NonFiniteFieldsReadAsTheirDefaults)
{
    using testkit::nonFiniteValues;
    auto zoneOf = [] (const MInstrument& i) { return i.getGroup (0)->getZone (0); };
    // Writes the fixture and loads it, returning false if either step fails.
    auto loaded = [this] (const InstrumentWriter& w, MInstrument& instrument) {
        if (! w.write (path ("nonfinite.zse")))
            return false;
        return load (instrument, path ("nonfinite.zse"));
    };
    // The coefficients every zone of the group derives from its block and its group's.
    auto expectFiniteZone = [] (const MZone& z) {
        // Attack, decay and release coefficients, sustain level, gain and both pan factors are
        // derived values. A non-finite input would show here even when the stored field was reset.
        for (const float value : { z.getAttackCoefficient(), z.getDecayCoefficient(), z.getReleaseCoefficient(),
                                   z.getSustainLevel(), z.getGain(), z.getPanLeft(), z.getPanRight() })
            EXPECT_TRUE (std::isfinite (value));
    };

    // Each table entry gives a field name, a member pointer and its default. Every value in
    // nonFiniteValues is written into that field in turn.
    for (const auto& f : testkit::instrumentFloatFields)
    {
        // The engine starts from these defaults, so the table names the right ones.
        EXPECT_EQ (testkit::defaultInstrumentSettings().*f.field, f.defaultValue) << f.name;
        for (const auto& v : nonFiniteValues)
        {
            SCOPED_TRACE (std::string (f.name) + " " + v.name);
            auto w = smallFixture (false);
            w.settings.*f.field = v.value;
            MInstrument instrument;
            ASSERT_TRUE (loaded (w, instrument));
            // The loaded field must equal its default. The gain and pan the render engine derives
            // from the settings must stay finite.
            EXPECT_EQ (instrument.getSettings().*f.field, f.defaultValue);
            EXPECT_TRUE (std::isfinite (instrument.getRenderEngine().getGainTarget()));
            EXPECT_TRUE (std::isfinite (instrument.getRenderEngine().getPanLeft()) && std::isfinite (instrument.getRenderEngine().getPanRight()));
        }
    }
    for (const auto& f : testkit::groupFloatFields)
    {
        EXPECT_EQ (testkit::defaultGroupSettings().*f.field, f.defaultValue) << f.name;
        for (const auto& v : nonFiniteValues)
        {
            SCOPED_TRACE (std::string ("group ") + f.name + " " + v.name);
            auto w = smallFixture (false);
            w.groups[0].settings.*f.field = v.value;
            MInstrument instrument;
            ASSERT_TRUE (loaded (w, instrument));
            // A damaged group field reads as its default, and the zone built under that group must
            // still derive finite values.
            EXPECT_EQ (instrument.getGroup (0)->settings.*f.field, f.defaultValue);
            ASSERT_NE (zoneOf (instrument), nullptr);
            expectFiniteZone (*zoneOf (instrument));
        }
    }
    for (const auto& f : testkit::zoneFloatFields)
        for (const auto& v : nonFiniteValues)
        {
            SCOPED_TRACE (std::string ("zone ") + f.name + " " + v.name);
            auto w = smallFixture (false);
            // Only the first zone of the first group is damaged; its derived values must stay
            // finite too.
            w.groups[0].zones[0].settings.*f.field = v.value;
            MInstrument instrument;
            ASSERT_TRUE (loaded (w, instrument));
            ASSERT_NE (zoneOf (instrument), nullptr);
            EXPECT_EQ (zoneOf (instrument)->settings.*f.field, f.defaultValue);
            expectFiniteZone (*zoneOf (instrument));
        }
}
