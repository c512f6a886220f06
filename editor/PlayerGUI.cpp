/*
 * Builds the player panel from a CPanelSnapshot. loadLayout clears the old widgets, sets the
 * background, parses the layout text and turns each child of the player root into a control,
 * copying each attribute into the control and into its component properties. Image entries are
 * listed first and decoded only when a widget asks for one, within a pixel budget shared by the
 * whole panel; images that no widget names are dropped at the end. The file-scope reading pointer
 * and imageSources are set only while loadLayout runs. Errors go through report, which defers them
 * to the message loop.
 */
#include "editor/PlayerGUI.h"

#include "editor/ImageDecoding.h"
#include "editor/LayoutText.h"
#include "editor/ZSPGUI.h"

#include <cmath>

namespace
{
using namespace layouttext;

// The layout being read: attribute values come from it with their entities
// decoded. Set only while a rebuild runs, on the message thread.
const layouttext::Parsed* reading = nullptr;

// Outside a rebuild there is no decoded table, so the raw XML value is read.
juce::String attribute (const juce::XmlElement& e, const juce::String& name)
{
    return reading != nullptr ? reading->attribute (e, name) : e.getStringAttribute (name);
}

int integerAttribute (const juce::XmlElement& e, const char* name, int fallback)
{
    // A present attribute without digits reads as 0, not as the fallback.
    return e.hasAttribute (name) ? readInteger (attribute (e, name)) : fallback;
}

bool tagIs (const juce::XmlElement& e, const char* tag)
{
    return e.getTagName().equalsIgnoreCase (tag);
}

void setProperty (juce::Component& c, const char* name, const juce::var& value)
{
    c.getProperties().set (name, value);
}
} // namespace

CPlayerGUI::CPlayerGUI (CZSPGUI* ownerEditor) : editor (ownerEditor)
{
    // Every keyboard on the panel shares keyboardState, so the editor hears notes played on any of
    // them.
    if (editor != nullptr)
        keyboardState.addListener (editor);
    // A panel whose first layout fails keeps a usable size.
    setSize (600, 250);
}

CPlayerGUI::~CPlayerGUI()
{
    // Children are detached before clearControls empties the lists that hold the widgets.
    removeAllChildren();
    clearControls();
    if (editor != nullptr)
        keyboardState.removeListener (editor);
}

const juce::Array<int>& CPlayerGUI::settableColourIds()
{
    // The colour attribute for each of these ids is named id + 100 in decimal, as applyColours
    // reads it.
    static const juce::Array<int> ids {
        juce::Slider::rotarySliderOutlineColourId, juce::Slider::rotarySliderFillColourId,
        juce::TextButton::buttonColourId, juce::TextButton::buttonOnColourId, juce::Label::textColourId,
        juce::MidiKeyboardComponent::whiteNoteColourId, juce::MidiKeyboardComponent::blackNoteColourId,
        juce::MidiKeyboardComponent::mouseOverKeyOverlayColourId, juce::MidiKeyboardComponent::keyDownOverlayColourId,
        juce::MidiKeyboardComponent::keySeparatorLineColourId, juce::ComboBox::textColourId,
        juce::ComboBox::outlineColourId, juce::ComboBox::buttonColourId, juce::ComboBox::arrowColourId,
        juce::ComboBox::backgroundColourId
    };
    return ids;
}

namespace
{
CPlayerGUI::MessageSink& defaultSink()
{
    static CPlayerGUI::MessageSink sink;
    return sink;
}
} // namespace

void CPlayerGUI::setDefaultMessageSink (MessageSink sink)
{
    // Used by every panel that has no messageSink of its own.
    defaultSink() = std::move (sink);
}

void CPlayerGUI::report (const juce::String& title, const juce::String& message)
{
    // Shown only after the current call has returned, never waited for: a
    // host may build the editor on its own thread while it holds the message
    // thread parked (JUCE's VST3 wrapper on Linux creates the view under the
    // message-manager lock), and even an asynchronous message box waits for
    // that thread to put its window up. A report for a panel gone by then is
    // dropped.
    juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<CPlayerGUI> (this), title, message] {
        if (safe == nullptr)
            return;
        if (safe->messageSink)
            safe->messageSink (title, message);
        else if (defaultSink())
            defaultSink() (title, message);
        else
            juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::NoIcon, title, message);
    });
}

