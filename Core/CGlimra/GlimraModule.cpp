/*
 * Supplies the reverb's row for the module table: its names and flags, plus the functions that
 * build the parameter list, create the engine adapter and report tempo-synced times that fall
 * outside their ranges.
 */
#include <algorithm>

#include "Core/CGlimra/GlimraParameters.h"
#include "Core/SyncDivisions.h"
#include "engine/registry/ModuleTable.h"

namespace orvik::glimra
{

// The extern gives this const row external linkage and lets createGlimraAdapter read it before its
// definition.
extern const registry::ModuleRow moduleRow;

namespace
{

// The start time holds at most 1000 ms, the end time 50..10000 ms.
TimingReport reportClamps (const float* values, std::size_t count, double bpm)
{
    TimingReport report;
    // The conversion ignores its count, so a wrong one must stop here, before values are read by
    // position.
    if (values == nullptr || count != buildGlimraParameterDescriptors().size())
        return report;
    const auto s = convertGlimraParameters (values, count, false);
    if (s.syncStart)
    {
        const double wanted = syncDivisionMs (s.startDivision, bpm);
        // A 1500 ms division is passed on as wanted 1500, held 1000.
        addSyncClamp (report, "start-division", wanted, std::min (wanted, 1000.0));
    }
    if (s.syncEnd)
    {
        const double wanted = syncDivisionMs (s.endDivision, bpm);
        addSyncClamp (report, "end-division", wanted, std::clamp (wanted, 50.0, 10000.0));
    }
    return report;
}

} // namespace

std::unique_ptr<ModuleEngine> createGlimraAdapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<GlimraAdapter> (&convertGlimraParameters, expectedCount, moduleRow.entry.displayName);
}

// "c-glimra", the shimmer reverb.
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-glimra", "C-Glimra", true, "reference-fitted-shimmer-reverb",
               "shimmer reverb on the shared feedback delay network", 1 },
    .core = true,
    .buildDescriptors = &buildGlimraParameterDescriptors,
    .createEngine = &createGlimraAdapter,
    .keyDetector = true,
    .timingReport = &reportClamps,
};

} // namespace orvik::glimra
