#include "plugin/Loader.h"

#include <utility>

CZSPLoader::CZSPLoader()
{
    auto context = std::make_unique<std::shared_ptr<State>> (state);
    if (thread.start (&CZSPLoader::threadMain, context.get()))
        context.release(); // the thread owns it now
}

CZSPLoader::~CZSPLoader()
{
    stop();
}

void CZSPLoader::threadMain (void* context)
{
    std::shared_ptr<State> state;
    {
        const std::unique_ptr<std::shared_ptr<State>> given (static_cast<std::shared_ptr<State>*> (context));
        state = *given;
    }
    state->attachToThisThread();
    runJobs (*state);
    state->change ([&state] { state->ended = true; });
}

void CZSPLoader::add (std::unique_ptr<Job> job, Queue how)
{
    auto& s = *state;
    // Dropped jobs are destroyed after the lock is released: their
    // destructors take the processor's own locks.
    std::deque<std::unique_ptr<Job>> dropped;
    {
        const std::lock_guard<std::mutex> lock (s.queueLock);
        if (s.quit)
        {
            dropped.push_back (std::move (job));
        }
        else
        {
            if (how == Queue::replacingAll)
                dropped.swap (s.queue);
            else if (how == Queue::replacingRestores)
                for (auto it = s.queue.begin(); it != s.queue.end();)
                {
                    if ((*it)->isRestoreOnly())
                    {
                        dropped.push_back (std::move (*it));
                        it = s.queue.erase (it);
                    }
                    else
                        ++it;
                }
            s.queue.push_back (std::move (job));
        }
    }
    s.jobQueued.notify_one();
}

int CZSPLoader::getNumJobs() const
{
    auto& s = *state;
    const std::lock_guard<std::mutex> lock (s.queueLock);
    return static_cast<int> (s.queue.size()) + (s.jobRunning ? 1 : 0);
}

bool CZSPLoader::stop()
{
    const std::lock_guard<std::mutex> stopping (stopLock);
    auto& s = *state;
    std::deque<std::unique_ptr<Job>> dropped;
    {
        const std::lock_guard<std::mutex> lock (s.queueLock);
        s.quit = true;
        dropped.swap (s.queue);
    }
    s.jobQueued.notify_one();
    dropped.clear();
    if (thread.isRunning())
    {
        // Waited for, unless the job is inside a read that has not returned.
        letGo = s.waitOrLetGo ([&s] { return s.ended; }, true);
        if (letGo)
            thread.detach();
        else
            thread.join();
    }
    return letGo;
}

void CZSPLoader::runJobs (State& s)
{
    for (;;)
    {
        std::unique_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock (s.queueLock);
            s.jobQueued.wait (lock, [&s] { return s.quit || ! s.queue.empty(); });
            if (s.quit)
                return;
            job = std::move (s.queue.front());
            s.queue.pop_front();
            s.jobRunning = true;
        }

        job->run();
        job.reset();

        const std::lock_guard<std::mutex> lock (s.queueLock);
        s.jobRunning = false;
    }
}
