/*
 * Tests of MLFO, biquad design and MInstrument's render engine: LFO increments, tables and ticks,
 * the mapping from cutoff to design frequency, per-frame smoothing of gain and pitch, the LFO
 * driving gain and pan, channel zeroing, filter stability, and races between threads that change
 * settings and threads that read during the render. Most render tests build a fresh MInstrument,
 * edit its settings, call applySettings, advance it with renderSilence and then read the render
 * engine's state. The threaded tests require every coefficient read or LFO tick to match one whole
 * design or table, never a mix of two.
 */
#include "engine/instrument/Instrument.h"
#include "engine/render/LFO.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace
{
// Buffers start at 0.5 rather than 0, so a later read of zero can only come from the render. The
// call advances the engine's per-frame state by frames whatever the instrument plays, and frames
// may be 0.
void renderSilence (MInstrument& instrument, int frames, int channels = 2)
{
    std::vector<std::vector<float>> storage (static_cast<std::size_t> (channels), std::vector<float> (static_cast<std::size_t> (frames), 0.5f));
    std::vector<float*> pointers;
    for (auto& c : storage)
        pointers.push_back (c.data());
    instrument.render (pointers.data(), channels, frames);
}
} // namespace

TEST (Lfo, IncrementFollowsRateAndSampleRate)
{
    struct Case { float sampleRate; float rate; std::uint32_t increment; };
    // The increment is rate / sample rate of a 2^32 phase turn, truncated: 3 / 44100 * 4294967296
    // = 292174.6 gives 292174, and 3 / 48000 gives 268435.456, so 268435.
    const Case cases[] = {
        { 44100.0f, 3.0f, 292174u },
        { 48000.0f, 3.0f, 268435u },
        { 44100.0f, 0.0f, 0u },
        { 44100.0f, -5.0f, 0u },   // nonsense stops the LFO rather than wrapping
        { 0.0f, 3.0f, 292174u },   // no rate: 44100 Hz
    };

    for (const auto& c : cases)
    {
        MLFO lfo;
        lfo.setSampleRate (c.sampleRate);
        lfo.setRate (c.rate);
        EXPECT_EQ (lfo.getIncrement(), c.increment) << c.sampleRate << " " << c.rate;
    }
}

TEST (Lfo, ShapesHoldTheirTables)
{
    struct Case { int shape; int index; float value; };
    // Each table has 257 entries, the last repeating the first so that index 255 has a neighbour
    // to interpolate towards. Shape 0 rises by 1/64 per entry to 1 at 64, crosses 0 at 128 and
    // reaches -1 at 192; shape 2 climbs from -1 at 0 to 1 at 255; shape 3 is 1 for the first 128
    // entries and -1 after.
    const Case cases[] = {
        { 0, 0, 0.0f }, { 0, 63, 63.0f / 64.0f }, { 0, 64, 1.0f }, { 0, 127, 1.0f / 64.0f },
        { 0, 128, 0.0f }, { 0, 192, -1.0f }, { 0, 255, -1.0f / 64.0f }, { 0, 256, 0.0f },
        { 1, 64, 1.0f }, { 1, 192, -1.0f },
        { 2, 0, -1.0f }, { 2, 255, 1.0f }, { 2, 256, -1.0f },
        { 3, 0, 1.0f }, { 3, 127, 1.0f }, { 3, 128, -1.0f }, { 3, 256, 1.0f },
        { 4, 0, -1.0f }, { 4, 127, 0.975f }, { 4, 128, 1.0f }, { 4, 255, -0.9914f }, { 4, 256, -1.0f },
    };

    for (const auto& c : cases)
    {
        MLFO lfo;
        lfo.setWaveform (c.shape);
        EXPECT_NEAR (lfo.getTable()[c.index], c.value, 1e-3f) << "shape " << c.shape << " entry " << c.index;
    }

    MLFO lfo;
    lfo.setWaveform (3);
    lfo.setWaveform (9); // unknown shapes keep the table
    EXPECT_EQ (lfo.getTable()[0], 1.0f);
}

