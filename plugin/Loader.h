// The processor's one background thread for loads and restores: jobs run one
// at a time, in queue order. The thread is ended by a quit request and a join
// without a time limit: a job is never killed half way, with locks held and
// the engine half changed. The one exception: a job inside a file read when
// the loader stops (a disk that stopped answering) is not waited for; its
// thread is let go (see platform::ThreadWatch) and leaves once the read
// returns, touching nothing of the processor again.
#pragma once

#include "platform/Platform.h"
#include "platform/ThreadWatch.h"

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
        // On a thread that was let go (platform::isThreadLetGo()), a job and
        // its destructor touch only what the job itself keeps alive.
        virtual void run() = 0;
        // A job that only rewrites the instrument that is loaded.
        virtual bool isRestoreOnly() const { return false; }
        // True while the job has changed nothing: a newer job that replaces
        // all may then let its thread go while it reads (a disk that stopped
        // answering) and run on a fresh thread. Asked while the job reads.
        virtual bool isUntouched() const { return false; }
        // The job's end as its owner sees it when its thread is let go
        // before it ended (as if it had been dropped). Runs on the owner's
        // thread while the job's thread is held inside its read.
        virtual void letGo() {}
    };

    enum class Queue
    {
        behind,            // after every queued job
        replacingAll,      // the jobs that have not started are dropped
        replacingRestores, // queued restore-only jobs are dropped
    };

    CZSPLoader();
    // Drops the queued jobs and waits for the running one, however long it
    // takes, unless it is inside a file read (see stop).
    ~CZSPLoader();

    CZSPLoader (const CZSPLoader&) = delete;
    CZSPLoader& operator= (const CZSPLoader&) = delete;

    // Queues a job; dropped jobs are destroyed unrun. Never waits for the
    // running job. A job that replaces all lets the running job's thread go
    // when that job is untouched and inside a read: a fresh thread runs the
    // queue.
    void add (std::unique_ptr<Job> job, Queue how);

    // Queued and running jobs.
    int getNumJobs() const;

    // Drops the queued jobs, lets the running one end and ends the thread.
    // A running job inside a file read is not waited for: its thread is let
    // go and true is returned. Later jobs are dropped unrun. Called by the
    // destructor; idempotent.
    bool stop();

private:
    // Shared with the thread, which may outlive the loader once let go.
    struct State : platform::ThreadWatch
    {
        // Guards the queue and the flags; never held while a job runs or is destroyed.
        // Its condition wakes the thread for a job or the quit request.
        platform::Monitor queueLock;
        std::deque<std::unique_ptr<Job>> queue;
        Job* running = nullptr; // set before run(), cleared after it
        bool jobRunning = false; // until the job is destroyed
        bool quit = false;
        bool ended = false; // under the watch's lock
    };

    static void threadMain (void* context);
    static void runJobs (State& state);
    bool startThread(); // under threadLock
    void replaceStuckJob (const std::shared_ptr<State>& queuedOn, const Job* added);
    std::shared_ptr<State> currentState() const;

    // Guards which state and thread are current; never held while waiting.
    mutable platform::StdMutex threadLock;
    std::shared_ptr<State> state { std::make_shared<State>() };
    std::unique_ptr<platform::Thread> thread;
    platform::StdMutex stopLock; // one stop at a time
    bool stopLetGo = false; // under stopLock
};
