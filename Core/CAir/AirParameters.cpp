#include "Core/CAir/AirParameters.h"

#include <vector>

#include "engine/CoreFrame.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/SettingsReader.h"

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
    const registry::SettingsReader read (buildAirParameterDescriptors(), values);
    Settings s;
    s.midAir = read.percent (0);
    s.highAir = read.percent (1);
    s.link = read.on (2);
    s.trim = read.plain (3);
    s.bypass = bypass;
    return s;
}

bool isWithinRange (const Settings& s) noexcept
{
    return isFiniteWithin (s.midAir, 0.0f, 1.0f) && isFiniteWithin (s.highAir, 0.0f, 1.0f)
           && isFiniteWithin (s.trim, -12.0f, 0.0f);
}

} // namespace orvik::air
