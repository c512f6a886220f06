// A cancelled load (the processor cancels when it is destroyed) ends within
// one short step of any read, however large the sample, image or layout text
// it is in the middle of.
#include "tests/instrument_file_helpers.h"

#include "engine/instrument/InstrumentFile.h"

#include <functional>
#include <fstream>
#include <unistd.h>
#ifdef _WIN32
 #define WIN32_LEAN_AND_MEAN
 #define NOMINMAX
 #include <windows.h>
#endif

using namespace instrumentfile;
using testkit::Bytes;

namespace
{
struct FileCloser
{
    void operator() (FILE* f) const { std::fclose (f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// A stereo ramp that differs on every frame of a large sample, so a step
// read into the wrong place shows.
std::vector<float> distinctFrames (int frames)
{
    std::vector<float> out;
    out.reserve (static_cast<std::size_t> (frames) * 2);
    for (int i = 0; i < frames; ++i)
    {
        out.push_back (static_cast<float> (i % 32749 - 16374) / 32768.0f);
        out.push_back (static_cast<float> (16374 - i % 32719) / 32768.0f);
    }
    return out;
}

class LoadCancelTest : public TempFolderTest
{
};

// Far more than one step of reading in either storage.
constexpr int zoneFrames = 300000;

struct ZoneCase
{
    const char* name;
    bool embedded;
    bool sixteenBit;
    bool streaming;
};

TEST_F (LoadCancelTest, ZoneReadsInStepsAndStopsAtTheFirstStepAfterACancel)
{
    const auto sample = testkit::stereoSample (distinctFrames (zoneFrames));
    const std::string wavePath = folder.write ("zone.wav", testkit::waveFile (*sample));
    ASSERT_FALSE (wavePath.empty());

    const ZoneCase cases[] = {
        { "WAVE file, 16-bit memory", false, true, false },
        { "WAVE file, float memory", false, false, false },
        { "embedded 16-bit block", true, true, false },
        { "embedded float block", true, false, false },
        { "WAVE file, streamed preload", false, true, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        MInstrument instrument;
        instrument.editSettings().sixteenBit = c.sixteenBit ? 1 : 0;
        instrument.editSettings().streaming = c.streaming ? 1 : 0;
        instrument.editSettings().streamLength = zoneFrames - 1000;

        const std::string blockPath = folder.write (std::string (c.name) + ".block", testkit::embeddedSampleBlock (*sample, c.sixteenBit));
        FilePtr block (c.embedded ? std::fopen (blockPath.c_str(), "rb") : nullptr);
        ASSERT_EQ (block != nullptr, c.embedded);
        auto open = [&] (MLoadMemory* load) {
            return std::make_unique<MZone> (&instrument, c.embedded ? std::string() : platform::toEnginePath (wavePath),
                                            block.get(), 0, load);
        };

        // One whole read, and the same sample read in the load's steps.
        const auto whole = open (nullptr);
        ASSERT_TRUE (whole->isLoaded());
        int checks = 0;
        MLoadMemory stepped (std::uint64_t (1) << 30, [&] { ++checks; return false; });
        const auto steps = open (&stepped);
        ASSERT_TRUE (steps->isLoaded());
        EXPECT_GT (checks, 2) << "the sample was read in one go";
        const auto frames = whole->getMemoryFrames();
        ASSERT_EQ (steps->getMemoryFrames(), frames);
        EXPECT_EQ (memoryFrames (*steps, frames), memoryFrames (*whole, frames));

        // A cancel at the first look reads nothing; at the third, two steps
        // are read and then nothing more.
        for (const int cancelAt : { 1, 3 })
        {
            SCOPED_TRACE (cancelAt);
            int looks = 0;
            MLoadMemory cancelled (std::uint64_t (1) << 30, [&] { return ++looks >= cancelAt; });
            const auto zone = open (&cancelled);
            EXPECT_FALSE (zone->isLoaded());
            EXPECT_EQ (looks, cancelAt);
            EXPECT_TRUE (cancelled.isCancelled());
            EXPECT_EQ (zone->getMemoryFrames(), 0u);
        }
    }
}

//==============================================================================
// Bytes the process has read from files so far.
std::int64_t bytesReadByProcess()
{
#ifdef _WIN32
    IO_COUNTERS counters {};
    if (! ::GetProcessIoCounters (::GetCurrentProcess(), &counters))
        return -1;
    return static_cast<std::int64_t> (counters.ReadTransferCount);
#endif
    std::ifstream io ("/proc/self/io");
    for (std::string line; std::getline (io, line);)
        if (line.rfind ("rchar:", 0) == 0)
            return std::stoll (line.substr (6));
    return -1;
}

// Cancels once the process has read a given amount since the load began.
struct CancelAfterBytes : RecordingDelegate
{
    bool loadingCancelled() override
    {
        ++looks;
        return cancelAfter >= 0 && bytesReadByProcess() - start >= cancelAfter;
    }

    std::int64_t start = 0;
    std::int64_t cancelAfter = -1; // -1: never
    int looks = 0;
};

constexpr std::int64_t largePart = std::int64_t (32) << 20;
constexpr std::int64_t cancelAfterRead = std::int64_t (4) << 20;
// What may still be read after the cancel: one step and stdio's buffer.
constexpr std::int64_t readAfterCancel = std::int64_t (1) << 20;

struct LargePartCase
{
    const char* name;
    std::function<void (testkit::InstrumentWriter&, const testkit::TempFolder&)> build;
};

TEST_F (LoadCancelTest, LoadCancelledInsideALargeReadEndsWithinAStep)
{

    const LargePartCase cases[] = {
        { "background image", [] (testkit::InstrumentWriter& w, const testkit::TempFolder&) {
              w.image = Bytes (static_cast<std::size_t> (largePart), 0x5a);
          } },
        { "layout text", [] (testkit::InstrumentWriter& w, const testkit::TempFolder&) {
              w.layout = std::string (static_cast<std::size_t> (largePart), ' ');
          } },
        { "WAVE sample", [] (testkit::InstrumentWriter& w, const testkit::TempFolder& f) {
              // Sparse: the reader reads zeros that never were written.
              const auto data = static_cast<std::uint32_t> (largePart);
              testkit::WaveWriter wave;
              wave.format (2, 16, 44100).chunk ("data", {}, data).riffSize (36 + data);
              const auto path = f.write ("large.wav", wave.bytes());
              ASSERT_EQ (::truncate (path.c_str(), static_cast<off_t> (wave.bytes().size()) + data), 0);
              w.addGroup ("G").addZone ("large.wav", nullptr, testkit::zoneSettings (60, 0, 127, static_cast<std::uint64_t> (largePart / 4)));
          } },
        { "embedded sample", [] (testkit::InstrumentWriter& w, const testkit::TempFolder&) {
              w.embedded = true;
              auto& zone = w.addGroup ("G").addZone ("large", nullptr, testkit::zoneSettings (60, 0, 127, static_cast<std::uint64_t> (largePart / 4)));
              zone.rawBlock = testkit::embeddedBlock (2, 44100, 2, largePart / 4, Bytes (static_cast<std::size_t> (largePart)));
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        testkit::TempFolder files ("loadcancel");
        testkit::InstrumentWriter w;
        w.settings.streaming = w.settings.fileStreaming = 0;
        w.settings.sixteenBit = w.settings.fileSixteenBit = 1;
        c.build (w, files);
        const std::string file = files.path() + "/large.zse";
        ASSERT_TRUE (w.write (file));

        // The file loads whole when nothing cancels.
        {
            CancelAfterBytes delegate;
            MInstrument instrument;
            instrument.setDelegate (&delegate);
            [[maybe_unused]] const auto before = bytesReadByProcess();
            ASSERT_TRUE (load (instrument, file));
#ifdef _WIN32
            if (bytesReadByProcess() - before < largePart)
                GTEST_SKIP() << "this system does not count the process's reads (Wine's GetProcessIoCounters stays 0)";
#endif
        }

        CancelAfterBytes delegate;
        MInstrument instrument;
        instrument.setDelegate (&delegate);
        delegate.cancelAfter = cancelAfterRead;
        delegate.start = bytesReadByProcess();
        ASSERT_GE (delegate.start, 0);
        EXPECT_FALSE (load (instrument, file));
        const auto read = bytesReadByProcess() - delegate.start;
        EXPECT_GE (read, cancelAfterRead);
        EXPECT_LT (read, cancelAfterRead + readAfterCancel) << "the read went on after the cancel";
        EXPECT_TRUE (delegate.progress.empty());
        EXPECT_TRUE (delegate.requests.empty());
    }
}

// A cancel while the reader waits for a folder answer ends the load there:
// no further sample is opened or asked for.
TEST_F (LoadCancelTest, CancelDuringAFolderRequestEndsTheLoad)
{
    auto w = testkit::InstrumentWriter();
    auto& g = w.addGroup ("G");
    for (const char* name : { "a.wav", "b.wav", "c.wav" })
        g.addZone (name, nullptr, testkit::zoneSettings (60, 0, 127, 100));
    const std::string file = path ("missing.zse");
    ASSERT_TRUE (w.write (file));

    struct CancelInRequest : RecordingDelegate
    {
        void requestFolderLocation (const std::string& failedPath, char* buffer) override
        {
            RecordingDelegate::requestFolderLocation (failedPath, buffer);
            cancel = true;
        }
        bool loadingCancelled() override { return cancel; }
        bool cancel = false;
    } delegate;

    MInstrument instrument;
    instrument.setDelegate (&delegate);
    EXPECT_FALSE (load (instrument, file));
    EXPECT_EQ (delegate.requests.size(), 1u);
    EXPECT_EQ (delegate.progress.size(), 1u); // the first zone's, before its request
}
} // namespace
