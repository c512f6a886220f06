#include "VoiceFixture.h"

#include <cmath>
#include <set>

using voicetest::VoiceFixture;

class RenderVoices : public VoiceFixture
{
};

TEST_F (RenderVoices, GroupOutputPairFeedsItsChannels)
{
    struct Case { int pair; std::set<int> channels; };
    const Case cases[] = {
        { 0, { 0, 1 } },
        { 3, { 0, 1, 6, 7 } },
        { 15, { 0, 1, 30, 31 } },
        { 16, { 0, 1 } },  // no such pair among 32 channels
        { 40, { 0, 1 } },
        { -3, { 0, 1 } },
    };

    addZone (defaultGroup(), dcWave ("dc.wav", 8192), [] (MZoneSettings& s) { s.loopMode = 2; }); // 0.25
    send (0x90, 60, 127);
    render (64, 32);

    for (const auto& c : cases)
    {
        defaultGroup()->settings.outputPair = c.pair;
        const auto out = render (64, 32);
        for (int ch = 0; ch < 32; ++ch)
        {
            const float expected = c.channels.count (ch) != 0 ? 0.25f : 0.0f;
            EXPECT_FLOAT_EQ (out[static_cast<std::size_t> (ch)][10], expected) << "pair " << c.pair << " channel " << ch;
        }
    }
}

TEST_F (RenderVoices, ClipLimitsEveryPair)
{
    // 0.5 at +9.54 dB: frames of 1.5 (and -1.5 on a negated sample).
    struct Case { int sample; int clip; float heard; };
    const Case cases[] = {
        { 16384, 1, 1.0f }, { 16384, 0, 1.5f }, { -16384, 1, -1.0f }, { -16384, 0, -1.5f },
    };
    int file = 0;
    for (const auto& c : cases)
    {
        MZone* zone = addZone (defaultGroup(), dcWave ("dc" + std::to_string (file++) + ".wav", c.sample), [] (MZoneSettings& s) {
            s.loopMode = 2;
            s.gain = 20.0f * std::log10 (3.0f);
        });
        defaultGroup()->settings.outputPair = 3;
        instrument.settings.clip = c.clip;

        send (0x90, 60, 127);
        const auto out = render (64, 32);
        for (int ch : { 0, 1, 6, 7 })
            EXPECT_NEAR (out[static_cast<std::size_t> (ch)][10], c.heard, 1e-5f) << "clip " << c.clip << " channel " << ch;

        send (0xb0, 123, 0);
        render (64, 32);
        zone->settings.keyHigh = -1; // out of the way of the next case
        defaultGroup()->buildZoneMap();
    }
}
