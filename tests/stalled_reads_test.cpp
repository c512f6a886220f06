// The tests' stalled disk must stall exactly the file it is given, whoever
// reads it, and let it go on release; the stalled-disk tests rely on it.
#include "tools/testkit/TempFolder.h"
#include "tools/testkit/stall/StalledReads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace stall = testkit::stalledreads;

#if defined(__linux__)
TEST (StalledReads, OnlyTheBlockedFilesReadsWaitUntilReleased)
{
    ASSERT_TRUE (stall::available());
    testkit::TempFolder folder ("stall");
    const auto blocked = folder.write ("blocked.bin", testkit::Bytes (64, 7));
    const auto other = folder.write ("other.bin", testkit::Bytes (64, 9));

    ASSERT_TRUE (stall::block (blocked));

    // Another file reads at once.
    {
        FILE* file = std::fopen (other.c_str(), "rb");
        ASSERT_NE (file, nullptr);
        unsigned char byte = 0;
        EXPECT_EQ (std::fread (&byte, 1, 1, file), 1u);
        EXPECT_EQ (byte, 9);
        std::fclose (file);
    }

    std::atomic<int> got { -1 };
    std::thread reader ([&] {
        FILE* file = std::fopen (blocked.c_str(), "rb");
        unsigned char byte = 0;
        got = file != nullptr && std::fread (&byte, 1, 1, file) == 1 ? byte : -2;
        if (file != nullptr)
            std::fclose (file);
    });

    ASSERT_TRUE (stall::waitForStalledReads (1, 10000));
    EXPECT_EQ (stall::waitingReads(), 1);
    EXPECT_EQ (got.load(), -1);

    stall::release();
    reader.join();
    EXPECT_EQ (got.load(), 7);
    EXPECT_EQ (stall::waitingReads(), 0);
}
#endif
