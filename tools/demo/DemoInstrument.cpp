/*
 * Synthesizes every sound and picture of a small demo instrument and writes it twice: once with
 * the samples stored inside the file, once with them kept as separate files. writeDemo calls
 * makeInstrument, which fills a testkit::InstrumentWriter with three groups (Drums, Keys and Pad).
 * The zones in those groups come from the generators kick, snare, hat, keys and pad; each
 * generator passes its raw signal through finish, which scales and fades it. The writer also gets
 * a background picture and a player layout, and layoutText embeds the knob and meter images it
 * builds as text. Every noise source is seeded with a constant, so repeated runs give identical
 * output.
 */
#include "tools/demo/DemoInstrument.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>

namespace demo
{

// Name of the instrument file whose sample data is stored inside it.
const char* const embeddedFileName = "Beatloom Demo.zse";
// Name of the instrument file whose zones point at separate sample files in sampleFolderName.
const char* const externalFileName = "Beatloom Demo (WAVE).zse";
// Folder that addZone prefixes, with a backslash, to every sample file name.
const char* const sampleFolderName = "Beatloom Demo Samples";

namespace
{
using testkit::Bytes;
using testkit::Sample;

// Frame rate of every generated sample. seconds(), the fade lengths and the pad's one-second loop
// are all measured in frames at this rate.
constexpr int rate = 44100;
constexpr double twoPi = 6.283185307179586476925;

// Deterministic white noise, so every build writes the same files.
class Noise
{
public:
    // An xorshift state of zero stays zero for ever, so a zero seed is replaced by 1.
    explicit Noise (std::uint32_t seed) : state (seed != 0 ? seed : 1) {}

    double next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Takes the top 24 bits of the state and divides by 2^23, which gives [0, 2); subtracting
        // 1 gives a value in [-1, 1).
        return static_cast<double> (state >> 8) / 8388608.0 - 1.0;
    }

private:
    std::uint32_t state;
};

double noteFrequency (int note)
{
    // Equal-tempered pitch with note 69 at 440 Hz. For example, note 60 gives about 261.63 Hz and
    // note 48 about 130.81 Hz.
    return 440.0 * std::pow (2.0, (note - 69) / 12.0);
}

double seconds (std::size_t frame)
{
    // Converts a frame index to time in seconds at the fixed rate; frame 44100 is 1.0 s.
    return static_cast<double> (frame) / rate;
}

// Scales to the given peak and fades the last milliseconds out, so no sound
// ends on a click.
std::vector<float> finish (std::vector<double> s, double peak, int channels = 1, double fadeMs = 5.0)
{
    // Finds the largest absolute value across all interleaved channels, so that every channel
    // shares one gain.
    double largest = 0.0;
    for (const double x : s)
        largest = std::max (largest, std::fabs (x));
    // Silent input gets a gain of zero rather than a division by zero, so the output is all zeros.
    const double gain = largest > 0.0 ? peak / largest : 0.0;

    const std::size_t frames = s.size() / static_cast<std::size_t> (channels);
    // At 5 ms the fade covers 220 frames (220.5 truncated), and it is capped at the sound's
    // length. A fadeMs of 0 gives a fade of 0, and the condition on the next line can then never
    // hold.
    const auto fade = std::min (frames, static_cast<std::size_t> (fadeMs * rate / 1000.0));
    std::vector<float> out (s.size());
    for (std::size_t f = 0; f < frames; ++f)
    {
        // Inside the last `fade` frames the gain falls linearly to exactly 0 on the final frame.
        // For example, with frames 1000 and fade 220, frame 780 gets 219/220 and frame 999 gets 0.
        // Every channel of a frame shares the same tail.
        const double tail = f + fade >= frames ? static_cast<double> (frames - 1 - f) / static_cast<double> (fade) : 1.0;
        for (int c = 0; c < channels; ++c)
        {
            const std::size_t i = f * static_cast<std::size_t> (channels) + static_cast<std::size_t> (c);
            out[i] = static_cast<float> (s[i] * gain * tail);
        }
    }
    return out;
}

// Wraps one mono channel at the fixed rate into a shared Sample whose unity note is the given key.
std::shared_ptr<const Sample> mono (std::vector<float> frames, int rootKey)
{
    auto s = std::make_shared<Sample>();
    s->channels = 1;
    s->sampleRate = rate;
    s->frames = std::move (frames);
    s->unityNote = static_cast<std::uint32_t> (rootKey);
    return s;
}

//==============================================================================
// Drums

std::vector<float> kick()
{
    // 0.45 s gives 19845 frames.
    const auto n = static_cast<std::size_t> (0.45 * rate);
    std::vector<double> s (n);
    Noise noise (0x2545f491);
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i)
    {
        const double t = seconds (i);
        // The pitch starts at 162 Hz and falls towards 42 Hz with a 35 ms time constant.
        // Accumulating the phase, instead of computing sin(2πft), keeps the wave continuous while
        // the frequency moves.
        phase += twoPi * (42.0 + 120.0 * std::exp (-t / 0.035)) / rate;
        // The sine body fades with a 0.2 s time constant; the noise click is gone within a few 2.5
        // ms time constants.
        s[i] = std::sin (phase) * std::exp (-t / 0.2) + 0.35 * noise.next() * std::exp (-t / 0.0025);
    }
    return finish (std::move (s), 0.9);
}

