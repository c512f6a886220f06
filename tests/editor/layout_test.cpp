// Layout texts -> panel size, widgets in z-order, bounds, properties, reports.
#include "tests/editor/EditorTestHelpers.h"
#include "tests/editor/GifWriter.h"

#include "editor/LayoutText.h"
#include "editor/PlayerGUI.h"
#include "editor/ZSPGUI.h"
#include "engine/instrument/Instrument.h"

#include <gtest/gtest.h>

using namespace editortest;

namespace
{
// The checks run in order and the first match wins, so CKnob is tested before juce::Slider and a
// film-strip knob reads "Knob" while any other slider reads "Rotary"; a component that matches
// none gives "?", which no expected list contains.
std::string kindOf (juce::Component* c)
{
    if (dynamic_cast<CKnob*> (c) != nullptr) return "Knob";
    if (dynamic_cast<juce::Slider*> (c) != nullptr) return "Rotary";
    if (dynamic_cast<juce::Label*> (c) != nullptr) return "Label";
    if (dynamic_cast<CPlayerKeyboard*> (c) != nullptr) return "Keyboard";
    if (dynamic_cast<juce::ComboBox*> (c) != nullptr) return "Combo";
    if (dynamic_cast<juce::ImageButton*> (c) != nullptr) return "ImageButton";
    if (dynamic_cast<juce::TextButton*> (c) != nullptr) return "TextButton";
    if (dynamic_cast<RFader*> (c) != nullptr) return "Fader";
    if (dynamic_cast<RVUMeter*> (c) != nullptr) return "VU";
    if (dynamic_cast<RLevelMeter*> (c) != nullptr) return "Meter";
    return "?";
}

// Builds one entry per child, in child order, which is the z-order the layout built them in; each
// is "Kind x,y,w,h", so a label at 1,2 sized 30 by 10 reads "Label 1,2,30,10".
std::vector<std::string> describe (CPlayerGUI& panel)
{
    std::vector<std::string> out;
    for (auto* c : panel.getChildren())
    {
        const auto b = c->getBounds();
        out.push_back (kindOf (c) + " " + std::to_string (b.getX()) + "," + std::to_string (b.getY()) + ","
                       + std::to_string (b.getWidth()) + "," + std::to_string (b.getHeight()));
    }
    return out;
}

// Holds the (title, message) pairs the panel hands to its message sink, in the order they arrive.
struct Reports
{
    std::vector<std::pair<juce::String, juce::String>> seen;
};

// Builds a panel from a layout text, captures its reports and runs the messages the load posts, so
// each test sees the panel as a host would after the message loop has run.
struct Built
{
    // The panel is built with nullptr, so these tests cover only the layout side of CPlayerGUI.
    std::unique_ptr<CPlayerGUI> panel = std::make_unique<CPlayerGUI> (nullptr);
    Reports reports;
    // Reports made inside loadLayout itself, which a host that builds the
    // editor with the message thread parked would never get past.
    std::size_t reportedDuringLoad = 0;

    // The sink is set before the first load so that reports from that load are caught; the lambda
    // captures this, so the reports it fills are those of this Built.
    explicit Built (const std::string& layout, const testkit::Bytes& background = {})
    {
        panel->setMessageSink ([this] (const juce::String& t, const juce::String& m) { reports.seen.emplace_back (t, m); });
        // The background bytes go into the snapshot's image field, beside the layout text, before
        // the snapshot is loaded.
        auto s = withLayout (layout);
        s.image = background;
        load (s);
    }

    // Loads, then runs the messages the load posted.
    void load (const CPanelSnapshot& instrument)
    {
        // Anything added to reports between this count and the one after loadLayout was delivered
        // synchronously; every test expects that count to be zero, because reports are meant to
        // arrive only once the posted messages run.
        const auto before = reports.seen.size();
        panel->loadLayout (instrument);
        reportedDuringLoad += reports.seen.size() - before;
        // Reports reach the sink here, when the posted messages run, not inside loadLayout.
        EXPECT_TRUE (drainMessages());
    }
};

// With number 7 this gives "<images><7>…</7></images>"; extra is written inside the opening tag,
// right after the number.
std::string imagesElement (int number, const testkit::Bytes& png, const char* extra = "")
{
    const auto n = std::to_string (number);
    return "<images><" + n + extra + ">" + testkit::memoryBlockText (png, 60) + "</" + n + "></images>";
}
} // namespace

