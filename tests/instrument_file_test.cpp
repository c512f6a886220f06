/*
 * Tests the engine's instrument-file reader from the path and string helpers up to whole loads.
 * Each InstrumentFileTest case builds a file with InstrumentWriter in the fixture's temporary
 * folder and loads it through the shared load helper, which passes the engine path with the
 * structure held. It then checks the groups, zones, settings and audio, or the callbacks the
 * RecordingDelegate recorded. Refusals are checked by showing the instrument that was there before
 * is untouched, and header peeks are compared with what the full load produces. Later cases drive
 * a fake clock and the open-file count to test purging, and on non-Windows systems swap each file
 * under its reader.
 */
#include "engine/instrument/InstrumentFile.h"
#include "engine/instrument/SoundFile.h"
#include "engine/voices/Voice.h"
#include "instrument_file_helpers.h"
#include "tests/FileSwap.h"

#ifdef _WIN32
 #include <io.h>
#endif
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

using namespace instrumentfile;
using testkit::Bytes;
using testkit::InstrumentWriter;

//==============================================================================
TEST (FixSamplePath, ResolvesNamesAgainstTheInstrumentFolder)
{
    // One case: the sample name as stored in the file, the instrument's engine path, and the path
    // fixSamplePath is expected to return.
    struct Case
    {
        const char* name;
        const char* instrument;
        const char* expected;
    };
    // Worked case: "..\\Shared/snare.wav" beside C:\Lib\Drums\kit.zse goes one folder up from
    // Drums to C:\Lib, then appends Shared\snare.wav with the forward slash turned into a
    // backslash. Drive and UNC names come back unchanged and an empty name stays empty. With no
    // folder in the instrument path, the whole of "kit.zse" serves as the folder. ".\\kit.zse"
    // gives the bare name.
    const Case cases[] = {
        { "kick.wav", "C:\\Lib\\Drums\\kit.zse", "C:\\Lib\\Drums\\kick.wav" },
        { "..\\Shared/snare.wav", "C:\\Lib\\Drums\\kit.zse", "C:\\Lib\\Shared\\snare.wav" },
        { "sub/dir/a.wav", "C:\\Lib\\Drums\\kit.zse", "C:\\Lib\\Drums\\sub\\dir\\a.wav" },
        { "D:\\x.wav", "C:\\Lib\\Drums\\kit.zse", "D:\\x.wav" },
        { "\\\\server\\x.wav", "C:\\Lib\\Drums\\kit.zse", "\\\\server\\x.wav" },
        { "", "C:\\Lib\\Drums\\kit.zse", "" },
        // More levels up than folders: the walk stops at the drive.
        { "..\\..\\..\\..\\a.wav", "C:\\Lib\\Drums\\kit.zse", "C:\\a.wav" },
        // Only the part after the last "..\" is kept.
        { "x/..\\y.wav", "C:\\Lib\\Drums\\kit.zse", "C:\\Lib\\y.wav" },
        { "a.wav", "kit.zse", "kit.zse\\a.wav" },
        { "a.wav", ".\\kit.zse", "a.wav" },
        // A native Linux path in the engine's form.
        { "samples/a.wav", "\\home\\u\\kits\\kit.zse", "\\home\\u\\kits\\samples\\a.wav" },
    };

    // The message names the case, because the table has no index to show.
    for (const auto& c : cases)
        EXPECT_EQ (fixSamplePath (c.name, c.instrument), c.expected) << c.name << " in " << c.instrument;
}

// Checks readFileString's result and how far it moved the file position: past the NUL when one
// lies within the field, otherwise through the whole field or to the end of the file.
TEST (ReadFileString, StopsAfterTheNulOrAtTheFieldSize)
{
    // bytes is the whole file content, maxBytes the field size passed to the reader, expected the
    // string returned, and positionAfter the ftell value after the read.
    struct Case
    {
        std::string bytes;
        int maxBytes;
        std::string expected;
        long positionAfter;
    };
    // Long fields cross the reader's internal blocks (4 KiB, then 64 KiB).
    auto text = [] (std::size_t n) {
        std::string t;
        // The letters step by 7 through the alphabet, so a block that is dropped, repeated or
        // shifted at a block edge shows up as a mismatch.
        for (std::size_t i = 0; i < n; ++i)
            t += static_cast<char> ('a' + (i * 7) % 26);
        return t;
    };
    // A one-character string holding NUL, because appending the literal "\0" to a std::string
    // would append nothing.
    const std::string nul (1, '\0');
    // The field holds at most maxBytes - 1 characters plus room for the terminator. text (10000)
    // with maxBytes 5000 keeps 4999 characters and leaves the position at 5000, the field's end.
    // 69632 is 4096 + 65536, so a string of that length fills both internal blocks exactly and its
    // NUL falls as the field's last byte. A file that ends without a NUL leaves the position at
    // the file's length.
    const Case cases[] = {
        { text (4095) + nul + "z", maximumLayoutText, text (4095), 4096 },
        { text (4096) + nul + "z", maximumLayoutText, text (4096), 4097 },
        { text (70000) + nul + text (100), maximumLayoutText, text (70000), 70001 },
        { text (70000), maximumLayoutText, text (70000), 70000 },
        { text (10000) + nul, 5000, text (4999), 5000 },
        { text (70000) + nul, 69633, text (69632), 69633 },
        { text (69632) + nul + "z", 69633, text (69632), 69633 },
        { std::string ("abc\0def", 7), 1024, "abc", 4 },
        { std::string ("\0x", 2), 1024, "", 1 },
        { "", 1024, "", 0 },
        { "abc", 1024, "abc", 3 },                                 // the file ends without a NUL
        { std::string ("abcd\0z", 6), 5, "abcd", 5 },              // the longest string that fits
        { "abcdefgh", 5, "abcd", 5 },                              // no NUL within the field: cut, field consumed
    };

    for (const auto& c : cases)
    {
        // An anonymous temporary file, removed when it is closed.
        FILE* file = std::tmpfile();
        ASSERT_NE (file, nullptr);
        std::fwrite (c.bytes.data(), 1, c.bytes.size(), file);
        // The reader must start at offset 0; after the write the position is at the end.
        std::rewind (file);
        EXPECT_EQ (readFileString (file, c.maxBytes), c.expected);
        // The message gives the string's length, since printing strings of thousands of characters
        // would not help.
        EXPECT_EQ (std::ftell (file), c.positionAfter) << c.expected.size() << " characters";
        std::fclose (file);
    }
}

//==============================================================================
class InstrumentFileTest : public TempFolderTest
{
protected:
    // Writes the instrument and returns its native path.
    std::string write (const InstrumentWriter& writer, const std::string& name = "kit.zse")
    {
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // that return void.
        const std::string file = path (name);
        EXPECT_TRUE (writer.write (file));
        return file;
    }

    // Turns off streaming and sets two voices in both values of each pair (the instrument's and
    // the file's), so loads stay small and the zones hold their frames in memory.
    static InstrumentWriter small (bool embedded)
    {
        InstrumentWriter w;
        w.embedded = embedded;
        w.settings.streaming = w.settings.fileStreaming = 0;
        w.settings.voiceCount = w.settings.fileVoiceCount = 2;
        return w;
    }
};

