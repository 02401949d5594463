/*
 * Reads one array of normalised values through a SettingsReader as a plain value, a fraction, a
 * choice index and a switch, with each parameter picked by its position in the descriptor list.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/SettingsReader.h"

namespace orvik::testing
{
namespace
{

TEST (SettingsReader, ReadsEachKindOfParameterAndKeepsWildChoicesOutOfRange)
{
    const std::vector<ParameterRecord> records = {
        { "gain", "Gain", "dB", -24.0, 24.0, 0.0, 0, 0, {} },
        { "mix", "Mix", "%", 0.0, 100.0, 100.0, 0, 0, {} },
        { "mode", "Mode", "enum", 0.0, 4.0, 0.0, 5, 0, juce::StringArray { "A", "B", "C", "D", "E" } },
        { "switch", "Switch", "enum", 0.0, 1.0, 0.0, 2, 0, juce::StringArray { "OFF", "ON" } },
    };
    const auto list = registry::buildParameterDescriptors (records);
    const ParameterSpan descriptors { list.data(), list.size() };

    struct Case
    {
        float mode;
        int expectedIndex;
        float toggle;
        bool expectedOn;
    };
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    // The choice index is the value times 4, rounded: -0.2 gives -0.8 and so -1, and 2.0 gives 8.
    // 1431655765.67 times 4 is beyond the range of a 32-bit int, where a plain conversion would be
    // undefined, so it reads as -1.
    const Case cases[] = {
        { 0.0f, 0, 0.0f, false },
        { 0.375f, 2, 1.0f, true },      // 1.5 rounds away from zero
        { 1.0f, 4, 0.74f, true },
        { -0.2f, -1, 0.24f, false },     // out of range stays out of range
        { 2.0f, 8, 1.5f, false },        // on only at index 1
        { nan, -1, nan, false },         // never wrapped into a valid index
        { 1431655765.67f, -1, 1e20f, false },
        { -1e20f, -1, -1e20f, false },
    };
    for (const auto& c : cases)
    {
        const float values[] = { 0.75f, 0.25f, c.mode, c.toggle };
        const registry::SettingsReader read (descriptors, values);
        // -24 + 0.75 * 48 = 12. percent returns a fraction: 0.25 stands for 25 on the scale of 0
        // to 100.
        EXPECT_FLOAT_EQ (read.plain (0), 12.0f);
        EXPECT_FLOAT_EQ (read.percent (1), 0.25f);
        EXPECT_EQ (read.choice (2), c.expectedIndex) << c.mode;
        EXPECT_EQ (read.on (3), c.expectedOn) << c.toggle;
    }
}

} // namespace
} // namespace orvik::testing
