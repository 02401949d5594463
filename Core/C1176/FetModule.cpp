/*
 * Registers the limiter "c-1176" through one constant row that carries its descriptor builder,
 * engine factory and preset migration. The factory wraps the engine in an adapter that gets its
 * settings through convertFetParameters. The migration rewrites normalised values in place.
 */
#include <algorithm>

#include "Core/C1176/FetParameters.h"
#include "engine/registry/ModuleTable.h"
#include "engine/registry/ParameterRegistry.h"

namespace orvik::fet
{

// Declared ahead because createFetAdapter reads the row above its definition; extern also gives
// the const object external linkage.
extern const registry::ModuleRow moduleRow;

namespace
{

juce::Result migrate (int, std::vector<float>& values, const juce::XmlElement*)
{
    const auto input = registry::findParameterIndex ("c-1176", "input");
    const auto output = registry::findParameterIndex ("c-1176", "output");
    // Both indices are checked before anything is written, so a failure leaves values untouched.
    if (input < 0 || output < 0 || (std::size_t) input >= values.size() || (std::size_t) output >= values.size())
        return juce::Result::fail ("c-1176: schema 1 migration needs INPUT and OUTPUT");
    // The ranges grew from -48..0 to -60..0 dB; the real value stays.
    for (const auto index : { input, output })
    {
        auto& v = values[(std::size_t) index];
        // Old dB is 48 v - 48, new dB 60 v - 60: v = 0.5 meant -24 dB and becomes 36 / 60 = 0.6,
        // still -24 dB.
        v = std::clamp ((48.0f * v + 12.0f) / 60.0f, 0.0f, 1.0f);
    }
    return juce::Result::ok();
}

} // namespace

std::unique_ptr<ModuleEngine> createFetAdapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<FetAdapter> (&convertFetParameters, expectedCount, moduleRow.entry.displayName);
}

// "c-1176", the FET limiter.
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-1176", "C-Strake", true, "manual-plus-reference-fet-two-revision", "FET limiter with two revisions", 2 },
    .core = true,
    .buildDescriptors = &buildFetParameterDescriptors,
    .createEngine = &createFetAdapter,
    .keyDetector = true,
    .migrateSchema = &migrate,
};

} // namespace orvik::fet