TEST (Lfo, TickInterpolatesAndCompletesOnePeriodAtTheRate)
{
    MLFO lfo;
    lfo.setWaveform (2);
    lfo.setSampleRate (1000.0f);
    lfo.setRate (1.0f); // one period per 1000 ticks

    // 4294967296 / 1000 truncated to 4294967. The truncation leaves 1000 ticks 296 short of a full
    // turn, at phase 4294967000.
    ASSERT_EQ (lfo.getIncrement(), 4294967u);
    // tick returns the value at the current phase before advancing, so the first tick reads entry
    // 0 of the ramp.
    EXPECT_FLOAT_EQ (lfo.tick(), -1.0f);
    for (int i = 1; i < 1000; ++i)
        lfo.tick();
    // 1000 ticks come within one increment of a full turn; the next wraps.
    EXPECT_GT (lfo.getPhase(), 0xffffffffu - lfo.getIncrement());
    // Phase 4294967000 has index 255 and a fraction of about 0.99998, so the value lies between 1
    // and the wrap entry's -1. Adding the increment wraps the phase to 4294671.
    const float last = lfo.tick();
    EXPECT_LT (lfo.getPhase(), lfo.getIncrement());
    EXPECT_LT (last, 1.0f);
    EXPECT_GT (last, -1.0f); // between the last entry and the wrap entry
}

TEST (Biquad, CutoffMapsToTheDesignFrequency)
{
    // The engine's mapping: 20 Hz to 20000 Hz, truncated to whole hertz.
    struct Case { float cutoff; double hz; };
    // The design frequency is 20 + cutoff * 19980, truncated: 0.5 gives 10010 and 0.25 gives 5015.
    const Case cases[] = { { 0.0f, 20.0 }, { 0.5f, 10010.0 }, { 0.25f, 5015.0 }, { 1.0f, 20000.0 } };
    for (const auto& c : cases)
    {
        MInstrument instrument;
        instrument.editSettings().filterType = 1;
        instrument.editSettings().cutoff = c.cutoff;
        instrument.applySettings();
        const MBiquad& used = instrument.getFilterCoefficients();

        MBiquad at, above;
        ASSERT_TRUE (designBiquad (at, 0, c.hz, 44100.0, 1.0, 0.0));
        // A design at one hertz higher must differ, so a match with the design at hz pins the
        // exact whole-hertz frequency.
        ASSERT_TRUE (designBiquad (above, 0, c.hz + 1.0, 44100.0, 1.0, 0.0));
        EXPECT_EQ (used.b0, at.b0) << c.cutoff;
        EXPECT_EQ (used.a1, at.a1) << c.cutoff;
        EXPECT_NE (used.b0, above.b0) << c.cutoff;
    }

    // A low-pass passes DC at unity and a high-pass removes it.
    MBiquad low, high;
    ASSERT_TRUE (designBiquad (low, 0, 1000.0, 44100.0, 1.0, 0.0));
    ASSERT_TRUE (designBiquad (high, 1, 1000.0, 44100.0, 1.0, 0.0));
    float l = 0, h = 0;
    // 20000 samples of a constant 1 let each section settle to its steady response at DC.
    for (int i = 0; i < 20000; ++i)
    {
        l = low.process (1.0f);
        h = high.process (1.0f);
    }
    EXPECT_NEAR (l, 1.0f, 1e-4f);
    EXPECT_NEAR (h, 0.0f, 1e-4f);

    // Types without a design, and rates or frequencies that make none, leave the filter alone.
    MBiquad untouched;
    untouched.b0 = 0.25f;
    // Type 9, a zero sample rate and a zero frequency each return false before writing, so b0
    // keeps 0.25.
    EXPECT_FALSE (designBiquad (untouched, 9, 1000.0, 44100.0, 1.0, 0.0));
    EXPECT_FALSE (designBiquad (untouched, 0, 1000.0, 0.0, 1.0, 0.0));
    EXPECT_FALSE (designBiquad (untouched, 0, 0.0, 44100.0, 1.0, 0.0));
    EXPECT_EQ (untouched.b0, 0.25f);

    for (int type = 2; type <= 8; ++type)
    {
        MBiquad f;
        EXPECT_TRUE (designBiquad (f, type, 1000.0, 48000.0, 1.0, 6.0)) << type;
        EXPECT_TRUE (std::isfinite (f.b0) && std::isfinite (f.a1) && std::isfinite (f.a2)) << type;
    }
}

