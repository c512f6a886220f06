// Shared by the instrument-file tests: a temporary folder, a delegate that
// records the reader's callbacks, and small sample helpers.
#pragma once

#include "tools/testkit/TempFolder.h"
#include "engine/instrument/Delegate.h"
#include "engine/instrument/Group.h"
#include "engine/instrument/Instrument.h"
#include "engine/instrument/InstrumentFile.h"
#include "engine/instrument/Zone.h"
#include "platform/Platform.h"
#include "tools/testkit/InstrumentWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace instrumentfile
{

class TempFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (folder.isValid());
        dir = folder.path();
    }

    std::string path (const std::string& name) const { return dir + "/" + name; }

    testkit::TempFolder folder { "instrumentfile" };
    std::string dir;
};

// Sets the load budget for one scope and restores the default after it.
struct ScopedLoadBudget
{
    explicit ScopedLoadBudget (std::uint64_t bytes) { setLoadMemoryBudget (bytes); }
    ~ScopedLoadBudget() { setLoadMemoryBudget (0); }
    ScopedLoadBudget (const ScopedLoadBudget&) = delete;
    ScopedLoadBudget& operator= (const ScopedLoadBudget&) = delete;
};

// Loads as the processor does: the engine path form, with the structure held.
inline bool load (MInstrument& instrument, const std::string& nativePath)
{
    MInstrument::ScopedStructureChange change (instrument);
    return instrument.loadFile (platform::toEnginePath (nativePath));
}

struct RecordingDelegate : ZSEDelegate
{
    struct Progress
    {
        float fraction;
        std::string group, sample;
    };

    bool loadingProgress (float fraction, const std::string& group, const std::string& sample) override
    {
        progress.push_back ({ fraction, group, sample });
        return cancelAtReport < 0 || static_cast<int> (progress.size()) < cancelAtReport;
    }

    void groupStateChanged() override { ++groupChanges; }

    void requestFolderLocation (const std::string& failedPath, char* buffer) override
    {
        requests.push_back (failedPath);
        // Written as given, up to the whole buffer: an answer of 512 bytes or
        // more leaves no NUL in it.
        if (nextAnswer < answers.size())
        {
            const std::string& answer = answers[nextAnswer++];
            std::memcpy (buffer, answer.data(), std::min<std::size_t> (answer.size(), folderRequestBufferSize));
        }
    }

    void parametersApplied() override { ++applied; }

    std::vector<Progress> progress;
    int cancelAtReport = -1; // the report, counted from 1, that answers false
    std::vector<std::string> requests;
    std::vector<std::string> answers; // engine paths; "" answers nothing
    std::size_t nextAnswer = 0;
    int groupChanges = 0;
    int applied = 0;
};

// A short mono ramp, distinct per seed, inside -1..1.
inline std::vector<float> ramp (int frames, int seed)
{
    std::vector<float> out;
    for (int i = 0; i < frames; ++i)
        out.push_back (static_cast<float> (((i * 7 + seed * 13) % 61) - 30) / 32.0f);
    return out;
}

// The zone's frames as held in memory, interleaved like the sample.
inline std::vector<float> memoryFrames (const MZone& zone, std::uint64_t frames)
{
    std::vector<float> out;
    for (std::uint64_t i = 0; i < frames; ++i)
    {
        float l, r;
        zone.getFrame (static_cast<std::int64_t> (i), l, r);
        out.push_back (l);
        if (zone.getNumChannels() == 2)
            out.push_back (r);
    }
    return out;
}

inline void expectSameAudio (const std::vector<float>& actual, const std::vector<float>& expected, float tolerance)
{
    ASSERT_EQ (actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR (actual[i], expected[i], tolerance) << "sample " << i;
}

} // namespace instrumentfile
