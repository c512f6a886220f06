// Choosing instruments and groups: the two menus, the file choosers and the
// folder chooser of the no-instruments panel. Every pick carries what was
// shown (a path or a group name), never only a position in a list that a
// load or a rescan may have changed since.
#include "editor/Browser.h"

#include "editor/LayoutText.h"
#include "editor/ZSPGUI.h"
#include "plugin/Processor.h"
#include "plugin/StoredNames.h"

const CBrowserMenu::Item* CBrowserMenu::find (int id) const
{
    for (const auto& section : sections)
        for (const auto& item : section.items)
            if (item.id == id)
                return &item;
    return nullptr;
}

int CBrowserMenu::getNumItems() const
{
    int n = 0;
    for (const auto& section : sections)
        n += static_cast<int> (section.items.size());
    return n;
}

juce::PopupMenu CBrowserMenu::toPopupMenu() const
{
    auto addItems = [] (juce::PopupMenu& menu, const Section& section) {
        for (const auto& item : section.items)
            menu.addItem (item.id, item.text, true, item.ticked);
    };

    juce::PopupMenu menu;
    for (const auto& section : sections)
    {
        if (flat)
        {
            addItems (menu, section);
            continue;
        }
        juce::PopupMenu sub;
        addItems (sub, section);
        menu.addSubMenu (section.name, sub, true);
    }
    return menu;
}

CBrowserMenu CBrowserMenu::forInstruments (const juce::StringArray& paths, const juce::StringArray& names,
                                           const juce::String& current)
{
    // Grouped by the folder the system sees, whatever separator the path uses.
    juce::StringArray folders;
    std::vector<Section> sections;
    for (int i = 0; i < paths.size(); ++i)
    {
        const juce::File file (paths[i]);
        const auto folder = file.getParentDirectory().getFullPathName();
        int section = folders.indexOf (folder);
        if (section < 0)
        {
            section = folders.size();
            folders.add (folder);
            sections.push_back ({ file.getParentDirectory().getFileNameWithoutExtension(), {} });
        }
        sections[(size_t) section].items.push_back ({ i + 1, names[i], paths[i] == current, paths[i] });
    }

    CBrowserMenu menu;
    menu.flat = folders.size() == 1;
    menu.sections = std::move (sections);
    return menu;
}

CBrowserMenu CBrowserMenu::forGroups (const std::vector<std::string>& names, int selected)
{
    CBrowserMenu menu;
    menu.sections.emplace_back();
    for (size_t i = 0; i < names.size(); ++i)
    {
        const auto name = storednames::toText (names[i]);
        menu.sections.front().items.push_back ({ static_cast<int> (i) + 1, name, static_cast<int> (i) == selected, name });
    }
    return menu;
}

//==============================================================================
void CPopupMenuPresenter::show (const CBrowserMenu& menu, juce::Component* target, std::function<void (int)> picked)
{
    auto options = juce::PopupMenu::Options();
    if (target != nullptr)
        options = options.withTargetComponent (target);
    // A menu whose target goes away is dismissed: the callback then gets 0.
    menu.toPopupMenu().showMenuAsync (options, std::move (picked));
}

CJuceFileChooserPresenter::~CJuceFileChooserPresenter()
{
    // Deleting an open FileChooser closes its dialog without calling back.
    masterReference.clear();
    chooser.reset();
}

void CJuceFileChooserPresenter::choose (const CChooserRequest& request, std::function<void (const juce::File&)> chosen)
{
    if (chooser != nullptr)
        return;

    chooser = std::make_unique<juce::FileChooser> (request.title, request.start, request.patterns, false);
    chooser->launchAsync (request.flags, [weak = juce::WeakReference<CJuceFileChooserPresenter> (this),
                                          chosen = std::move (chosen)] (const juce::FileChooser& done) {
        const auto file = done.getResults().isEmpty() ? juce::File() : done.getResults().getFirst();
        if (auto* self = weak.get())
        {
            // JUCE is still inside the chooser that calls back: it is
            // released on the next turn of the message loop.
            std::shared_ptr<juce::FileChooser> finished (std::move (self->chooser));
            juce::MessageManager::callAsync ([finished] {});
        }
        chosen (file);
    });
}

//==============================================================================
namespace
{
juce::File pluginFolder()
{
    const auto path = CZSP::getPluginFilePath();
    return path.isEmpty() ? juce::File() : juce::File (path).getParentDirectory();
}

// A folder list of one folder: a ";" in its name would split it.
juce::String asFolderList (const juce::String& folder)
{
    return folder.containsChar (';') ? folder.quoted() : folder;
}

bool isEditorLabel (const juce::MouseEvent& e, const CZSPGUI& editor, int controlId)
{
    auto* source = e.eventComponent;
    return source != nullptr && source != &editor && source->getProperties()[layouttext::key::controlId] == juce::var (controlId);
}
} // namespace

void CZSPGUI::setMenuPresenter (std::unique_ptr<CMenuPresenter> presenter)
{
    menuPresenter = std::move (presenter);
}