TEST (LayoutText, PanelSizeWidgetsInOrderAndReports)
{
    const auto strip = framesPng (10, 8, false, frameColour);
    // Forty <a> elements are opened and never closed, so the parse fails on depth before it
    // reaches the end of the text.
    std::string deep = "<player>";
    for (int i = 0; i < 40; ++i)
        deep += "<a>";
    deep += "</player>";

    // A null title means the case must produce no report; otherwise exactly one report with that
    // title and message is expected.
    struct Case
    {
        const char* name;
        std::string layout;
        int width, height;
        std::vector<std::string> widgets;
        const char* title;
        const char* message;
    };
    // These cases show the rules: an empty <player/> is 600 by 250; a panel size is clamped to
    // 16..8192; element positions are clamped to -8192..8192 and sizes to 0..8192; a widget with
    // no size is 50 by 50; tags match in any case and unknown tags are dropped; a button naming an
    // image becomes an ImageButton; a knob becomes a Knob only when its image is found, and
    // otherwise stays a Rotary.
    const Case cases[] = {
        { "root alone", "<player/>", 600, 250, {}, nullptr, nullptr },
        { "tags in any case", "<PLAYER width=\"300\" height=\"120\"><LABEL x=\"1\" y=\"2\" width=\"30\" height=\"10\"/></PLAYER>",
          300, 120, { "Label 1,2,30,10" }, nullptr, nullptr },
        { "empty text", "", 600, 250, {}, "Layout XML Format Error", "not enough input" },
        { "not a player", "<nope/>", 600, 250, {}, "Zarvel Sampler Player", "No Player Node found" },
        { "absurd size", "<player width=\"1000000\" height=\"-5\"/>", 8192, 16, {}, nullptr, nullptr },
        { "zero size", "<player width=\"0\" height=\"0\"/>", 16, 16, {}, nullptr, nullptr },
        { "every kind, default sizes, other tags dropped",
          "<player><knob/><Combo/><button/><button 1=\"3\"/><other/><fader/><meter/><vu/><keyboard/></player>", 600, 250,
          { "Rotary 0,0,50,50", "Combo 0,0,50,50", "TextButton 0,0,50,50", "ImageButton 0,0,50,50", "Fader 0,0,50,50",
            "Meter 0,0,50,50", "VU 0,0,50,50", "Keyboard 0,0,50,50" }, nullptr, nullptr },
        { "film-strip knob sized to one of its frames",
          "<player>" + imagesElement (7, strip) + "<knob x=\"5\" y=\"6\" 1=\"7\" 11=\"4\"/><knob 1=\"7\" width=\"30\"/></player>",
          600, 250, { "Knob 5,6,10,20", "Knob 0,0,30,50" }, nullptr, nullptr },
        { "knob naming a missing image", "<player><knob 1=\"9\" width=\"20\" height=\"20\"/></player>", 600, 250,
          { "Rotary 0,0,20,20" }, nullptr, nullptr },
        { "element bounds absurd", "<player><label x=\"-99999999\" y=\"99999999\" width=\"-4\" height=\"99999999999\"/></player>",
          600, 250, { "Label -8192,8192,0,8192" }, nullptr, nullptr },
        { "nested too deeply", deep, 600, 250, {}, "Layout XML Format Error", "elements nested too deeply" },
        { "entity declarations", "<!DOCTYPE player [<!ENTITY a \"aaaa\">]><player/>", 600, 250, {}, "Layout XML Format Error",
          "entity declarations are not supported" },
        { "document type subset", "<!DOCTYPE player [<!ATTLIST player width CDATA \"1\">]><player/>", 600, 250, {},
          "Layout XML Format Error", "document type subsets are not supported" },
        { "markup in an entity reference", "<player>&<label/>;</player>", 600, 250, {}, "Layout XML Format Error",
          "markup in entity references is not supported" },
        { "character block ends inside a reference", "<player>&#x", 600, 250, {}, "Layout XML Format Error",
          "unexpected end of input" },
    };

    for (const auto& c : cases)
    {
        Built b (c.layout);
        EXPECT_EQ (b.panel->getWidth(), c.width) << c.name;
        EXPECT_EQ (b.panel->getHeight(), c.height) << c.name;
        EXPECT_EQ (describe (*b.panel), c.widgets) << c.name;
        // Checked for every case, failing ones included, since a report made during the load
        // itself would be lost by a host that builds the editor with the message thread parked.
        EXPECT_EQ (b.reportedDuringLoad, 0u) << c.name;
        if (c.title == nullptr)
        {
            EXPECT_TRUE (b.reports.seen.empty()) << c.name;
        }
        else
        {
            // ASSERT stops this case here, so the indexing below never reads past an empty list.
            ASSERT_EQ (b.reports.seen.size(), 1u) << c.name;
            EXPECT_EQ (b.reports.seen[0].first, c.title) << c.name;
            EXPECT_EQ (b.reports.seen[0].second, c.message) << c.name;
        }
    }
}

// The unclosed quote makes the second text unreadable; the panel keeps the size of the first
// layout but loses all of its widgets and its lists of them.
TEST (LayoutText, FailedRebuildKeepsSizeAndDropsEarlierWidgets)
{
    Built b ("<player width=\"320\" height=\"200\"><label/><knob/></player>");
    // load adds to reportedDuringLoad, so the zero below also covers this failing rebuild.
    b.load (withLayout ("<player x=\"1></player>"));
    EXPECT_EQ (b.reportedDuringLoad, 0u);
    EXPECT_EQ (b.panel->getWidth(), 320);
    EXPECT_EQ (b.panel->getHeight(), 200);
    EXPECT_EQ (b.panel->getNumChildComponents(), 0);
    EXPECT_TRUE (b.panel->labels.isEmpty());
    ASSERT_EQ (b.reports.seen.size(), 1u);
    EXPECT_EQ (b.reports.seen[0].first, "Layout XML Format Error");
}

// The load posts its report, and the panel is then destroyed before the messages run; the posted
// report must not reach a sink whose panel is gone.
TEST (LayoutText, AReportForAPanelGoneMeanwhileIsDropped)
{
    int reported = 0;
    {
        CPlayerGUI panel (nullptr);
        // The counter lives outside the block, so the sink would still have somewhere to count if
        // it were called after the panel died.
        panel.setMessageSink ([&reported] (const juce::String&, const juce::String&) { ++reported; });
        panel.loadLayout (withLayout ("<nope/>"));
    }
    EXPECT_TRUE (drainMessages());
    EXPECT_EQ (reported, 0);
}

TEST (LayoutText, HugeTextsStopAtTheWidgetLimit)
{
    std::string layout = "<player>";
    // Writes 500 labels more than the limit; the panel stops building at maxElements and sends no
    // report about the rest.
    for (int i = 0; i < layouttext::maxElements + 500; ++i)
        layout += "<label/>";
    layout += "</player>";
    Built b (layout);
    EXPECT_EQ (b.panel->labels.size(), layouttext::maxElements);
}