// The peek's bool picks the vendor (true) or the name (false), and the return value is the stored
// colour.
TEST_F (InstrumentFileTest, HeaderPeekGivesColourAndNameOrVendor)
{
    InstrumentWriter w;
    w.name = "Grand";
    w.vendor = "Maker";
    // Four distinct bytes, so a colour read in the wrong byte order or from the wrong place fails.
    w.settings.colour = 0x11223344;
    const std::string file = write (w);
    const std::string engine = platform::toEnginePath (file);

    std::string text;
    // Both calls read the same file; only the text field chosen differs.
    EXPECT_EQ (MInstrument::readFileHeader (engine, text, true), 0x11223344);
    EXPECT_EQ (text, "Maker");
    EXPECT_EQ (MInstrument::readFileHeader (engine, text, false), 0x11223344);
    EXPECT_EQ (text, "Grand");

    // A version the reader refuses still names the file here.
    w.version = 199;
    // Overwrites kit.zse at the same path, so engine still names the version-199 file.
    write (w);
    text.clear();
    EXPECT_EQ (MInstrument::readFileHeader (engine, text, false), 0x11223344);
    EXPECT_EQ (text, "Grand");

    // A file that does not open returns 0 and leaves text as it was.
    text = "unchanged";
    EXPECT_EQ (MInstrument::readFileHeader (platform::toEnginePath (path ("missing.zse")), text, false), 0);
    EXPECT_EQ (text, "unchanged");
}

// The header is read in one go for a library scan; its fields must come out
// as the full reader takes them, at every length around the field's size and
// when the file ends inside one.
TEST_F (InstrumentFileTest, HeaderPeekReadsNamesAsTheFullReaderDoes)
{
    // Name and vendor lengths around 1023 and 1024, including 0 and lengths well over, all
    // combined, so the peek must agree with the full load whatever that does at and past the field
    // size.
    const std::size_t lengths[] = { 0, 5, 1022, 1023, 1024, 1500 };
    for (const auto nameLength : lengths)
        for (const auto vendorLength : lengths)
        {
            auto w = small (false);
            w.name = std::string (nameLength, 'n');
            w.vendor = std::string (vendorLength, 'v');
            w.settings.colour = 0x10203040;
            const std::string file = write (w);

            // The full load is the reference the peek is compared with.
            MInstrument instrument;
            ASSERT_TRUE (load (instrument, file));
            std::string name, vendor;
            const int colour = MInstrument::readFileHeader (platform::toEnginePath (file), name, false);
            MInstrument::readFileHeader (platform::toEnginePath (file), vendor, true);
            const auto label = std::to_string (nameLength) + "/" + std::to_string (vendorLength);
            EXPECT_EQ (name, instrument.getName()) << label;
            EXPECT_EQ (vendor, instrument.getVendor()) << label;
            EXPECT_EQ (colour, instrument.getSettings().colour) << label;
        }

    // Second part: the same file cut short at several points.
    auto w = small (false);
    w.name = "Name";
    w.vendor = "Vendor";
    w.settings.colour = 0x10203040;
    // The whole file is read back so that prefixes of it can be written out.
    std::ifstream in (write (w), std::ios::binary);
    const std::string whole ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
    // at is the number of leading bytes kept; name and vendor are what the peek should then give;
    // colour says whether the stored colour should come back.
    struct Cut { std::size_t at; const char* name; const char* vendor; bool colour; };
    // A cut at 11 gives "Na", so the name starts at offset 9, ends at 12 and has its NUL at 13. A
    // cut at 14 is right after that NUL, and the vendor starts there, so 17 yields "Ven". Only the
    // whole file gives the colour; every shorter cut returns 0.
    const Cut cuts[] = {
        { 4, "", "", false },          // magic only
        { 11, "Na", "", false },       // inside the name
        { 14, "Name", "", false },     // right after its end
        { 17, "Name", "Ven", false },  // inside the vendor
        { 21, "Name", "Vendor", false },
        { whole.size(), "Name", "Vendor", true },
    };
    for (const auto& cut : cuts)
    {
        const std::string file = path ("cut.zse");
        // Truncates cut.zse and writes only the first at bytes.
        std::ofstream (file, std::ios::binary | std::ios::trunc).write (whole.data(), static_cast<std::streamsize> (cut.at));
        // Seeded with "unchanged" to show the peek assigns the field even when the file ends
        // inside it; at 4 bytes, both are expected empty.
        std::string name = "unchanged", vendor = "unchanged";
        const int colour = MInstrument::readFileHeader (platform::toEnginePath (file), name, false);
        MInstrument::readFileHeader (platform::toEnginePath (file), vendor, true);
        EXPECT_EQ (name, cut.name) << cut.at;
        EXPECT_EQ (vendor, cut.vendor) << cut.at;
        // Any cut before the end returns colour 0, even when both strings were read.
        EXPECT_EQ (colour, cut.colour ? 0x10203040 : 0) << cut.at;
    }
}

// Each altered magic byte and each version below 200 must be refused by both the load and the
// header peek, before the current instrument is touched.
TEST_F (InstrumentFileTest, AnyWrongMagicByteOrAnOldVersionIsRefused)
{
    MInstrument instrument;
    RecordingDelegate delegate;
    instrument.setDelegate (&delegate);

    // A file that cannot be opened leaves everything as it was.
    EXPECT_FALSE (load (instrument, path ("missing.zse")));
    // A fresh instrument holds one group, "Default Group", which is selected.
    EXPECT_EQ (instrument.getNumGroups(), 1);
    EXPECT_NE (instrument.getSelectedGroup(), nullptr);

    auto w = small (false);
    w.name = "Refused";
    w.addGroup ("G").settings.active = 1;

    // Changes one of the four magic bytes each time: the letters are lowercased, and the last
    // byte, a space that tolower would leave alone, becomes '_'.
    for (int byte = 0; byte < 4; ++byte)
    {
        const std::string good = "ZSE ";
        w.magic = good;
        w.magic[static_cast<std::size_t> (byte)] = byte == 3 ? '_' : static_cast<char> (std::tolower (good[static_cast<std::size_t> (byte)]));
        const std::string file = write (w);

        EXPECT_FALSE (load (instrument, file)) << w.magic;
        std::string text = "unchanged";
        // The header peek refuses the same file with 0 and leaves text untouched.
        EXPECT_EQ (MInstrument::readFileHeader (platform::toEnginePath (file), text, false), 0) << w.magic;
        EXPECT_EQ (text, "unchanged");

        // Tested before anything is replaced: the instrument is as it was.
        ASSERT_EQ (instrument.getNumGroups(), 1);
        EXPECT_EQ (instrument.getGroup (0)->name, "Default Group");
        EXPECT_EQ (instrument.getSelectedGroupIndex(), 0);
        EXPECT_EQ (instrument.getName(), "Untitled");
    }

    // 199 is refused and 200 accepted, so 200 is the lowest version that loads.
    w.magic = "ZSE ";
    w.version = 199;
    EXPECT_FALSE (load (instrument, write (w)));
    EXPECT_EQ (instrument.getName(), "Untitled");
    EXPECT_EQ (instrument.getNumGroups(), 1);

    w.version = 200;
    EXPECT_TRUE (load (instrument, write (w)));
    EXPECT_EQ (instrument.getName(), "Refused");
}