TEST (Render, GainMovesByFixedStepsPerFrame)
{
    MInstrument instrument;
    ASSERT_FLOAT_EQ (instrument.getRenderEngine().getGainCurrent(), 1.0f);
    instrument.editSettings().gain = -200.0f;
    instrument.applySettings();
    // Gain -200 gives a target of exactly 0.
    ASSERT_EQ (instrument.getRenderEngine().getGainTarget(), 0.0f);

    // 100 steps of 0.01; single-precision rounding leaves a residue below
    // 1e-6 after them, which the next frame snaps to the target.
    renderSilence (instrument, 99);
    EXPECT_NEAR (instrument.getRenderEngine().getGainCurrent(), 0.01f, 1e-5f);
    renderSilence (instrument, 1);
    EXPECT_NEAR (instrument.getRenderEngine().getGainCurrent(), 0.0f, 1e-6f);
    renderSilence (instrument, 1);
    EXPECT_EQ (instrument.getRenderEngine().getGainCurrent(), 0.0f);

    // Pitch: 1 to the ratio of two semitones in 13 frames.
    instrument.getRenderEngine().setPitchRatioTarget (1.122462f);
    renderSilence (instrument, 12);
    EXPECT_NE (instrument.getPitchRatio(), instrument.getRenderEngine().getPitchRatioTarget());
    renderSilence (instrument, 1);
    EXPECT_EQ (instrument.getPitchRatio(), instrument.getRenderEngine().getPitchRatioTarget());
    // The pitch-changing flag stays set for the frame that reaches the target and clears one frame
    // later.
    EXPECT_TRUE (instrument.isPitchChanging());
    renderSilence (instrument, 1);
    EXPECT_FALSE (instrument.isPitchChanging());
}

TEST (Render, LfoOnGainAndPan)
{
    MInstrument instrument;
    instrument.editSettings().lfoTarget = 2;
    instrument.editSettings().lfoDepth = 0.0f;
    renderSilence (instrument, 10);
    // Without applySettings, a zero depth on the gain target still leaves the current gain at 0.5
    // after ten frames.
    EXPECT_FLOAT_EQ (instrument.getRenderEngine().getGainCurrent(), 0.5f);

    // Square wave on pan: the pan setting swings between the two sides.
    MInstrument panned;
    panned.editSettings().lfoTarget = 3;
    panned.editSettings().lfoDepth = 1.0f;
    panned.editSettings().lfoShape = 3;
    panned.editSettings().lfoRate = 100.0f;
    panned.applySettings();
    renderSilence (panned, 10);
    EXPECT_FLOAT_EQ (panned.getSettings().pan, 1.0f);
    EXPECT_FLOAT_EQ (panned.getRenderEngine().getPanLeft(), 0.0f);
    // At 100 Hz and the default 44100 Hz rate, a period is 441 frames and the square flips after
    // 220.5. Ten frames plus 220 lands past the flip, where the pan reaches -1 and the right side
    // is silent.
    renderSilence (panned, 441 / 2);
    EXPECT_FLOAT_EQ (panned.getSettings().pan, -1.0f);
    EXPECT_FLOAT_EQ (panned.getRenderEngine().getPanRight(), 0.0f);
}