// One-pole high-pass, for the noise of snares and hats.
class HighPass
{
public:
    explicit HighPass (double c) : coefficient (c) {}

    double process (double x)
    {
        // Classic one-pole high-pass, y[n] = c·(y[n-1] + x[n] - x[n-1]). It removes DC, and a
        // coefficient nearer 1 lets lower frequencies through.
        y = coefficient * (y + x - previous);
        previous = x;
        return y;
    }

private:
    double coefficient, y = 0.0, previous = 0.0;
};

std::vector<float> snare (int alternate)
{
    const auto n = static_cast<std::size_t> (0.32 * rate);
    std::vector<double> s (n);
    // Each take gets its own noise seed, 977 apart, so the alternating hits differ in texture and
    // not only in level.
    Noise noise (0x9e3779b9u + 977u * static_cast<std::uint32_t> (alternate));
    HighPass filter (0.86);
    // Takes 0, 1 and 2 tune the body to 180, 187 and 194 Hz, and decay the noise over 85, 97 and
    // 109 ms.
    const double body = 180.0 + 7.0 * alternate;
    const double noiseDecay = 0.085 + 0.012 * alternate;
    for (std::size_t i = 0; i < n; ++i)
    {
        const double t = seconds (i);
        // The fundamental is layered with a faster-decaying partial at 1.83 times its frequency.
        const double tone = 0.55 * std::sin (twoPi * body * t) * std::exp (-t / 0.045)
                          + 0.25 * std::sin (twoPi * (body * 1.83) * t) * std::exp (-t / 0.03);
        s[i] = tone + 0.8 * filter.process (noise.next()) * std::exp (-t / noiseDecay);
    }
    const double peaks[] = { 0.82, 0.76, 0.87 };
    // Each take gets its own peak level. makeInstrument passes takes 0 to 2, so the modulo only
    // matters for other values.
    return finish (std::move (s), peaks[alternate % 3]);
}

// The length and decay are in seconds. The white noise passes through two cascaded high-passes,
// which thins it further than one pass would.
std::vector<float> hat (double length, double decay, std::uint32_t seed, double peak)
{
    const auto n = static_cast<std::size_t> (length * rate);
    std::vector<double> s (n);
    Noise noise (seed);
    HighPass first (0.6), second (0.6);
    for (std::size_t i = 0; i < n; ++i)
        s[i] = second.process (first.process (noise.next())) * std::exp (-seconds (i) / decay);
    return finish (std::move (s), peak);
}

//==============================================================================
// Keys: a two-operator FM tone; the loud layer is brighter and has a tine.

std::vector<float> keys (int rootKey, bool loud)
{
    const double f = noteFrequency (rootKey);
    const auto n = static_cast<std::size_t> (1.3 * rate);
    // The loud layer uses a larger FM index, which means more sidebands and a brighter tone.
    const double index = loud ? 2.2 : 0.9;
    // Higher roots decay faster: root 48 gets 0.9 s, root 60 gets 0.765 s and root 96 gets about
    // 0.47 s.
    const double decay = 0.9 * std::pow (0.85, (rootKey - 48) / 12.0);
    std::vector<double> s (n);
    for (std::size_t i = 0; i < n; ++i)
    {
        const double t = seconds (i);
        const double modulator = std::sin (twoPi * f * t);
        // The modulator runs at the carrier frequency, and its depth decays with a 0.35 s time
        // constant, so the note starts bright and settles towards a plain sine.
        double x = std::sin (twoPi * f * t + index * std::exp (-t / 0.35) * modulator);
        if (loud)
            x += 0.12 * std::sin (twoPi * f * 7.0 * t) * std::exp (-t / 0.04);
        // The 1.5 ms rise at the start keeps the attack from clicking.
        s[i] = x * std::exp (-t / decay) * (1.0 - std::exp (-t / 0.0015));
    }
    // The longer 20 ms fade suits the sound's slower tail; the soft layer peaks lower than the
    // loud one.
    return finish (std::move (s), loud ? 0.85 : 0.55, 1, 20.0);
}

