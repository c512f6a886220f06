#pragma once

#include <cstdint>

class MZone;

// One note of one zone. The pool holds plain voices when samples live in
// memory and streaming voices when they come from disk.
class MVoice
{
public:
    MVoice() = default;
    virtual ~MVoice() = default;

    virtual bool start (MZone* zone, std::uint8_t note, std::uint8_t velocity, std::uint8_t channel);
    virtual bool renderFrame (float& left, float& right);
    virtual MZone* getZone() const { return zone; }
    virtual bool isPlaying() const { return playing; }
    virtual bool isReleasing() const { return releasing; }
    virtual void release();
    virtual void fastRelease();
    virtual void stop();
    virtual void steal();
    virtual void cancelPending();
    virtual std::uint8_t getNote() const { return note; }
    virtual std::uint8_t getChannel() const { return channel; }
    virtual double getStartTime() const { return startTime; }
    virtual void setStartTime (double time) { startTime = time; }
    virtual bool isHeldBySustain() const { return heldBySustain; }
    virtual void setHeldBySustain (bool held) { heldBySustain = held; }
    virtual bool isPendingFor (std::uint8_t note, std::uint8_t channel) const;
    virtual void stepEnvelope();
    virtual void interpolate (double position, float& left, float& right);
    virtual void getFrame (std::int64_t frameIndex, float& left, float& right, bool otherHalf);

    void updatePitch();

protected:
    MZone* zone = nullptr;
    bool mono = false;
    bool streaming = false;
    bool sixteenBit = false;
    std::int32_t halfLength = 0;
    std::int32_t interpolation = 0;
    bool playing = false;
    bool releasing = false;
    bool attacking = false;
    bool heldBySustain = false;
    double startTime = 0.0;
    bool pending = false;
    bool fastReleasing = false;
    MZone* pendingZone = nullptr;
    std::uint8_t pendingNote = 0, pendingVelocity = 0, pendingChannel = 0;
    double increment = 0.0;
    double baseStep = 0.0;
    double position = 0.0;
    std::uint8_t note = 0;
    std::uint8_t startNote = 0;
    std::uint8_t channel = 0;
    double gainLeft = 0.0, gainRight = 0.0;
    float level = 0.0f;
    float velocityGain = 0.0f;
    float glideRatio = 1.0f, glideTarget = 1.0f;
    float glideStep = 0.0f;
    float glideTime = 0.0f;
    float previousLeft = 0.0f, previousRight = 0.0f;
};
