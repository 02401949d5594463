#include "Core/SyncDivisions.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "engine/CoreAdapter.h"

namespace orvik
{

juce::StringArray syncDivisionChoices()
{
    return { "1/64", "1/32 T", "1/32", "1/16 T", "1/16", "1/16 D", "1/8 T", "1/8", "1/8 D",
             "1/4 T", "1/4", "1/4 D", "1/2 T", "1/2", "1/2 D", "1 bar", "2 bars", "4 bars" };
}

double syncDivisionMs (int index, double bpm) noexcept
{
    const auto i = (std::size_t) std::clamp (index, 0, syncDivisionCount - 1);
    return kSyncDivisionBeats[i] * 60000.0 / clampModuleTempo (bpm);
}

void addSyncClamp (TimingReport& report, const juce::String& parameter, double wantedMs, double appliedMs)
{
    if (std::fabs (appliedMs - wantedMs) > 0.05)
        report.push_back ({ parameter, wantedMs, appliedMs });
}

namespace
{

// One case per time module: its type id, the length of its value list and
// its report over a list of that length (converted with bypass off). Each
// time module adds its row here and points its declaration's timing entry
// at reportSyncClamps with its own type id.
struct SyncClampCase
{
    std::string_view typeId;
    std::size_t count;
    void (*report) (TimingReport& report, const float* values, double bpm);
};

constexpr std::array<SyncClampCase, 0> syncClampCases {};

} // namespace

TimingReport reportSyncClamps (std::string_view typeId, const float* values, std::size_t count, double bpm)
{
    TimingReport report;
    for (const auto& c : syncClampCases)
        if (c.typeId == typeId && c.count == count && values != nullptr)
            c.report (report, values, bpm);
    return report;
}

} // namespace orvik
