// The plug-in state block: its byte layout, hostile input, and what a
// restore writes back into the engine.
#include "engine/instrument/Group.h"
#include "engine/instrument/Instrument.h"
#include "engine/instrument/SettingsLimits.h"
#include "plugin/State.h"
#include "tools/testkit/InstrumentWriter.h"
#include "tools/testkit/SettingsFields.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

using namespace pluginstate;

namespace
{
// Fills each byte of the settings with seed + 7 * index, wrapping at 256, so neighbouring bytes
// differ and a shifted or misplaced byte fails a memcmp. For example, seed 5 gives 5, 12, 19, 26
// and so on.
MInstrumentSettings patternSettings (unsigned char seed)
{
    MInstrumentSettings s;
    auto* bytes = reinterpret_cast<unsigned char*> (&s);
    for (std::size_t i = 0; i < sizeof (s); ++i)
        bytes[i] = static_cast<unsigned char> (seed + i * 7);
    return s;
}

// Uses a step of 3 per byte, then forces active to 0, so pattern groups are never marked active
// unless a test sets the flag itself.
MGroupSettings patternGroup (unsigned char seed)
{
    MGroupSettings g;
    auto* bytes = reinterpret_cast<unsigned char*> (&g);
    for (std::size_t i = 0; i < sizeof (g); ++i)
        bytes[i] = static_cast<unsigned char> (seed + i * 3);
    g.active = 0;
    return g;
}

// Copies the block's bytes into a vector so that whole blocks or slices can be compared with
// EXPECT_EQ.
std::vector<unsigned char> toBytes (const juce::MemoryBlock& block)
{
    const auto* data = static_cast<const unsigned char*> (block.getData());
    return { data, data + block.getSize() };
}

// Writes the low byte first (little-endian). For example, 3 becomes 03 00 00 00 and -1 becomes ff
// ff ff ff, which is the header the layout test expects.
void appendLe32 (std::vector<unsigned char>& bytes, std::int32_t value)
{
    const auto u = static_cast<std::uint32_t> (value);
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back (static_cast<unsigned char> (u >> shift));
}

// Path text, its NUL, then restBytes of the body: settings, group count and
// as many 580-byte group blocks as restBytes has room for.
std::vector<unsigned char> makeBlock (const std::string& pathText, std::size_t restBytes, std::int32_t groupCount = 0)
{
    // The body always starts as full settings plus an 8-byte header, whatever restBytes is. The
    // resize at the end then cuts it down.
    std::vector<unsigned char> body;
    const auto settings = patternSettings (1);
    body.insert (body.end(), reinterpret_cast<const unsigned char*> (&settings),
                 reinterpret_cast<const unsigned char*> (&settings) + sizeof (settings));
    // The group count goes first, even when it disagrees with the number of group blocks that
    // follow; the hostile cases rely on that mismatch.
    appendLe32 (body, groupCount);
    // Selected group index, always 0 here.
    appendLe32 (body, 0);
    // Group blocks are added until the body reaches restBytes, regardless of groupCount. For
    // example, restBytes 600 + 580 + 290 appends two blocks (1760 bytes), and the resize below
    // leaves the second one half present.
    for (int j = 0; body.size() < restBytes; ++j)
    {
        const auto group = patternGroup (static_cast<unsigned char> (j));
        body.insert (body.end(), reinterpret_cast<const unsigned char*> (&group),
                     reinterpret_cast<const unsigned char*> (&group) + sizeof (group));
    }
    // Truncates into the last group, the header or the settings. With restBytes 0 the loop never
    // runs and the body ends up empty.
    body.resize (restBytes);

    // The path is copied as raw bytes, so malformed UTF-8 reaches the decoder unchanged.
    std::vector<unsigned char> block (pathText.begin(), pathText.end());
    block.push_back (0);
    block.insert (block.end(), body.begin(), body.end());
    return block;
}

// Decodes from a heap copy of exactly the given size, so that any read past
// the end shows under the address sanitizer.
DecodedState decodeExact (const std::vector<unsigned char>& bytes)
{
    // Allocates at least one byte, so an empty input still passes a non-null pointer with size 0.
    // The null-pointer case is checked separately at the end of the hostile test.
    std::unique_ptr<unsigned char[]> copy (new unsigned char[bytes.empty() ? 1 : bytes.size()]);
    if (! bytes.empty())
        std::memcpy (copy.get(), bytes.data(), bytes.size());
    return decodeState (copy.get(), static_cast<int> (bytes.size()));
}

// Rebuilds the engine with count groups named G0, G1 and so on. The clear and the adds happen
// under one ScopedStructureChange.
void setGroups (MInstrument& engine, int count)
{
    MInstrument::ScopedStructureChange change (engine);
    engine.clear();
    for (int i = 0; i < count; ++i)
        engine.addGroup ("G" + std::to_string (i));
}
} // namespace