// Checks which attributes the panel copies to each widget's properties, with what type and what
// default.
TEST (LayoutText, PropertiesLeftOnWidgets)
{
    struct Case
    {
        const char* element;
        const char* property;
        juce::var expected; // void: the property must be absent
    };
    // Reading the cases: a value that is only a number, with blanks around it, becomes an int;
    // attribute 10 falls back to 60 on 0 or on text that is not a number; a label gets defaults
    // for 5 to 8, with 7 clamped to 0.1..10000; colours become lower-case hex with no prefix, and
    // unreadable ones become "0"; an unknown number such as 99999 and the x of the bounds are not
    // kept; a negative image number on a knob or a negative group mask is dropped.
    const Case cases[] = {
        { "<button 2=\"http://x.example/a\"/>", "2", "http://x.example/a" },
        { "<button 2=\"-1\"/>", "2", "-1" },
        { "<button 2=\"42\"/>", "2", 42 },
        // Blanks around a number are read past, as the integer reader does;
        // a sign or any other character keeps the id a text.
        { "<button 2=\" 42\"/>", "2", 42 },
        { "<meter 2=\"\t33 \"/>", "2", 33 },
        { "<button 2=\"+42\"/>", "2", "+42" },
        { "<button 2=\"4 2\"/>", "2", "4 2" },
        { "<button 2=\" \"/>", "2", " " },
        { "<button 10=\" 64 \"/>", "10", 64 },
        { "<meter 1=\" 5\"/>", "1", 5 },
        { "<vu 11=\" 3 \"/>", "11", 3 },
        { "<label 5=\" 36\"/>", "5", 36 },
        { "<button/>", "2", {} },
        { "<button 10=\"0\"/>", "10", 60 },
        { "<button 10=\"abc\"/>", "10", 60 },
        { "<button 10=\"64\"/>", "10", 64 },
        { "<label/>", "5", 0 },
        { "<label/>", "6", "<Sans-Serif>" },
        { "<label/>", "7", 12.0 },
        { "<label/>", "8", "" },
        { "<label 7=\"1e999\"/>", "7", 10000.0 },
        { "<label 7=\"0\"/>", "7", 0.1 },
        { "<label/>", "3", false },
        { "<button 3=\" yes\"/>", "3", true },
        { "<label 16777957=\"0xff102030\"/>", "16777957", "ff102030" },
        { "<label 16777957=\"#FF102030\"/>", "16777957", "ff102030" },
        { "<label 16777957=\"102030\"/>", "16777957", "102030" },
        { "<label 16777957=\"zz\"/>", "16777957", "0" },
        { "<label 99999=\"ff000000\"/>", "99999", {} },
        { "<vu 11=\"1\"/>", "11", 1 },
        { "<knob 11=\"0\"/>", "11", {} },
        { "<knob 1=\"-1\"/>", "1", {} },
        { "<fader/>", "1", -1 },
        { "<meter 1=\"5\"/>", "1", 5 },
        { "<button 1=\"0\"/>", "1", 0 },
        { "<label 9=\"-1\"/>", "9", {} },
        { "<label 9=\"5\"/>", "9", "5" },
        { "<meter 4=\"-60,6\"/>", "4", "-60,6" },
        { "<label x=\"4\"/>", "x", {} },
    };
    for (const auto& c : cases)
    {
        // Each case is a single element inside a bare player, so the one child at index 0 is the
        // widget under test.
        Built b (std::string ("<player>") + c.element + "</player>");
        ASSERT_EQ (b.panel->getNumChildComponents(), 1) << c.element;
        const auto& properties = b.panel->getChildComponent (0)->getProperties();
        if (c.expected.isVoid())
        {
            EXPECT_FALSE (properties.contains (c.property)) << c.element;
        }
        else
        {
            ASSERT_TRUE (properties.contains (c.property)) << c.element;
            // equalsWithSameType makes the int 42 and the text "42" differ, so the test checks the
            // type of each value as well as the value.
            EXPECT_TRUE (properties[c.property].equalsWithSameType (c.expected))
                << c.element << ": " << properties[c.property].toString() << " vs " << c.expected.toString();
        }
    }
}

