#pragma once

#include <juce_core/juce_core.h>

#include "engine/registry/ParameterDescriptor.h"

namespace orvik::twobus
{

// The fifteen parameters the engine knows by index. Plain values are always
// linear: minimum + (maximum - minimum) x v.
struct EngineParameter
{
    const char* name;
    double minimum, maximum;
    float defaultNormalised;
    int steps; // 0 continuous, else the number of positions
};

inline constexpr int numEngineParameters = 15;

namespace entry
{
enum : int
{
    masterBypass = 0,
    inGain = 1,
    tapeEnable = 2,
    blend = 3,
    texture = 4,
    mode = 5,
    widthEnable = 6,
    width = 7,
    threeDEnable = 8,
    threeD = 9,
    delay = 10,
    outGain = 11,
    driveGain = 12,
    abBlend = 13,
    osRatio = 14
};
} // namespace entry

inline constexpr EngineParameter engineParameters[numEngineParameters] = {
    { "Master Bypass", 0.0, 1.0, 0.0f, 2 },
    { "In Gain", -24.0, 24.0, 0.5f, 0 },
    { "Tape Ena", 0.0, 1.0, 1.0f, 2 },
    { "Blend", 0.0, 100.0, 0.3f, 0 },
    { "Texture", 0.0, 10.0, 0.3f, 11 },
    { "Mode", 0.0, 2.0, 1.0f, 3 },
    { "Width Ena", 0.0, 1.0, 0.0f, 2 },
    { "Width", 0.0, 600.0, 0.16666667f, 0 }, // 100 %
    { "3d Ena", 0.0, 1.0, 0.0f, 2 },
    { "3d", 0.0, 160.0, 0.0f, 0 },
    { "Delay", 0.0, 30.0, 0.0f, 0 },
    { "Out Gain", -24.0, 24.0, 0.5f, 0 },
    { "Drive Gain", -12.0, 12.0, 0.5f, 0 },
    { "AB Blend", 0.0, 1.0, 0.0f, 0 },
    { "OS Ratio", 0.0, 4.0, 0.0f, 5 },
};

// The twelve host parameters of "c-2mixbus", built once into a static array
// that lives until the process ends.
inline constexpr int numHostParameters = 12;
ParameterSpan buildTwoBusParameterDescriptors();

// The text of one engine parameter value: a non-finite value reads as the
// entry's default; the switches' texts keep their trailing blank ("On ",
// "Off "). An index outside the table gives an empty text.
juce::String formatTwoBusValue (int engineIndex, float normalised);

} // namespace orvik::twobus