// Layout: path text, NUL, 592 settings bytes, a 4-byte group count, a 4-byte selected index, then
// 580 bytes per group. With three groups that is n + 600 + 1740 bytes.
TEST (State, BlockLayoutIsByteExactAndRoundTrips)
{
    // Contains multi-byte UTF-8 characters, so n below counts bytes, not characters.
    const auto path = juce::String::fromUTF8 ("/tmp/Kits/Fl\xc3\xbcgel \xe6\x9d\xb1\xe4\xba\xac.zse");
    const auto settings = patternSettings (5);
    const std::vector<MGroupSettings> groups { patternGroup (1), patternGroup (2), patternGroup (3) };

    juce::MemoryBlock block;
    appendState (block, path, settings, groups, -1);
    const auto bytes = toBytes (block);

    const std::string utf8 = path.toStdString();
    // n includes the terminating NUL.
    const std::size_t n = utf8.size() + 1;
    ASSERT_EQ (bytes.size(), n + 600 + 3 * 580);
    EXPECT_EQ (std::memcmp (bytes.data(), utf8.c_str(), n), 0); // text and NUL
    EXPECT_EQ (std::memcmp (bytes.data() + n, &settings, 592), 0);
    // The count 3 followed by the selected index -1, both little-endian.
    EXPECT_EQ (std::vector<unsigned char> (bytes.begin() + (long) n + 592, bytes.begin() + (long) n + 600),
               (std::vector<unsigned char> { 3, 0, 0, 0, 0xff, 0xff, 0xff, 0xff }));
    for (std::size_t j = 0; j < 3; ++j)
        EXPECT_EQ (std::memcmp (bytes.data() + n + 600 + 580 * j, &groups[j], 580), 0) << j;

    const auto decoded = decodeExact (bytes);
    EXPECT_EQ (decoded.path, path);
    ASSERT_TRUE (decoded.body.hasSettings);
    EXPECT_EQ (std::memcmp (&decoded.body.settings, &settings, 592), 0);
    EXPECT_EQ (decoded.body.selectedGroup, -1);
    ASSERT_TRUE (decoded.body.hasAllGroups());
    for (std::size_t j = 0; j < 3; ++j)
        EXPECT_EQ (std::memcmp (&decoded.body.groups[j], &groups[j], 580), 0) << j;

    // Nothing loaded: one NUL, and a restore ignores the block.
    juce::MemoryBlock empty;
    // Even with an empty path, the settings and all groups are still written after the lone NUL.
    appendState (empty, {}, settings, groups, 0);
    ASSERT_EQ (empty.getSize(), 1 + 600 + 3 * 580u);
    EXPECT_EQ (static_cast<const char*> (empty.getData())[0], 0);
    EXPECT_TRUE (decodeExact (toBytes (empty)).path.isEmpty());
}

