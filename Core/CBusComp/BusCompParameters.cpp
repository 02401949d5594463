/*
 * Holds the parameter list and the conversion from normalised values to engine settings. The two
 * are tied by position: the conversion fetches each value by its index in the list, so reordering
 * the records means renumbering the reads.
 */
#include "Core/CBusComp/BusCompParameters.h"

#include <vector>

#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/SettingsReader.h"

namespace orvik::buscomp
{

ParameterSpan buildBusCompParameterDescriptors()
{
    // The static's initialiser runs on the first call only, which allocates; later calls just
    // return a view of the same list.
    static const auto list = [] {
        const std::vector<ParameterRecord> records = {
            { "threshold", "Threshold", "dB", -20.0, 20.0, 20.0, 0, 0, {} },
            { "makeup", "Makeup", "dB", -5.0, 15.0, 0.0, 0, 0, {} },
            { "attack", "Attack", "enum", 0.0, 6.0, 4.0, 7, 0, { "0.1 ms", "0.3 ms", "1 ms", "3 ms", "10 ms", "20 ms", "30 ms" } },
            { "release", "Release", "enum", 0.0, 6.0, 6.0, 7, 0, { "0.1 s", "0.3 s", "0.4 s", "0.6 s", "0.8 s", "1.2 s", "AUTO" } },
            { "ratio", "Ratio", "enum", 0.0, 6.0, 1.0, 7, 0, { "1.5:1", "2:1", "3:1", "4:1", "10:1", "20:1", "X" } },
            { "sidechain-hp", "Sidechain HPF", "Hz (20 = out)", 20.0, 185.0, 20.0, 0, 0, {} },
            { "mix", "Mix", "%", 0.0, 100.0, 100.0, 0, 0, {} },
            { "in", "In", "enum", 0.0, 1.0, 1.0, 2, 0, { "OFF", "ON" } },
        };
        return registry::buildParameterDescriptors (records);
    }();
    return { list.data(), list.size() };
}

// The count is not checked: values must hold all eight entries.
Settings convertBusCompParameters (const float* values, std::size_t, bool bypass)
{
    const registry::SettingsReader read (buildBusCompParameterDescriptors(), values);

    Settings s;
    s.threshold = read.plain (0);
    s.makeup = read.plain (1);
    s.attack = read.choice (2);
    s.release = read.choice (3);
    s.ratio = read.choice (4);
    s.sidechainHp = read.plain (5);
    // Percent to share: 50 % becomes 0.5.
    s.mix = read.percent (6);
    s.in = read.on (7);
    s.bypass = bypass;
    return s;
}

} // namespace orvik::buscomp