void CPlayerGUI::loadLayout (const CPanelSnapshot& instrument)
{
    // Old widgets, masks and images go first, so a layout that fails to parse leaves an empty
    // panel over the new background, at its previous size.
    removeWidgets();
    // Each rebuild starts a fresh pixel budget for the layout's images.
    pixelsLeft = editorimages::layoutPixelBudget;
    const bool ownImage = applyBackground (instrument);

    const auto parsed = layouttext::parse (instrument.layout);
    // The guard puts the previous value back on every return, so a rebuild started inside another
    // restores the outer table.
    const auto* readingBefore = reading;
    reading = &parsed;
    const juce::ScopeGuard stopReading { [readingBefore] { reading = readingBefore; } };
    ImageSources sources;
    imageSources = &sources;
    // sources dies with this call; the guard makes later layoutImage calls fall back to the images
    // already kept.
    const juce::ScopeGuard noSources { [this] { imageSources = nullptr; } };
    const auto* root = findPlayerRoot (parsed);
    if (root == nullptr)
    {
        repaint();
        return;
    }

    // Widgets are added after the panel size is set. Menu colours and image clean-up run once
    // every widget has recorded its properties.
    applyPanelAttributes (*root, ownImage);
    addWidgets (*root, sources);
    applyMenuColours();
    removeUnusedImages();
    repaint();
}

void CPlayerGUI::removeWidgets()
{
    // Back to front, so removing a child does not shift the indices still to visit.
    for (int i = getNumChildComponents(); --i >= 0;)
        removeChildComponent (i);
    clearControls();
}

bool CPlayerGUI::applyBackground (const CPanelSnapshot& instrument)
{
    colour = instrument.colour;
    // A panel colour with any transparency leaves the panel non-opaque, so its parent paints
    // behind it.
    setOpaque (juce::Colour (colour).isOpaque());

    const bool ownImage = ! instrument.image.empty();
    // The returned flag says whether the instrument brought its own image; the root's
    // double-resolution flag applies only then.
    backgroundImage = ownImage ? editorimages::decodeImage (instrument.image.data(), instrument.image.size())
                               : builtIns->background();
    return ownImage;
}

const juce::XmlElement* CPlayerGUI::findPlayerRoot (const layouttext::Parsed& parsed)
{
    if (parsed.root == nullptr)
    {
        report ("Layout XML Format Error", parsed.error);
        return nullptr;
    }
    const auto& root = *parsed.root;
    // The tag is compared without regard to case, so <Player> is accepted.
    if (! tagIs (root, "player"))
    {
        report ("Zarvel Sampler Player", "No Player Node found");
        return nullptr;
    }
    return &root;
}

void CPlayerGUI::applyPanelAttributes (const juce::XmlElement& root, bool ownImage)
{
    // Missing sizes default to 600 by 250; every size is held between minPanelSide and
    // maxPanelSide.
    setSize (juce::jlimit (minPanelSide, maxPanelSide, integerAttribute (root, "width", 600)),
             juce::jlimit (minPanelSide, maxPanelSide, integerAttribute (root, "height", 250)));
    website = attribute (root, "website");
    if (ownImage && backgroundImage.isValid())
        backgroundImage.getProperties()->set (key::doubleResolution, readFlag (attribute (root, key::doubleResolution)));
}