// The path field holds at most 4095 text bytes plus the NUL. Longer text is cut back to the last
// whole UTF-8 character, so the byte count depends on character width: 1365 × 3 = 4095, 2047 × 2 =
// 4094, 1023 × 4 = 4092.
TEST (State, LongPathIsCutAtACharacterBoundary)
{
    struct Case { std::string unit; int repeats; std::size_t expectedTextBytes; };
    const Case cases[] = {
        { "a", 5000, 4095 },
        { "\xe2\x82\xac", 2000, 4095 },  // 3-byte characters fill the field exactly
        { "\xc3\xa4", 3000, 4094 },      // a 2-byte character does not fit the last byte
        { "\xf0\x9f\x8e\xb9", 1100, 4092 },
        { "b", 4095, 4095 },             // just fits
    };
    for (const auto& c : cases)
    {
        std::string text;
        for (int i = 0; i < c.repeats; ++i)
            text += c.unit;
        const auto path = juce::String::fromUTF8 (text.c_str());

        juce::MemoryBlock block;
        appendState (block, path, patternSettings (0), {}, -1);
        const auto bytes = toBytes (block);
        // The first zero byte ends the text; none of the units here contains a zero byte.
        const auto nul = std::find (bytes.begin(), bytes.end(), 0);
        const auto textBytes = static_cast<std::size_t> (nul - bytes.begin());
        EXPECT_EQ (textBytes, c.expectedTextBytes) << c.unit;
        // No groups are passed, so only the NUL and the 600-byte body follow the text.
        EXPECT_EQ (bytes.size(), textBytes + 1 + 600);
        EXPECT_EQ (std::memcmp (bytes.data(), text.data(), textBytes), 0);

        const auto decoded = decodeExact (bytes);
        // A non-empty decoded path shows that the cut left valid UTF-8, since invalid text would
        // be rejected.
        EXPECT_TRUE (decoded.path.isNotEmpty()) << c.unit;
        EXPECT_TRUE (decoded.body.hasAllGroups());
    }
}

