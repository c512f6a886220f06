// The processor's one background thread for loads and restores: jobs run one
// at a time, in queue order. The thread is ended only by a quit request and
// a join without a time limit: a job is never killed half way, with locks
// held and the engine half changed.
#pragma once

#include "platform/Platform.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

class CZSPLoader
{
public:
    class Job
    {
    public:
        virtual ~Job() = default;
        virtual void run() = 0;
        // A job that only rewrites the instrument that is loaded.
        virtual bool isRestoreOnly() const { return false; }
    };

    enum class Queue
    {
        behind,            // after every queued job
        replacingAll,      // the jobs that have not started are dropped
        replacingRestores, // queued restore-only jobs are dropped
    };

    CZSPLoader();
    // Drops the queued jobs and waits for the running one, however long it takes.
    ~CZSPLoader();

    CZSPLoader (const CZSPLoader&) = delete;
    CZSPLoader& operator= (const CZSPLoader&) = delete;

    // Queues a job; dropped jobs are destroyed unrun. Never waits for the
    // running job.
    void add (std::unique_ptr<Job> job, Queue how);

    // Queued and running jobs.
    int getNumJobs() const;

    // Drops the queued jobs, lets the running one end and ends the thread.
    // Later jobs are dropped unrun. Called by the destructor; idempotent.
    void stop();

private:
    static void threadMain (void* context);
    void runJobs();

    // Guards the queue and the flags; never held while a job runs or is destroyed.
    mutable platform::StdMutex queueLock;
    std::condition_variable jobQueued;
    std::deque<std::unique_ptr<Job>> queue;
    bool jobRunning = false;
    bool quit = false;
    platform::StdMutex stopLock; // one stop at a time
    platform::Thread thread;
};
