#include "plugin/Loader.h"

#include <utility>

CZSPLoader::CZSPLoader()
{
    const std::lock_guard<std::mutex> guard (threadLock);
    startThread();
}

CZSPLoader::~CZSPLoader()
{
    stop();
}

bool CZSPLoader::startThread()
{
    thread = std::make_unique<platform::Thread>();
    auto context = std::make_unique<std::shared_ptr<State>> (state);
    if (! thread->start (&CZSPLoader::threadMain, context.get()))
        return false;
    context.release(); // the thread owns it now
    return true;
}

std::shared_ptr<CZSPLoader::State> CZSPLoader::currentState() const
{
    const std::lock_guard<std::mutex> guard (threadLock);
    return state;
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
    const auto queuedOn = currentState();
    auto& s = *queuedOn;
    const Job* const added = job.get();
    // Dropped jobs are destroyed after the lock is released: their
    // destructors take the processor's own locks.
    std::deque<std::unique_ptr<Job>> dropped;
    {
        const std::lock_guard<platform::Monitor> lock (s.queueLock);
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
    s.queueLock.notifyAll();

    if (how == Queue::replacingAll)
        replaceStuckJob (queuedOn, added);
}

void CZSPLoader::replaceStuckJob (const std::shared_ptr<State>& queuedOn, const Job* added)
{
    const std::lock_guard<std::mutex> guard (threadLock);
    auto& s = *queuedOn;
    if (state != queuedOn || thread == nullptr)
        return;
    // While the thread reads, its job stays where it is. The thread may have
    // ended the older job and taken the one just added: that one is what was
    // asked for, and is never let go.
    const bool letGo = s.letGoIfReading (
        [&s, added] {
            const std::lock_guard<platform::Monitor> lock (s.queueLock);
            return s.running != nullptr && s.running != added && s.running->isUntouched();
        },
        [&s] { s.running->letGo(); });
    if (! letGo)
        return;

    // The thread leaves once its read returns; the queue goes to a new one.
    auto fresh = std::make_shared<State>();
    {
        const std::lock_guard<platform::Monitor> lock (s.queueLock);
        fresh->queue.swap (s.queue);
        s.quit = true;
    }
    thread->detach();
    state = std::move (fresh);
    startThread();
}

int CZSPLoader::getNumJobs() const
{
    const auto current = currentState();
    auto& s = *current;
    const std::lock_guard<platform::Monitor> lock (s.queueLock);
    return static_cast<int> (s.queue.size()) + (s.jobRunning ? 1 : 0);
}

bool CZSPLoader::stop()
{
    const std::lock_guard<std::mutex> stopping (stopLock);
    std::shared_ptr<State> current;
    std::unique_ptr<platform::Thread> running;
    {
        const std::lock_guard<std::mutex> guard (threadLock);
        current = state;
        running = std::move (thread);
    }
    auto& s = *current;
    std::deque<std::unique_ptr<Job>> dropped;
    {
        const std::lock_guard<platform::Monitor> lock (s.queueLock);
        s.quit = true;
        dropped.swap (s.queue);
    }
    s.queueLock.notifyAll();
    dropped.clear();
    if (running != nullptr && running->isRunning())
    {
        // Waited for, unless the job is inside a read that has not returned.
        stopLetGo = s.waitOrLetGo ([&s] { return s.ended; }, true);
        if (stopLetGo)
            running->detach();
        else
            running->join();
    }
    return stopLetGo;
}

void CZSPLoader::runJobs (State& s)
{
    for (;;)
    {
        std::unique_ptr<Job> job;
        {
            const std::lock_guard<platform::Monitor> lock (s.queueLock);
            while (! (s.quit || ! s.queue.empty()))
                s.queueLock.wait();
            if (s.quit)
                return;
            job = std::move (s.queue.front());
            s.queue.pop_front();
            s.running = job.get();
            s.jobRunning = true;
        }

        job->run();
        {
            const std::lock_guard<platform::Monitor> lock (s.queueLock);
            s.running = nullptr;
        }
        job.reset();
        // Let go: nothing here is the owner's any more.
        if (s.isLetGo())
            return;
        const std::lock_guard<platform::Monitor> lock (s.queueLock);
        s.jobRunning = false;
    }
}
