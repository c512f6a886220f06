#pragma once

// A value that moves linearly to its target in a fixed number of steps.
// Setting a new target restarts the ramp from the current value; setting the
// same target again leaves a running ramp alone.
class MLinearRamp
{
public:
    // Sets the ramp length and snaps the value to its target.
    void reset (int numSteps) noexcept
    {
        stepsToTarget = numSteps;
        setCurrentAndTargetValue (target);
    }

    void setCurrentAndTargetValue (float value) noexcept
    {
        current = target = value;
        countdown = 0;
    }

    void setTargetValue (float value) noexcept
    {
        if (value == target)
            return;

        if (stepsToTarget <= 0)
        {
            setCurrentAndTargetValue (value);
            return;
        }

        target = value;
        countdown = stepsToTarget;
        step = (target - current) / static_cast<float> (countdown);
    }

    float getNextValue() noexcept
    {
        if (countdown <= 0)
            return target;

        --countdown;
        if (countdown > 0)
            current += step;
        else
            current = target;
        return current;
    }

    bool isSmoothing() const noexcept { return countdown > 0; }

private:
    float current = 0.0f;
    float target = 0.0f;
    float step = 0.0f;
    int countdown = 0;
    int stepsToTarget = 0;
};