TEST (Render, EveryChannelIsZeroedAndOddCountsAreSafe)
{
    MInstrument instrument;
    // The counts include 32 and 33, beyond the main pair and beyond 32 channels; every buffer,
    // even the last of 33, must come back all zero.
    for (int channels : { 1, 2, 3, 32, 33 })
    {
        std::vector<std::vector<float>> storage (static_cast<std::size_t> (channels), std::vector<float> (64, 0.7f));
        std::vector<float*> pointers;
        for (auto& c : storage)
            pointers.push_back (c.data());
        instrument.render (pointers.data(), channels, 64);
        for (const auto& c : storage)
            for (float v : c)
                ASSERT_EQ (v, 0.0f) << channels;
    }
    // A null channel array and a zero frame count must return without touching any buffer.
    instrument.render (nullptr, 2, 64);
    renderSilence (instrument, 0);
}

TEST (Render, FilterDesignStaysBelowNyquistAndUnknownTypesPassThrough)
{
    struct Case { float rate; int filterType; float cutoff; double expectedHz; };
    // The design frequency is held between 1 Hz and 0.49 of the rate: cutoff 2 maps to 39980 Hz,
    // held to 0.49 * 44100 = 21609; 8000 * 0.49 = 3920; cutoff -3 maps below zero and is raised to
    // 1 Hz.
    const Case cases[] = {
        { 44100.0f, 1, 2.0f, 21609.0 },   // a cutoff above 1 from a file
        { 8000.0f, 1, 1.0f, 3920.0 },     // a low host rate
        { 8000.0f, 2, 0.5f, 3920.0 },
        { 44100.0f, 1, -3.0f, 1.0 },
    };

    for (const auto& c : cases)
    {
        MInstrument instrument;
        instrument.setSampleRate (c.rate);
        instrument.editSettings().filterType = c.filterType;
        instrument.editSettings().cutoff = c.cutoff;
        instrument.applySettings();

        MBiquad expected;
        // designBiquad's type is the filterType setting minus one, so setting 2 designs type 1,
        // the high-pass.
        ASSERT_TRUE (designBiquad (expected, c.filterType - 1, c.expectedHz, c.rate, 1.0, 0.0));
        EXPECT_FLOAT_EQ (instrument.getFilterCoefficients().b0, expected.b0) << c.rate << " " << c.cutoff;
        EXPECT_FLOAT_EQ (instrument.getFilterCoefficients().a1, expected.a1) << c.rate << " " << c.cutoff;

        // The section stays stable: an impulse decays instead of growing.
        MBiquad history;
        // history carries only the filter state; processWith takes the instrument's coefficients.
        float last = history.processWith (instrument.getFilterCoefficients(), 1.0f);
        for (int i = 0; i < 20000; ++i)
            last = history.processWith (instrument.getFilterCoefficients(), 0.0f);
        EXPECT_TRUE (std::isfinite (last));
        EXPECT_LT (std::fabs (last), 1e-3f) << c.rate << " " << c.cutoff;
    }

    // Setting 10 names design type 9, which has no design, and larger values none either. The
    // coefficients fall back to b0 = 1 with the others 0, so the input passes through unchanged.
    for (int filterType : { 10, 11, 1000 })
    {
        MInstrument instrument;
        instrument.editSettings().filterType = filterType;
        instrument.editSettings().cutoff = 0.5f;
        instrument.applySettings();
        const auto& f = instrument.getFilterCoefficients();
        EXPECT_EQ (f.b0, 1.0f) << filterType;
        EXPECT_EQ (f.b1, 0.0f);
        EXPECT_EQ (f.a1, 0.0f);
        EXPECT_EQ (f.a2, 0.0f);
    }
}

TEST (Render, LfoTableSwapsWhole)
{
    // A waveform change is published at once as a complete table.
    MLFO lfo;
    lfo.setWaveform (3);
    const float* square = lfo.getTable();
    lfo.setWaveform (2);
    const float* saw = lfo.getTable();
    // setWaveform publishes a different table rather than rewriting the one a reader may hold, so
    // square stays intact after the switch.
    EXPECT_NE (square, saw);
    EXPECT_EQ (saw[0], -1.0f);
    EXPECT_EQ (saw[256], -1.0f);
    for (int k = 0; k < 256; ++k)
        ASSERT_FLOAT_EQ (saw[k], static_cast<float> (k) / 255.0f * 2.0f - 1.0f);
}