void CPlayerGUI::addWidgets (const juce::XmlElement& root, ImageSources& sources)
{
    // One count covers image entries and widgets together. A break inside the image list ends only
    // that list; the next widget then finds the count past maxElements and ends the outer loop.
    int elements = 0;
    for (auto* child : root.getChildIterator())
    {
        if (tagIs (*child, "images"))
        {
            // Decoded only when a widget asks for them (layoutImage).
            for (auto* imageElement : child->getChildIterator())
            {
                if (++elements > maxElements)
                    break;
                // The number comes from the tag name: <3> gives 3, and a tag without leading
                // digits gives 0.
                sources.push_back ({ readInteger (imageElement->getTagName()), imageElement });
            }
            continue;
        }

        // Unknown tags also count toward the limit, though createControl makes nothing of them.
        if (++elements > maxElements)
            break;
        addWidget (*child);
    }
}

void CPlayerGUI::addWidget (const juce::XmlElement& element)
{
    auto* widget = createControl (element);
    if (widget == nullptr)
        return;
    // Unlike the panel, a widget defaults to 50 by 50.
    applyBounds (*widget, element, 50, 50);
    applyJustification (*widget, element);
    applyFont (*widget, element);
    applyRange (*widget, element);
    applyNote (*widget, element);
    applyColours (*widget, element);
    applyText (*widget, element);
    applyToggle (*widget, element);
    // The control id is applied after the other steps. A combo box has already had it applied in
    // createComboBox and gets it again here.
    applyControlId (*widget, element);
    applyFrameCount (*widget, element);
    widget->setVisible (true);
    // Index -1 puts each widget on top, so a later element covers an earlier one that overlaps it.
    addChildComponent (widget, -1);
}

// Menus take the panel's colour, process-wide, unless it is transparent.
void CPlayerGUI::applyMenuColours()
{
    const juce::Colour c (colour);
    if (c.getAlpha() != 0)
    {
        // The default look and feel is process-wide, so the colour set here reaches every popup
        // menu that uses it.
        auto& lf = juce::LookAndFeel::getDefaultLookAndFeel();
        lf.setColour (juce::PopupMenu::highlightedBackgroundColourId, c);
        lf.setColour (juce::PopupMenu::highlightedTextColourId, c.contrasting (1.0f));
    }
}

juce::Component* CPlayerGUI::createControl (const juce::XmlElement& element)
{
    // Read for every tag, -1 when absent; only knobs, buttons, faders and meters use it.
    const int n = integerAttribute (element, key::image, -1);

    if (tagIs (element, "Label"))
        return createLabel();
    if (tagIs (element, "keyboard"))
        return keyboards.add (new CPlayerKeyboard (keyboardState));
    if (tagIs (element, "knob"))
        return createKnob (n);
    if (tagIs (element, "Combo"))
        return createComboBox (element);
    if (tagIs (element, "Button"))
        return createButton (n);
    if (tagIs (element, "fader"))
        return createFader (n);
    if (tagIs (element, "meter"))
        return createLevelMeter (n);
    if (tagIs (element, "vu"))
        return createVUMeter (n);
    // An unknown tag makes no widget, and addWidget skips the element.
    return nullptr;
}

juce::Label* CPlayerGUI::createLabel()
{
    auto* label = labels.add (new juce::Label());
    if (editor != nullptr)
        label->addMouseListener (editor, false);
    return label;
}

juce::Slider* CPlayerGUI::createKnob (int n)
{
    // -1 means no image. A number that names no decodable image also ends in a plain slider.
    const auto image = n == -1 ? juce::Image() : layoutImage (n);
    juce::Slider* knob;
    if (image.isValid())
    {
        auto* filmStrip = new CKnob();
        filmStrip->setImage (image);
        knob = filmStrip;
        // Only a film-strip knob records its image number, so only then does removeUnusedImages
        // keep that image.
        knob->getProperties().set (key::image, n);
    }
    else
    {
        // No picture to draw frames from: a plain rotary control.
        knob = new juce::Slider (juce::Slider::RotaryVerticalDrag, juce::Slider::NoTextBox);
        knob->setRange (0.0, 1.0, 0.0);
        knob->getProperties().remove (key::image);
    }
    knobs.add (knob);
    if (editor != nullptr)
        knob->addListener (editor);
    return knob;
}

