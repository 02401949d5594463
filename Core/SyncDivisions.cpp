/*
 * Labels the synced note values and filters clamp entries by size, while the registry builds the
 * report for a module type.
 */
#include "Core/SyncDivisions.h"

#include <algorithm>
#include <cmath>

#include "engine/registry/ParameterValidation.h"

namespace orvik
{

juce::StringArray syncDivisionChoices()
{
    // Order must match kSyncDivisionBeats: index 5, "1/16 D", is 0.375 beats, so 187.5 ms at 120
    // BPM.
    return { "1/64", "1/32 T", "1/32", "1/16 T", "1/16", "1/16 D", "1/8 T", "1/8", "1/8 D",
             "1/4 T", "1/4", "1/4 D", "1/2 T", "1/2", "1/2 D", "1 bar", "2 bars", "4 bars" };
}

void addSyncClamp (TimingReport& report, const juce::String& parameter, double wantedMs, double appliedMs)
{
    // A NaN difference compares false and adds nothing, as does 500 against 500.04.
    if (std::fabs (appliedMs - wantedMs) > 0.05)
        report.push_back ({ parameter, wantedMs, appliedMs });
}

TimingReport reportSyncClamps (std::string_view typeId, const float* values, std::size_t count, double bpm)
{
    // The cases are the time modules' own timing entries.
    return registry::getTimingReport (typeId, values, count, bpm);
}

} // namespace orvik
