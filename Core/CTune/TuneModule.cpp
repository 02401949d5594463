#include <cmath>

#include "Core/CTune/TuneEngine.h"
#include "Core/CTune/TuneParameters.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ModuleTable.h"
#include "engine/registry/ParameterRegistry.h"

namespace orvik::tune
{

extern const registry::ModuleRow moduleRow;

namespace
{

constexpr std::string_view latencyParameters[] = { "mode" };

juce::Result migrate (int, std::vector<float>& values, const juce::XmlElement*)
{
    const auto scale = registry::findParameterIndex ("c-tune", "scale");
    if (scale < 0 || (std::size_t) scale >= values.size())
        return juce::Result::fail ("c-tune: schema 1 migration needs the scale parameter");
    // The old list stored a three-point choice; its index lands on the
    // nine-choice grid.
    auto& v = values[(std::size_t) scale];
    v = (float) std::lround (2.0f * v) * 0.125f;
    return juce::Result::ok();
}

} // namespace

// The generic adapter fits: the engine's preparation applies its last
// accepted settings again before the adapter's own.
std::unique_ptr<ModuleEngine> createTuneAdapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<CoreAdapter<RackEngine, RackSettings>> (&convertTuneParameters, expectedCount,
                                                                      moduleRow.entry.displayName);
}

// "c-tune", pitch correction.
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-tune", "C-Marlo", true, "reference-fitted-pitch-correction",
               "pitch correction: detection, scale-based note choice, retune law and aligned pitch-synchronous resynthesis", 2 },
    .core = true,
    .buildDescriptors = &buildTuneParameterDescriptors,
    .createEngine = &createTuneAdapter,
    .latencyParameters = latencyParameters,
    .migrateSchema = &migrate,
    .link = { .kind = registry::LinkRole::key, .condition = "key-link", .ids = { "key", "scale", "custom-notes" } },
    // Refused, an automated mode would stay in the host's slot apart from
    // the document, and a reopened session would drop it.
    .reinstallsForLatency = true,
};

} // namespace orvik::tune