TEST (LayoutText, SettingsReachTheWidgets)
{
    {
        // The first label's colour has six digits and so no alpha byte; the second carries its own
        // alpha.
        Built b ("<player><label 16777957=\"102030\" 5=\"36\" 8=\"Hi &amp; bye\"/><label 16777957=\"0x80FF0000\"/></player>");
        // The six-digit colour keeps an alpha of zero: 102030 becomes 0x00102030 and is not made
        // opaque.
        EXPECT_EQ (b.panel->labels[0]->findColour (juce::Label::textColourId).getARGB(), 0x00102030u);
        EXPECT_EQ (b.panel->labels[0]->getJustificationType().getFlags(), 36);
        EXPECT_EQ (b.panel->labels[0]->getText(), "Hi & bye");
        EXPECT_EQ (b.panel->labels[1]->findColour (juce::Label::textColourId).getARGB(), 0x80FF0000u);
    }
    {
        // Attribute 2 is clamped to a MIDI channel 1..16 (0 gives 1, 20 gives 16); the pair in 4
        // is ordered before use, so "95,36" gives the range 36..95, and "-9,300" is clamped to
        // 0..127.
        Built b ("<player><keyboard 2=\"0\" 4=\"95,36\"/><keyboard 2=\"20\" 4=\"61,61\" width=\"100\"/><keyboard 2=\"5\" 4=\"-9,300\"/></player>");
        auto& k = b.panel->keyboards;
        EXPECT_EQ (k[0]->getMidiChannel(), 1);
        EXPECT_EQ (k[0]->getRangeStart(), 36);
        EXPECT_EQ (k[0]->getRangeEnd(), 95);
        EXPECT_EQ (k[1]->getMidiChannel(), 16);
        EXPECT_EQ (k[1]->getRangeStart(), 61);
        // A range of one key (61 to 61) must still give a finite, positive key width, and render
        // then draws it.
        EXPECT_TRUE (std::isfinite (k[1]->getKeyWidth()) && k[1]->getKeyWidth() > 0.0f);
        render (*k[1]);
        EXPECT_EQ (k[2]->getMidiChannel(), 5);
        EXPECT_EQ (k[2]->getRangeStart(), 0);
        EXPECT_EQ (k[2]->getRangeEnd(), 127);
    }
    {
        // The vu element lands in the meters list too, as m[3].
        Built b ("<player><meter 4=\"-60,6\"/><meter 4=\"-20,-30\"/><meter 4=\"0,10\"/><vu 3=\"1\"/><fader 3=\"1\"/><fader/></player>");
        auto& m = b.panel->meters;
        EXPECT_EQ (m[0]->getMinimum(), -60.0f);
        EXPECT_EQ (m[0]->getMaximum(), 6.0f);
        EXPECT_EQ (m[1]->getMinimum(), -20.0f);
        // "-20,-30" keeps -20 as the minimum and gives a maximum of 0, not the two values swapped.
        EXPECT_EQ (m[1]->getMaximum(), 0.0f);
        EXPECT_EQ (m[2]->getMinimum(), 0.0f);
        EXPECT_EQ (m[2]->getMaximum(), 10.0f);
        // The vu's 3="1" turns on opacity mode, and its range, left unset, starts at -20.
        EXPECT_TRUE (m[3]->getOpacityMode());
        EXPECT_EQ (m[3]->getMinimum(), -20.0f);
        // On a fader, 3="1" makes it horizontal; with no 3 it is vertical.
        EXPECT_FALSE (b.panel->faders[0]->isVertical());
        EXPECT_TRUE (b.panel->faders[1]->isVertical());
    }
    {
        Built b ("<player><combo 2=\"4\"/><combo 2=\"102\"/><combo 2=\"999\"/></player>");
        // Attribute 2 picks the list of items: 4 gives five items with "Exponent" at index 4, 102
        // gives sixteen with ids 1..16, and 999 gives none.
        EXPECT_EQ (b.panel->comboBoxes[0]->getNumItems(), 5);
        EXPECT_EQ (b.panel->comboBoxes[0]->getItemText (4), "Exponent");
        EXPECT_EQ (b.panel->comboBoxes[1]->getNumItems(), 16);
        EXPECT_EQ (b.panel->comboBoxes[1]->getItemId (15), 16);
        EXPECT_EQ (b.panel->comboBoxes[2]->getNumItems(), 0);
    }
}

TEST (LayoutText, ImagesAreFoundByNumberAndUnusedOnesDropped)
{
    const auto png = solidPng (4, 8, 0xFF00FF00u);
    // Images 5 and 6 hold malformed texts and 4 is named by no widget; none of them may turn into
    // a kept image.
    const std::string images = "<images><3>" + testkit::memoryBlockText (png) + "</3><4>" + testkit::memoryBlockText (png)
                             + "</4><5>7.broken</5><6>-1.AAAA</6></images>";
    // Fader before the images: not found, built-in thumb.
    Built b ("<player><fader 1=\"3\"/>" + images + "<fader 1=\"3\"/><button 1=\"9\"/></player>");
    // Widgets are resolved while reading the text, so the first fader names image 3 before the
    // images element has been read and falls back to the built-in thumb.
    EXPECT_EQ (b.panel->faders[0]->getThumbWidth(), CBuiltInImages::faderThumbWidth);
    EXPECT_EQ (b.panel->faders[1]->getThumbWidth(), 4);
    // Only image 3 is kept: image 4 is valid but no widget names it, and the button's image 9 does
    // not exist.
    ASSERT_EQ (b.panel->layoutImages.size(), 1);
    EXPECT_EQ (b.panel->getImage (3).getWidth(), 4);
    EXPECT_TRUE (b.panel->getImage (4).isNull());
    EXPECT_TRUE (b.panel->getImage (5).isNull());
}