//==============================================================================
// Pad: three detuned band-limited saws on whole-Hz frequencies. Every partial
// then repeats exactly once a second, so a loop of 44100 frames is seamless.

constexpr std::uint64_t padLoopStart = rate / 2;
// The loop runs from frame 22050 to frame 66150, exactly 44100 frames, or one second.
constexpr std::uint64_t padLoopEnd = padLoopStart + rate;
// 2205 frames (50 ms) follow the loop end, giving 68355 frames in all.
constexpr std::size_t padFrames = padLoopEnd + rate / 20;

// A pad sample paired with the fine tune, in cents, that undoes the rounding of its base frequency
// to whole Hz.
struct Pad
{
    std::shared_ptr<const Sample> sample;
    float fineTuneCents;
};

Pad pad (int rootKey)
{
    const double exact = noteFrequency (rootKey);
    // Rounding to whole Hz, together with the ±1 Hz detune, keeps every partial on a whole-Hz
    // frequency. Note 48, for example, becomes 131 Hz.
    const double base = std::round (exact);
    const double detune[] = { -1.0, 0.0, 1.0 };
    const double leftWeight[] = { 1.0, 0.7, 0.4 };
    const double rightWeight[] = { 0.4, 0.7, 1.0 };

    std::vector<double> s (padFrames * 2, 0.0);
    Noise phases (0x51ed270bu + static_cast<std::uint32_t> (rootKey));
    // Three voices: the lowest leans left and the highest leans right, which spreads the chorus
    // across the stereo field.
    for (int v = 0; v < 3; ++v)
    {
        const double f = base + detune[v];
        // Harmonics stop below 7000 Hz to keep the saw band-limited. For a 130 Hz voice, h runs to
        // 53 (6890 Hz); 54 would give 7020 Hz.
        for (int h = 1; h * f < 7000.0; ++h)
        {
            // A 1/h roll-off gives the saw shape, and the exponential darkens the upper partials
            // further.
            const double amplitude = std::exp (-h * f / 2500.0) / h;
            // Maps noise in [-1, 1) to a start phase in [0, 2π), so that the partials don't all
            // peak together.
            const double phase = (phases.next() + 1.0) * 3.14159265358979;
            const double step = twoPi * h * f / rate;
            for (std::size_t i = 0; i < padFrames; ++i)
            {
                // The phase is computed from the frame index instead of being accumulated, so
                // rounding error can't drift across the loop.
                const double x = amplitude * std::sin (phase + step * static_cast<double> (i));
                s[2 * i] += leftWeight[v] * x;
                s[2 * i + 1] += rightWeight[v] * x;
            }
        }
    }

    auto sample = std::make_shared<Sample>();
    sample->channels = 2;
    sample->sampleRate = rate;
    // The fade is zero because the sample loops and never reaches its end while held; the two
    // channels stay interleaved.
    sample->frames = finish (std::move (s), 0.5, 2, 0.0);
    sample->unityNote = static_cast<std::uint32_t> (rootKey);
    sample->loop = testkit::SampleLoop { static_cast<std::int32_t> (padLoopStart), static_cast<std::int32_t> (padLoopEnd) };
    // The correction is 1200·log2(exact/base). Note 48 gives 130.81/131, about -2.5 cents, and
    // note 72 gives 523.25/523, about +0.8 cents.
    return { sample, static_cast<float> (1200.0 * std::log2 (exact / base)) };
}

//==============================================================================
// Images

std::uint32_t argb (std::uint32_t a, std::uint32_t r, std::uint32_t g, std::uint32_t b)
{
    // Packs four channels; each must already be in 0 to 255, or its bits run into the neighbouring
    // channel.
    return (a << 24) | (r << 16) | (g << 8) | b;
}

// Linear blend of all four channels, alpha included. An amount of 0 returns `from` and 1 returns
// `to`.
std::uint32_t mix (std::uint32_t from, std::uint32_t to, double amount)
{
    auto channel = [&] (int shift) {
        const double a = (from >> shift) & 0xff, b = (to >> shift) & 0xff;
        return static_cast<std::uint32_t> (std::lround (a + (b - a) * amount)) & 0xff;
    };
    return argb (channel (24), channel (16), channel (8), channel (0));
}

