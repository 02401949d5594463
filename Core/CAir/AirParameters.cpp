#include "Core/CAir/AirParameters.h"

#include <cmath>
#include <vector>

#include "engine/registry/ParameterRegistry.h"

namespace orvik::air
{

ParameterSpan buildAirParameterDescriptors()
{
    static const auto list = [] {
        const std::vector<ParameterRecord> records = {
            { "mid-air", "Mid Air", "%", 0.0, 100.0, 0.0, 0, 0, {} },
            { "high-air", "High Air", "%", 0.0, 100.0, 0.0, 0, 0, {} },
            { "link", "Link", "enum", 0.0, 1.0, 0.0, 2, 0, { "OFF", "ON" } },
            { "trim", "Trim", "dB", -12.0, 0.0, 0.0, 0, 0, {} },
        };
        return registry::buildParameterDescriptors (records);
    }();
    return { list.data(), list.size() };
}

Settings convertAirParameters (const float* values, std::size_t, bool bypass)
{
    const auto d = buildAirParameterDescriptors();
    Settings s;
    s.midAir = (float) d[0].toPlain (values[0]) * 0.01f;
    s.highAir = (float) d[1].toPlain (values[1]) * 0.01f;
    s.link = std::lroundf ((float) (d[2].steps - 1) * values[2]) == 1;
    s.trim = (float) d[3].toPlain (values[3]);
    s.bypass = bypass;
    return s;
}

} // namespace orvik::air
