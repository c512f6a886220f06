#include "plugin/Loader.h"

#include <utility>

CZSPLoader::CZSPLoader()
{
    thread.start (&CZSPLoader::threadMain, this);
}

CZSPLoader::~CZSPLoader()
{
    stop();
}

void CZSPLoader::threadMain (void* context)
{
    static_cast<CZSPLoader*> (context)->runJobs();
}

void CZSPLoader::add (std::unique_ptr<Job> job, Queue how)
{
    // Dropped jobs are destroyed after the lock is released: their
    // destructors take the processor's own locks.
    std::deque<std::unique_ptr<Job>> dropped;
    {
        const std::lock_guard<std::mutex> lock (queueLock);
        if (quit)
        {
            dropped.push_back (std::move (job));
        }
        else
        {
            if (how == Queue::replacingAll)
                dropped.swap (queue);
            else if (how == Queue::replacingRestores)
                for (auto it = queue.begin(); it != queue.end();)
                {
                    if ((*it)->isRestoreOnly())
                    {
                        dropped.push_back (std::move (*it));
                        it = queue.erase (it);
                    }
                    else
                        ++it;
                }
            queue.push_back (std::move (job));
        }
    }
    jobQueued.notify_one();
}

int CZSPLoader::getNumJobs() const
{
    const std::lock_guard<std::mutex> lock (queueLock);
    return static_cast<int> (queue.size()) + (jobRunning ? 1 : 0);
}

void CZSPLoader::stop()
{
    const std::lock_guard<std::mutex> stopping (stopLock);
    std::deque<std::unique_ptr<Job>> dropped;
    {
        const std::lock_guard<std::mutex> lock (queueLock);
        quit = true;
        dropped.swap (queue);
    }
    jobQueued.notify_one();
    dropped.clear();
    if (thread.isRunning())
        thread.join();
}

void CZSPLoader::runJobs()
{
    for (;;)
    {
        std::unique_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock (queueLock);
            jobQueued.wait (lock, [this] { return quit || ! queue.empty(); });
            if (quit)
                return;
            job = std::move (queue.front());
            queue.pop_front();
            jobRunning = true;
        }

        job->run();
        job.reset();

        const std::lock_guard<std::mutex> lock (queueLock);
        jobRunning = false;
    }
}