std::uint32_t lighter (std::uint32_t colour, std::uint32_t amount)
{
    // Adds the amount to red, green and blue, capped at 255; alpha is kept as it is.
    auto channel = [&] (int shift) { return std::min<std::uint32_t> (255, ((colour >> shift) & 0xff) + amount); };
    return argb (colour >> 24, channel (16), channel (8), channel (0));
}

struct Box
{
    int x, y, w, h, radius;

    // The inset shrinks the box on every side. Corners are rounded by clamping the point into the
    // rectangle shrunk by the radius and testing its distance to that clamped point. The radius
    // shrinks with the inset, so the inner outline follows the outer one, and a point inside the
    // box but outside inset 1 lies on its one-pixel edge.
    bool contains (int px, int py, int inset = 0) const
    {
        const int left = x + inset, top = y + inset, right = x + w - 1 - inset, bottom = y + h - 1 - inset;
        if (px < left || px > right || py < top || py > bottom)
            return false;
        const int r = std::max (0, radius - inset);
        const int cx = std::clamp (px, left + r, right - r), cy = std::clamp (py, top + r, bottom - r);
        const int dx = px - cx, dy = py - cy;
        return dx * dx + dy * dy <= r * r;
    }
};

constexpr int panelWidth = 720;
constexpr int panelHeight = 300;
// All three boxes lie inside the 720 × 300 panel.
const Box knobPanel { 20, 68, 560, 112, 10 };
const Box meterPanel { 600, 68, 100, 112, 10 };
const Box keyboardWell { 6, 196, 708, 98, 6 };

constexpr int knobSize = 40;
// The knob strip holds 32 frames, and layoutText gives every knob the same count.
constexpr int knobFrames = 32;
constexpr int meterWidth = 10;
constexpr int meterHeight = 80;

// Film strip of knob frames stacked from top to bottom, four by four
// subsamples per pixel.
Bytes knobStrip()
{
    const std::uint32_t pointer = argb (255, 0xf2, 0xf5, 0xf8);
    const std::uint32_t rim = argb (255, 0x12, 0x17, 0x20);
    const std::uint32_t bodyTop = argb (255, 0x4a, 0x56, 0x68), bodyBottom = argb (255, 0x26, 0x2d, 0x38);
    const std::uint32_t valueArc = argb (255, 0x4f, 0xb3, 0xe8), track = argb (255, 0x2b, 0x34, 0x42);
    constexpr double startAngle = -135.0, endAngle = 135.0, pi = 3.14159265358979;

    // All 32 frames of 40 × 40 pixels go into one buffer, which becomes a 40 × 1280 image.
    std::vector<std::uint32_t> pixels (static_cast<std::size_t> (knobSize) * knobSize * knobFrames);
    for (int frame = 0; frame < knobFrames; ++frame)
    {
        // Frame 0 sits at -135° and frame 31 at +135°, with equal steps in between.
        const double value = static_cast<double> (frame) / (knobFrames - 1);
        const double angle = startAngle + value * (endAngle - startAngle);
        // The unit vector of the pointer, with angles measured clockwise from straight up and y
        // growing downwards.
        const double ax = std::sin (angle * pi / 180.0), ay = -std::cos (angle * pi / 180.0);

        for (int y = 0; y < knobSize; ++y)
        {
            for (int x = 0; x < knobSize; ++x)
            {
                double sum[4] = {}; // premultiplied a, r, g, b
                for (int sy = 0; sy < 4; ++sy)
                {
                    for (int sx = 0; sx < 4; ++sx)
                    {
                        // Each subsample's position relative to the knob centre at (20, 20), taken
                        // at the centre of its quarter-pixel cell.
                        const double px = x + (sx + 0.5) / 4.0 - knobSize / 2.0;
                        const double py = y + (sy + 0.5) / 4.0 - knobSize / 2.0;
                        const double r = std::hypot (px, py);
                        // The angle uses the same convention as the pointer (clockwise from up, in
                        // degrees), so the arc test can compare it with `angle` directly.
                        const double a = std::atan2 (px, -py) * 180.0 / pi;

                        // Distance from the pointer's segment, radius 5 to 13.
                        const double along = std::clamp (px * ax + py * ay, 5.0, 13.0);
                        // Distance from the subsample to the nearest point of the pointer segment;
                        // clamping `along` keeps that point on the segment.
                        const double d = std::hypot (px - along * ax, py - along * ay);

                        std::uint32_t c = 0;
                        // Earlier cases win: the pointer covers the body, and the body covers the
                        // rim. The gap between radius 14.5 and 16.5 stays transparent.
                        if (d <= 1.4)
                            c = pointer;
                        else if (r <= 13.5)
                            c = mix (bodyTop, bodyBottom, (py + 13.5) / 27.0);
                        else if (r <= 14.5)
                            c = rim;
                        else if (r >= 16.5 && r <= 19.5 && a >= startAngle && a <= endAngle)
                            c = a <= angle ? valueArc : track;

                        // Transparent subsamples (c = 0) add nothing, so alpha ends up as the
                        // covered fraction of the 16.
                        const double alpha = (c >> 24) / 255.0;
                        sum[0] += alpha;
                        sum[1] += alpha * ((c >> 16) & 0xff);
                        sum[2] += alpha * ((c >> 8) & 0xff);
                        sum[3] += alpha * (c & 0xff);
                    }
                }

                std::uint32_t out = 0;
                // Colour is averaged premultiplied and then divided by the total alpha, so
                // transparent samples don't darken the edges. A pixel with no coverage stays fully
                // transparent.
                if (sum[0] > 0.0)
                    out = argb (static_cast<std::uint32_t> (std::lround (sum[0] / 16.0 * 255.0)),
                                static_cast<std::uint32_t> (std::lround (sum[1] / sum[0])),
                                static_cast<std::uint32_t> (std::lround (sum[2] / sum[0])),
                                static_cast<std::uint32_t> (std::lround (sum[3] / sum[0])));
                // Frames stack vertically: frame f, row y sits at image row f·40 + y.
                pixels[(static_cast<std::size_t> (frame) * knobSize + static_cast<std::size_t> (y)) * knobSize + static_cast<std::size_t> (x)] = out;
            }
        }
    }
    return testkit::pngImage (knobSize, knobSize * knobFrames, pixels);
}

