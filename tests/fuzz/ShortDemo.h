// The demo's structure with samples cut to a few frames and no image: every
// group, zone and setting of the real instrument in a file small enough for
// a fuzzer to mutate.
#pragma once

#include "tools/demo/DemoInstrument.h"
#include "tools/testkit/InstrumentWriter.h"

#include <algorithm>
#include <memory>

namespace fuzzseeds
{
inline testkit::InstrumentWriter shortDemo (bool embedded, std::size_t frames = 16)
{
    auto w = demo::makeInstrument (embedded);
    w.image.clear();
    w.layout.resize (std::min<std::size_t> (w.layout.size(), 200));
    for (auto& group : w.groups)
        for (auto& zone : group.zones)
            if (zone.sample != nullptr)
            {
                auto cut = std::make_shared<testkit::Sample> (*zone.sample);
                cut->frames.resize (std::min (cut->frames.size(), frames * static_cast<std::size_t> (cut->channels)));
                zone.sample = cut;
            }
    return w;
}
} // namespace fuzzseeds
