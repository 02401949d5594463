/*
 * Holds the limiter's parameter list and turns normalised values back into Settings. The two
 * functions are tied by position: the conversion reads each value by its index in the list, so
 * reordering, inserting or removing a record means renumbering the reads as well. Bypass is not in
 * the list and comes in as an argument.
 */
#include "Core/C1176/FetParameters.h"

#include <vector>

#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/SettingsReader.h"

namespace orvik::fet
{

ParameterSpan buildFetParameterDescriptors()
{
    // The static is filled by the first call and later calls reuse it, so the span returned below
    // stays valid.
    static const auto list = [] {
        // clang-format off
        const std::vector<ParameterRecord> records = {
            { "input",         "Input",         "knob mark",          -60.0, 0.0,   -36.0, 0, 0, {} },
            { "output",        "Output",        "knob mark",          -60.0, 0.0,   -24.0, 0, 0, {} },
            { "attack",        "Attack",        "position (0 = OFF)", 0.0,   7.0,   4.0,   0, 0, {} },
            { "release",       "Release",       "position",           1.0,   7.0,   5.0,   0, 0, {} },
            { "ratio",         "Ratio",         "enum",               0.0,   4.0,   0.0,   5, 0, juce::StringArray { "4:1", "8:1", "12:1", "20:1", "ALL" } },
            { "model",         "Model",         "enum",               0.0,   1.0,   0.0,   2, 0, juce::StringArray { "Bluey", "Blacky" } },
            { "sidechain-hpf", "Sidechain HPF", "Hz",                 20.0,  500.0, 20.0,  0, 1, {} },
            { "mix",           "Mix",           "%",                  0.0,   100.0, 100.0, 0, 0, {} },
            { "headroom",      "Headroom",      "dB",                 -12.0, 12.0,  0.0,   0, 0, {} },
        };
        // clang-format on
        return registry::buildParameterDescriptors (records);
    }();
    return { list.data(), list.size() };
}

Settings convertFetParameters (const float* values, std::size_t, bool bypass)
{
    const registry::SettingsReader read (buildFetParameterDescriptors(), values);

    // Every field is overwritten below, so the defaults in Settings do not reach the result: its
    // input starts at -24, while the list's default is -36.
    Settings s;
    s.input = read.plain (0);
    s.output = read.plain (1);
    s.attack = read.plain (2);
    s.release = read.plain (3);
    s.ratio = read.choice (4);
    s.model = read.choice (5);
    // The list holds mix as 0..100 %, Settings as a share 0..1, hence percent rather than plain
    // for index 7.
    s.sidechainHpf = read.plain (6);
    s.mix = read.percent (7);
    s.headroom = read.plain (8);
    s.bypass = bypass;
    return s;
}

} // namespace orvik::fet