// A vertical bar of LED segments: green, then yellow, then red at the top.
Bytes meterBar()
{
    std::vector<std::uint32_t> pixels (static_cast<std::size_t> (meterWidth) * meterHeight);
    for (int y = 0; y < meterHeight; ++y)
    {
        // 0 for the bottom row and 1 for the top row.
        const double fromBottom = static_cast<double> (meterHeight - 1 - y) / (meterHeight - 1);
        // Green below 60%, yellow from 60% to 85%, red above that.
        std::uint32_t c = fromBottom < 0.6 ? argb (255, 0x3d, 0xdc, 0x84)
                        : fromBottom < 0.85 ? argb (255, 0xf4, 0xd0, 0x3f)
                                            : argb (255, 0xe7, 0x4c, 0x3c);
        // Every fourth row (3, 7, …, 79) is a dark gap, which splits the 80 rows into 20 segments.
        if (y % 4 == 3)
            c = argb (255, 0x10, 0x14, 0x18);
        for (int x = 0; x < meterWidth; ++x)
            pixels[static_cast<std::size_t> (y) * meterWidth + static_cast<std::size_t> (x)] = c;
    }
    return testkit::pngImage (meterWidth, meterHeight, pixels);
}

//==============================================================================
testkit::ZoneRecord& addZone (testkit::GroupRecord& group, const std::string& file,
                            const std::shared_ptr<const Sample>& sample, const MZoneSettings& settings)
{
    // Each zone's file sits inside the sample folder. Zones that pass the same file name share
    // that name in the instrument.
    return group.addZone (std::string (sampleFolderName) + "\\" + file, sample, settings);
}

MZoneSettings oneShot (int key, const Sample& sample)
{
    // A single-key zone whose root, low and high keys are all `key`, spanning the whole sample,
    // with a 50 ms release.
    auto z = testkit::zoneSettings (key, key, key, sample.numFrames());
    z.loopMode = 1;
    z.release = 50.0f;
    return z;
}

std::string attribute (const char* key, const std::string& value)
{
    // The value goes in verbatim. Every caller here passes text that contains no quotes or
    // ampersands.
    return std::string (" ") + key + "=\"" + value + "\"";
}

std::string bounds (int x, int y, int w, int h)
{
    return attribute ("x", std::to_string (x)) + attribute ("y", std::to_string (y))
         + attribute ("width", std::to_string (w)) + attribute ("height", std::to_string (h));
}