// The flags build on one another: a valid path comes first, settings need 592 body bytes, and the
// group header needs 600. Whole groups are read up to the count, or as many as are present if
// fewer, and a negative count reads none. hasAllGroups holds only when the count is non-negative
// and every counted block is present.
TEST (State, HostileBlocksAreIgnoredOrReadOnlyAsFarAsPresent)
{
    const std::string path = "/k.zse";
    struct Case
    {
        const char* what;
        std::vector<unsigned char> bytes;
        bool hasPath, hasSettings, hasGroupHeader, allGroups;
        std::size_t groupsPresent;
    };

    // No NUL is appended, unlike makeBlock.
    auto raw = [] (const std::string& s) { return std::vector<unsigned char> (s.begin(), s.end()); };
    // The body holds exactly the settings and a header with count 0.
    auto withPath = [&] (const std::string& text) { return makeBlock (text, 600); };

    // Any malformed path (missing NUL, too long, invalid UTF-8) discards the whole block, not just
    // the path.
    const Case cases[] = {
        { "size 0", {}, false, false, false, false, 0 },
        { "a single NUL", { 0 }, false, false, false, false, 0 },
        { "a single byte", { 'a' }, false, false, false, false, 0 },
        { "no NUL at all", raw (std::string (5000, 'a')), false, false, false, false, 0 },
        { "NUL just past the path field", withPath (std::string (4096, 'a')), false, false, false, false, 0 },
        { "NUL at the field's last byte", withPath (std::string (4095, 'a')), true, true, true, true, 0 },
        { "invalid lead byte", withPath ("/\xff.zse"), false, false, false, false, 0 },
        { "lone continuation byte", withPath ("/\x80"), false, false, false, false, 0 },
        { "overlong slash", withPath ("/\xc0\xaf"), false, false, false, false, 0 },
        { "surrogate", withPath ("/\xed\xa0\x80"), false, false, false, false, 0 },
        { "beyond U+10FFFF", withPath ("/\xf4\x90\x80\x80"), false, false, false, false, 0 },
        { "sequence cut by the NUL", withPath ("/\xe2\x82"), false, false, false, false, 0 },
        { "path only", makeBlock (path, 0), true, false, false, false, 0 },
        { "settings cut short", makeBlock (path, 591), true, false, false, false, 0 },
        { "settings without group header", makeBlock (path, 592), true, true, false, false, 0 },
        { "group header cut short", makeBlock (path, 599), true, true, false, false, 0 },
        { "no groups", makeBlock (path, 600, 0), true, true, true, true, 0 },
        { "all groups", makeBlock (path, 600 + 2 * 580, 2), true, true, true, true, 2 },
        { "trailing bytes after the groups", makeBlock (path, 600 + 3 * 580 + 7, 2), true, true, true, true, 2 },
        { "second group cut short", makeBlock (path, 600 + 580 + 290, 2), true, true, true, false, 1 },
        { "negative count", makeBlock (path, 600 + 580, -1), true, true, true, false, 0 },
        { "count no block can hold", makeBlock (path, 600 + 580, INT_MAX), true, true, true, false, 1 },
        { "most negative count", makeBlock (path, 600, INT_MIN), true, true, true, false, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto decoded = decodeExact (c.bytes);
        EXPECT_EQ (decoded.path.isNotEmpty(), c.hasPath);
        EXPECT_EQ (decoded.body.hasSettings, c.hasSettings);
        EXPECT_EQ (decoded.body.hasGroupHeader, c.hasGroupHeader);
        EXPECT_EQ (decoded.body.hasAllGroups(), c.allGroups);
        EXPECT_EQ (decoded.body.groups.size(), c.groupsPresent);

        // Only blocks with a valid path are split. The rest then equals the total minus the path
        // bytes and its NUL; for "/k.zse" with a 600-byte body that is 607 - 6 - 1.
        if (c.hasPath)
        {
            const auto split = splitState (c.bytes.data(), static_cast<int> (c.bytes.size()));
            EXPECT_EQ (split.rest.getSize(), c.bytes.size() - static_cast<std::size_t> (split.path.getNumBytesAsUTF8()) - 1);
        }
    }

    // A null pointer or a negative size is refused before any read.
    EXPECT_TRUE (decodeState (nullptr, 600).path.isEmpty());
    const unsigned char one[] = { 'x' };
    EXPECT_TRUE (decodeState (one, -5).path.isEmpty());
    EXPECT_FALSE (readStateBody (nullptr, 600).hasSettings);
}

// Only four byte ranges of the settings are restored: 32 to 75, 80 to 87, 92 to 99 and 108 to 191,
// 144 bytes in all. Filling the source with 0xa5 and the destination with 0 shows exactly which
// bytes were taken.
TEST (State, RestoreTakesOnlyTheListedSettingsBytes)
{
    MInstrumentSettings source, destination;
    std::memset (&source, 0xa5, sizeof (source));
    std::memset (&destination, 0, sizeof (destination));
    applyRestoredSettings (destination, source);

    const auto* bytes = reinterpret_cast<const unsigned char*> (&destination);
    for (std::size_t i = 0; i < sizeof (destination); ++i)
    {
        const bool restored = (i >= 32 && i < 76) || (i >= 80 && i < 88) || (i >= 92 && i < 100) || (i >= 108 && i < 192);
        ASSERT_EQ (bytes[i], restored ? 0xa5 : 0) << "byte " << i;
    }
}

TEST (State, RestoreWritesSettingsAndMatchingGroupsIntoTheEngine)
{
    MInstrument engine;

    // Saved: gain -12 dB, a reverb send, reserved bytes set, three groups of
    // which only the second is active and selected.
    auto saved = engine.getSettings();
    saved.gain = -12.0f;
    saved.reverbSend = 0.4f;
    saved.colour = 0x11223344;
    saved.fileVoiceCount = 8;
    std::memset (saved.reserved192, 0x5a, sizeof (saved.reserved192));
    std::vector<MGroupSettings> savedGroups (3);
    for (int j = 0; j < 3; ++j)
    {
        savedGroups[(std::size_t) j] = patternGroup ((unsigned char) (10 * j));
        savedGroups[(std::size_t) j].tune = 1.0f + (float) j;
    }
    savedGroups[1].active = 1;

    // groupsBack is set only when the engine's group count matches the saved count and every saved
    // group block is present. selectedAfter is the expected selection, where -1 means no
    // selection.
    struct Case { const char* what; int engineGroups; std::size_t cutBytes; std::int32_t selected; bool groupsBack; int selectedAfter; };
    const Case cases[] = {
        { "same group count", 3, 0, 1, true, 1 },
        { "selection outside the list", 3, 0, 7, true, -1 },
        { "instrument lost a group", 2, 0, 1, false, 0 },
        { "last group cut short", 3, 100, 1, false, 0 },
        { "no group header", 3, 3 * 580 + 8, 1, false, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Resets each case to a known state: group 0 selected and active, and a reverb send and
        // colour that differ from the saved ones.
        setGroups (engine, c.engineGroups);
        engine.selectGroup (0);
        engine.activateGroup (engine.getGroup (0));
        engine.editSettings().reverbSend = 0.1f;
        engine.editSettings().colour = 0x7f000000;
        // Recorded so the check below shows that the restore left the reserved bytes alone.
        const auto fileReserved = std::vector<unsigned char> (std::begin (engine.getSettings().reserved192), std::end (engine.getSettings().reserved192));
        // Group settings before the restore, to show that a rejected group list changes nothing.
        const auto groupsBefore = [&] {
            std::vector<MGroupSettings> g;
            for (int j = 0; j < engine.getNumGroups(); ++j)
                g.push_back (engine.getGroup (j)->settings);
            return g;
        }();

        juce::MemoryBlock block;
        appendState (block, "/k.zse", saved, savedGroups, c.selected);
        // splitState removes the path. Shrinking the rest then cuts its tail: 100 bytes cuts into
        // the last group, and 3 × 580 + 8 leaves only the 592 settings bytes.
        auto split = splitState (block.getData(), static_cast<int> (block.getSize()));
        split.rest.setSize (split.rest.getSize() - c.cutBytes);
        {
            MInstrument::ScopedStructureChange change (engine);
            restoreState (engine, readStateBody (split.rest.getData(), split.rest.getSize()));
        }

        // The settings are restored in every case, even when the groups are not.
        EXPECT_EQ (engine.getSettings().gain, -12.0f);
        EXPECT_EQ (engine.getSettings().reverbSend, 0.1f);       // not restored
        EXPECT_EQ (engine.getSettings().colour, 0x7f000000);
        // fileVoiceCount lies outside the restored byte ranges, so the saved 8 never arrives.
        EXPECT_NE (engine.getSettings().fileVoiceCount, 8);
        EXPECT_EQ (std::vector<unsigned char> (std::begin (engine.getSettings().reserved192), std::end (engine.getSettings().reserved192)), fileReserved);
        EXPECT_EQ (engine.getSelectedGroupIndex(), c.selectedAfter);

        // When groups come back, the active flags and the selection come from the block. Otherwise
        // the reset state from the start of this case remains.
        if (c.groupsBack)
        {
            ASSERT_EQ (engine.getActiveGroups().size(), 1u);
            EXPECT_EQ (engine.getActiveGroups()[0], engine.getGroup (1));
            for (int j = 0; j < 3; ++j)
            {
                // Byte for byte, with the pattern's out-of-range fields limited.
                auto expected = savedGroups[(std::size_t) j];
                // Pattern bytes can hold out-of-range values, and the restore limits them, so the
                // expected value is limited the same way.
                limitGroupSettings (expected);
                EXPECT_EQ (std::memcmp (&engine.getGroup (j)->settings, &expected, sizeof (expected)), 0) << j;
            }
        }
        else
        {
            ASSERT_EQ (engine.getActiveGroups().size(), 1u);
            EXPECT_EQ (engine.getActiveGroups()[0], engine.getGroup (0));
            for (int j = 0; j < engine.getNumGroups(); ++j)
                EXPECT_EQ (std::memcmp (&engine.getGroup (j)->settings, &groupsBefore[(std::size_t) j], sizeof (MGroupSettings)), 0) << j;
        }
    }

    // A body shorter than the settings writes nothing.
    engine.editSettings().gain = 3.0f;
    // "/k.zse" is 6 bytes and its NUL makes 7, so skipping 7 leaves a 591-byte body, one byte
    // short of the settings.
    const auto body = makeBlock ("/k.zse", 591);
    restoreState (engine, readStateBody (body.data() + 7, body.size() - 7));
    EXPECT_EQ (engine.getSettings().gain, 3.0f);
}

// Each case puts values into a one-group engine and checks what a restore keeps. Finite values are
// clamped to their limits and non-finite ones become defaults. The output pair falls to 0 for 16,
// 2^30, INT_MAX and -1, while 15, 3 and 1 are kept.
TEST (State, RestoredValuesAreKeptInTheirRanges)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        const char* what;
        std::int32_t outputPair;
        float groupGain, groupPan, tune, pan, gain, reverbMix;
        std::int32_t pairAfter;
        float groupGainAfter, groupPanAfter, tuneAfter, panAfter, gainAfter, reverbMixAfter;
    };
    // The "huge" case clamps to each field's maximum (gains 6, pans 1, tune 12, reverb mix 1).
    // Plus or minus infinity and NaN give defaults instead (0, and 0.5 for reverb mix).
    const Case cases[] = {
        { "in range", 15, -6.0f, 0.5f, 7.0f, -0.25f, -12.0f, 0.3f, 15, -6.0f, 0.5f, 7.0f, -0.25f, -12.0f, 0.3f },
        { "pair 2^30", 1 << 30, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.5f, 0, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.5f },
        { "pair INT_MAX", INT_MAX, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.5f, 0, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.5f },
        { "pair 16, values at minus infinity", 16, -inf, -inf, -inf, -inf, -inf, -inf, 0, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.5f },
        { "huge", -1, 600.0f, 5.0f, 1e30f, 3.0f, 600.0f, 1e30f, 0, 6.0f, 1.0f, 12.0f, 1.0f, 6.0f, 1.0f },
        { "not numbers", 3, nan, nan, nan, nan, nan, nan, 3, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.5f },
        { "infinite", 1, inf, inf, inf, inf, inf, inf, 1, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.5f },
    };

    MInstrument engine;
    setGroups (engine, 1);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // auto yields a copy, so these values reach the engine only through the restore.
        auto settings = engine.editSettings();
        settings.pan = c.pan;
        settings.gain = c.gain;
        settings.reverbMix = c.reverbMix;
        // Starts from the engine's current group, so only the four listed fields differ.
        MGroupSettings group = engine.getGroup (0)->settings;
        group.outputPair = c.outputPair;
        group.groupGain = c.groupGain;
        group.groupPan = c.groupPan;
        group.tune = c.tune;

        juce::MemoryBlock block;
        appendState (block, "/k.zse", settings, { group }, 0);
        const auto decoded = decodeState (block.getData(), static_cast<int> (block.getSize()));
        {
            MInstrument::ScopedStructureChange change (engine);
            restoreState (engine, decoded.body);
        }

        const auto& restored = engine.getGroup (0)->settings;
        EXPECT_EQ (restored.outputPair, c.pairAfter);
        EXPECT_EQ (restored.groupGain, c.groupGainAfter);
        EXPECT_EQ (restored.groupPan, c.groupPanAfter);
        EXPECT_EQ (restored.tune, c.tuneAfter);
        EXPECT_EQ (engine.getSettings().pan, c.panAfter);
        EXPECT_EQ (engine.getSettings().gain, c.gainAfter);
        EXPECT_EQ (engine.getSettings().reverbMix, c.reverbMixAfter);
    }
}

