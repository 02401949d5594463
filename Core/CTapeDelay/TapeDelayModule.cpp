/*
 * Ties the shared tape echo unit to this module's parameters and registry row, and reports
 * tempo-synced times that differ from the ones asked for. The factory builds an engine, while the
 * timing report needs only the parameter values and the tempo.
 */
#include "Core/CTapeDelay/TapeDelayParameters.h"
#include "Core/SyncDivisions.h"
#include "Shared/TapeEcho/TapeEchoUnit.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ModuleTable.h"

namespace orvik::tapeecho
{

extern const registry::ModuleRow tapeDelayRow;

namespace
{

// Runs the same converter as the engine, with bypass off, so the reported times come from the
// settings the unit would receive.
TimingReport reportClamps (const float* values, std::size_t count, double bpm)
{
    TimingReport report;
    // A count that differs from the list's returns an empty report before the converter reads any
    // value.
    if (count != buildTapeDelayParameterDescriptors().size())
        return report;
    const auto times = syncedTimes (convertTapeDelayParameters (values, count, false), bpm);
    // Echo and spring are tested separately, so either can be reported without the other.
    if (times.echo)
        addSyncClamp (report, "sync-division", times.echoWantedMs, times.echoAppliedMs);
    if (times.spring)
        addSyncClamp (report, "spring-division", times.springWantedMs, times.springAppliedMs);
    return report;
}

} // namespace

std::unique_ptr<ModuleEngine> createTapeDelayAdapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<CoreAdapter<Unit, Settings>> (&convertTapeDelayParameters, expectedCount,
                                                           tapeDelayRow.entry.displayName);
}

// "c-tape-delay", the three-head tape echo.
constinit const registry::ModuleRow tapeDelayRow {
    .entry = { "c-tape-delay", "C-Spoolet", true, "manual-tape-echo",
               "three-head tape echo with spring reverb, on the shared tape echo unit", 1 },
    .core = true,
    .buildDescriptors = &buildTapeDelayParameterDescriptors,
    .createEngine = &createTapeDelayAdapter,
    .timingReport = &reportClamps,
    .meters = registry::meters::tapeRecord,
};

} // namespace orvik::tapeecho