// Label text colour, and the label's justification: 33 left, 34 right, 36
// centred, each centred vertically.
std::string label (int x, int y, int w, int h, const std::string& text, int id, int justification, double fontHeight,
                   const char* colour)
{
    // Formats the font height with the stream's default formatting, so 22 becomes "22" and 12.5
    // becomes "12.5".
    std::ostringstream fontText;
    fontText << fontHeight;
    std::string element = "<label" + bounds (x, y, w, h);
    // Empty text and an id of 0 are left out of the element entirely, not written as empty
    // attributes.
    if (! text.empty())
        element += attribute ("8", text);
    if (id > 0)
        element += attribute ("2", std::to_string (id));
    element += attribute ("5", std::to_string (justification)) + attribute ("7", fontText.str())
             + attribute ("16777957", colour) + "/>";
    return element;
}
} // namespace

//==============================================================================
Bytes backgroundImage()
{
    const std::uint32_t top = argb (255, 0x1d, 0x26, 0x33), bottom = argb (255, 0x0f, 0x14, 0x1b);
    const std::uint32_t headerTop = argb (255, 0x2a, 0x37, 0x4f), headerBottom = argb (255, 0x1e, 0x28, 0x38);
    const std::uint32_t accent = argb (255, 0x3a, 0x7c, 0xa5);
    const std::uint32_t border = argb (255, 0x33, 0x40, 0x54);
    const std::uint32_t well = argb (255, 0x0a, 0x0d, 0x12);

    std::vector<std::uint32_t> pixels (static_cast<std::size_t> (panelWidth) * panelHeight);
    for (int y = 0; y < panelHeight; ++y)
    {
        // Gradients in 40 steps keep the image within a 256-colour palette.
        const std::uint32_t base = mix (top, bottom, std::floor (40.0 * y / panelHeight) / 40.0);
        // 16 steps over the 58 header rows; this value is only used while y is below 58.
        const std::uint32_t header = mix (headerTop, headerBottom, std::floor (16.0 * y / 58.0) / 16.0);
        for (int x = 0; x < panelWidth; ++x)
        {
            // Rows 0 to 57 are the header, rows 58 and 59 the accent line, and everything below is
            // the gradient.
            std::uint32_t c = y < 58 ? header : y < 60 ? accent : base;
            // Panels are painted over the background: a one-pixel border ring around an interior
            // 10 levels lighter than the row's gradient.
            for (const Box* box : { &knobPanel, &meterPanel })
                if (box->contains (x, y))
                    c = box->contains (x, y, 1) ? lighter (base, 10) : border;
            // The keyboard well is painted last, with its own border and a near-black interior.
            if (keyboardWell.contains (x, y))
                c = keyboardWell.contains (x, y, 1) ? well : border;
            pixels[static_cast<std::size_t> (y) * panelWidth + static_cast<std::size_t> (x)] = c;
        }
    }
    return testkit::pngImage (panelWidth, panelHeight, pixels);
}

