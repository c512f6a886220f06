#pragma once

#include <atomic>
#include <functional>
#include <thread>

// Runs a step over and over on a thread of its own (a host's audio thread, say)
// until stopped; stops and joins however the test ends.
class BackgroundLoop
{
public:
    explicit BackgroundLoop (std::function<void (int round)> step)
        : thread ([this, s = std::move (step)] {
              for (int n = 0; running.load(); ++n)
              {
                  s (n);
                  ++rounds;
                  std::this_thread::yield();
              }
          })
    {
    }
    ~BackgroundLoop() { stop(); }

    void stop()
    {
        running = false;
        if (thread.joinable())
            thread.join();
    }
    int getRounds() const { return rounds.load(); }

private:
    std::atomic<bool> running { true };
    std::atomic<int> rounds { 0 };
    std::thread thread;
};
