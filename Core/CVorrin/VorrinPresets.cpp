/*
 * Holds the preset rows and works out the values the engine plays from them. readPreset takes a
 * row by index and passes wobble, feedback, reverb and noise through xsCurve, while pitch, echo
 * time and gain stay as written. syncEchoTime is a separate step the engine applies afterwards,
 * when the echo is to follow the tempo. The functions keep no state, so the same input gives the
 * same result on either thread.
 */
#include "Core/CVorrin/VorrinPresets.h"

#include <algorithm>
#include <cmath>

#include "Core/SyncDivisions.h"

namespace orvik::vorrin
{

// clang-format off
const std::array<VorrinPreset, presetCount> vorrinPresets = { {
    { "vorrin.01", "Underworld",      -9.57,   0.5077, 666,  0.3462, 0.3462, 0.1538, 0 },
    { "vorrin.02", "Carnival of Ash",  8.016,  0.7231, 586,  0.1923, 0.1462, 0,      0 },
    { "vorrin.03", "Wine of Lethe",   -4.018,  0.5692, 586,  0.6,    0.1846, 0.1462, 0 },
    { "vorrin.04", "Iron Needles",    -9.57,   0.9923, 69,   0,      0.6538, 0,      0 },
    { "vorrin.05", "Fourth Gate",      4.87,   0.0308, 69,   0.3923, 0.6308, 0.1538, 0 },
    { "vorrin.06", "Cold Vault",      -7.525,  0.1,    1333, 0.5308, 0.7154, 0.3077, 0 },
    { "vorrin.07", "Deep Below",      -12.03,  0,      662,  0.1615, 0.1385, 0,      0 },
    { "vorrin.08", "Chapel Hex",      -12.03,  0,      666,  0.2538, 0.3462, 0,      6.6 },
    { "vorrin.09", "Cliff Rite",       6.751,  0.1923, 666,  0.5385, 1,      0.1538, 6.6 },
    { "vorrin.10", "Witch Trial",     -6.968,  0.2308, 1290, 0,      0.1923, 0.3846, 6.6 },
    { "vorrin.11", "Alchemist Haze",   1.58,   0.4231, 210,  0.6923, 0.4462, 0.3846, 6.6 },
    { "vorrin.12", "Pine Shadows",     4.87,   0,      1333, 0.8077, 0.7692, 0.8462, 6.6 },
    { "vorrin.13", "Swarm",            12.03,  1,      191,  0.7615, 0,      0,      6.6 },
    { "vorrin.14", "Island Fog",      -9.57,   0.0769, 875,  0.5385, 0.1923, 0.1538, 6.6 },
    { "vorrin.15", "Harvest Fire",     0.197,  0,      69,   0.1154, 0.5,    0.1923, 6.6 },
    { "vorrin.16", "Wire Snap",       -2.415,  1,      1333, 0.2769, 0.1538, 0,      6.6 },
    { "vorrin.17", "Cradle Shadel",    11.514, 0.3077, 333,  0.3462, 0.3462, 0.1538, 6.6 },
    { "vorrin.18", "Velvet Pact",     -9.012,  0.5077, 666,  0.1923, 0.5077, 0.5077, 6.6 },
    { "vorrin.19", "Six Bells",        0.197,  0.5077, 666,  0.5077, 0.5077, 0.5077, 6.6 },
    { "vorrin.20", "Bent Strings",     7.293,  0,      585,  0.7,    0.6,    0,      0 },
    { "vorrin.21", "Crooked Fifth",    3.92,   0.2154, 69,   0,      0.1,    0,      0 },
    { "vorrin.22", "Shadel Keys",      12.03,  0.5,    169,  0.1231, 0.3308, 0,      0 },
    { "vorrin.23", "Stone Coder",     -5.413,  0.8615, 971,  0,      0.2154, 0,      1.1 },
    { "vorrin.24", "Phantom Pad",      7.293,  0,      853,  0.0692, 1,      0.1231, 0 },
    { "vorrin.25", "Bone Drums",      -5.812,  0.7385, 520,  0.3769, 1,      0.0308, -3 },
    { "vorrin.26", "Buried Alive",    -1.006,  0.3538, 469,  0,      0.3538, 0,      0 },
    { "vorrin.27", "Drowned Siren",    8.557,  0.1538, 469,  0.3077, 0.9231, 0,      0 },
    { "vorrin.28", "Cackle",          -12.03,  0.1769, 827,  0.2308, 0.7538, 0.1538, 0 },
    { "vorrin.29", "Six Feet Loop",    12.03,  1,      69,   1,      0.6077, 0.2923, 0 },
    { "vorrin.30", "Low Dread",       -12.03,  0.1615, 69,   0.0538, 0.1,    0,      0 },
    { "vorrin.31", "Three Spirits",   -12.03,  0.2154, 116,  0.0923, 0.1385, 0.1692, 0 },
    { "vorrin.32", "Night Terror",     6.01,   0.6,    659,  0.2923, 0.1385, 0.1846, 0 },
    { "vorrin.33", "Vault Echo",       0,      0,      1219, 0.4923, 0.8692, 0,      1.4 },
    { "vorrin.34", "Vault Warp",       0,      1,      69,   1,      0.0077, 0,      1.2 },
    { "vorrin.35", "Wrong Room",       2.963,  0,      1333, 0,      0,      0,      1.4 },
    { "vorrin.36", "Unquiet Hall",     0,      0.1154, 1333, 0.0846, 0.6692, 0,      1.2 },
} };
// clang-format on

double xsCurve (double v, double x) noexcept
{
    // A table value of zero stays zero at every XS, and returning here also avoids dividing by it
    // below. NaN takes this way out too.
    if (! (v > 0.0))
        return 0.0;
    // A quadratic through (0, 0), (0.5, v) and (1, k v): small table values
    // can grow fourfold at full XS, large ones reach 1.
    const double k = std::clamp (1.0 / v, 4.0 / 3.0, 4.0);
    // With v = 0.1, k is 4, giving 0.1 at half XS and 0.4 at full; with v = 0.5 the curve is a
    // straight line to 1. The slope is (4 - k) v at 0 and (3 k - 4) v at 1, so the limits on k
    // keep the curve from falling anywhere in between. Above v = 0.75 the quadratic would end over
    // 1, which the minimum cuts off.
    return std::min (1.0, ((2.0 * k - 4.0) * x * x + (4.0 - k) * x) * v);
}

PresetValues readPreset (int index, double xsAmount) noexcept
{
    // An index outside the table takes the nearest end row instead of reading past it.
    const auto& row = vorrinPresets[(std::size_t) std::clamp (index, 0, presetCount - 1)];
    // NaN is caught first because clamp would let it through. At an XS of 0 the four scaled
    // amounts are all zero, which leaves the pitch shift and gain; at 0.5 they equal the table.
    const double x = std::isnan (xsAmount) ? 0.0 : std::clamp (xsAmount, 0.0, 1.0);
    PresetValues p;
    p.pitchSemitones = row.pitchSemitones;
    p.pitchWobble = xsCurve (row.pitchWobble, x);
    p.echoMs = row.echoMs;
    p.echoFeedback = xsCurve (row.echoFeedback, x);
    p.reverbAmount = xsCurve (row.reverbAmount, x);
    p.noiseAmount = xsCurve (row.noiseAmount, x);
    p.outputGainDb = row.outputGainDb;
    return p;
}

double syncEchoTime (double echoMs, double bpm) noexcept
{
    // The shortest and longest echo in the preset table. The engine's echo line is sized for the
    // longest, so raising it means a longer line as well.
    constexpr double shortestMs = 69.0, longestMs = 1333.0;
    const double beatMs = 60000.0 / clampModuleTempo (bpm);
    double chosen = echoMs;
    double closest = 0.0;
    bool found = false;
    for (const double beats : kSyncDivisionBeats)
    {
        const double candidate = beatMs * beats;
        if (candidate < shortestMs || candidate > longestMs)
            continue;
        // Distance is measured as a ratio, as suits musical time. If 400 and 800 ms were the
        // candidates for 586 ms, 800 would win with 0.311 against 0.382, though 400 is nearer in
        // milliseconds. echoMs must be above zero for this.
        const double distance = std::fabs (std::log (candidate / echoMs));
        // The strict comparison leaves the earlier division in place when two are equally far.
        if (! found || distance < closest)
        {
            chosen = candidate;
            closest = distance;
            found = true;
        }
    }
    // If no division falls within the limits, the preset's own time is kept and only clamped.
    return std::clamp (chosen, shortestMs, longestMs);
}

} // namespace orvik::vorrin
