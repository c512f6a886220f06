#include "editor/PanelSnapshot.h"

#include "engine/Group.h"
#include "engine/Instrument.h"

bool CPanelSnapshot::take (MInstrument& engine)
{
    if (! engine.tryLockStructureShared())
        return false;

    struct Unlock
    {
        MInstrument& e;
        ~Unlock() { e.unlockStructureShared(); }
    } unlock { engine };

    CPanelSnapshot copy;
    copy.layout = engine.layout;
    if (engine.image != nullptr && engine.imageSize > 0)
        copy.image.assign (engine.image.get(), engine.image.get() + engine.imageSize);
    copy.colour = static_cast<juce::uint32> (loadSetting (engine.settings.colour));
    copy.name = engine.name;
    for (int i = 0; i < engine.getNumGroups(); ++i)
        if (auto* group = engine.getGroup (i))
            copy.groupNames.push_back (group->name);
    copy.selectedGroup = engine.getSelectedGroupIndex();

    *this = std::move (copy);
    return true;
}
