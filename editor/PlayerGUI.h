#pragma once

#include "editor/BuiltInImages.h"
#include "editor/LevelMeter.h"
#include "editor/PanelSnapshot.h"
#include "editor/Widgets.h"

#include <juce_audio_utils/juce_audio_utils.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

class CZSPGUI;
namespace layouttext
{
struct Parsed;
}

// The instrument's front panel, built from its layout text: one widget per
// control element, over the instrument's colour and background image.
class CPlayerGUI : public juce::Component
{
public:
    // Title and message of a message box the panel asks for.
    using MessageSink = std::function<void (const juce::String& title, const juce::String& message)>;

    // Panels never exceed what a large screen shows, nor shrink to nothing.
    static constexpr int minPanelSide = 16, maxPanelSide = 8192;

    explicit CPlayerGUI (CZSPGUI* editor);
    ~CPlayerGUI() override;

    // Rebuilds every widget from the copy of the instrument. A text that does
    // not parse, or has no "player" root, leaves no widgets, the previous
    // size and the new background, and reports through the message sink once
    // the message thread is free (posted, never from inside this call).
    void loadLayout (const CPanelSnapshot& instrument);

    // Asynchronous message boxes by default; a sink given here, or one given
    // for every panel of the process, replaces them. Either is called on the
    // message thread, after the call that reported has returned.
    void setMessageSink (MessageSink sink) { messageSink = std::move (sink); }
    static void setDefaultMessageSink (MessageSink sink);

    juce::Image getImage (int number) const;
    // The group mask of a widget, read once when the widget was built; zero
    // when the widget carries none.
    juce::BigInteger getGroupMask (const juce::Component* widget) const;
    static juce::BigInteger parseGroupMask (const juce::String& text);
    // Indices of the groups a mask names, or the selected group when it names
    // none that exists.
    static juce::Array<int> groupIndicesForMask (const juce::BigInteger& mask, int numGroups, int selectedGroup);

    void paint (juce::Graphics&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override {}

    juce::MidiKeyboardState keyboardState;
    juce::OwnedArray<CPlayerKeyboard> keyboards;
    juce::OwnedArray<juce::Label> labels;
    juce::OwnedArray<juce::Slider> knobs;
    juce::OwnedArray<juce::ComboBox> comboBoxes;
    juce::OwnedArray<juce::Button> buttons;
    juce::OwnedArray<RFader> faders;
    juce::OwnedArray<RLevelMeter> meters;
    juce::Array<juce::Image> layoutImages;
    juce::Image backgroundImage;
    juce::String website;
    juce::uint32 colour = 0xFFD3D3D3u;

    // The colour ids a layout may set, in the order they are applied.
    static const juce::Array<int>& settableColourIds();
    static void fillComboBox (juce::ComboBox& box, int controlId);

private:
    struct ImageSource
    {
        int number;
        const juce::XmlElement* element;
        bool tried = false;
        juce::Image image;
    };
    using ImageSources = std::vector<ImageSource>;

    // Steps of a rebuild.
    void removeWidgets();
    // Takes the instrument's colour and background; true when the instrument
    // brought its own image rather than the built-in one.
    bool applyBackground (const CPanelSnapshot& instrument);
    // The "player" root, or null after reporting why there is none.
    const juce::XmlElement* findPlayerRoot (const layouttext::Parsed& parsed);
    void applyPanelAttributes (const juce::XmlElement& root, bool ownImage);
    // Widgets in document order; image elements only become sources.
    void addWidgets (const juce::XmlElement& root, ImageSources& sources);
    void addWidget (const juce::XmlElement& element);
    void applyMenuColours();

    juce::Component* createControl (const juce::XmlElement& element);
    // One per widget kind; n is the element's image number, -1 for none.
    juce::Label* createLabel();
    juce::Slider* createKnob (int n);
    juce::ComboBox* createComboBox (const juce::XmlElement& element);
    juce::Button* createButton (int n);
    RFader* createFader (int n);
    RLevelMeter* createLevelMeter (int n);
    RLevelMeter* createVUMeter (int n);
    void applyBounds (juce::Component&, const juce::XmlElement&, int defaultWidth, int defaultHeight);
    void applyJustification (juce::Component&, const juce::XmlElement&);
    void applyFont (juce::Component&, const juce::XmlElement&);
    void applyRange (juce::Component&, const juce::XmlElement&);
    void applyNote (juce::Component&, const juce::XmlElement&);
    void applyColours (juce::Component&, const juce::XmlElement&);
    void applyText (juce::Component&, const juce::XmlElement&);
    void applyToggle (juce::Component&, const juce::XmlElement&);
    void applyControlId (juce::Component&, const juce::XmlElement&);
    void applyFrameCount (juce::Component&, const juce::XmlElement&);
    // During a rebuild: the layout's images, decoded when a widget first asks.
    juce::Image layoutImage (int number);
    void removeUnusedImages();
    void clearControls();
    void report (const juce::String& title, const juce::String& message);

    CZSPGUI* editor;
    MessageSink messageSink;
    juce::SharedResourcePointer<CBuiltInImages> builtIns;
    std::map<const juce::Component*, juce::BigInteger> groupMasks;

    ImageSources* imageSources = nullptr;
    // Pixels that the layout's images may still take in this rebuild.
    std::int64_t pixelsLeft = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CPlayerGUI)
};