std::string layoutText()
{
    const char* const caption = "ffc9d3df";
    // Opaque and light enough to read on the dark panel.
    const char* const muted = "ffa3b1c2";

    std::vector<std::string> lines;
    lines.push_back ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    lines.push_back ("<player" + attribute ("width", std::to_string (panelWidth))
                     + attribute ("height", std::to_string (panelHeight)) + ">");

    lines.push_back ("<images>");
    // Images 1 (the knob strip) and 2 (the meter bar) are embedded as text. Knob elements below
    // carry attribute 1 = "1" and meter elements attribute 1 = "2".
    lines.push_back ("<1>" + testkit::memoryBlockText (knobStrip(), 120) + "</1>");
    lines.push_back ("<2>" + testkit::memoryBlockText (meterBar(), 120) + "</2>");
    lines.push_back ("</images>");

    // Instrument name (a click opens the instrument menu), the selected group
    // (a click opens the group menu) and the active groups.
    lines.push_back (label (20, 8, 400, 28, {}, 1, 33, 22, "ffffffff"));
    lines.push_back (label (20, 36, 400, 16, "Synthesized demo instrument", 0, 33, 12, muted));
    lines.push_back (label (430, 8, 270, 24, {}, 2, 34, 16, "ff4fb3e8"));
    lines.push_back (label (430, 34, 270, 18, {}, 3, 34, 12, caption));

    struct Knob
    {
        int id;
        const char* name;
    };
    // Six knobs; each pairs an id with the caption shown under it.
    const Knob knobs[] = { { 2, "Volume" }, { 3, "Pan" }, { 101, "Attack" }, { 104, "Release" }, { 10, "Cutoff" }, { 414, "Reverb" } };
    // Knobs sit at x = 50, 140, …, 500; the last one ends at 540, inside the knob panel, which
    // spans 20 to 579.
    int x = 50;
    for (const auto& knob : knobs)
    {
        lines.push_back ("<knob" + bounds (x, 84, knobSize, knobSize) + attribute ("1", "1")
                         + attribute ("11", std::to_string (knobFrames)) + attribute ("2", std::to_string (knob.id)) + "/>");
        // The 90-pixel label starts 25 pixels left of the knob, which centres it on the knob's
        // centre at x + 20.
        lines.push_back (label (x - 25, 130, knobSize + 50, 18, knob.name, 0, 36, 13, caption));
        x += 90;
    }

    // Overall left and right peaks, each with its letter below it, clear of
    // the bar (a full bar would draw over it).
    const int meterTop = 76, letterTop = meterTop + meterHeight + 3;
    struct Meter
    {
        int x;
        const char* channel;
        const char* letter;
    };
    // Both bars lie inside the meter panel (x 600 to 699). Their letters start at y = 76 + 80 + 3
    // = 159.
    for (const Meter meter : { Meter { 633, "33", "L" }, Meter { 657, "34", "R" } })
    {
        lines.push_back ("<meter" + bounds (meter.x, meterTop, meterWidth, meterHeight) + attribute ("1", "2")
                         + attribute ("2", meter.channel) + attribute ("4", "-36,0") + "/>");
        // The 20-pixel label starts 5 pixels left of the 10-pixel bar, which centres the letter
        // under it.
        lines.push_back (label (meter.x - 5, letterTop, meterWidth + 10, 16, meter.letter, 0, 36, 12, muted));
    }

    lines.push_back (label (20, 181, 680, 14, "C1 to B1: drums with alternating hits.  From C2 up: keys; soft notes add a pad.",
                            0, 33, 12, muted));

    // The keyboard, at 10 to 709 by 200 to 289, fits inside the keyboard well's one-pixel border.
    lines.push_back ("<keyboard" + bounds (10, 200, 700, 90) + attribute ("2", "1") + attribute ("3", "1")
                     + attribute ("4", "35,96") + attribute ("16797796", "fff4f1ea") + attribute ("16797797", "ff1b1f27")
                     + attribute ("16797798", "ff5a6270") + attribute ("16797799", "334fb3e8")
                     + attribute ("16797800", "aa4fb3e8") + "/>");
    lines.push_back ("</player>");

    std::string text;
    for (const auto& line : lines)
        text += (text.empty() ? "" : "\n") + line;
    return text;
}