void CZSPGUI::setFileChooserPresenter (std::unique_ptr<CFileChooserPresenter> presenter)
{
    chooserPresenter = std::move (presenter);
}

void CZSPGUI::mouseDown (const juce::MouseEvent& e)
{
    // Any press ends a wait for the instrument menu: the second press of a
    // double click (the double click itself follows on its release), or a
    // press elsewhere that opens something else.
    stopTimer (instrumentPressTimer);
    pressedInstrumentLabel = nullptr;

    if (isEditorLabel (e, *this, 1))
    {
        if (e.getNumberOfClicks() > 1)
            return;
        pressedInstrumentLabel = e.eventComponent;
        startTimer (instrumentPressTimer, juce::jmax (1, juce::MouseEvent::getDoubleClickTimeout()));
    }
    else if (isEditorLabel (e, *this, 2))
        showGroupMenu (e.eventComponent);
}

void CZSPGUI::mouseDoubleClick (const juce::MouseEvent& e)
{
    if (isEditorLabel (e, *this, 1))
    {
        stopTimer (instrumentPressTimer);
        pressedInstrumentLabel = nullptr;
        showOpenInstrumentChooser();
    }
}

void CZSPGUI::showInstrumentMenu (juce::Component* target)
{
    const auto list = ownerProcessor->getLibrary().getSnapshot();
    auto menu = CBrowserMenu::forInstruments (list.paths, list.names, list.currentPath);
    const SafePointer<CZSPGUI> safe (this);
    menuPresenter->show (menu, target, [safe, menu] (int picked) {
        const auto* item = menu.find (picked);
        if (safe == nullptr || item == nullptr)
            return;
        safe->ownerProcessor->loadInstrumentFile (item->path);
    });
}

void CZSPGUI::showGroupMenu (juce::Component* target)
{
    // While a load holds the engine's groups there is nothing to offer.
    CPanelSnapshot groups;
    if (! groups.take (ownerProcessor->getEngine()))
        return;

    const auto instrument = ownerProcessor->getLibrary().getCurrentInstrumentPath();
    auto menu = CBrowserMenu::forGroups (groups.groupNames, groups.selectedGroup);
    const SafePointer<CZSPGUI> safe (this);
    menuPresenter->show (menu, target, [safe, menu, instrument] (int picked) {
        const auto* item = menu.find (picked);
        if (safe == nullptr || item == nullptr)
            return;

        // A load may have ended while the menu was open: the pick counts
        // only if the same instrument still has that group at that place.
        CPanelSnapshot now;
        if (! now.take (safe->ownerProcessor->getEngine()) || safe->ownerProcessor->getLibrary().getCurrentInstrumentPath() != instrument)
            return;
        const int index = item->id - 1;
        if (index >= static_cast<int> (now.groupNames.size())
            || storednames::toText (now.groupNames[(size_t) index]) != item->path)
            return;
        safe->selectGroup (index);
    });
}

void CZSPGUI::selectGroup (int groupIndex)
{
    // An index that names no group (the ends of the list for the step
    // buttons) is refused by the engine.
    if (controls != nullptr)
        controls->selectGroup (groupIndex);
}

void CZSPGUI::showLoadInstrumentChooser()
{
    const SafePointer<CZSPGUI> safe (this);
    chooserPresenter->choose ({ "Load Instrument", pluginFolder(), "*.zse",
                                juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles },
                              [safe] (const juce::File& file) {
                                  if (safe != nullptr && file != juce::File())
                                      safe->ownerProcessor->loadInstrumentFile (file.getFullPathName());
                              });
}

void CZSPGUI::showOpenInstrumentChooser()
{
    const auto remembered = ownerProcessor->getSettingsFile().getValue (loadInstrumentKey);
    const auto start = remembered.isNotEmpty() ? juce::File::getCurrentWorkingDirectory().getChildFile (remembered)
                                               : pluginFolder();
    const SafePointer<CZSPGUI> safe (this);
    chooserPresenter->choose ({ "Open Instrument", start, "*.zse",
                                juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles },
                              [safe] (const juce::File& file) {
                                  if (safe == nullptr || file == juce::File())
                                      return;
                                  auto& processor = *safe->ownerProcessor;
                                  processor.loadInstrumentFile (file.getFullPathName());
                                  processor.getSettingsFile().setValue (loadInstrumentKey, file.getParentDirectory().getFullPathName());
                              });
}

void CZSPGUI::chooseInstrumentFolder()
{
    const SafePointer<CZSPGUI> safe (this);
    chooserPresenter->choose ({ "Locate instrument folder", juce::File::getSpecialLocation (juce::File::userHomeDirectory), {},
                                juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories },
                              [safe] (const juce::File& folder) {
                                  // A folder gone meanwhile is ignored; one without instruments
                                  // leaves the panel as it is and is not remembered (the scan
                                  // remembers only a folder that has some).
                                  if (safe == nullptr || folder == juce::File() || ! folder.isDirectory())
                                      return;
                                  safe->ownerProcessor->scanInstrumentFolders (asFolderList (folder.getFullPathName()));
                              });
}
