// The process-wide streaming service: the threads that refill the buffer
// halves of streaming voices for every live instrument, plus the shared pitch
// and gain tables. Each loaded plug-in library has its own copy.
#pragma once

#include <memory>

class ZSEThreadClient
{
public:
    virtual void run() = 0;
    virtual ~ZSEThreadClient() = default;
};

void registerStreamClient (ZSEThreadClient* client);

// When this returns, no streaming thread is inside the client's run() and
// none calls it again. It waits for a thread inside the client's run(),
// however long that takes, unless that thread is inside a file read and
// keepAlive is given: the thread is then let go (it leaves once the read
// returns, holding keepAlive until then) and never waited for. Give as
// keepAlive whatever keeps the client and all it reads alive.
void unregisterStreamClient (ZSEThreadClient* client, std::shared_ptr<void> keepAlive = {});

void startStreamThread();
void stopStreamThread();

// One release per refill request; false when the semaphore is at its maximum
// (the request then stays pending in the voice and is served later).
bool releaseStreamSemaphore();

// Introspection for tests.
int getStreamUserCount();
bool isStreamThreadRunning();
// Streaming threads serving the clients now, and threads let go so far.
int getStreamWorkerCount();
int getStreamWorkersLetGo();

constexpr int pitchTableSize = 4801; // -2400..+2400 cents
constexpr int gainTableSize = 6001;  // -60.00..0.00 dB
extern float pitchTable[pitchTableSize];
extern float gainTable[gainTableSize];