testkit::InstrumentWriter makeInstrument (bool embedded)
{
    testkit::InstrumentWriter w;
    w.embedded = embedded;
    w.version = 200;
    // The names match the two file names without their extension.
    w.name = embedded ? "Beatloom Demo" : "Beatloom Demo (WAVE)";
    w.vendor = "Sonnerac";
    w.text = "Synthesized demo instrument";
    w.strings = { "zsp_make_demo" };

    auto& s = w.settings;
    // Small samples: held whole in memory.
    s.streaming = s.fileStreaming = 0;
    s.sixteenBit = s.fileSixteenBit = 1;
    s.voiceCount = s.fileVoiceCount = 48;
    // The same accent colour as the line under the background's header.
    s.colour = static_cast<std::int32_t> (0xff3a7ca5u);
    s.velocityRange = -36;
    s.filterType = 1;
    s.cutoff = 1.0f;
    s.reverbOn = 1;
    s.reverbMix = 0.16f;
    s.reverbSize = 0.55f;
    s.reverbDamping = 0.45f;
    s.reverbWidth = 1.0f;
    // Headroom for chords over drums and the pad; the output clips at full scale.
    s.gain = -12.0f;

    w.image = backgroundImage();
    w.layout = layoutText();

    // Drums: one key each; snare and closed hat alternate between takes.
    auto& drums = w.addGroup ("Drums");
    // The drum group covers keys 35 to 47; the zones below fill keys 35, 36, 38, 42, 44 and 46.
    drums.settings.keyLow = 35;
    drums.settings.keyHigh = 47;
    drums.settings.zoneChoice = 1; // round robin
    drums.settings.active = 1;

    const auto kickSample = mono (kick(), 36);
    addZone (drums, "kick.wav", kickSample, oneShot (36, *kickSample));
    // The same kick a semitone down; an embedded file stores its data once.
    auto lowKick = oneShot (35, *kickSample);
    // Playing the root-36 sample on key 35 lowers it by one semitone.
    lowKick.rootKey = 36;
    addZone (drums, "kick.wav", kickSample, lowKick);

    // Three snare takes on key 38; with round robin, repeated hits alternate among them.
    for (int take = 0; take < 3; ++take)
    {
        const auto sample = mono (snare (take), 38);
        addZone (drums, "snare " + std::to_string (take + 1) + ".wav", sample, oneShot (38, *sample));
    }

    for (int take = 0; take < 2; ++take)
    {
        // The two closed-hat takes differ only in their noise seed, which is offset by 31.
        const auto sample = mono (hat (0.12, 0.022, 0x1234567u + 31u * static_cast<std::uint32_t> (take), 0.5), 42);
        const std::string file = "hat closed " + std::to_string (take + 1) + ".wav";
        auto closed = oneShot (42, *sample);
        // The closed, pedal and open hats all share choke group 1.
        closed.chokeGroup = 1;
        addZone (drums, file, sample, closed);
        // The pedal hat plays the same takes, softer.
        auto pedal = oneShot (44, *sample);
        pedal.chokeGroup = 1;
        pedal.gain = -5.0f;
        addZone (drums, file, sample, pedal);
    }

    // The open hat is longer and decays more slowly than the closed takes.
    const auto openHat = mono (hat (0.6, 0.18, 0x7654321u, 0.45), 46);
    auto open = oneShot (46, *openHat);
    open.chokeGroup = 1;
    addZone (drums, "hat open.wav", openHat, open);

    // Keys: five roots, two velocity layers.
    auto& keyGroup = w.addGroup ("Keys");
    keyGroup.settings.keyLow = 48;
    keyGroup.settings.keyHigh = 108;
    keyGroup.settings.active = 1;
    // The five roots cover contiguous ranges 48–53, 54–65, 66–77, 78–89 and 90–108, with each root
    // inside its range.
    const int roots[] = { 48, 60, 72, 84, 96 };
    const int lows[] = { 48, 54, 66, 78, 90 };
    const int highs[] = { 53, 65, 77, 89, 108 };
    for (int r = 0; r < 5; ++r)
    {
        for (const bool loud : { false, true })
        {
            const auto sample = mono (keys (roots[r], loud), roots[r]);
            auto z = testkit::zoneSettings (roots[r], lows[r], highs[r], sample->numFrames());
            // Velocities 0 to 89 pick the soft layer and 90 to 127 the loud one.
            z.velocityLow = loud ? 90 : 0;
            z.velocityHigh = loud ? 127 : 89;
            z.attack = 1.0f;
            z.release = 300.0f;
            addZone (keyGroup, "keys " + std::to_string (roots[r]) + (loud ? " loud" : " soft") + ".wav", sample, z);
        }
    }

    // Pad: a looped sustained sound under the softer notes.
    auto& padGroup = w.addGroup ("Pad");
    padGroup.settings.keyLow = 48;
    padGroup.settings.keyHigh = 96;
    // The pad takes velocities 0 to 100 and keys 48 to 96.
    padGroup.settings.velocityLow = 0;
    padGroup.settings.velocityHigh = 100;
    padGroup.settings.groupGain = -3.0f;
    padGroup.settings.active = 1;
    const int padRoots[] = { 48, 60, 72 };
    const int padLows[] = { 48, 60, 72 };
    // The three roots cover 48–59, 60–71 and 72–96.
    const int padHighs[] = { 59, 71, 96 };
    for (int r = 0; r < 3; ++r)
    {
        const Pad p = pad (padRoots[r]);
        auto z = testkit::zoneSettings (padRoots[r], padLows[r], padHighs[r], p.sample->numFrames());
        // The zone's loop points match the loop stored in the sample, so the seamless one-second
        // cycle is what repeats.
        z.loopMode = 2;
        z.loopStart = padLoopStart;
        z.loopEnd = padLoopEnd;
        // Cancels the rounding of the pad's base frequency, which puts the pad back in tune with
        // the keys.
        z.fineTune = p.fineTuneCents;
        z.attack = 300.0f;
        z.release = 900.0f;
        z.gain = -2.0f;
        addZone (padGroup, "pad " + std::to_string (padRoots[r]) + ".wav", p.sample, z);
    }

    return w;
}

bool writeDemo (const std::string& folder)
{
    namespace fs = std::filesystem;
    std::error_code error;
    // Failure is reported through `error` instead of an exception. The directory check after it
    // accepts either a newly made folder or one that was already there.
    fs::create_directories (folder, error);
    if (! fs::is_directory (folder))
        return false;

    // The embedded file is written first; if it fails, && skips writing the external one. Each
    // file gets a freshly built instrument.
    return makeInstrument (true).write ((fs::path (folder) / embeddedFileName).string())
        && makeInstrument (false).write ((fs::path (folder) / externalFileName).string());
}

} // namespace demo
