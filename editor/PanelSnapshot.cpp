/*
 * Copies what the panel draws out of an MInstrument into plain values, so the editor can read them
 * later without the engine's lock.
 */
#include "editor/PanelSnapshot.h"

#include "engine/instrument/Group.h"
#include "engine/instrument/Instrument.h"

bool CPanelSnapshot::take (MInstrument& engine)
{
    if (! engine.tryLockStructureShared())
        return false;

    // Releases the shared lock on every way out. The copy is built separately and moved in last;
    // groups that come back null are left out of groupNames.
    struct Unlock
    {
        MInstrument& e;
        ~Unlock() { e.unlockStructureShared(); }
    } unlock { engine };

    CPanelSnapshot copy;
    copy.layout = engine.getLayout();
    if (engine.getImage() != nullptr && engine.getImageSize() > 0)
        copy.image.assign (engine.getImage(), engine.getImage() + engine.getImageSize());
    copy.colour = static_cast<juce::uint32> (loadSetting (engine.getSettings().colour));
    copy.name = engine.getName();
    for (int i = 0; i < engine.getNumGroups(); ++i)
        if (auto* group = engine.getGroup (i))
            copy.groupNames.push_back (group->name);
    copy.selectedGroup = engine.getSelectedGroupIndex();

    *this = std::move (copy);
    return true;
}
