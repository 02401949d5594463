/*
 * Holds the air band's parameter list and derives settings and their range check from it. The
 * converter reads values by list position, while the gate finds its ranges by identifier.
 * Reordering the list therefore means changing the converter's indices as well.
 */
#include "Core/CAir/AirParameters.h"

#include <vector>

#include "engine/SettingsGate.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/SettingsReader.h"

namespace orvik::air
{

ParameterSpan buildAirParameterDescriptors()
{
    // The span returned below points into this static list, so it stays valid after the call; its
    // first construction is thread-safe.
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
    // The count is ignored here, so values must hold at least four entries.
    const registry::SettingsReader read (buildAirParameterDescriptors(), values);
    Settings s;
    s.midAir = read.percent (0);
    s.highAir = read.percent (1);
    s.link = read.on (2);
    s.trim = read.plain (3);
    s.bypass = bypass;
    return s;
}

namespace
{
using Gate = SettingsGate<Settings>;

// The ranges from the list, read when the library loads: the adapter may
// check settings on the audio thread before any preparation.
const Gate gate (buildAirParameterDescriptors(), { Gate::percent ("mid-air", &Settings::midAir),
                                                   Gate::percent ("high-air", &Settings::highAir),
                                                   Gate::plain ("trim", &Settings::trim) });
} // namespace

bool isWithinRange (const Settings& s) noexcept
{
    return gate.accepts (s);
}

} // namespace orvik::air
