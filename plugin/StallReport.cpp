/*
 * Implements the stall report as a Report object owned by CStallReporter, whose query hands out a
 * pointer to it for the report's identifier only. Each getter reads the instrument's render engine
 * at the moment it is called, so counters and the file list are current rather than cached.
 * Reference counting does nothing, because the Report lives exactly as long as its CStallReporter.
 */
#include "plugin/StallReporter.h"

#include "plugin/StallReport.h"

#include "engine/instrument/Instrument.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

// Lives as long as its processor, and so as long as the wrapper's component
// that hands it out: counting references would add nothing.
class CStallReporter::Report final : public zsp::IStallReport
{
public:
    Report (MInstrument& e, std::function<juce::String()> path) : engine (e), instrumentPath (std::move (path)) {}

    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID iid, void** obj) override
    {
        if (obj == nullptr)
            return Steinberg::kInvalidArgument;
        if (Steinberg::FUnknownPrivate::iidEqual (iid, zsp::IStallReport_iid)
            || Steinberg::FUnknownPrivate::iidEqual (iid, Steinberg::FUnknown_iid))
        {
            *obj = static_cast<zsp::IStallReport*> (this);
            return Steinberg::kResultOk;
        }
        *obj = nullptr;
        return Steinberg::kNoInterface;
    }
    // addRef and release always return 1 and never delete anything; the unique_ptr in
    // CStallReporter alone ends the Report's life.
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

    Steinberg::uint64 PLUGIN_API getTimedOutWaits() override { return engine.getRenderEngine().getTimedOutWaits(); }
    Steinberg::uint64 PLUGIN_API getStalledHalves() override { return engine.getRenderEngine().getStalledHalves(); }

    Steinberg::int32 PLUGIN_API getStalledFiles (char* buffer, Steinberg::int32 size) override
    {
        std::string list;
        bool instrumentListed = false;
        for (const auto& file : engine.getRenderEngine().getStalledFiles())
        {
            // Embedded samples are all read from the instrument file, so the first embedded entry
            // flips instrumentListed through std::exchange and lists that file once; later
            // embedded entries add nothing.
            if (! file.embedded)
                list += platform::toNativePath (file.path) + '\n';
            else if (! std::exchange (instrumentListed, true))
                list += instrumentPath().toStdString() + '\n';
        }
        if (buffer != nullptr && size > 0)
        {
            // One byte is kept for the terminator: a 10-byte list and size 5 copies 4 bytes and
            // writes the NUL at index 4.
            const auto copied = std::min (list.size(), static_cast<std::size_t> (size) - 1);
            std::memcpy (buffer, list.data(), copied);
            buffer[copied] = '\0';
        }
        // The full size needed is returned even when the list was cut, so a caller can ask with a
        // null buffer, allocate, and ask again; the value is capped at the int32 maximum.
        return static_cast<Steinberg::int32> (std::min<std::size_t> (list.size() + 1, 0x7fffffff));
    }

private:
    MInstrument& engine;
    const std::function<juce::String()> instrumentPath;
};

CStallReporter::CStallReporter (MInstrument& engine, std::function<juce::String()> instrumentPath)
    : report (std::make_unique<Report> (engine, std::move (instrumentPath)))
{
}

CStallReporter::~CStallReporter() = default;

std::int32_t CStallReporter::query (const Steinberg::TUID iid, void** obj)
{
    if (obj == nullptr)
        return Steinberg::kInvalidArgument;
    *obj = nullptr;
    // Unlike Report::queryInterface, this answers only the report's identifier, not FUnknown's;
    // obj is cleared beforehand, so every failure past the null check leaves it null.
    if (! Steinberg::FUnknownPrivate::iidEqual (iid, zsp::IStallReport_iid))
        return Steinberg::kNoInterface;
    *obj = static_cast<zsp::IStallReport*> (report.get());
    return Steinberg::kResultOk;
}
