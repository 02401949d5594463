/*
 * Checks tape echo settings against fixed limits and turns tempo divisions into a tape speed ratio
 * and delay times. The reported echo time is worked back from the clamped speed ratio, so it shows
 * what the tape can really run at. Nothing here keeps state between calls.
 */
#include "Shared/TapeEcho/TapeEchoSettings.h"

#include <algorithm>
#include <cmath>

#include "Core/SyncDivisions.h"

namespace orvik::tapeecho
{
namespace
{

struct Range
{
    float Settings::*field;
    float lo, hi;
};

// A float field without an entry here would pass validation unchecked.
constexpr Range ranges[] = {
    { &Settings::repeatRate, 0.0f, 1.0f },   { &Settings::feedback, 0.0f, 1.0f },
    { &Settings::echoLevel, 0.0f, 1.0f },    { &Settings::reverbLevel, 0.0f, 1.0f },
    { &Settings::bassDb, -12.0f, 12.0f },    { &Settings::trebleDb, -12.0f, 12.0f },
    { &Settings::inputDb, -20.0f, 20.0f },   { &Settings::outputDb, -20.0f, 20.0f },
    { &Settings::tapeMovement, 0.0f, 1.0f }, { &Settings::tapeWear, 0.0f, 1.0f },
    { &Settings::springTone, 0.0f, 1.0f },   { &Settings::springPredelayMs, 0.0f, 250.0f },
    { &Settings::echoPan, -1.0f, 1.0f },     { &Settings::reverbPan, -1.0f, 1.0f },
    { &Settings::mix, 0.0f, 1.0f },
};

} // namespace

bool validateSettings (const Settings& s) noexcept
{
    // A negative index turns into a huge unsigned number, so one comparison rejects both ends: -1
    // fails just as headMode 12 does.
    if ((unsigned) s.headMode >= (unsigned) headModeCount || (unsigned) s.syncDivision >= (unsigned) syncDivisionCount
        || (unsigned) s.springDivision >= (unsigned) syncDivisionCount)
        return false;
    for (const auto& range : ranges)
    {
        // NaN fails both comparisons.
        const float x = s.*range.field;
        if (! (x >= range.lo && x <= range.hi))
            return false;
    }
    return true;
}

double syncedSpeedRatio (int mode, int division, double bpm) noexcept
{
    // In mode 3 the shortest head is 337 ms: a 200 ms division gives 1.685, while 500 ms gives
    // 0.674 and is held at 1.
    return std::clamp (shortestHeadMs (mode) / syncDivisionMs (division, bpm), 1.0, kMaxTapeSpeedRatio);
}

SyncedTimes syncedTimes (const Settings& s, double bpm) noexcept
{
    SyncedTimes times;
    const auto mode = (std::size_t) clampHeadMode (s.headMode);
    if (s.sync && kTapeHeadMasks[mode] != 0)
    {
        const double headMs = shortestHeadMs ((int) mode);
        times.echo = true;
        times.echoWantedMs = syncDivisionMs (s.syncDivision, bpm);
        // Differs from the wanted time where the ratio was held: 337 ms instead of 500 in mode 3.
        times.echoAppliedMs = headMs / syncedSpeedRatio ((int) mode, s.syncDivision, bpm);
    }
    if (s.springSync && kTapeSpringModes[mode] == 1)
    {
        times.spring = true;
        times.springWantedMs = syncDivisionMs (s.springDivision, bpm);
        times.springAppliedMs = std::min (times.springWantedMs, maxSpringPredelayMs);
    }
    return times;
}

} // namespace orvik::tapeecho
