#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// A menu of the browser as built, before it is shown: either one flat list
// or one submenu per section. Each item keeps the path (or group name) it
// was made from, so a pick acts on what was shown even when the lists have
// changed since.
struct CBrowserMenu
{
    struct Item
    {
        int id = 0;
        juce::String text;
        bool ticked = false;
        juce::String path; // instrument path, or group name
    };
    struct Section
    {
        juce::String name; // submenu name; unused in a flat menu
        std::vector<Item> items;
    };

    bool flat = true;
    std::vector<Section> sections;

    const Item* find (int id) const;
    int getNumItems() const;
    juce::PopupMenu toPopupMenu() const;

    // Flat when every path lies in one folder, else one submenu per folder
    // (the native parent folder), folders in the order they first appear.
    // Ids are list index + 1; the item whose path equals `current` exactly is
    // ticked. `names` runs parallel to `paths`.
    static CBrowserMenu forInstruments (const juce::StringArray& paths, const juce::StringArray& names,
                                        const juce::String& current);
    // Flat, ids group index + 1, the selected group ticked.
    static CBrowserMenu forGroups (const std::vector<std::string>& names, int selected);
};

// Shows a browser menu and later calls back on the message thread with the
// id picked, or 0 when the menu was dismissed. JUCE's asynchronous popup
// menu; tests put in their own.
class CMenuPresenter
{
public:
    virtual ~CMenuPresenter() = default;
    virtual void show (const CBrowserMenu& menu, juce::Component* target, std::function<void (int)> picked) = 0;
};

class CPopupMenuPresenter : public CMenuPresenter
{
public:
    void show (const CBrowserMenu& menu, juce::Component* target, std::function<void (int)> picked) override;
};

// One file or folder chooser as the browser asks for it.
struct CChooserRequest
{
    juce::String title;
    juce::File start;      // none: the chooser's own default
    juce::String patterns; // empty: every file
    int flags = 0;         // juce::FileBrowserComponent flags
};

// Opens a chooser and later calls back on the message thread with the
// chosen file, or an empty File when the user cancelled. Deleting the
// presenter closes an open chooser without calling back.
class CFileChooserPresenter
{
public:
    virtual ~CFileChooserPresenter() = default;
    virtual void choose (const CChooserRequest& request, std::function<void (const juce::File&)> chosen) = 0;
};

// JUCE's own asynchronous file-chooser dialog, one at a time (a request
// while one is open is dropped). Not the native route: on Linux that
// changes the process's working directory, against which folder lists are
// resolved.
class CJuceFileChooserPresenter : public CFileChooserPresenter
{
public:
    ~CJuceFileChooserPresenter() override;
    void choose (const CChooserRequest& request, std::function<void (const juce::File&)> chosen) override;
    bool isOpen() const { return chooser != nullptr; }

private:
    std::unique_ptr<juce::FileChooser> chooser;
    JUCE_DECLARE_WEAK_REFERENCEABLE (CJuceFileChooserPresenter)
};