TEST (LayoutText, GifImagesAreDrawnAsPngOnesAre)
{
    // A background of bands with a clear stripe, and a knob strip of eight
    // 10 x 10 frames, each with a clear top-left corner.
    const int width = 40, height = 30, frames = 8;
    // Columns 16 to 23 of the background are clear; every other column x has band colour
    // frameColour (20 + x / 4), so x = 1 gives band 20 and x = 38 gives band 29. In the strip, row
    // y belongs to frame y / 10, and the top-left 2 by 2 pixels of each frame are clear.
    std::vector<std::uint32_t> background, strip;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            background.push_back (x >= 16 && x < 24 ? 0u : frameColour (20 + x / 4));
    for (int y = 0; y < 10 * frames; ++y)
        for (int x = 0; x < 10; ++x)
            strip.push_back (x < 2 && y % 10 < 2 ? 0u : frameColour (y / 10));

    struct Format { const char* name; testkit::Bytes (*encode) (int, int, const std::vector<std::uint32_t>&); };
    std::vector<juce::Image> pictures;
    // The same pixels are encoded once as PNG and once as GIF, and each panel is built and drawn
    // from its own files.
    for (const auto& format : { Format { "PNG", testkit::pngImage }, Format { "GIF", giftest::fromPixels } })
    {
        const auto stripFile = format.encode (10, 10 * frames, strip);
        const auto backgroundFile = format.encode (width, height, background);
        ASSERT_GT (stripFile.size(), 0u) << format.name;
        Built b ("<player width=\"40\" height=\"30\">" + imagesElement (7, stripFile)
                     + "<knob x=\"5\" y=\"6\" 1=\"7\" 11=\"8\"/></player>",
                 backgroundFile);
        ASSERT_EQ (b.panel->knobs.size(), 1) << format.name;
        auto* knob = dynamic_cast<CKnob*> (b.panel->knobs[0]);
        ASSERT_NE (knob, nullptr) << format.name << ": the strip did not decode";
        // With 11="8" the 80-pixel strip is split into eight frames, so the knob takes the 10 by
        // 10 size of one frame at 5,6.
        EXPECT_EQ (knob->getBounds(), juce::Rectangle<int> (5, 6, 10, 10)) << format.name;
        knob->setValue (1.0, juce::dontSendNotification);
        // A value of 1.0 must pick the last frame, index 7 of 8.
        EXPECT_EQ (knob->getFrameIndex(), frames - 1) << format.name;

        const auto picture = render (*b.panel);
        EXPECT_EQ (pixel (picture, 1, 20), frameColour (20)) << format.name << ": background band";
        EXPECT_EQ (pixel (picture, 38, 1), frameColour (29)) << format.name << ": background band";
        // Pixel 20,25 lies in the clear stripe, so the panel's own colour 0xFF202020 shows through
        // the background.
        EXPECT_EQ (pixel (picture, 20, 25), 0xFF202020u) << format.name << ": the panel's colour through the clear stripe";
        // Pixel 10,11 is inside the knob at 5,6, which shows frame 7 after the value was set to
        // 1.0.
        EXPECT_EQ (pixel (picture, 10, 11), frameColour (frames - 1)) << format.name << ": the knob's last frame";
        // Pixel 5,6 is the knob's clear top-left corner, so the background band under it shows: 5
        // / 4 = 1 gives frameColour (21).
        EXPECT_EQ (pixel (picture, 5, 6), frameColour (21)) << format.name << ": the background through the knob's clear corner";
        pictures.push_back (picture);
    }
    ASSERT_EQ (pictures.size(), 2u);
    // Every pixel of the two pictures is compared, so any difference between GIF and PNG decoding,
    // in colour or in transparency, fails the test.
    int differing = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            differing += pixel (pictures[0], x, y) != pixel (pictures[1], x, y) ? 1 : 0;
    EXPECT_EQ (differing, 0);
}

TEST (LayoutText, BuiltInLayoutGivesTheBuiltInPanel)
{
    // The built-in text must build with no report at all and give the panel, widgets and
    // background checked below.
    Built b (builtInLayoutText);
    EXPECT_TRUE (b.reports.seen.empty());
    EXPECT_EQ (b.panel->getWidth(), 593);
    EXPECT_EQ (b.panel->getHeight(), 242);
    EXPECT_EQ (b.panel->labels.size(), 2);
    EXPECT_EQ (b.panel->keyboards.size(), 1);
    EXPECT_EQ (b.panel->keyboards[0]->getRangeStart(), 36);
    EXPECT_EQ (b.panel->keyboards[0]->getRangeEnd(), 95);
    ASSERT_EQ (b.panel->knobs.size(), 6);
    for (auto* knob : b.panel->knobs)
        EXPECT_EQ (dynamic_cast<CKnob*> (knob), nullptr);
    ASSERT_EQ (b.panel->buttons.size(), 1);
    EXPECT_NE (dynamic_cast<juce::ImageButton*> (b.panel->buttons[0]), nullptr);
    EXPECT_EQ (b.panel->meters.size(), 2);
    EXPECT_EQ (b.panel->backgroundImage.getWidth(), 593);
    EXPECT_EQ (b.panel->backgroundImage.getHeight(), 242);
    EXPECT_EQ (b.panel->knobs[0]->findColour (juce::Slider::rotarySliderOutlineColourId).getARGB(), 0x66dfc4c4u);
}

namespace
{
// A tree as a list: tags, attributes in order (values through the decoded
// ones when a parse result is given), texts.
void flatten (const juce::XmlElement& e, const layouttext::Parsed* parsed, std::vector<juce::String>& out)
{
    // A text node becomes one "text …" entry, so text content takes part in the comparison as tags
    // and attributes do.
    if (e.isTextElement())
    {
        out.push_back ("text " + e.getText());
        return;
    }
    // The opening entry, the attributes in their stored order and a closing ">" after the children
    // make the nesting visible in a flat list, so two trees are equal only if their lists are
    // equal.
    out.push_back ("<" + e.getTagName());
    for (int i = 0; i < e.getNumAttributes(); ++i)
    {
        const auto name = e.getAttributeName (i);
        // With a parse result, the value is read through its decoding; with none, JUCE's own value
        // is taken, so the two sides can be set beside each other.
        out.push_back (name + "=" + (parsed != nullptr ? parsed->attribute (e, name) : e.getStringAttribute (name)));
    }
    for (auto* child : e.getChildIterator())
        flatten (*child, parsed, out);
    out.push_back (">");
}
} // namespace

