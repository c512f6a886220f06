// The process-wide streaming service: one thread that refills the buffer
// halves of streaming voices for every live instrument, plus the shared pitch
// and gain tables. Each loaded plug-in library has its own copy.
#pragma once

class ZSEThreadClient
{
public:
    virtual void run() = 0;
    virtual ~ZSEThreadClient() = default;
};

void registerStreamClient (ZSEThreadClient* client);

// When this returns, the streaming thread is not inside the client's run()
// and never calls it again.
void unregisterStreamClient (ZSEThreadClient* client);

void startStreamThread();
void stopStreamThread();

// One release per refill request; false when the semaphore is at its maximum
// (the request then stays pending in the voice and is served later).
bool releaseStreamSemaphore();

// Introspection for tests.
int getStreamUserCount();
bool isStreamThreadRunning();

constexpr int pitchTableSize = 4801; // -2400..+2400 cents
constexpr int gainTableSize = 6001;  // -60.00..0.00 dB
extern float pitchTable[pitchTableSize];
extern float gainTable[gainTableSize];