TEST (Render, FilterDesignsFromManyThreadsNeverTear)
{
    // Two threads apply settings with different cutoffs (the message thread
    // and the audio thread, as controller 74 does) while a third reads the
    // coefficients as the render does: each read is one whole design.
    MInstrument instrument;
    instrument.editSettings().filterType = 1;
    const float cutoffs[2] = { 0.1f, 0.9f };
    MBiquad designs[2];
    for (int k = 0; k < 2; ++k)
    {
        instrument.editSettings().cutoff = cutoffs[k];
        instrument.applySettings();
        designs[k] = instrument.getFilterCoefficients();
    }
    // The two designs must differ, or a torn read could not be told apart from a whole one.
    ASSERT_NE (designs[0].b0, designs[1].b0);

    std::atomic<bool> stop { false };
    std::vector<std::thread> designers;
    for (int k = 0; k < 2; ++k)
        designers.emplace_back ([&instrument, &stop, &cutoffs, k] {
            while (! stop.load())
            {
                // storeSetting writes the cutoff while the other designer thread and the reader
                // run at the same time.
                storeSetting (instrument.editSettings().cutoff, cutoffs[k]);
                instrument.applySettings();
            }
        });

    int torn = 0;
    for (int i = 0; i < 200000; ++i)
    {
        const MBiquad c = instrument.getFilterCoefficients();
        const auto same = [&c] (const MBiquad& d) {
            return c.b0 == d.b0 && c.b1 == d.b1 && c.b2 == d.b2 && c.a1 == d.a1 && c.a2 == d.a2;
        };
        // A torn read is one whose five coefficients match neither whole design.
        if (! same (designs[0]) && ! same (designs[1]))
            ++torn;
    }
    stop = true;
    for (auto& t : designers)
        t.join();
    EXPECT_EQ (torn, 0);

    // The last request is served: a design from the settings in force.
    instrument.editSettings().cutoff = cutoffs[0];
    // Once the threads stop, this request must still be designed and served rather than lost
    // behind the earlier concurrent ones.
    instrument.applySettings();
    EXPECT_EQ (instrument.getFilterCoefficients().b0, designs[0].b0);
}

TEST (Render, LfoWaveformChangesWhileTicking)
{
    // Waveform changes from another thread: every tick interpolates between
    // two entries of one whole table.
    float tables[MLFO::numShapes][257];
    {
        MLFO reference;
        for (int shape = 0; shape < MLFO::numShapes; ++shape)
        {
            reference.setWaveform (shape);
            std::copy (reference.getTable(), reference.getTable() + 257, tables[shape]);
        }
    }

    MLFO lfo;
    lfo.setSampleRate (1000.0f);
    lfo.setRate (13.0f);
    std::atomic<bool> stop { false };
    std::thread changer ([&] {
        for (int shape = 0; ! stop.load(); shape = (shape + 1) % MLFO::numShapes)
            lfo.setWaveform (shape);
    });
    int mixed = 0;
    for (int i = 0; i < 100000; ++i)
    {
        // The phase is read before tick, because tick advances it. The index is its top 8 bits and
        // the fraction its low 24 bits times 2^-24.
        const std::uint32_t phase = lfo.getPhase();
        const float value = lfo.tick();
        const std::uint32_t index = phase >> 24;
        const float fraction = static_cast<float> (phase & 0xffffffu) * (1.0f / 16777216.0f);
        bool whole = false;
        for (const auto& t : tables)
            whole = whole || value == (1.0f - fraction) * t[index] + fraction * t[index + 1];
        mixed += whole ? 0 : 1;
    }
    stop = true;
    changer.join();
    EXPECT_EQ (mixed, 0);
}
