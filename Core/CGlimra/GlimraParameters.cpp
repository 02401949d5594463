/*
 * Defines the reverb's parameter table and turns an array of normalised values into a Settings
 * record. The order of the table's rows is a contract: the conversion reads by index, so moving or
 * inserting a row means renumbering the reads after it. The gate names its fields by id instead
 * and takes its limits from the same table. Conversion and checking are separate steps, so
 * out-of-range values pass through the first and are refused by the second.
 */
#include "Core/CGlimra/GlimraParameters.h"

#include <vector>

#include "Core/SyncDivisions.h"
#include "engine/SettingsGate.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/SettingsReader.h"

namespace orvik::glimra
{

ParameterSpan buildGlimraParameterDescriptors()
{
    // Built on the first call, which the gate further down makes while the library loads. Each row
    // gives id, label, unit, minimum, maximum and default. The column after the default is the
    // number of choices, 0 for a continuous value, and an enum's maximum is that number less one:
    // the divisions run 0..17 with 18 choices.
    static const auto list = [] {
        const juce::StringArray offOn { "OFF", "ON" };
        // clang-format off
        const std::vector<ParameterRecord> records = {
            { "start",              "Start",              "ms",   0.0,    1000.0,  0.0,     0,  0, {} },
            { "end",                "End",                "ms",   50.0,   10000.0, 2500.0,  0,  1, {} },
            { "size",               "Size",               "%",    0.0,    100.0,   50.0,    0,  0, {} },
            { "mix",                "Mix",                "%",    0.0,    100.0,   25.0,    0,  0, {} },
            { "width",              "Width",              "%",    0.0,    200.0,   100.0,   0,  0, {} },
            { "freeze",             "Freeze",             "enum", 0.0,    1.0,     0.0,     2,  0, offOn },
            { "reverse",            "Reverse",            "enum", 0.0,    1.0,     0.0,     2,  0, offOn },
            { "sparkle",            "Sparkle",            "%",    0.0,    100.0,   20.0,    0,  0, {} },
            { "modulation",         "Modulation",         "%",    0.0,    100.0,   20.0,    0,  0, {} },
            { "shimmer-frequency",  "Shimmer Frequency",  "%",    0.0,    100.0,   50.0,    0,  0, {} },
            { "shimmer-multiplier", "Shimmer Multiplier", "enum", 0.0,    2.0,     1.0,     3,  0, juce::StringArray { "2x", "4x", "6x" } },
            { "damping-low",        "Damping Low",        "Hz",   20.0,   2000.0,  80.0,    0,  1, {} },
            { "damping-high",       "Damping High",       "Hz",   1000.0, 20000.0, 12000.0, 0,  1, {} },
            { "sides-filter",       "Sides Filter",       "%",    0.0,    100.0,   50.0,    0,  0, {} },
            { "tone",               "Tone",               "%",    0.0,    100.0,   50.0,    0,  0, {} },
            { "gate-threshold",     "Gate Threshold",     "dB",   -80.0,  0.0,     -80.0,   0,  0, {} },
            { "gate-release",       "Gate Release",       "ms",   1.0,    1000.0,  200.0,   0,  1, {} },
            { "ducker",             "Ducker",             "%",    0.0,    100.0,   20.0,    0,  0, {} },
            { "ducker-mode",        "Ducker Mode",        "enum", 0.0,    1.0,     1.0,     2,  0, juce::StringArray { "FAST", "GENTLE" } },
            { "sync",               "Sync",               "enum", 0.0,    1.0,     0.0,     2,  0, offOn },
            { "start-division",     "Start Beat",         "enum", 0.0,    17.0,    4.0,     18, 0, syncDivisionChoices() },
            { "end-division",       "End Beat",           "enum", 0.0,    17.0,    15.0,    18, 0, syncDivisionChoices() },
            { "sync-target",        "Sync Target",        "enum", 0.0,    2.0,     0.0,     3,  0, juce::StringArray { "Start + End", "Start", "End" } },
            { "resolution",         "Resolution",         "enum", 0.0,    3.0,     2.0,     4,  0, juce::StringArray { "Eco", "Basic", "High", "Pristine" } },
            { "shimmer",            "Shimmer",            "enum", 0.0,    1.0,     0.0,     2,  0, offOn },
            { "smoothing",          "Smoothing",          "%",    0.0,    100.0,   0.0,     0,  0, {} },
            { "transients",         "Transients",         "%",    -100.0, 100.0,   0.0,     0,  0, {} },
            { "wet-lock",           "Wet Lock",           "enum", 0.0,    1.0,     0.0,     2,  0, offOn },
        };
        // clang-format on
        return registry::buildParameterDescriptors (records);
    }();
    // The span only points into the static list, so it stays valid after the return and callers
    // must not free it.
    return { list.data(), list.size() };
}

// The count is left unnamed because nothing here checks it: values must be non-null and hold all
// 28 entries, as index 27 is read on every call. Bypass is not in the table and comes from the
// caller.
Settings convertGlimraParameters (const float* values, std::size_t, bool bypass)
{
    const registry::SettingsReader read (buildGlimraParameterDescriptors(), values);

    Settings s;
    s.startMs = read.plain (0);
    s.endMs = read.plain (1);
    // Percent rows are stored as fractions, the scale Settings uses: the default mix of 25 %
    // becomes 0.25, a width of 200 % becomes 2 and transients of -100 % become -1.
    s.size = read.percent (2);
    s.mix = read.percent (3);
    s.width = read.percent (4);
    s.freeze = read.on (5);
    s.reverse = read.on (6);
    s.sparkle = read.percent (7);
    s.modulation = read.percent (8);
    s.shimmerFrequency = read.percent (9);
    // Choices are kept as their index, not the number in the label: "4x" is 1.
    s.shimmerMultiplier = read.choice (10);
    s.dampingLowHz = read.plain (11);
    s.dampingHighHz = read.plain (12);
    s.sidesFilter = read.percent (13);
    s.tone = read.percent (14);
    s.gateThresholdDb = read.plain (15);
    s.gateReleaseMs = read.plain (16);
    s.ducker = read.percent (17);
    s.duckerGentle = read.choice (18) == 1;
    const bool sync = read.on (19);
    // Read ahead of rows 20 and 21 because both sync flags depend on it.
    const int target = read.choice (22);
    // Each flag is cleared by the target that names only the other time. With sync on, target 0
    // sets both, 1 only the start and 2 only the end; with sync off both are false whatever the
    // target. The divisions are still converted then, so the gate sees them too.
    s.syncStart = sync && target != 2;
    s.syncEnd = sync && target != 1;
    s.startDivision = read.choice (20);
    s.endDivision = read.choice (21);
    s.resolution = read.choice (23);
    s.shimmer = read.on (24);
    s.smoothing = read.percent (25);
    s.transients = read.percent (26);
    s.wetLock = read.on (27);
    s.bypass = bypass;
    return s;
}

namespace
{
using Gate = SettingsGate<Settings>;

// The ranges from the list, read when the library loads, so that the first
// check on the audio thread finds them built.
const Gate gate (buildGlimraParameterDescriptors(),
                 { Gate::plain ("start", &Settings::startMs), Gate::plain ("end", &Settings::endMs),
                   Gate::percent ("size", &Settings::size), Gate::percent ("mix", &Settings::mix),
                   Gate::percent ("width", &Settings::width), Gate::percent ("sparkle", &Settings::sparkle),
                   Gate::percent ("modulation", &Settings::modulation),
                   Gate::percent ("shimmer-frequency", &Settings::shimmerFrequency),
                   Gate::choice ("shimmer-multiplier", &Settings::shimmerMultiplier),
                   Gate::plain ("damping-low", &Settings::dampingLowHz),
                   Gate::plain ("damping-high", &Settings::dampingHighHz),
                   Gate::percent ("sides-filter", &Settings::sidesFilter), Gate::percent ("tone", &Settings::tone),
                   Gate::plain ("gate-threshold", &Settings::gateThresholdDb),
                   Gate::plain ("gate-release", &Settings::gateReleaseMs), Gate::percent ("ducker", &Settings::ducker),
                   Gate::choice ("start-division", &Settings::startDivision),
                   Gate::choice ("end-division", &Settings::endDivision),
                   Gate::choice ("resolution", &Settings::resolution),
                   Gate::percent ("smoothing", &Settings::smoothing),
                   Gate::percent ("transients", &Settings::transients) });
} // namespace

// The gate lists the float and index fields; the bools are left out because they have no range to
// break. A new numeric field in Settings needs its own gate entry, or it goes unchecked. The gate
// is a namespace-scope object, so this must not be called from another file's static initialiser,
// which could run before it is built.
bool validateSettings (const Settings& s) noexcept
{
    return gate.accepts (s);
}

} // namespace orvik::glimra
