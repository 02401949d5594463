/*
 * Turns normalised engine values into display text and builds the host's parameter list from the
 * engine table. Both work from the same ranges and step counts, and the list takes its default
 * texts from the formatter, so a default reads the same as a live value. The list adds one switch
 * that has no engine entry and is filled in by hand.
 */
#include "Core/C2MixBus/TwoBusParameters.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace orvik::twobus
{

juce::String formatTwoBusValue (int engineIndex, float normalised)
{
    if (engineIndex < 0 || engineIndex >= numEngineParameters)
        return {};
    const auto& p = engineParameters[engineIndex];
    // Tested before the clamp, because std::clamp lets a NaN through.
    float v = std::isfinite (normalised) ? normalised : p.defaultNormalised;
    v = std::clamp (v, 0.0f, 1.0f);
    if (p.steps >= 2)
    {
        // To the nearest position, halves down: the largest float below 0.5.
        const float positions = (float) (p.steps - 1);
        // Texture has 11 steps, so positions is 10: 0.33 becomes 3.3, then about 3.8, is cut to 3
        // and ends as 0.3, which reads "3".
        v = std::trunc (v * positions + std::copysign (0.49999997f, v)) / positions;
    }
    // In Gain at 0.5 gives -24 + 48 x 0.5 = 0, shown as "0.00 dB".
    const double c = p.minimum + (p.maximum - p.minimum) * v;
    // Whole numbers round half to even (the default rounding mode).
    const auto whole = [c] { return (int) std::nearbyint (c); };
    switch (engineIndex)
    {
        // Reversed against the other switches: a bypass value of 0 reads "On ", since the text
        // tells whether the processing is on.
        case entry::masterBypass: return v < 0.5f ? "On " : "Off ";
        case entry::inGain:
        case entry::outGain:
        case entry::driveGain: return juce::String (c, 2) + " dB";
        case entry::tapeEnable:
        case entry::widthEnable:
        case entry::threeDEnable: return v < 0.5f ? "Off " : "On ";
        case entry::texture: return juce::String (whole());
        case entry::mode:
        {
            static const char* const names[] = { "B", "Off", "A" };
            return names[std::clamp (whole(), 0, 2)];
        }
        case entry::delay: return juce::String (c, 1) + " ms";
        case entry::abBlend: return juce::String (c, 2);
        case entry::osRatio:
        {
            static const char* const names[] = { "None", "2x", "4x", "8x", "16x" };
            return names[std::clamp (whole(), 0, 4)];
        }
        default: return juce::String (c, 1) + " %"; // blend, width, 3D
    }
}

ParameterSpan buildTwoBusParameterDescriptors()
{
    // Built on the first call (concurrent first callers wait), destroyed at
    // exit; ids "1" to "11" are the engine entries they feed.
    static const std::array<ParameterDescriptor, numHostParameters> list = [] {
        struct Row
        {
            const char* id;
            const char* name;
            const char* label;
            const char* unit;
            int engineEntry; // -1: "phase-enable", which gates entry 10
        };
        // Rows stand in list order, which does not follow the numeric ids. Master Bypass, Drive
        // Gain, AB Blend and OS Ratio have no row here, so the host list does not offer them.
        const Row rows[numHostParameters] = {
            { "2", "Tape Ena", "TAPE", "boolean", entry::tapeEnable },
            { "3", "Blend", "MIX", "%", entry::blend },
            { "4", "Texture", "SAZON", "step", entry::texture },
            { "5", "Mode", "MODE", "enum", entry::mode },
            { "6", "Width Ena", "WIDTH ENABLE", "boolean", entry::widthEnable },
            { "7", "Width", "WIDTH", "%", entry::width },
            { "8", "3d Ena", "3D ENABLE", "boolean", entry::threeDEnable },
            { "9", "3d", "3D", "%", entry::threeD },
            { "10", "Delay", "PHASE", "ms", entry::delay },
            { "1", "In Gain", "INPUT GAIN", "dB", entry::inGain },
            { "11", "Out Gain", "OUTPUT GAIN", "dB", entry::outGain },
            { "phase-enable", "Phase Ena", "PHASE IN", "boolean", -1 },
        };
        std::array<ParameterDescriptor, numHostParameters> descriptors;
        for (int i = 0; i < numHostParameters; ++i)
        {
            const auto& row = rows[i];
            auto& d = descriptors[(std::size_t) i];
            d.id = row.id;
            d.name = row.name;
            d.label = row.label;
            d.unit = row.unit;
            d.law = 0;
            // Handled first because -1 must not index engineParameters. Its default text is "On"
            // without the trailing blank that the formatter gives the other switches.
            if (row.engineEntry < 0)
            {
                d.minimum = 0.0;
                d.maximum = 1.0;
                d.steps = 2;
                d.defaultNormalised = 1.0f;
                d.defaultText = "On";
                continue;
            }
            const auto& p = engineParameters[row.engineEntry];
            d.minimum = p.minimum;
            d.maximum = p.maximum;
            d.steps = p.steps;
            d.defaultNormalised = p.defaultNormalised;
            d.defaultText = formatTwoBusValue (row.engineEntry, p.defaultNormalised);
            // The choices must keep the order of the formatter's names: position 0 is B, 1 is Off
            // and 2 is A.
            if (row.engineEntry == entry::mode)
                d.choices = { "B", "Off", "A" };
        }
        return descriptors;
    }();
    // The span points into the static array, so callers may keep it without owning anything.
    return { list.data(), list.size() };
}

} // namespace orvik::twobus
