// What a VST3 host can learn about offline renders that a stalled disk held
// up: an interface of our own on the plug-in's audio processor component,
// found with queryInterface as any VST3 extension is. A host that does not
// know it never asks; the render tool prints what it reports.
#pragma once

#include "pluginterfaces/base/funknown.h"

namespace zsp
{
class IStallReport : public Steinberg::FUnknown
{
public:
    // Over the loaded instrument's life: offline waits for a streamed sample
    // that timed out, and halves of a stream that played silence because
    // their file had stopped answering.
    virtual Steinberg::uint64 PLUGIN_API getTimedOutWaits() = 0;
    virtual Steinberg::uint64 PLUGIN_API getStalledHalves() = 0;

    // The files whose reads held an offline render up until a wait timed
    // out (for samples embedded in it, the instrument file): UTF-8 paths,
    // each followed by a line feed, copied into `buffer`
    // (`size` bytes, terminated when size > 0, cut short when it does not
    // fit). Returns the bytes the whole list needs, the terminator included.
    virtual Steinberg::int32 PLUGIN_API getStalledFiles (char* buffer, Steinberg::int32 size) = 0;
};

static const Steinberg::TUID IStallReport_iid = INLINE_UID (0x5A535031, 0x51B74C6E, 0x9E1A3F27, 0x6D0C8B41);
} // namespace zsp