// Its items follow its id, so the id is applied first.
juce::ComboBox* CPlayerGUI::createComboBox (const juce::XmlElement& element)
{
    auto* box = comboBoxes.add (new juce::ComboBox());
    applyControlId (*box, element);
    // The items depend on an integer id; a text id, or no id, gives -1 and an empty list.
    fillComboBox (*box, box->getProperties()[key::controlId].isInt() ? static_cast<int> (box->getProperties()[key::controlId]) : -1);
    if (editor != nullptr)
        box->addListener (editor);
    return box;
}

juce::Button* CPlayerGUI::createButton (int n)
{
    juce::Button* button;
    if (n == -1)
    {
        button = new juce::TextButton();
        button->getProperties().remove (key::image);
    }
    else
    {
        auto strip = layoutImage (n);
        if (strip.isNull())
            strip = builtIns->buttonStrip();
        // The strip holds two states side by side: a 120x40 strip gives a 60x40 normal image from
        // the left half and a down image from the right. A strip one pixel wide gives no images.
        const int half = strip.getWidth() / 2, h = strip.getHeight();
        auto* imageButton = new juce::ImageButton ("button");
        const juce::Image normal = half > 0 ? strip.getClippedImage ({ 0, 0, half, h }) : juce::Image();
        const juce::Image down = half > 0 ? strip.getClippedImage ({ half, 0, half, h }) : juce::Image();
        imageButton->setImages (false, true, true, normal, 1.0f, juce::Colours::transparentBlack, juce::Image(), 1.0f,
                                juce::Colours::transparentBlack, down, 1.0f, juce::Colours::transparentBlack, 0.0f);
        button = imageButton;
        button->getProperties().set (key::image, n);
    }
    buttons.add (button);
    if (editor != nullptr)
        button->addListener (editor);
    return button;
}

RFader* CPlayerGUI::createFader (int n)
{
    auto* fader = faders.add (new RFader());
    auto image = layoutImage (n);
    // A missing or undecodable image gives the built-in thumb; the number is recorded either way.
    fader->setImage (image.isValid() ? image : builtIns->faderThumb());
    fader->delegate = editor;
    fader->getProperties().set (key::image, n);
    return fader;
}

RLevelMeter* CPlayerGUI::createLevelMeter (int n)
{
    auto image = layoutImage (n);
    auto* meter = meters.add (new RLevelMeter (image.isValid() ? image : builtIns->meterBar()));
    meter->getProperties().set (key::image, n);
    return meter;
}

RLevelMeter* CPlayerGUI::createVUMeter (int n)
{
    auto image = layoutImage (n);
    auto* meter = meters.add (new RVUMeter (image.isValid() ? image : builtIns->vuStrip()));
    meter->getProperties().set (key::image, n);
    return meter;
}

void CPlayerGUI::applyBounds (juce::Component& c, const juce::XmlElement& e, int defaultWidth, int defaultHeight)
{
    // Positions may go down to -maxPanelSide; sizes are held between 0 and maxPanelSide.
    c.setBounds (juce::jlimit (-maxPanelSide, maxPanelSide, integerAttribute (e, "x", 0)),
                 juce::jlimit (-maxPanelSide, maxPanelSide, integerAttribute (e, "y", 0)),
                 juce::jlimit (0, maxPanelSide, integerAttribute (e, "width", defaultWidth)),
                 juce::jlimit (0, maxPanelSide, integerAttribute (e, "height", defaultHeight)));
}

void CPlayerGUI::applyJustification (juce::Component& c, const juce::XmlElement& e)
{
    if (auto* label = dynamic_cast<juce::Label*> (&c))
    {
        const int flags = integerAttribute (e, key::justification, 0);
        // The number is passed as it stands as Justification flags and recorded the same way.
        label->setJustificationType (juce::Justification (flags));
        setProperty (c, key::justification, flags);
    }
}