// A file with external samples. Every stored field is checked after the load: strings, image,
// settings bytes, groups, zone settings and each zone's audio.
TEST_F (InstrumentFileTest, ExternalSamplesLoadWithEverythingTheFileHolds)
{
    auto w = small (false);
    w.name = "Kit";
    w.vendor = "Us";
    w.text = "never shown";
    // The layout, image and strings are opaque to the test; they are only compared back byte for
    // byte.
    w.layout = "<player width=\"300\"/>";
    w.image = Bytes { 0x89, 'P', 'N', 'G', 1, 2, 3 };
    w.strings = { "one", "two" };
    // The pairs: the file's values are the ones put in force.
    w.settings.voiceCount = 3;
    // The file value 8 differs from the instrument value 3, so the voice count at the end shows
    // which one is put in force.
    w.settings.fileVoiceCount = 8;
    w.settings.colour = 0x7f010203;
    // Reserved fields get patterns, so the byte comparison of the settings after the first 32
    // bytes catches a field that is dropped, moved or zeroed.
    w.settings.reserved88 = 0x5a5a5a5a;
    for (std::size_t i = 0; i < sizeof (w.settings.reserved192); ++i)
        w.settings.reserved192[i] = static_cast<std::uint8_t> (i);

    // Each sample gets its own seed, so audio put into the wrong zone does not match.
    const auto first = testkit::monoSample (ramp (40, 1));
    auto stereo = std::make_shared<testkit::Sample>();
    stereo->channels = 2;
    stereo->frames = ramp (60, 2);
    // 60 interleaved values in two channels make 30 frames, written at 24 bits.
    stereo->bitsPerSample = 24;
    const auto third = testkit::monoSample (ramp (25, 3));

    auto& lead = w.addGroup ("Lead");
    lead.settings.active = 1;
    lead.settings.groupGain = -6.0f;
    for (std::size_t i = 0; i < sizeof (lead.settings.reserved96); ++i)
        lead.settings.reserved96[i] = static_cast<std::uint8_t> (255 - i);
    // Root key 60 and keys 55 to 65, as the key checks below confirm.
    auto z0 = testkit::zoneSettings (60, 55, 65, 40);
    z0.startFrame = 3;
    z0.endFrame = 1000; // beyond the sample: limited to its last frame
    // Resolved against the folder of kits/kit.zse.
    lead.addZone ("samples/first.wav", first, z0);
    // Goes one folder above kits, so the "..\\" walk is exercised.
    lead.addZone ("..\\shared\\second.wav", stereo, testkit::zoneSettings (72, 66, 80, 30));

    auto& pad = w.addGroup ("Pad");
    pad.addZone ("third.wav", third, testkit::zoneSettings (48, 0, 54, 25));

    MInstrument instrument;
    RecordingDelegate delegate;
    instrument.setDelegate (&delegate);
    // Written in the kits subfolder, so the "..\\" name still stays inside the temporary folder.
    ASSERT_TRUE (load (instrument, write (w, "kits/kit.zse")));

    EXPECT_EQ (instrument.getName(), "Kit");
    EXPECT_EQ (instrument.getVendor(), "Us");
    EXPECT_EQ (instrument.getLayout(), w.layout);
    ASSERT_EQ (instrument.getImageSize(), static_cast<std::int32_t> (w.image.size()));
    EXPECT_EQ (0, std::memcmp (instrument.getImage(), w.image.data(), w.image.size()));

    // Everything after the pairs comes from the file byte for byte.
    EXPECT_EQ (0, std::memcmp (reinterpret_cast<const char*> (&instrument.getSettings()) + 32,
                               reinterpret_cast<const char*> (&w.settings) + 32, sizeof (w.settings) - 32));
    // voiceCount now holds the file value 8, and the pool was built with 8 voices.
    EXPECT_EQ (instrument.getSettings().voiceCount, 8);
    EXPECT_EQ (instrument.getNumVoices(), 8);
    // Streaming is 0 in both values of its pair, so the pool plays from memory.
    EXPECT_FALSE (instrument.poolIsStreaming());
    // The delegate heard at least once that parameters were applied.
    EXPECT_GE (delegate.applied, 1);

    ASSERT_EQ (instrument.getNumGroups(), 2);
    MGroup* g0 = instrument.getGroup (0);
    MGroup* g1 = instrument.getGroup (1);
    EXPECT_EQ (g0->name, "Lead");
    EXPECT_EQ (g1->name, "Pad");
    // The group's reserved bytes come through unchanged.
    EXPECT_EQ (0, std::memcmp (g0->settings.reserved96, lead.settings.reserved96, sizeof (lead.settings.reserved96)));
    EXPECT_FLOAT_EQ (g0->settings.groupGain, -6.0f);

    ASSERT_EQ (g0->getNumZones(), 2);
    ASSERT_EQ (g1->getNumZones(), 1);
    const MZone* zone = g0->getZone (0);
    EXPECT_EQ (zone->settings.keyLow, 55);
    EXPECT_EQ (zone->settings.keyHigh, 65);
    EXPECT_EQ (zone->settings.startFrame, 3u);
    // An endFrame of 1000 on a 40-frame sample is clamped to 39, the last frame.
    EXPECT_EQ (zone->settings.endFrame, 39u);
    expectSameAudio (memoryFrames (*zone, 40), first->frames, 1e-4f);
    // memoryFrames gives two values per stereo frame, so 30 frames match the sample's 60 values.
    expectSameAudio (memoryFrames (*g0->getZone (1), 60 / 2), stereo->frames, 1e-4f);
    expectSameAudio (memoryFrames (*g1->getZone (0), 25), third->frames, 1e-4f);
    EXPECT_EQ (g1->getZone (0)->settings.rootKey, 48);

    // Only the group stored as active is active; the first group is selected.
    ASSERT_EQ (instrument.getActiveGroups().size(), 1u);
    // The active group is Lead; Pad was stored with active left at its default.
    EXPECT_EQ (instrument.getActiveGroups()[0], g0);
    EXPECT_EQ (instrument.getSelectedGroupIndex(), 0);
}

// Embedded samples: zones with the same non-empty name share one copy of the data, and the frames
// stay readable in every combination of 16-bit storage and streaming.
TEST_F (InstrumentFileTest, EmbeddedSamplesAreSharedByNameAndStayReadable)
{
    struct Case
    {
        bool sixteenBit;
        bool streaming;
    };
    // All four combinations of sample width and streaming.
    for (const Case c : { Case { true, false }, Case { false, false }, Case { true, true }, Case { false, true } })
    {
        SCOPED_TRACE (::testing::Message() << "16-bit " << c.sixteenBit << ", streaming " << c.streaming);
        auto w = small (true);
        w.settings.sixteenBit = w.settings.fileSixteenBit = c.sixteenBit ? 1 : 0;
        w.settings.streaming = w.settings.fileStreaming = c.streaming ? 1 : 0;
        // A stream length of 64, larger than every sample here (30 to 50 frames).
        w.settings.streamLength = w.settings.fileStreamLength = 64;

        std::vector<std::shared_ptr<const testkit::Sample>> samples;
        // Five samples of 30, 35, 40, 45 and 50 frames, each with its own seed.
        for (int i = 0; i < 5; ++i)
            samples.push_back (testkit::monoSample (ramp (30 + 5 * i, i)));

        auto& g = w.addGroup ("G");
        g.addZone ("a", samples[0], testkit::zoneSettings (60, 0, 10, 30));
        g.addZone ("b", samples[1], testkit::zoneSettings (60, 11, 20, 35));
        g.addZone ("a", samples[0], testkit::zoneSettings (60, 21, 30, 30));   // no data after it
        g.addZone ("", samples[2], testkit::zoneSettings (60, 31, 40, 40));    // empty names: own data
        g.addZone ("", samples[3], testkit::zoneSettings (60, 41, 50, 45));
        g.addZone ("A", samples[4], testkit::zoneSettings (60, 51, 60, 50));   // names compare with case
        // For each zone, the sample whose frames it should hold: zone 2 reuses sample 0 through
        // its name "a"; the others hold their own.
        const std::size_t expectedSample[] = { 0, 1, 0, 2, 3, 4 };

        // FieldOffsets records where each field landed. blocks[0][2] being none shows that no data
        // was written for the third zone, so its frames can only come from sharing.
        testkit::FieldOffsets at;
        w.bytes (&at);
        ASSERT_EQ (at.blocks[0][2], testkit::FieldOffsets::none);

        MInstrument instrument;
        ASSERT_TRUE (load (instrument, write (w)));
        ASSERT_EQ (instrument.getNumGroups(), 1);
        MGroup* group = instrument.getGroup (0);
        ASSERT_EQ (group->getNumZones(), 6);

        // 16-bit storage rounds, so it gets a tolerance; float frames must match exactly.
        const float tolerance = c.sixteenBit ? 1e-4f : 0.0f;
        for (int z = 0; z < 6; ++z)
        {
            MZone* zone = group->getZone (z);
            const auto& sample = *samples[expectedSample[z]];
            // Expected key lows are 0, 11, 21, 31, 41 and 51: ten per zone, plus one after the
            // first.
            EXPECT_EQ (zone->settings.keyLow, z * 10 + (z > 0 ? 1 : 0));
            EXPECT_EQ (zone->getNumFrames(), sample.numFrames());
            if (! c.streaming)
            {
                expectSameAudio (memoryFrames (*zone, sample.numFrames()), sample.frames, tolerance);
                continue;
            }

            // Streaming reads go back to the instrument file after the load.
            std::vector<float> read (sample.numFrames());
            // 16-bit frames are scaled by 1/32768 so they can be compared with the float sample.
            if (c.sixteenBit)
            {
                std::vector<std::int16_t> raw (sample.numFrames());
                // Reads numFrames frames from frame 0; with streaming on, this goes back to the
                // instrument file.
                zone->readFrames (0, raw.data(), static_cast<std::int32_t> (raw.size()));
                for (std::size_t i = 0; i < raw.size(); ++i)
                    read[i] = raw[i] / 32768.0f;
            }
            else
            {
                // Float storage is read straight into the float buffer.
                zone->readFrames (0, read.data(), static_cast<std::int32_t> (read.size()));
            }
            expectSameAudio (read, sample.frames, tolerance);
        }

        // Zones naming one sample with the same settings hold one copy of
        // its frames, whole or preloaded; others hold their own.
        EXPECT_EQ (group->getZone (2)->getMemoryData(), group->getZone (0)->getMemoryData());
        // Zone 1 has another name, zones 3 and 4 have empty names, and zone 5's "A" differs in
        // case, so none of them shares zone 0's data.
        for (const int z : { 1, 3, 4, 5 })
            EXPECT_NE (group->getZone (z)->getMemoryData(), group->getZone (0)->getMemoryData()) << z;
    }
}