TEST (LayoutText, EntitiesDecodeAsTheXmlReaderDecodesThem)
{
    // Each text read by the panel and by JUCE's reader alone: the same tree
    // and values, or the same error.
    const std::string texts[] = {
        "<player 8=\"Tom &amp; Jerry &lt;3&gt; &quot;q&quot; &apos;a&apos;\"/>",
        "<player 8=\"&AMP;&Lt;&QUOT;\" 9=\"&amp;5\"/>",
        "<player 8=\"&#65;&#x42;&#X43;&#0;&#1a;&#1234567890123;&#x123456789;\"/>",
        "<player 8=\"&#;x&#xZZ;y\"/>",
        "<player 8=\"&#x\" 9=\"a\"/>",
        "<player 8=\"&foo;&bar baz;z\"/>",
        "<player 8=\"a&b\"/>",
        "<player 8=\"a&amp;b&c\"><label/></player>",
        "<player 8=\"&amp;&amp;",
        "<player><label 8=\"&amp;",
        "<player 8='say \"&amp;\"' 9=\"it&apos;s\"/>",
        "<player 8=\"\x01raw\" 9=\"\x01\" 10=\"\x01" "0\x02&amp;\" 11=\"\x02&amp;\"/>",
        "<player><!-- <label 8=\"&amp;\"/> --><label 8=\"&lt;x\"/>a &amp; b<![CDATA[<label 8=\"&amp;\"/>]]></player>",
        "<player <!-- c --> 8=\"&amp;\" <?pi x=\"&amp;\"?> 9=\"&lt;\"/>",
        "<?xml version=\"1.0\"?>\n<!DOCTYPE player>\n<player 8=\"&amp;\"/>",
        "<player 8=\"\xe9&amp;\xff\"/>",
        "<player>a &foo; b<label 8=\"&gt;\"/></player>",
        "<player>a & b</player>",
        "<player 8=&amp; 9=\"&amp;\"/>",
        "<player 8 = \"&amp;\"  9\n=\n'&lt;' />",
        "<player 8=\"&amp;1\" 8=\"&amp;2\"/>",
        "<player><label 8=\"a\r\n&amp;\tb\"></label ><knob 9=\"&#x31;&#50;\"/></player>",
        "<player><label x=\"1\" 8=\"&amp;\" y/><label 8=\"&amp;\"/></player>",
        "<player 8=\"&amp;\">< 9=\"&amp;\"/></player>",
    };
    // The cases cover named, numeric and broken references, stray ampersands, cut-off texts,
    // quotes of both kinds, raw control and non-UTF-8 bytes, comments, CDATA, processing
    // instructions, a DOCTYPE, odd spacing, repeated attributes and CR LF inside values.
    for (const auto& text : texts)
    {
        const auto parsed = layouttext::parse (text);
        // JUCE's reader gets the same text, turned into a string by the same fromBytes, so only
        // the parsing itself is compared.
        juce::XmlDocument document (layouttext::fromBytes (text));
        const auto expected = document.getDocumentElement();
        // Both readers must accept the text or both reject it; when both reject it the error texts
        // must match word for word.
        ASSERT_EQ (parsed.root != nullptr, expected != nullptr) << text;
        if (expected == nullptr)
        {
            EXPECT_EQ (parsed.error, document.getLastParseError()) << text;
            continue;
        }
        std::vector<juce::String> ours, theirs;
        flatten (*parsed.root, &parsed, ours);
        flatten (*expected, nullptr, theirs);
        EXPECT_EQ (ours, theirs) << text;
    }
}

TEST (LayoutText, DecodedValuesReachTheWidgets)
{
    // The & in the website's query string is written as an entity, so the stored website has to be
    // decoded.
    Built b ("<player website=\"http://a.b/?x=1&amp;y=2\"><label 8=\"a&amp;b &#65;&lt;\"/>"
             "<knob 2=\"&#49;01\" 9=\"&#53;\"/></player>");
    EXPECT_EQ (b.panel->website, "http://a.b/?x=1&y=2");
    ASSERT_EQ (b.panel->labels.size(), 1);
    EXPECT_EQ (b.panel->labels[0]->getText(), "a&b A<");
    ASSERT_EQ (b.panel->knobs.size(), 1);
    // "&#49;01" decodes to "101" before the number check, so the property becomes the int 101
    // rather than text.
    EXPECT_EQ (b.panel->knobs[0]->getProperties()["2"], juce::var (101));
    // The group mask is read from the decoded value too: "&#53;" is "5".
    EXPECT_EQ (b.panel->getGroupMask (b.panel->knobs[0]), juce::BigInteger (5));
}

TEST (LayoutText, ImagesShareOneBudgetAndUnusedOnesAreNeverDecoded)
{
    // The 8192 by 8192 image alone fills the whole budget, so if image 1 were decoded nothing else
    // would fit.
    const auto whole = blackPng (8192, 8192); // the whole budget
    const auto half = blackPng (8192, 4096);
    const auto small = solidPng (4, 4, 0xFF00FF00u);
    auto image = [] (int number, const testkit::Bytes& png) {
        const auto n = std::to_string (number);
        return "<" + n + ">" + testkit::memoryBlockText (png, 76) + "</" + n + ">";
    };
    // Image 1 is named by no widget; decoded, it would leave no room for the others.
    Built b ("<player><images>" + image (1, whole) + image (2, half) + image (3, half) + image (4, small) + image (5, small)
             + "</images><button 1=\"5\"/><fader 1=\"2\"/><meter 1=\"3\"/><vu 1=\"4\"/></player>");

    std::vector<int> kept;
    for (auto& i : b.panel->layoutImages)
        kept.push_back (i.getProperties()->getWithDefault ("path", {}).toString().getIntValue());
    // Images are decoded in the order widgets name them, not in the order they are listed: button
    // 5 (4 by 4), fader 2 (half), meter 3, vu 4. Image 3 is another half, which after image 5's 16
    // pixels and image 2 is 16 pixels over budget, while the 4 by 4 image 4 still fits.
    EXPECT_EQ (kept, (std::vector<int> { 5, 2, 4 }));
    EXPECT_TRUE (b.panel->getImage (1).isNull());
    EXPECT_TRUE (b.panel->getImage (3).isNull()) << "beyond the budget: absent, as a damaged image is";
    EXPECT_EQ (b.panel->faders[0]->getThumbWidth(), 8192);
    // Running out of budget sends no report.
    EXPECT_TRUE (b.reports.seen.empty());

    // The next rebuild has the whole budget again.
    b.panel->loadLayout (withLayout ("<player><images>" + image (1, whole) + "</images><fader 1=\"1\"/></player>"));
    EXPECT_EQ (b.panel->faders[0]->getThumbWidth(), 8192);
}