TEST (State, NonFiniteRestoredValuesBecomeTheirDefaults)
{
    MInstrument engine;
    setGroups (engine, 1);
    // Encodes, decodes and restores under a structure change, the same path the other restore
    // tests use.
    auto restoreWith = [&] (const MInstrumentSettings& settings, const MGroupSettings& group) {
        juce::MemoryBlock block;
        appendState (block, "/k.zse", settings, { group }, 0);
        const auto decoded = decodeState (block.getData(), static_cast<int> (block.getSize()));
        MInstrument::ScopedStructureChange change (engine);
        restoreState (engine, decoded.body);
    };

    // Sets one float field at a time, instrument fields first, then group fields, to each
    // non-finite value while the others stay at their defaults.
    for (const auto& v : testkit::nonFiniteValues)
    {
        for (const auto& f : testkit::instrumentFloatFields)
        {
            SCOPED_TRACE (std::string (f.name) + " " + v.name);
            auto settings = testkit::defaultInstrumentSettings();
            // The pointer-to-member lets one loop cover every listed float field.
            settings.*f.field = v.value;
            restoreWith (settings, testkit::defaultGroupSettings());
            EXPECT_EQ (engine.getSettings().*f.field, f.defaultValue);
            // The render gain target is derived from the settings and must stay finite too.
            EXPECT_TRUE (std::isfinite (engine.getRenderEngine().getGainTarget()));
        }
        for (const auto& f : testkit::groupFloatFields)
        {
            SCOPED_TRACE (std::string ("group ") + f.name + " " + v.name);
            auto group = testkit::defaultGroupSettings();
            group.*f.field = v.value;
            restoreWith (testkit::defaultInstrumentSettings(), group);
            EXPECT_EQ (engine.getGroup (0)->settings.*f.field, f.defaultValue);
        }
    }
}