// Only a stored active value of exactly 1 makes a group active. When none is, the first group
// becomes active. Each case also counts the delegate's groupStateChanged calls.
TEST_F (InstrumentFileTest, StoredActiveFlagsDecideTheActiveGroups)
{
    struct Case
    {
        std::vector<std::int32_t> flags;
        std::vector<int> active;
        int callbacks;
    };
    // Worked case: flags { 1, 2, 1 } make groups 0 and 2 active, and 2 is ignored. In every case
    // here the callback count equals the number of active groups.
    const Case cases[] = {
        { { 0, 1, 1 }, { 1, 2 }, 2 },
        { { 2, 0 }, { 0 }, 1 },     // only exactly 1 counts; none active: the first is
        { { 0, 0, 0 }, { 0 }, 1 },
        { { 1, 2, 1 }, { 0, 2 }, 2 },
    };

    for (const auto& c : cases)
    {
        auto w = small (false);
        for (std::size_t i = 0; i < c.flags.size(); ++i)
            w.addGroup ("G" + std::to_string (i)).settings.active = c.flags[i];

        MInstrument instrument;
        RecordingDelegate delegate;
        instrument.setDelegate (&delegate);
        ASSERT_TRUE (load (instrument, write (w)));

        // Maps each active group pointer back to its index, in the order getActiveGroups gives
        // them.
        std::vector<int> active;
        for (auto* group : instrument.getActiveGroups())
            for (int i = 0; i < instrument.getNumGroups(); ++i)
                if (instrument.getGroup (i) == group)
                    active.push_back (i);
        EXPECT_EQ (active, c.active);
        EXPECT_EQ (delegate.groupChanges, c.callbacks);
        for (const int i : c.active)
            EXPECT_EQ (instrument.getGroup (i)->settings.active, 1);
        // In every case the first group is selected, whichever groups are active.
        EXPECT_EQ (instrument.getSelectedGroupIndex(), 0);
    }
}

// Checks the progress reports for external and embedded files, then a cancel on the third report
// and a full reload after it.
TEST_F (InstrumentFileTest, ProgressReportsEachZoneAndFalseCancels)
{
    for (const bool embedded : { false, true })
    {
        SCOPED_TRACE (embedded ? "embedded" : "external");
        auto w = small (embedded);
        auto& g0 = w.addGroup ("One");
        g0.settings.active = 1;
        // Two groups of two zones make four reports.
        g0.addZone ("a.wav", testkit::monoSample (ramp (20, 1)), testkit::zoneSettings (60, 0, 60, 20));
        g0.addZone ("b.wav", testkit::monoSample (ramp (20, 2)), testkit::zoneSettings (60, 61, 127, 20));
        auto& g1 = w.addGroup ("Two");
        g1.settings.active = 1;
        g1.addZone ("c.wav", testkit::monoSample (ramp (20, 3)), testkit::zoneSettings (60, 0, 60, 20));
        g1.addZone ("d.wav", testkit::monoSample (ramp (20, 4)), testkit::zoneSettings (60, 61, 127, 20));
        const std::string file = write (w);

        MInstrument instrument;
        RecordingDelegate delegate;
        instrument.setDelegate (&delegate);
        ASSERT_TRUE (load (instrument, file));

        ASSERT_EQ (delegate.progress.size(), 4u);
        // Each report comes before its zone and equals (group index + zone index / zones in the
        // group) / group count: 0, 0.25, 0.5 and 0.75. 1.0 is never reported.
        const float fractions[] = { 0.0f, 0.25f, 0.5f, 0.75f };
        const char* groups[] = { "One", "One", "Two", "Two" };
        const char* names[] = { "a.wav", "b.wav", "c.wav", "d.wav" };
        for (std::size_t i = 0; i < 4; ++i)
        {
            EXPECT_FLOAT_EQ (delegate.progress[i].fraction, fractions[i]);
            EXPECT_EQ (delegate.progress[i].group, groups[i]);
            EXPECT_EQ (delegate.progress[i].sample, names[i]);
        }

        // Cancel at the third zone: the first of group "Two".
        RecordingDelegate cancelling;
        // The third report, the first zone of "Two", answers false.
        cancelling.cancelAtReport = 3;
        MInstrument cancelled;
        cancelled.setDelegate (&cancelling);
        // A fresh delegate has no applied calls yet; the check shows a cancelled load does not
        // apply parameters.
        const int appliedBefore = cancelling.applied;
        EXPECT_FALSE (load (cancelled, file));
        EXPECT_EQ (cancelling.progress.size(), 3u);
        EXPECT_EQ (cancelling.applied, appliedBefore);
        // Part of a file is no instrument anyone chose.
        EXPECT_FALSE (cancelled.holdsCompleteInstrument());

        // Embedded and external files leave different remains after a cancel, as the checks in
        // each branch show.
        if (embedded)
        {
            // Its zones read from the file the cancel closed: nothing stays.
            EXPECT_EQ (cancelled.getNumGroups(), 0);
            EXPECT_TRUE (cancelled.getActiveGroups().empty());
        }
        else
        {
            // External: group One is complete, group Two exists with no zones, only group One is
            // active, and the selection sits on Two, the group being loaded when the cancel came.
            ASSERT_EQ (cancelled.getNumGroups(), 2);
            EXPECT_EQ (cancelled.getGroup (0)->getNumZones(), 2);
            EXPECT_EQ (cancelled.getGroup (1)->getNumZones(), 0);
            ASSERT_EQ (cancelled.getActiveGroups().size(), 1u);
            EXPECT_EQ (cancelled.getActiveGroups()[0], cancelled.getGroup (0));
            EXPECT_EQ (cancelled.getSelectedGroupIndex(), 1);
        }

        // The instrument is sound after a cancel: the next load succeeds.
        cancelling.cancelAtReport = -1;
        // The same delegate now lets every report through, so the full load completes.
        EXPECT_TRUE (load (cancelled, file));
        EXPECT_EQ (cancelled.getGroup (1)->getNumZones(), 2);
        EXPECT_TRUE (cancelled.holdsCompleteInstrument());
    }
}

