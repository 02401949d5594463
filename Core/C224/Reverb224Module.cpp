/*
 * Registers the reverb in the module table and reports when a synced time had to be limited. The
 * row supplies the parameter list, the factory and the report, and the factory takes the display
 * name from the row, hence the early declaration.
 */
#include <algorithm>

#include "Core/C224/Reverb224Parameters.h"
#include "Core/SyncDivisions.h"
#include "engine/registry/ModuleTable.h"

namespace orvik::reverb224
{

extern const registry::ModuleRow moduleRow;

namespace
{

// The one synced time, on the pre-delay (at most 300 ms) or on the decay
// (600 ms to 70 s).
TimingReport reportClamps (const float* values, std::size_t count, double bpm)
{
    TimingReport report;
    // Checked before converting, because the converter reads by position without testing the
    // pointer or the count.
    if (values == nullptr || count != buildReverb224ParameterDescriptors().size())
        return report;
    const auto s = convertReverb224Parameters (values, count, false);
    // One division serves both targets, since the converter writes the same choice to both fields.
    // A wanted 500 ms is applied as 300 on the pre-delay but as 600 on the decay.
    const double wanted = syncDivisionMs (s.preDelayDivision, bpm);
    if (s.syncPreDelay)
        addSyncClamp (report, "sync-division", wanted, std::min (wanted, 300.0));
    else if (s.syncDecay)
        addSyncClamp (report, "sync-division", wanted, std::clamp (wanted, 600.0, 70000.0));
    return report;
}

} // namespace

std::unique_ptr<ModuleEngine> createReverb224Adapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<Reverb224Adapter> (&convertReverb224Parameters, expectedCount, moduleRow.entry.displayName);
}

// "c-224", the algorithmic reverb.
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-224", "C-Halden", true, "reference-fitted-fdn-reverb",
               "algorithmic reverb on a feedback delay network with nine programs", 1 },
    .core = true,
    .buildDescriptors = &buildReverb224ParameterDescriptors,
    .createEngine = &createReverb224Adapter,
    .timingReport = &reportClamps,
};

} // namespace orvik::reverb224
