// Time and peak memory of building a front panel from layout texts built to
// demand a lot of either. One layout per run, so that the peak belongs to it:
//
//   zsp_layout_load entities   a label text of 2,000,000 "&amp;" entities
//   zsp_layout_load masks      4,096 knobs with group masks of 4,096 digits
//   zsp_layout_load images     twelve 8192 x 8192 black PNGs, each drawn by a knob
//   zsp_layout_load images --check
//                              fails unless the panel shows the images that fit
//                              the budget and the peak stays under 1 GB
//
// Prints the layout's size, the time of the rebuild, what the panel shows and
// the process's peak resident size (VmHWM) before the panel and after its
// rebuild.

#include "bench/BenchHelpers.h"
#include "editor/ImageDecoding.h"
#include "editor/PlayerGUI.h"
#include "tools/testkit/InstrumentWriter.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <png.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace
{
// Starts the peak over from the present size, so that building the layout
// text (and its PNGs) does not count.
void resetPeak()
{
    std::ofstream ("/proc/self/clear_refs") << "5";
}

std::string entities()
{
    std::string layout = "<player><label 8=\"";
    for (int i = 0; i < 2000000; ++i)
        layout += "&amp;";
    return layout + "\"/></player>";
}

std::string masks()
{
    std::string mask;
    for (int i = 0; i < 4096; ++i)
        mask += static_cast<char> ('1' + i % 9);
    std::string layout = "<player>";
    for (int i = 0; i < 4096; ++i)
        layout += "<knob 2=\"101\" 9=\"" + mask + "\"/>";
    return layout + "</player>";
}

testkit::Bytes blackPng (int side)
{
    png_image png;
    std::memset (&png, 0, sizeof (png));
    png.version = PNG_IMAGE_VERSION;
    png.width = png.height = static_cast<png_uint_32> (side);
    png.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels (static_cast<std::size_t> (side) * static_cast<std::size_t> (side) * 4, 0);
    png_alloc_size_t size = 0;
    png_image_write_to_memory (&png, nullptr, &size, 0, pixels.data(), 0, nullptr);
    testkit::Bytes out (size);
    if (! png_image_write_to_memory (&png, out.data(), &size, 0, pixels.data(), 0, nullptr))
        return {};
    out.resize (size);
    return out;
}

std::string images()
{
    const auto text = testkit::memoryBlockText (blackPng (8192), 76);
    std::string layout = "<player><images>";
    for (int i = 1; i <= 12; ++i)
        layout += "<" + std::to_string (i) + ">" + text + "</" + std::to_string (i) + ">";
    layout += "</images>";
    for (int i = 1; i <= 12; ++i)
        layout += "<knob 1=\"" + std::to_string (i) + "\" 11=\"1\"/>";
    return layout + "</player>";
}
} // namespace

int main (int argc, char** argv)
{
    const std::string which = argc > 1 ? argv[1] : "";
    const bool check = argc > 2 && std::strcmp (argv[2], "--check") == 0;
    if (which != "entities" && which != "masks" && which != "images")
    {
        std::fprintf (stderr, "usage: %s entities|masks|images [--check]\n", argv[0]);
        return 2;
    }

    const juce::ScopedJuceInitialiser_GUI gui;
    CPanelSnapshot snapshot;
    snapshot.layout = which == "entities" ? entities() : which == "masks" ? masks() : images();
    snapshot.colour = 0xFF202020u;

    resetPeak();
    const long before = bench::peakResidentKiB();
    CPlayerGUI panel (nullptr);
    panel.setMessageSink ([] (const juce::String& title, const juce::String& message) {
        std::printf ("report: %s: %s\n", title.toRawUTF8(), message.toRawUTF8());
    });
    const auto start = std::chrono::steady_clock::now();
    panel.loadLayout (snapshot);
    const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    const long after = bench::peakResidentKiB();

    int filmStrips = 0;
    for (auto* knob : panel.knobs)
        filmStrips += dynamic_cast<CKnob*> (knob) != nullptr ? 1 : 0;
    std::printf ("%s: layout %.2f MB, rebuilt in %.3f s; %d knobs (%d drawing an image), %d labels, %d images kept; "
                 "peak resident %.1f MB before, %.1f MB after\n",
                 which.c_str(), static_cast<double> (snapshot.layout.size()) / 1e6, seconds, panel.knobs.size(), filmStrips,
                 panel.labels.size(), panel.layoutImages.size(), static_cast<double> (before) / 1024.0,
                 static_cast<double> (after) / 1024.0);

    if (check && which == "images")
    {
        // One 8192 x 8192 image takes the whole budget: the first fits, the
        // other eleven are absent.
        const bool shown = filmStrips == 1 && panel.layoutImages.size() == 1 && panel.knobs[0]->getWidth() == 8192;
        const bool small = after < 1024 * 1024;
        std::printf ("%s%s\n", shown ? "" : "FAILED: the image that fits is not the one shown. ",
                     small ? "" : "FAILED: peak resident 1 GB or more.");
        return shown && small ? 0 : 1;
    }
    return 0;
}