TEST (LayoutText, AttributeValueReaders)
{
    struct IntCase { const char* text; int value; };
    // readInteger skips leading blanks, accepts a sign, stops at the first non-digit, gives 0 when
    // there is no number and clamps to the int range.
    for (const auto& c : { IntCase { " 42abc", 42 }, IntCase { "-7", -7 }, IntCase { "+3", 3 }, IntCase { "x1", 0 },
                           IntCase { "", 0 }, IntCase { "99999999999", 2147483647 }, IntCase { "-99999999999", -2147483647 - 1 } })
        EXPECT_EQ (layouttext::readInteger (c.text), c.value) << c.text;

    struct FlagCase { const char* text; bool value; };
    // readFlag accepts "1", "true" and "yes" in any case, with leading blanks; anything else, the
    // empty text included, is false.
    for (const auto& c : { FlagCase { "1", true }, FlagCase { " true", true }, FlagCase { "Yes", true }, FlagCase { "0", false },
                           FlagCase { "false", false }, FlagCase { "", false }, FlagCase { "n", false } })
        EXPECT_EQ (layouttext::readFlag (c.text), c.value) << c.text;

    struct ColourCase { const char* text; juce::uint32 value; };
    // readColour accepts an optional "0x" or "#", keeps six digits with an alpha of zero, keeps
    // the low eight digits of a longer text (so 123456789a gives 0x3456789a) and gives 0 for text
    // that is not hex.
    for (const auto& c : { ColourCase { "ff102030", 0xff102030u }, ColourCase { "0xFF102030", 0xff102030u },
                           ColourCase { "#ff102030", 0xff102030u }, ColourCase { "102030", 0x00102030u },
                           ColourCase { "123456789a", 0x3456789au }, ColourCase { "no", 0u } })
        EXPECT_EQ (layouttext::readColour (c.text), c.value) << c.text;

    EXPECT_EQ (layouttext::readPair ("36,95"), std::make_pair (36, 95));
    // A pair with no comma gives 0 as its second value.
    EXPECT_EQ (layouttext::readPair ("-60"), std::make_pair (-60, 0));
    // The text stops at the first zero byte, so "tail" is dropped; the byte 0xe9, which is not
    // valid UTF-8, is taken as the character of that value and comes back as é.
    EXPECT_EQ (layouttext::fromBytes (std::string ("a\xe9z\0tail", 8)), juce::String (juce::CharPointer_UTF8 ("a\xc3\xa9z")));
}

TEST (GroupMask, IndicesOfAMask)
{
    // When the mask names no existing group, the selected index is used if it is not negative: "8"
    // sets only bit 3, which 3 groups do not reach, so selected 1 gives {1}, and selected -1 gives
    // nothing.
    struct Case { const char* mask; int numGroups; int selected; std::vector<int> expected; };
    // Characters that are not digits are skipped, so "-3" reads as 3 and gives groups 0 and 1.
    const Case cases[] = {
        { "5", 3, 1, { 0, 2 } },
        { "-3", 3, 2, { 0, 1 } },
        { "8", 3, 1, { 1 } },
        { "8", 3, -1, {} },
        { "", 3, 2, { 2 } },
        { "7", 0, -1, {} },
    };
    for (const auto& c : cases)
    {
        const auto indices = CPlayerGUI::groupIndicesForMask (CPlayerGUI::parseGroupMask (c.mask), c.numGroups, c.selected);
        EXPECT_EQ (std::vector<int> (indices.begin(), indices.end()), c.expected) << c.mask;
    }
    // 2^128 - 1: the first 128 of 130 groups.
    EXPECT_EQ (CPlayerGUI::groupIndicesForMask (CPlayerGUI::parseGroupMask ("340282366920938463463374607431768211455"), 130, 0).size(), 128);
    // A mask of a million digits is read only as far as any group can reach.
    const auto huge = juce::String::repeatedString ("9", 1000000);
    EXPECT_GT (CPlayerGUI::parseGroupMask (huge).getHighestBit(), 0);

    // The low bits come from the last digits: leading digits beyond what
    // reaches a group change nothing, whatever they are.
    struct LongCase { juce::String mask; int numGroups; std::vector<int> expected; };
    const auto zeros = juce::String::repeatedString ("0", 5000);
    const LongCase longCases[] = {
        { zeros + "5", 3, { 0, 2 } },
        { "1" + zeros + "3", 3, { 0, 1 } }, // 10^5001 is a multiple of 2^5001
        { "7" + juce::String::repeatedString ("0", 4095) + "1", 8, { 0 } },
        { "1x2", 5, { 2, 3 } },
        { "--12--", 5, { 2, 3 } },
    };
    for (const auto& c : longCases)
    {
        const auto indices = CPlayerGUI::groupIndicesForMask (CPlayerGUI::parseGroupMask (c.mask), c.numGroups, -1);
        EXPECT_EQ (std::vector<int> (indices.begin(), indices.end()), c.expected) << c.mask.substring (0, 40);
    }

    // Against arbitrary-precision reading, for masks short and long.
    juce::Random random (24);
    for (const int digits : { 1, 18, 19, 20, 38, 39, 40, 300, 1233, 1234, 4095, 4096, 4097, 6000 })
    {
        juce::String mask;
        for (int i = 0; i < digits; ++i)
            mask += juce::String::charToString (static_cast<juce::juce_wchar> ('0' + random.nextInt (10)));
        juce::BigInteger exact;
        exact.parseString (mask, 10);
        const auto read = CPlayerGUI::parseGroupMask (mask);
        // Only the bits below maxMaskGroups are compared, since the reader is not required to keep
        // any higher ones.
        for (int bit = 0; bit < layouttext::maxMaskGroups; ++bit)
            ASSERT_EQ (read[bit], exact[bit]) << digits << " digits, bit " << bit;
    }

    // Groups from index maxMaskGroups on cannot be named: 2^4096 + 2^5.
    juce::BigInteger beyond;
    // The mask sets bit maxMaskGroups and bit 5; with ten more groups than the limit, only group 5
    // is named.
    beyond.setBit (layouttext::maxMaskGroups);
    beyond.setBit (5);
    const auto named = CPlayerGUI::groupIndicesForMask (CPlayerGUI::parseGroupMask (beyond.toString (10)),
                                                        layouttext::maxMaskGroups + 10, -1);
    EXPECT_EQ (std::vector<int> (named.begin(), named.end()), std::vector<int> { 5 });

    Built b ("<player><label 9=\"6\"/><label/></player>");
    EXPECT_EQ (b.panel->getGroupMask (b.panel->labels[0]), juce::BigInteger (6));
    // A widget with no attribute 9 has an empty mask rather than a missing one.
    EXPECT_TRUE (b.panel->getGroupMask (b.panel->labels[1]).isZero());
}