// Trace of the answers: missing0 is answered with found.wav, which opens and does not count.
// missing1 gets "", which is failure 1. missing2 gets nowhere.wav, which does not open: failure 2.
// missing3 gets "": failure 3. missing4 is skipped without asking. That makes four requests.
TEST_F (InstrumentFileTest, MissingSamplesAreRequestedUntilThreeRequestsFailed)
{
    auto w = small (false);
    auto& g = w.addGroup ("G");
    // Five missing samples with distinct key ranges, then one that exists.
    for (int i = 0; i < 5; ++i)
        g.addZone ("missing" + std::to_string (i) + ".wav", nullptr, testkit::zoneSettings (60, i * 10, i * 10 + 9, 20));
    // The one sample that exists, keyed at 100 to 110.
    const auto present = testkit::monoSample (ramp (20, 9));
    g.addZone ("present.wav", present, testkit::zoneSettings (60, 100, 110, 20));
    const std::string file = write (w);

    // 30 frames against the missing zone's 20, so the audio check shows the found file's frames
    // are the ones held.
    const auto replacement = testkit::monoSample (ramp (30, 5));
    // found.wav is written in the temporary folder so the first answer opens.
    ASSERT_TRUE (testkit::writeBytes (path ("found.wav"), testkit::waveFile (*replacement)));

    MInstrument instrument;
    RecordingDelegate delegate;
    // An answer that opens does not count; an empty answer and one that does
    // not open do; after three of those nobody is asked again.
    delegate.answers = { platform::toEnginePath (path ("found.wav")), "", platform::toEnginePath (path ("nowhere.wav")), "" };
    // Without a delegate set, nobody would be asked.
    instrument.setDelegate (&delegate);
    ASSERT_TRUE (load (instrument, file));

    ASSERT_EQ (delegate.requests.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ (delegate.requests[i], platform::toEnginePath (path ("missing" + std::to_string (i) + ".wav")));

    // The found sample plays with its zone's settings; the zone after the
    // skipped ones is read from the right place.
    MGroup* group = instrument.getGroup (0);
    // The found sample and the present one remain; the three failed zones and the skipped one are
    // dropped.
    ASSERT_EQ (group->getNumZones(), 2);
    // The replacement keeps the key range stored for missing0.
    EXPECT_EQ (group->getZone (0)->settings.keyLow, 0);
    EXPECT_EQ (group->getZone (0)->settings.keyHigh, 9);
    expectSameAudio (memoryFrames (*group->getZone (0), 30), replacement->frames, 1e-4f);
    EXPECT_EQ (group->getZone (1)->settings.keyLow, 100);
    expectSameAudio (memoryFrames (*group->getZone (1), 20), present->frames, 1e-4f);

    // Without a delegate the missing samples are skipped silently.
    MInstrument quiet;
    // No delegate: all five missing zones are dropped and nothing is asked.
    ASSERT_TRUE (load (quiet, file));
    ASSERT_EQ (quiet.getGroup (0)->getNumZones(), 1);
    EXPECT_EQ (quiet.getGroup (0)->getZone (0)->settings.keyLow, 100);
}

// While a note plays, each refused load, including one over the memory budget, must leave the
// name, settings, groups, selection, voices, pending events and the sounding note as they were.
TEST_F (InstrumentFileTest, ARefusedFileLeavesThePlayingInstrumentAlone)
{
    auto w = small (false);
    w.name = "Playing";
    auto& g = w.addGroup ("G");
    g.settings.active = 1;
    // 20000 frames of a constant 0.5, so the note is still sounding through every case below.
    g.addZone ("held.wav", testkit::monoSample (std::vector<float> (20000, 0.5f)), testkit::zoneSettings (60, 0, 127, 20000));

    MInstrument instrument;
    ASSERT_TRUE (load (instrument, write (w)));
    MGroup* group = instrument.getGroup (0);

    std::vector<float> left (256), right (256);
    float* channels[] = { left.data(), right.data() };
    // Renders one block into both channels and returns the peak of the left one.
    auto renderPeak = [&] {
        instrument.render (channels, 2, 256);
        float peak = 0.0f;
        for (const float x : left)
            peak = std::max (peak, std::fabs (x));
        return peak;
    };
    // Counts the voices that report they are playing.
    auto playingVoices = [&] {
        int playing = 0;
        for (int i = 0; i < instrument.getNumVoices(); ++i)
            playing += instrument.getVoice (i)->isPlaying() ? 1 : 0;
        return playing;
    };

    // A note-on status for key 60 at velocity 127.
    instrument.queueMidiEvent (0x90, 0, 60, 127, 0);
    renderPeak();
    // The first block's peak is dropped; the checks use the second block.
    ASSERT_GT (renderPeak(), 0.1f);
    ASSERT_EQ (playingVoices(), 1);

    // Builds the bytes of an otherwise valid file with the given magic and version.
    auto refused = [&] (const std::string& magic, std::int32_t version) {
        auto r = small (false);
        r.magic = magic;
        r.version = version;
        r.addGroup ("Other").settings.active = 1;
        return r.bytes();
    };
    // A whole instrument file, but its sample takes 128 KiB in memory.
    auto tooBig = [&] {
        // Embedded and complete, with its own name and colour, so partly applying it would show in
        // the checks.
        auto r = small (true);
        r.name = "Too big";
        r.settings.colour = 0x00abcdef;
        // 65536 frames, 128 KiB in memory by the comment above, against the 64 KiB budget of its
        // case.
        r.addGroup ("Big").addZone ("big", testkit::monoSample (std::vector<float> (65536, 0.25f)), testkit::zoneSettings (60, 0, 127, 65536));
        return r.bytes();
    };
    struct Case
    {
        const char* what;
        std::optional<Bytes> bytes; // none: no file at all
        std::uint64_t budget = 0;   // 0: the default
    };
    // The cases refuse for different reasons, from a missing or empty file to a header cut inside
    // the magic or the version.
    const Case cases[] = {
        { "over the memory budget", tooBig(), 64 << 10 },
        { "missing file", std::nullopt },
        { "empty file", Bytes {} },
        { "magic cut short", Bytes { 'Z', 'S', 'E' } },
        { "wrong magic", refused ("zse ", 200) },
        { "version cut short", Bytes { 'Z', 'S', 'E', ' ', 200, 0 } },
        { "version 199", refused ("ZSE ", 199) },
        { "negative version", refused ("ZSE ", -200) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const std::string file = path ("refused.zse");
        // Removes the previous case's file, so the missing-file case has none.
        std::filesystem::remove (file);
        if (c.bytes.has_value())
        {
            ASSERT_TRUE (testkit::writeBytes (file, *c.bytes));
        }
        // Taken before the load, to show afterwards that nothing was queued and the colour is the
        // same.
        const int pending = instrument.getNumPendingEvents();
        const int colour = instrument.getSettings().colour;

        {
            // The budget holds only for this load; the destructor resets it to the default before
            // the checks and the next case.
            const ScopedLoadBudget budget (c.budget);
            EXPECT_FALSE (load (instrument, file));
        }
        EXPECT_EQ (instrument.getName(), "Playing");
        EXPECT_EQ (instrument.getSettings().colour, colour);
        EXPECT_TRUE (instrument.holdsCompleteInstrument());
        ASSERT_EQ (instrument.getNumGroups(), 1);
        EXPECT_EQ (instrument.getGroup (0), group);
        EXPECT_EQ (instrument.getActiveGroups(), std::vector<MGroup*> { group });
        EXPECT_EQ (instrument.getSelectedGroup(), group);
        // Still the two voices set by small.
        EXPECT_EQ (instrument.getNumVoices(), 2);
        // No controller reset was queued, and the note plays on.
        EXPECT_EQ (instrument.getNumPendingEvents(), pending);
        EXPECT_EQ (playingVoices(), 1);
        EXPECT_GT (renderPeak(), 0.1f);
    }
}

// The file value of each pair decides the pool: whether it streams and how many voices it has.
// Both settings then hold the file values.
TEST_F (InstrumentFileTest, VoicePoolFollowsTheFileValuesOfItsPairs)
{
    // streaming (offset 16) and voiceCount (24) are what the instrument had;
    // fileStreaming (20) and fileVoiceCount (28) are put in force.
    struct Case
    {
        std::int32_t streaming, fileStreaming, voiceCount, fileVoiceCount;
        bool streamingPool;
        int voices;
    };
    // Any nonzero file value streams, 7 included. A file voice count of 0 or -3 gives no voices.
    const Case cases[] = {
        { 1, 0, 32, 4, false, 4 },
        { 0, 1, 4, 6, true, 6 },
        { 0, 7, 4, 3, true, 3 }, // any value but 0 streams
        { 1, 1, 16, 0, true, 0 },
        { 0, 0, 8, -3, false, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (::testing::Message() << c.fileStreaming << " " << c.fileVoiceCount);
        auto w = small (false);
        w.settings.streaming = c.streaming;
        w.settings.fileStreaming = c.fileStreaming;
        w.settings.voiceCount = c.voiceCount;
        w.settings.fileVoiceCount = c.fileVoiceCount;
        // 256 is less than the sample's 300 frames, so streaming pools preload only its start.
        w.settings.streamLength = w.settings.fileStreamLength = 256;
        w.addGroup ("G").addZone ("a.wav", testkit::monoSample (ramp (300, 1)), testkit::zoneSettings (60, 0, 127, 300));

        MInstrument instrument;
        ASSERT_TRUE (load (instrument, write (w)));
        EXPECT_EQ (instrument.poolIsStreaming(), c.streamingPool);
        EXPECT_EQ (instrument.getNumVoices(), c.voices);
        // streaming is set from fileStreaming, just as voiceCount is set from fileVoiceCount.
        EXPECT_EQ (instrument.getSettings().streaming, c.fileStreaming);
        EXPECT_EQ (instrument.getSettings().voiceCount, c.fileVoiceCount);
        EXPECT_EQ (instrument.getSettings().fileVoiceCount, c.fileVoiceCount);
        // The zones hold what the pool plays from: the start or everything.
        ASSERT_EQ (instrument.getGroup (0)->getNumZones(), 1);
        // All 300 frames are counted, whether the zone holds the whole sample or only its start.
        EXPECT_EQ (instrument.getGroup (0)->getZone (0)->getNumFrames(), 300u);
    }
}

// Every string field holds 1023 characters, and the test expects each one back whole.
TEST_F (InstrumentFileTest, StringsOf1023CharactersAreReadWhole)
{
    auto w = small (true);
    w.name = std::string (1023, 'n');
    w.vendor = std::string (1023, 'v');
    w.text = std::string (1023, 't');
    w.strings = { std::string (1023, 's') };
    auto& g = w.addGroup (std::string (1023, 'g'));
    const auto sample = testkit::monoSample (ramp (20, 1));
    const std::string sampleName (1023, 'a');
    // Two zones use the same 1023-character name, so sharing must match the full name.
    g.addZone (sampleName, sample, testkit::zoneSettings (60, 10, 20, 20));
    g.addZone (sampleName, sample, testkit::zoneSettings (60, 30, 40, 20));
    const std::string file = write (w);

    MInstrument instrument;
    RecordingDelegate delegate;
    instrument.setDelegate (&delegate);
    ASSERT_TRUE (load (instrument, file));
    EXPECT_EQ (instrument.getName(), w.name);
    EXPECT_EQ (instrument.getVendor(), w.vendor);
    ASSERT_EQ (instrument.getNumGroups(), 1);
    EXPECT_EQ (instrument.getGroup (0)->name, g.name);
    // One report per zone; the second names the long sample exactly.
    ASSERT_EQ (delegate.progress.size(), 2u);
    EXPECT_EQ (delegate.progress[1].sample, sampleName);

    // The long name is found again: the second zone shares the first one's data.
    ASSERT_EQ (instrument.getGroup (0)->getNumZones(), 2);
    EXPECT_EQ (instrument.getGroup (0)->getZone (1)->settings.keyLow, 30);
    expectSameAudio (memoryFrames (*instrument.getGroup (0)->getZone (1), 20), sample->frames, 1e-4f);

    std::string text;
    // The header peek also gives back the full 1023-character vendor.
    EXPECT_EQ (MInstrument::readFileHeader (platform::toEnginePath (file), text, true), w.settings.colour);
    EXPECT_EQ (text, w.vendor);
}

// Each group takes an equal share of the fraction, divided again among its zones.
TEST_F (InstrumentFileTest, ProgressFractionFollowsGroupAndZoneCounts)
{
    struct Case
    {
        std::vector<int> zonesPerGroup;
        std::vector<float> fractions;
    };
    // Worked case { 3, 1, 2 }: each group takes a third. Group 0 reports 0, 1/9 and 2/9; group 1
    // reports 1/3; group 2 reports 2/3 and 2/3 + 1/6 = 5/6. With { 0, 2 }, the empty group takes
    // half and reports nothing.
    const Case cases[] = {
        { { 3, 1, 2 }, { 0.0f, 1.0f / 9.0f, 2.0f / 9.0f, 1.0f / 3.0f, 2.0f / 3.0f, 5.0f / 6.0f } },
        { { 0, 2 }, { 0.5f, 0.75f } }, // a group without zones reports nothing
        { { 5 }, { 0.0f, 0.2f, 0.4f, 0.6f, 0.8f } },
    };

    for (const auto& c : cases)
    {
        auto w = small (true);
        const auto sample = testkit::monoSample (ramp (10, 1));
        for (std::size_t i = 0; i < c.zonesPerGroup.size(); ++i)
        {
            auto& g = w.addGroup ("G" + std::to_string (i));
            for (int j = 0; j < c.zonesPerGroup[i]; ++j)
                g.addZone ("s", sample, testkit::zoneSettings (60, j, j, 10));
        }

        MInstrument instrument;
        RecordingDelegate delegate;
        instrument.setDelegate (&delegate);
        ASSERT_TRUE (load (instrument, write (w)));
        ASSERT_EQ (delegate.progress.size(), c.fractions.size());
        for (std::size_t k = 0; k < c.fractions.size(); ++k)
            EXPECT_FLOAT_EQ (delegate.progress[k].fraction, c.fractions[k]) << "report " << k;
    }
}

TEST_F (InstrumentFileTest, AnEmptyOrInvalidSampleNameIsNeverRequested)
{
    // Names that are not UTF-8 text: a lone continuation byte, bytes never
    // used, an overlong form.
    const char* unusable[] = { "", "\x80.wav", "bad\xff\xfe.wav", "\xc0\xaf.wav" };
    // Empty or invalid names are neither asked about nor counted as failures, for both embedded
    // and external files.
    for (const bool embedded : { false, true })
    {
        SCOPED_TRACE (embedded ? "embedded" : "external");
        auto w = small (embedded);
        auto& g = w.addGroup ("G");
        // Embedded, a missing sample is an empty block; externally, no file.
        for (int i = 0; i < 4; ++i)
            g.addZone (unusable[i], nullptr, testkit::zoneSettings (60, i, i, 10));
        // Three requestable missing names, exactly enough to reach the limit of three failures.
        for (int i = 1; i <= 3; ++i)
            g.addZone ("gone" + std::to_string (i) + ".wav", nullptr, testkit::zoneSettings (60, 10 + i, 10 + i, 10));
        // The one sample that loads, keyed at 100.
        const auto present = testkit::monoSample (ramp (10, 4));
        g.addZone ("present.wav", present, testkit::zoneSettings (60, 100, 100, 10));

        MInstrument instrument;
        RecordingDelegate delegate;
        instrument.setDelegate (&delegate);
        ASSERT_TRUE (load (instrument, write (w)));

        // Those names neither ask nor count towards the three failures.
        ASSERT_EQ (delegate.requests.size(), 3u);
        // Only the gone names were asked about, in order.
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ (delegate.requests[i], platform::toEnginePath (path ("gone" + std::to_string (i + 1) + ".wav")));
        // Every missing zone is dropped; only present.wav remains.
        ASSERT_EQ (instrument.getGroup (0)->getNumZones(), 1);
        EXPECT_EQ (instrument.getGroup (0)->getZone (0)->settings.keyLow, 100);
        expectSameAudio (memoryFrames (*instrument.getGroup (0)->getZone (0), 10), present->frames, 1e-4f);
    }
}

// The first answer fills the buffer with no NUL; the test expects it read as the 511 bytes before
// the last one. The three later answers fail, which ends the asking.
TEST_F (InstrumentFileTest, AnAnswerThatFillsTheBufferEndsAtItsLastByte)
{
    // A path of exactly 511 bytes that still opens: three-byte characters
    // keep it within the 255 UTF-16 units a path may have.
    const std::string euro = "\xe2\x82\xac";
    // Adds folders of 80 three-byte characters (240 bytes each) until at most 256 bytes remain to
    // reach 511.
    std::string native = dir;
    while (511 - native.size() > 256)
    {
        native += "/";
        for (int i = 0; i < 80; ++i)
            native += euro;
    }
    std::string last;
    // The bytes left for the file's stem, after the "/" and ".wav" still to come.
    const std::size_t lastBytes = 511 - native.size() - 1 - 4;
    // Uses three-byte characters while they fit, then pads with 'a' to the exact length.
    while (lastBytes - last.size() >= 3)
        last += euro;
    last.append (lastBytes - last.size(), 'a');
    native += "/" + last + ".wav";
    ASSERT_EQ (native.size(), 511u);

    const auto found = testkit::monoSample (ramp (30, 7));
    // u8path, so the UTF-8 bytes are read as UTF-8 text on every platform.
    std::filesystem::create_directories (std::filesystem::u8path (native).parent_path());
    ASSERT_TRUE (testkit::writeBytes (native, testkit::waveFile (*found)));

    auto w = small (false);
    auto& g = w.addGroup ("G");
    for (int i = 0; i < 5; ++i)
        g.addZone ("lost" + std::to_string (i) + ".wav", nullptr, testkit::zoneSettings (60, i, i, 30));

    MInstrument instrument;
    RecordingDelegate delegate;
    // 512 bytes without a NUL: the path and one byte more, then three
    // answers that fill the buffer with a path that does not exist.
    delegate.answers = { platform::toEnginePath (native) + "x" };
    // 600 bytes are cut to the buffer's size by the delegate, so each of these fills it with no
    // NUL and names no file.
    for (int i = 0; i < 3; ++i)
        delegate.answers.push_back (std::string (600, 'z'));
    instrument.setDelegate (&delegate);
    // lost0 is found through the long path, lost1 to lost3 are three failures, and lost4 is not
    // asked about: four requests and one zone.
    ASSERT_TRUE (load (instrument, write (w)));

    EXPECT_EQ (delegate.requests.size(), 4u);
    ASSERT_EQ (instrument.getGroup (0)->getNumZones(), 1);
    EXPECT_EQ (instrument.getGroup (0)->getZone (0)->settings.keyLow, 0);
    expectSameAudio (memoryFrames (*instrument.getGroup (0)->getZone (0), 30), found->frames, 1e-4f);
}

TEST_F (InstrumentFileTest, AnEmbeddedInstrumentHoldsOneDescriptorUntilItsZonesAreGone)
{
    // Counts the process's open descriptors. Only differences between counts are compared, so
    // whatever the counting itself holds open cancels out.
    auto openDescriptors = [] {
#ifdef _WIN32
        // The C runtime's descriptors that name an open file (the engine
        // reads through them).
        int count = 0;
        // Probes the first 8192 runtime descriptors and counts those that map to an open handle.
        for (int descriptor = 0; descriptor < 8192; ++descriptor)
            if (::_get_osfhandle (descriptor) != -1)
                ++count;
        return count;
#else
        int count = 0;
        // Each entry under /proc/self/fd is one open descriptor.
        for (const auto& entry : std::filesystem::directory_iterator ("/proc/self/fd"))
        {
            (void) entry;
            ++count;
        }
        return count;
#endif
    };

    auto w = small (true);
    w.settings.streaming = w.settings.fileStreaming = 1;
    w.settings.streamLength = w.settings.fileStreamLength = 256;
    const auto sample = testkit::monoSample (ramp (1000, 3));
    auto& g = w.addGroup ("G");
    g.addZone ("a", sample, testkit::zoneSettings (60, 0, 60, 1000));
    g.addZone ("b", sample, testkit::zoneSettings (60, 61, 127, 1000));
    const std::string embedded = write (w, "embedded.zse");
    w.embedded = false;
    const std::string external = write (w, "external.zse");

    // Taken before the instrument exists, so the count at the end shows the destructor let go of
    // everything.
    const int before = openDescriptors();
    {
        MInstrument instrument;
        RecordingDelegate delegate;
        instrument.setDelegate (&delegate);
        // The baseline with an instrument and a delegate but no file loaded.
        const int idle = openDescriptors();

        // Twenty embedded loads in a row: each must let go of the previous file, so exactly one
        // stays open.
        for (int i = 0; i < 20; ++i)
        {
            ASSERT_TRUE (load (instrument, embedded));
            ASSERT_EQ (openDescriptors(), idle + 1) << "load " << i;
        }

        // Streaming reads still come from the file the instrument holds.
        std::vector<std::int16_t> read (1000);
        // Zone 1 streams, so this read goes to the held file.
        instrument.getGroup (0)->getZone (1)->readFrames (0, read.data(), 1000);
        for (std::size_t i = 0; i < read.size(); ++i)
            ASSERT_NEAR (read[i] / 32768.0f, sample->frames[i], 1e-4f) << i;

        // A refused file changes nothing; the next load replaces the handle.
        ASSERT_TRUE (testkit::writeBytes (path ("refused.zse"), Bytes { 'Z', 'S', 'E', ' ', 1, 0, 0, 0 }));
        // A short file the reader refuses, so the held file stays open.
        EXPECT_FALSE (load (instrument, path ("refused.zse")));
        EXPECT_EQ (openDescriptors(), idle + 1);
        // Loading an external instrument lets go of the embedded file: back to the baseline.
        ASSERT_TRUE (load (instrument, external));
        EXPECT_EQ (openDescriptors(), idle);

        // A cancel clears what it built before its file is closed.
        ASSERT_TRUE (load (instrument, embedded));
        delegate.progress.clear();
        // Cancel on the second report, inside the embedded load.
        delegate.cancelAtReport = 2;
        EXPECT_FALSE (load (instrument, embedded));
        // No groups remain and no file stays open.
        EXPECT_EQ (instrument.getNumGroups(), 0);
        EXPECT_EQ (openDescriptors(), idle);

        delegate.cancelAtReport = -1;
        ASSERT_TRUE (load (instrument, embedded));
        EXPECT_EQ (openDescriptors(), idle + 1);
    }
    // Destroying the instrument closed everything it opened.
    EXPECT_EQ (openDescriptors(), before);
}

//==============================================================================
namespace
{
// Fake time handed to the engine through setClockForTesting. The values below treat it as
// milliseconds: 900 after the load still counts as within a second.
std::atomic<std::uint32_t> fakeNow { 0 };
std::uint32_t fakeClock()
{
    return fakeNow.load();
}
} // namespace

TEST_F (InstrumentFileTest, PurgeClosesIdleSampleFilesBeyondTheLimit)
{
    // 1000 held files plus the zones need a raised limit; with fewer than 1200 allowed, the test
    // is skipped.
    if (platform::raiseOpenFileLimit (2048) < 1200)
        GTEST_SKIP() << "needs more than 1200 open files";

    auto w = small (false);
    w.settings.streaming = w.settings.fileStreaming = 1;
    // Streaming with a stream length of 16 keeps every 40-frame zone reading from its own sample
    // file.
    w.settings.streamLength = w.settings.fileStreamLength = 16;
    auto& g0 = w.addGroup ("G0");
    for (const char* name : { "a.wav", "b.wav", "c.wav" })
        g0.addZone (name, testkit::monoSample (ramp (40, 1)), testkit::zoneSettings (60, 0, 127, 40));
    auto& g1 = w.addGroup ("G1");
    for (const char* name : { "d.wav", "e.wav" })
        g1.addZone (name, testkit::monoSample (ramp (40, 2)), testkit::zoneSettings (60, 0, 127, 40));
    const std::string file = write (w);

    // Set before the load, so every zone's file is first opened at 10000.
    platform::setClockForTesting (&fakeClock);
    fakeNow = 10000;
    MInstrument instrument;
    ASSERT_TRUE (load (instrument, file));

    MZone* zones[] = { instrument.getGroup (0)->getZone (0), instrument.getGroup (0)->getZone (1),
                       instrument.getGroup (0)->getZone (2), instrument.getGroup (1)->getZone (0),
                       instrument.getGroup (1)->getZone (1) };
    // One character per zone: its letter if its file is open, '-' if closed.
    auto openZones = [&] {
        std::string open;
        for (int i = 0; i < 5; ++i)
            open += zones[i]->getSoundFile()->isOpen() ? static_cast<char> ('a' + i) : '-';
        return open;
    };
    auto reopenAll = [&] {
        for (auto* zone : zones)
            zone->getSoundFile()->ensureOpen();
    };

    // Other files hold the count at the limit; the five zones go past it.
    std::vector<std::unique_ptr<MWaveFile>> held;
    // Opens a.wav again and again until 1000 sample files are open; with the five zones reopened,
    // the count is 1005.
    while (getOpenSampleFileCount() < 1000)
    {
        held.push_back (std::make_unique<MWaveFile>());
        ASSERT_TRUE (held.back()->open (platform::toEnginePath (path ("a.wav"))));
    }
    reopenAll();
    ASSERT_EQ (getOpenSampleFileCount(), 1005);

    // Files read within the last second are not idle.
    fakeNow = 10900;
    // 900 after the last use: no file is idle yet, so nothing closes.
    instrument.purgeUnusedSamples();
    EXPECT_EQ (openZones(), "abcde");

    // Zone b was read just now; the others are idle.
    fakeNow = 20000;
    std::int16_t buffer[16];
    // Zone b is read at 20000; the other zones were last used at 10000.
    zones[1]->readFrames (0, buffer, 16);
    zones[1]->getSoundFile()->ensureOpen();
    // 500 later b is still recent, while the others have been idle for 10500.
    fakeNow = 20500;

    // Streaming off: nothing is closed.
    instrument.editSettings().streaming = 0;
    instrument.purgeUnusedSamples();
    EXPECT_EQ (openZones(), "abcde");
    instrument.editSettings().streaming = 1;

    instrument.purgeUnusedSamples();
    // All four idle files close and b stays open: 1005 - 4 = 1001.
    EXPECT_EQ (openZones(), "-b---");
    EXPECT_EQ (getOpenSampleFileCount(), 1001);

    // An excess of one closes the first idle file; a later group still has
    // its first zone looked at.
    reopenAll();
    // Dropping four held files leaves 996 + 5 = 1001, one over the limit.
    held.resize (held.size() - 4);
    ASSERT_EQ (getOpenSampleFileCount(), 1001);
    instrument.purgeUnusedSamples();
    // The expected result closes a, the first idle zone in G0, and d, the first zone of G1.
    EXPECT_EQ (openZones(), "-bc-e");

    // Closes all files and restores the real clock, so later tests are not affected.
    held.clear();
    for (auto* zone : zones)
        zone->getSoundFile()->close();
    platform::setClockForTesting (nullptr);
}

#ifndef _WIN32
//==============================================================================
TEST_F (InstrumentFileTest, EveryReaderReadsOnlyTheRegularFileItCheckedWhateverIsSwappedIn)
{
    // The instrument's samples are embedded: the load reads on through the
    // handle it checked, long after the check.
    auto w = small (true);
    // The name and colour let each reader prove it read this exact file.
    w.name = "Swapped";
    w.settings.colour = 0x01020304;
    w.addGroup ("G").addZone ("one.wav", testkit::monoSample ({ 0.25f, -0.25f, 0.5f }), testkit::zoneSettings (60, 0, 127, 3));
    const auto instrumentBytes = w.bytes();
    const auto waveBytes = testkit::waveFile (*testkit::monoSample ({ 0.1f, 0.2f, 0.3f, 0.4f }));

    // The SwappedPath objects own the file at each path and let a case put something else there.
    fileswap::SwappedPath instrument (path ("kit.zse"), std::string (instrumentBytes.begin(), instrumentBytes.end()));
    fileswap::SwappedPath wave (path ("one.wav"), std::string (waveBytes.begin(), waveBytes.end()));
    ASSERT_TRUE (instrument.isValid() && wave.isValid());
    const auto enginePath = [] (const fileswap::SwappedPath& swapped) { return platform::toEnginePath (swapped.path()); };

    // name labels the trace, swapped is the path the case acts on, prepare runs before the case is
    // armed, and read returns true only when the regular file's content came back.
    struct Reader
    {
        const char* name;
        fileswap::SwappedPath& swapped;
        std::function<void()> prepare;
        std::function<bool()> read; // true when the regular file was read
    };
    MInstrument loaded;
    MWaveFile reopened;
    // Four readers: the full instrument load, the library-scan header read, a sample open, and a
    // reopen by ensureOpen after a close.
    const Reader readers[] = {
        { "instrument load", instrument, [] {},
          [&] {
              MInstrument::ScopedStructureChange change (loaded);
              return loaded.loadFile (enginePath (instrument)) && loaded.getName() == "Swapped" && loaded.getNumGroups() == 1
                  && loaded.getGroup (0)->getNumZones() == 1;
          } },
        { "header read of the library scan", instrument, [] {},
          [&] {
              std::string name;
              return MInstrument::readFileHeader (enginePath (instrument), name, false) == 0x01020304 && name == "Swapped";
          } },
        { "sample open", wave, [] {},
          [&] {
              MWaveFile opened;
              return opened.open (enginePath (wave)) && opened.getNumFrames() == 4;
          } },
        { "sample reopened before a read", wave,
          [&] {
              // Puts the regular file back, then opens and closes reopened, so the later
              // ensureOpen has to reopen by path.
              ASSERT_TRUE (wave.put (fileswap::Kind::regular));
              ASSERT_TRUE (reopened.open (enginePath (wave)));
              reopened.close();
          },
          [&] {
              // isOpen after ensureOpen shows whether the reopen took the file that was there.
              reopened.ensureOpen();
              const bool open = reopened.isOpen();
              reopened.close();
              return open;
          } },
    };

    // Every reader is run against every swap case.
    for (const auto& reader : readers)
        for (const auto& c : fileswap::cases())
        {
            SCOPED_TRACE (std::string (reader.name) + ": " + fileswap::describe (c));
            reader.prepare();
            bool read = false;
            {
                // The swap holds for this scope only and is undone before the next case.
                const fileswap::ScopedCase armed (reader.swapped, c);
                // The second function releases readers waiting on a FIFO; finishesWithoutBlocking
                // runs the read and uses it so the read cannot hang.
                fileswap::finishesWithoutBlocking ([&] { read = reader.read(); }, [&] { reader.swapped.releaseFifoReaders(); });
            }
            // c.read gives the expected outcome: whether the swap should still let the regular
            // file be read.
            EXPECT_EQ (read, c.read);
        }
}
#endif
