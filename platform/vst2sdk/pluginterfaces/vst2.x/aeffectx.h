// Debian's fst headers stand in for the VST2 SDK that JUCE's VST2 client expects.
#pragma once
#include <pluginterfaces/fst/aeffectx.h>