TEST (GroupMask, DecibelMapping)
{
    struct Case { float x, minDb, maxDb, decibels; };
    // The mapping is linear between the two limits: 0.5 between -60 and 0 dB is -30 dB, and the
    // reverse mapping must return each x.
    for (const auto& c : { Case { 1.0f, -30.0f, 6.0f, 6.0f }, Case { 0.0f, -30.0f, 6.0f, -30.0f }, Case { 0.0f, -60.0f, 0.0f, -60.0f },
                           Case { 1.0f, -60.0f, 0.0f, 0.0f }, Case { 0.5f, -60.0f, 0.0f, -30.0f } })
    {
        EXPECT_FLOAT_EQ (CZSPGUI::valueToDecibels (c.x, c.minDb, c.maxDb), c.decibels);
        EXPECT_FLOAT_EQ (CZSPGUI::decibelsToValue (c.decibels, c.minDb, c.maxDb), c.x);
    }
    // 0 dB between -30 and 6 lies 30 of 36 dB up the range, so the value is 5/6.
    EXPECT_FLOAT_EQ (CZSPGUI::decibelsToValue (0.0f, -30.0f, 6.0f), 5.0f / 6.0f);
    // Equal limits leave a range of zero to divide by, and the result must still be finite.
    EXPECT_TRUE (std::isfinite (CZSPGUI::decibelsToValue (0.0f, -6.0f, -6.0f)));
}

TEST (LayoutText, ImageButtonsShowTheHalvesOfTheirStrip)
{
    // Left half red, right half green, and a blue last column that an odd
    // width leaves out.
    std::vector<std::uint32_t> pixels (35 * 17);
    for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 35; ++x)
            pixels[static_cast<std::size_t> (y * 35 + x)] = x == 34 ? 0xFF0000FFu : x < 17 ? 0xFFFF0000u : 0xFF00FF00u;
    const auto strip = testkit::pngImage (35, 17, pixels);

    struct Case { const char* button; bool toggled; std::uint32_t centre; };
    const Case cases[] = {
        { "<button 1=\"1\" width=\"34\" height=\"34\" 3=\"1\"/>", false, 0xFFFF0000u },
        { "<button 1=\"1\" width=\"34\" height=\"34\" 3=\"1\"/>", true, 0xFF00FF00u },
    };
    for (const auto& c : cases)
    {
        Built b ("<player>" + imagesElement (1, strip) + c.button + "</player>");
        ASSERT_EQ (b.panel->buttons.size(), 1);
        auto* button = b.panel->buttons[0];
        button->setToggleState (c.toggled, juce::dontSendNotification);
        const auto picture = render (*button);
        EXPECT_EQ (pixel (picture, 17, 17), c.centre) << c.toggled;
        EXPECT_EQ (pixel (picture, 30, 17), c.centre) << c.toggled;
        // Only the blue byte is checked, and it must be zero, so no blue from column 34 reaches
        // the button's right edge.
        EXPECT_EQ (pixel (picture, 33, 17) & 0xFFu, 0u) << "the strip's last column shows";
    }

    // A strip the layout does not hold: the built-in one, whose halves differ.
    Built builtIn ("<player><button 1=\"4\" width=\"17\" height=\"17\"/></player>");
    auto* button = builtIn.panel->buttons[0];
    const auto normal = pixel (render (*button), 8, 8);
    button->setToggleState (true, juce::dontSendNotification);
    EXPECT_NE (pixel (render (*button), 8, 8), normal);
}
