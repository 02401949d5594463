/*
 * Plugs the tape echo into the module registry: a constant row hands out the parameter list, the
 * engine factory and the timing report. The factory joins the shared tape echo unit to this echo's
 * converter and takes the display name from that same row, so the row is declared before it is
 * defined.
 */
#include "Core/C201/Echo201Parameters.h"
#include "Core/SyncDivisions.h"
#include "Shared/TapeEcho/TapeEchoUnit.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ModuleTable.h"

namespace orvik::tapeecho
{

extern const registry::ModuleRow echo201Row;

namespace
{

TimingReport reportClamps (const float* values, std::size_t count, double bpm)
{
    TimingReport report;
    // The converter reads by position and ignores the count, so a list of another length must
    // leave here with an empty report.
    if (count != buildEcho201ParameterDescriptors().size())
        return report;
    // Each clamp entry pairs the wanted time with the applied one, and is added only for a time
    // that is synced.
    const auto times = syncedTimes (convertEcho201Parameters (values, count, false), bpm);
    if (times.echo)
        addSyncClamp (report, "sync-division", times.echoWantedMs, times.echoAppliedMs);
    if (times.spring)
        addSyncClamp (report, "spring-division", times.springWantedMs, times.springAppliedMs);
    return report;
}

} // namespace

std::unique_ptr<ModuleEngine> createEcho201Adapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<CoreAdapter<Unit, Settings>> (&convertEcho201Parameters, expectedCount,
                                                           echo201Row.entry.displayName);
}

// "c-201", the multi-head tape echo. The rack keeps no record meters for it.
constinit const registry::ModuleRow echo201Row {
    .entry = { "c-201", "C-Ravell", true, "manual-tape-echo",
               "multi-head tape echo with spring reverb, on the shared tape echo unit", 1 },
    .core = true,
    .buildDescriptors = &buildEcho201ParameterDescriptors,
    .createEngine = &createEcho201Adapter,
    .timingReport = &reportClamps,
};

} // namespace orvik::tapeecho