void CPlayerGUI::applyFont (juce::Component& c, const juce::XmlElement& e)
{
    // <Sans-Serif> is JUCE's name for its default sans-serif typeface.
    const auto typeface = e.hasAttribute (key::typeface) ? attribute (e, key::typeface) : juce::String ("<Sans-Serif>");
    double height = e.hasAttribute (key::fontHeight) ? attribute (e, key::fontHeight).getDoubleValue() : 12.0;
    // A height that parses as NaN falls back to 12; any other height is held between 0.1 and
    // 10000. Only labels take the font, but every widget records both values.
    height = std::isnan (height) ? 12.0 : juce::jlimit (0.1, 10000.0, height);

    if (auto* label = dynamic_cast<juce::Label*> (&c))
        label->setFont (juce::Font (typeface, "Regular", static_cast<float> (height)));
    setProperty (c, key::typeface, typeface);
    setProperty (c, key::fontHeight, height);
}

void CPlayerGUI::applyRange (juce::Component& c, const juce::XmlElement& e)
{
    const auto text = attribute (e, key::range);
    if (text.isEmpty())
        return;

    // readPair reads "24,96" as 24 and 96, and "60" as 60 and 0.
    const auto [first, second] = readPair (text);
    if (auto* keyboard = dynamic_cast<juce::MidiKeyboardComponent*> (&c))
    {
        // Ordered, so a reversed range shows the same keys.
        const int a = juce::jlimit (0, 127, first), b = juce::jlimit (0, 127, second);
        keyboard->setAvailableRange (juce::jmin (a, b), juce::jmax (a, b));
    }
    else if (auto* meter = dynamic_cast<RLevelMeter*> (&c))
    {
        // Minimum goes first, because setMaximum takes only a value above the current minimum.
        // "-40,-10" gives -40 to -10, while "0,-30" sets the minimum to 0 and leaves the maximum
        // where it was.
        meter->setMinimum (static_cast<float> (first));
        meter->setMaximum (static_cast<float> (second));
    }
    setProperty (c, key::range, text);
}

void CPlayerGUI::applyNote (juce::Component& c, const juce::XmlElement& e)
{
    const auto text = attribute (e, key::note);
    if (dynamic_cast<juce::Button*> (&c) == nullptr || text.isEmpty())
        return;
    const int note = readInteger (text);
    // Only buttons take a note. A value that reads as 0, including text without digits, becomes
    // 60.
    setProperty (c, key::note, note == 0 ? 60 : note);
}

void CPlayerGUI::applyColours (juce::Component& c, const juce::XmlElement& e)
{
    for (const int id : settableColourIds())
    {
        const auto name = juce::String (id + 100);
        const auto text = attribute (e, name);
        if (text.isEmpty())
            continue;
        // The value is ARGB with alpha in the top byte, so six digits such as FF0000 give a fully
        // transparent colour. It is stored back as lower-case hex, for example ffff0000.
        const auto value = readColour (text);
        c.setColour (id, juce::Colour (value));
        c.getProperties().set (name, juce::String::toHexString (static_cast<juce::int64> (value)));
    }
}

void CPlayerGUI::applyText (juce::Component& c, const juce::XmlElement& e)
{
    const auto text = attribute (e, key::text);
    if (auto* button = dynamic_cast<juce::Button*> (&c))
        button->setButtonText (text);
    else if (auto* label = dynamic_cast<juce::Label*> (&c))
        label->setText (text, juce::dontSendNotification);
    // Recorded for every widget, and empty when the attribute is absent.
    setProperty (c, key::text, text);
}

void CPlayerGUI::applyToggle (juce::Component& c, const juce::XmlElement& e)
{
    // One flag whose meaning depends on the widget type; an absent flag reads as false. For a
    // fader, true makes it horizontal.
    const bool flag = readFlag (attribute (e, key::option));
    if (auto* button = dynamic_cast<juce::Button*> (&c))
        button->setClickingTogglesState (flag);
    else if (auto* keyboard = dynamic_cast<CPlayerKeyboard*> (&c))
        keyboard->setShowNoteNames (flag);
    else if (auto* meter = dynamic_cast<RLevelMeter*> (&c))
        meter->setOpacityMode (flag);
    else if (auto* fader = dynamic_cast<RFader*> (&c))
        fader->setVertical (! flag);
    setProperty (c, key::option, flag);
}

