#include "Core/CBusComp/BusCompParameters.h"

#include <cmath>
#include <vector>

#include "engine/registry/ParameterRegistry.h"

namespace orvik::buscomp
{

ParameterSpan buildBusCompParameterDescriptors()
{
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

Settings convertBusCompParameters (const float* values, std::size_t, bool bypass)
{
    const auto d = buildBusCompParameterDescriptors();
    const auto choice = [&] (std::size_t i) { return (int) std::lroundf ((float) (d[i].steps - 1) * values[i]); };

    Settings s;
    s.threshold = (float) d[0].toPlain (values[0]);
    s.makeup = (float) d[1].toPlain (values[1]);
    s.attack = choice (2);
    s.release = choice (3);
    s.ratio = choice (4);
    s.sidechainHp = (float) d[5].toPlain (values[5]);
    s.mix = (float) d[6].toPlain (values[6]) * 0.01f;
    s.in = choice (7) == 1;
    s.bypass = bypass;
    return s;
}

} // namespace orvik::buscomp
