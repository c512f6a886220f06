#pragma once

class MGroup;

// One sample region of a group.
class MZone
{
public:
    MZone() = default;
    virtual ~MZone() = default;

    MGroup* getGroup() const { return group; }
    void setGroup (MGroup* g) { group = g; }

private:
    MGroup* group = nullptr;
};