void CPlayerGUI::applyControlId (juce::Component& c, const juce::XmlElement& e)
{
    const auto id = attribute (e, key::controlId);
    if (isIntegerId (id))
    {
        // An id of " 3 " gives 3. For a keyboard the id is also the MIDI channel, held to 1..16,
        // so 20 plays on channel 16.
        const int value = readInteger (id);
        setProperty (c, key::controlId, value);
        if (auto* keyboard = dynamic_cast<juce::MidiKeyboardComponent*> (&c))
        {
            // A new channel releases the keys held on the old one first.
            keyboard->setMidiChannel (juce::jlimit (1, 16, value));
        }
    }
    else if (id.isNotEmpty())
    {
        setProperty (c, key::controlId, id);
    }

    // An absent mask reads as "-1", meaning no mask: the widget gets no groupMasks entry, and
    // getGroupMask returns an empty mask.
    const auto mask = e.hasAttribute (key::groupMask) ? attribute (e, key::groupMask) : juce::String ("-1");
    if (mask != "-1")
    {
        setProperty (c, key::groupMask, mask);
        groupMasks[&c] = parseGroupMask (mask);
    }
}

void CPlayerGUI::applyFrameCount (juce::Component& c, const juce::XmlElement& e)
{
    const int count = integerAttribute (e, key::frameCount, 0);
    if (auto* vu = dynamic_cast<RVUMeter*> (&c))
    {
        // A VU strip needs at least two frames, while a knob takes one or more. The property is
        // stored only for a non-zero count.
        if (count >= 2)
            vu->setNumFrames (count);
    }
    else if (auto* knob = dynamic_cast<CKnob*> (&c))
    {
        if (count >= 1)
            knob->setNumFrames (count);
    }
    if (count != 0)
        setProperty (c, key::frameCount, count);
}

juce::Image CPlayerGUI::layoutImage (int number)
{
    // Outside a rebuild, only images already kept in layoutImages can be found.
    if (imageSources == nullptr)
        return getImage (number);

    // The first image of that number that decodes within what is left of the
    // panel's budget; one that does not is absent, as a damaged one is.
    for (auto& source : *imageSources)
    {
        if (source.number != number)
            continue;
        // Each source is decoded at most once per rebuild. When two entries share a number, the
        // later one is tried only if the earlier one fails.
        if (! source.tried)
        {
            source.tried = true;
            const auto bytes = editorimages::parseMemoryBlockText (source.element->getAllSubText());
            if (bytes)
                source.image = editorimages::decodeImage (bytes->data(), bytes->size(), pixelsLeft);
            if (source.image.isValid())
            {
                pixelsLeft -= static_cast<std::int64_t> (source.image.getWidth()) * source.image.getHeight();
                // The tag name is kept as "path"; getImage and removeUnusedImages read the number
                // back from it.
                source.image.getProperties()->set ("path", source.element->getTagName());
                source.image.getProperties()->set (key::doubleResolution, readFlag (attribute (*source.element, key::doubleResolution)));
                layoutImages.add (source.image);
            }
        }
        if (source.image.isValid())
            return source.image;
    }
    return {};
}

juce::Image CPlayerGUI::getImage (int number) const
{
    for (const auto& image : layoutImages)
    {
        // getProperties is non-const, hence the cast on images from the const list.
        auto* properties = const_cast<juce::Image&> (image).getProperties();
        if (properties != nullptr && readInteger (properties->getWithDefault ("path", {}).toString()) == number)
            return image;
    }
    return {};
}