// The save reads the live engine only when no load is running and the structure lock can be taken.
// Otherwise it returns the last complete block and does not wait.
TEST (State, SaveNeverReadsGroupsWhileALoadRuns)
{
    MInstrument engine;
    setGroups (engine, 2);
    engine.editSettings().gain = -6.0f;
    CZSPStateSnapshot snapshot;
    bool loading = false;
    auto isLoading = [&] { return loading; };
    auto path = [] { return juce::String ("/kits/a.zse"); };

    // Structure free: the live state, remembered as the last complete one.
    auto live = snapshot.save (engine, isLoading, path);
    EXPECT_EQ (toBytes (live), toBytes (encodeEngineState (engine, "/kits/a.zse")));
    // The 12 bytes are the 11 path bytes of "/kits/a.zse" plus the NUL, and two groups follow the
    // 600-byte body.
    EXPECT_EQ (live.getSize(), 12 + 600 + 2 * 580u);

    // A load replacing the groups: the instrument loaded before.
    {
        MInstrument::ScopedStructureChange change (engine);
        loading = true;
        engine.clear();
        engine.addGroup ("new");
        engine.editSettings().gain = 0.0f;
        // The engine now has one group and gain 0, yet the save returns the earlier block
        // unchanged.
        EXPECT_EQ (toBytes (snapshot.save (engine, isLoading, path)), toBytes (live));
    }
    loading = false;

    // Held by another thread: shared as the render holds it, the save gets
    // the live state; exclusively as a job holds it, the last complete state,
    // without waiting for the job to let go.
    for (const bool exclusive : { true, false })
    {
        SCOPED_TRACE (exclusive ? "a restore" : "the render");
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false, released = false;
        // Takes the structure lock in the chosen mode, signals held, waits for release, unlocks,
        // then signals that it is no longer held.
        std::thread holder ([&] {
            if (exclusive)
                engine.lockStructure();
            else
                EXPECT_TRUE (engine.tryLockStructureShared());
            std::unique_lock<std::mutex> lock (mutex);
            held = true;
            changed.notify_all();
            changed.wait (lock, [&] { return released; });
            if (exclusive)
                engine.unlockStructure();
            else
                engine.unlockStructureShared();
            held = false;
            changed.notify_all();
        });
        // Waits for the holder to drop the lock, so the engine is unlocked before the thread is
        // joined and the next case starts.
        auto release = [&] {
            std::unique_lock<std::mutex> lock (mutex);
            released = true;
            changed.notify_all();
            changed.wait (lock, [&] { return ! held; });
        };
        {
            // The save must run only once the other thread really holds the lock.
            std::unique_lock<std::mutex> lock (mutex);
            changed.wait (lock, [&] { return held; });
        }

        // Returns without blocking even while the exclusive lock is held.
        const auto block = snapshot.save (engine, isLoading, path);
        EXPECT_EQ (toBytes (block), exclusive ? toBytes (live) : toBytes (encodeEngineState (engine, "/kits/a.zse")));
        release();
        holder.join();
    }

    // Nothing complete yet during a load: a block without a path.
    CZSPStateSnapshot fresh;
    loading = true;
    const auto none = fresh.save (engine, isLoading, path);
    ASSERT_EQ (none.getSize(), 601u);
    EXPECT_TRUE (decodeState (none.getData(), (int) none.getSize()).path.isEmpty());

    // Captured by the loader before it replaced the groups.
    fresh.capture (engine, "/kits/b.zse");
    const auto captured = fresh.save (engine, isLoading, path);
    EXPECT_EQ (decodeState (captured.getData(), (int) captured.getSize()).path, "/kits/b.zse");
}