void CPlayerGUI::removeUnusedImages()
{
    auto usedBy = [] (const auto& widgets, int number) {
        for (auto* w : widgets)
            if (w->getProperties().contains (key::image) && static_cast<int> (w->getProperties()[key::image]) == number)
                return true;
        return false;
    };

    juce::Array<juce::Image> unused;
    for (const auto& image : layoutImages)
    {
        const int number = readInteger (const_cast<juce::Image&> (image).getProperties()->getWithDefault ("path", {}).toString());
        // Only knobs, buttons, meters and faders record an image number; an image that none of
        // them names is dropped from layoutImages.
        if (! (usedBy (knobs, number) || usedBy (buttons, number) || usedBy (meters, number) || usedBy (faders, number)))
            unused.add (image);
    }
    for (const auto& image : unused)
        layoutImages.removeFirstMatchingValue (image);
    layoutImages.minimiseStorageOverheads();
}

void CPlayerGUI::clearControls()
{
    // Masks are keyed by widget pointer, so they are cleared together with the widgets.
    groupMasks.clear();
    knobs.clear();
    comboBoxes.clear();
    buttons.clear();
    layoutImages.clear();
    labels.clear();
    keyboards.clear();
    faders.clear();
    meters.clear();
}

juce::BigInteger CPlayerGUI::getGroupMask (const juce::Component* widget) const
{
    const auto found = groupMasks.find (widget);
    return found == groupMasks.end() ? juce::BigInteger() : found->second;
}

juce::BigInteger CPlayerGUI::parseGroupMask (const juce::String& text)
{
    return readGroupMask (text);
}

juce::Array<int> CPlayerGUI::groupIndicesForMask (const juce::BigInteger& mask, int numGroups, int selectedGroup)
{
    juce::Array<int> indices;
    // Bits at or above numGroups are ignored: mask 101 in binary over 4 groups gives 0 and 2. A
    // mask naming no existing group, such as bit 4 alone, falls back to the selected group when it
    // is in range, and gives nothing otherwise.
    for (int i = 0; i < numGroups; ++i)
        if (mask[i])
            indices.add (i);
    if (indices.isEmpty() && selectedGroup >= 0 && selectedGroup < numGroups)
        indices.add (selectedGroup);
    return indices;
}

void CPlayerGUI::fillComboBox (juce::ComboBox& box, int controlId)
{
    static const char* const divisions[] = { "Use time", "1/1", "1/2", "1/4", "1/8", "1/16", "1/32", "1/64",
                                             "1/2 Triplet (1/3)", "1/4 Triplet (1/6)", "1/8 Triplet (1/12)",
                                             "1/16 Triplet (1/24)", "1/32 Triplet (1/48)", "1/64 Triplet (1/96)" };
    juce::StringArray items;
    // Ids 200 and 201 share the list of note divisions; any id not listed gives an empty box.
    switch (controlId)
    {
        case 1: items = { "Low", "Mid", "High" }; break;
        case 2: items = { "Normal", "Weak", "Strong" }; break;
        case 3: items = { "Poly", "Mono", "Legato" }; break;
        case 4: items = { "Triangle", "Sin", "Saw", "Square", "Exponent" }; break;
        case 5: items = { "None", "Pitch", "Expression", "Pan" }; break;
        case 6: items = { "None", "Mod Wheel", "After Touch", "Velocity" }; break;
        case 7: items = { "None", "Low Pass", "High Pass" }; break;
        case 100: items = { "Always", "Channel", "Note", "Controller", "Program", "Manual" }; break;
        case 101: items = { "Stack", "Round Robin", "Random Robin", "Total Random" }; break;
        case 102:
            for (int i = 1; i <= 16; ++i)
                items.add (juce::String (i));
            break;
        case 200:
        case 201:
            items = juce::StringArray (divisions, static_cast<int> (std::size (divisions)));
            break;
        default: break;
    }
    // Item ids start at 1, because ComboBox keeps 0 for no selection.
    for (int i = 0; i < items.size(); ++i)
        box.addItem (items[i], i + 1);
}

void CPlayerGUI::paint (juce::Graphics& g)
{
    // The colour is filled first, so it shows around a transparent or missing image; the image is
    // stretched over the whole panel.
    g.fillAll (juce::Colour (colour));
    if (backgroundImage.isValid())
        g.drawImageWithin (backgroundImage, 0, 0, getWidth(), getHeight(), juce::RectanglePlacement::stretchToFit);
}
