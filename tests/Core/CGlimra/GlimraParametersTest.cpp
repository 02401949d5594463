/*
 * Holds the c-glimra parameter list, the settings made from it and the engine's derived times and
 * decays to fixed numbers. The parameter tests begin with the module's normalised defaults, write
 * single slots found by id and pass the list to convertGlimraParameters; the resulting Settings go
 * on to sameSettings or validateSettings. The network tests skip the list and set Settings fields
 * directly before asking an Engine for records, tails and synced times. The timing test sends the
 * normalised list through the registry instead. Each test builds its own list or engine, so none
 * depends on another having run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Core/CGlimra/GlimraParameters.h"
#include "Core/SyncDivisions.h"
#include "engine/registry/ModuleTable.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/ParameterValidation.h"
#include "tests/support/ModuleRunner.h"

using namespace orvik;
using namespace orvik::glimra;

namespace
{

// Returned by value, so a test may overwrite slots freely. The slots hold normalised values, which
// is why real values go in through normalised().
std::vector<float> defaultValues()
{
    return registry::getDefaultParameterValues ("c-glimra");
}

// The cast is made without a check, so the id must be one from the list. The same index serves
// both the value list and the descriptor list, which relies on the two sharing one order.
std::size_t indexOf (const char* id)
{
    return (std::size_t) registry::findParameterIndex ("c-glimra", id);
}

// The normalised value of a real value (a choice by its index).
float normalised (const char* id, double real)
{
    // The reference must outlive the returned list object, which relies on the descriptors being
    // built once and kept; ListMatchesTheModule checks that.
    const auto& d = buildGlimraParameterDescriptors()[indexOf (id)];
    // A choice spreads its indices evenly over 0 to 1: "start-division" 7 with 18 steps becomes 7
    // / 17, about 0.412. Continuous parameters go through their own law instead.
    return d.choices.isEmpty() ? d.toNormalised (real) : (float) (real / (d.steps - 1));
}

TEST (GlimraParameters, ListMatchesTheModule)
{
    struct Row
    {
        const char* id;
        double minimum, maximum, defaultValue;
        int steps;
        bool logarithmic;
    };
    // Order matters, since rows are matched to descriptors by position. A stepped row has a
    // maximum of steps - 1, as in 17 for 18 divisions, and zero steps marks a continuous
    // parameter.
    const Row rows[] = {
        { "start", 0, 1000, 0, 0, false },          { "end", 50, 10000, 2500, 0, true },
        { "size", 0, 100, 50, 0, false },           { "mix", 0, 100, 25, 0, false },
        { "width", 0, 200, 100, 0, false },         { "freeze", 0, 1, 0, 2, false },
        { "reverse", 0, 1, 0, 2, false },           { "sparkle", 0, 100, 20, 0, false },
        { "modulation", 0, 100, 20, 0, false },     { "shimmer-frequency", 0, 100, 50, 0, false },
        { "shimmer-multiplier", 0, 2, 1, 3, false }, { "damping-low", 20, 2000, 80, 0, true },
        { "damping-high", 1000, 20000, 12000, 0, true }, { "sides-filter", 0, 100, 50, 0, false },
        { "tone", 0, 100, 50, 0, false },           { "gate-threshold", -80, 0, -80, 0, false },
        { "gate-release", 1, 1000, 200, 0, true },  { "ducker", 0, 100, 20, 0, false },
        { "ducker-mode", 0, 1, 1, 2, false },       { "sync", 0, 1, 0, 2, false },
        { "start-division", 0, 17, 4, 18, false },  { "end-division", 0, 17, 15, 18, false },
        { "sync-target", 0, 2, 0, 3, false },       { "resolution", 0, 3, 2, 4, false },
        { "shimmer", 0, 1, 0, 2, false },           { "smoothing", 0, 100, 0, 0, false },
        { "transients", -100, 100, 0, 0, false },   { "wet-lock", 0, 1, 0, 2, false },
    };
    const auto list = buildGlimraParameterDescriptors();
    // Fatal on a mismatch, because the loop below indexes rows with the list's own length.
    ASSERT_EQ (list.size(), std::size (rows));
    EXPECT_EQ (list.begin(), buildGlimraParameterDescriptors().begin()); // built once
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        SCOPED_TRACE (rows[i].id);
        const auto& d = list[i];
        EXPECT_EQ (d.id, rows[i].id);
        EXPECT_EQ (d.minimum, rows[i].minimum);
        EXPECT_EQ (d.maximum, rows[i].maximum);
        // The default is stored normalised, so it is compared after the trip back to a real value.
        // The tolerance scales with the range: for "end" it is 9950 * 0.001, or 9.95 ms.
        EXPECT_NEAR (d.toPlain (d.defaultNormalised), rows[i].defaultValue, 1e-3 * (d.maximum - d.minimum));
        EXPECT_EQ (d.steps, rows[i].steps);
        EXPECT_EQ (d.law, rows[i].logarithmic ? 1 : 0);
        // A continuous row compares the unit with itself, so this only binds the stepped rows,
        // whose unit must be "enum".
        EXPECT_EQ (d.unit, rows[i].steps > 0 ? juce::String ("enum") : d.unit);
    }
    EXPECT_EQ (list[indexOf ("start-division")].choices, syncDivisionChoices());
    EXPECT_EQ (list[indexOf ("end-division")].choices, syncDivisionChoices());
    EXPECT_EQ (list[indexOf ("resolution")].choices, (juce::StringArray { "Eco", "Basic", "High", "Pristine" }));
    EXPECT_EQ (list[indexOf ("ducker-mode")].choices, (juce::StringArray { "FAST", "GENTLE" }));
    EXPECT_EQ (list[indexOf ("sync-target")].choices, (juce::StringArray { "Start + End", "Start", "End" }));
    EXPECT_EQ (list[indexOf ("shimmer-multiplier")].choices, (juce::StringArray { "2x", "4x", "6x" }));
}

// Every field set to a value distinct from its default and from the other
// fields, through the normalised list, comes back as set.
TEST (GlimraParameters, ConverterReadsEveryField)
{
    auto v = defaultValues();
    // Captures the list by reference, so each call below edits the one list that is converted
    // afterwards.
    const auto set = [&v] (const char* id, double real) { v[indexOf (id)] = normalised (id, real); };
    set ("start", 120);
    set ("end", 4000);
    set ("size", 30);
    set ("mix", 60);
    set ("width", 150);
    set ("freeze", 1);
    set ("reverse", 1);
    set ("sparkle", 70);
    set ("modulation", 45);
    set ("shimmer-frequency", 80);
    set ("shimmer-multiplier", 2);
    set ("damping-low", 300);
    set ("damping-high", 5000);
    set ("sides-filter", 35);
    set ("tone", 65);
    set ("gate-threshold", -40);
    set ("gate-release", 50);
    set ("ducker", 90);
    set ("ducker-mode", 0);
    set ("sync", 1);
    set ("start-division", 7);
    set ("end-division", 12);
    set ("sync-target", 2);
    set ("resolution", 3);
    set ("shimmer", 1);
    set ("smoothing", 40);
    set ("transients", -55);
    set ("wet-lock", 1);
    // The last argument does not come from the list; it arrives as s.bypass, checked at the end.
    const auto s = convertGlimraParameters (v.data(), v.size(), true);

    // Continuous values pass the float normalisation once each way.
    const float t = 2e-3f;
    EXPECT_NEAR (s.startMs, 120.0f, 0.05f);
    EXPECT_NEAR (s.endMs, 4000.0f, 1.0f);
    // Percentages arrive as shares, the real value times 0.01: 30 gives 0.30, a width of 150 gives
    // 1.50 and transients of -55 give -0.55.
    EXPECT_NEAR (s.size, 0.30f, t);
    EXPECT_NEAR (s.mix, 0.60f, t);
    EXPECT_NEAR (s.width, 1.50f, t);
    EXPECT_TRUE (s.freeze);
    EXPECT_TRUE (s.reverse);
    EXPECT_NEAR (s.sparkle, 0.70f, t);
    EXPECT_NEAR (s.modulation, 0.45f, t);
    EXPECT_NEAR (s.shimmerFrequency, 0.80f, t);
    // The setting keeps the choice index, not the factor: 2 stands for "6x".
    EXPECT_EQ (s.shimmerMultiplier, 2);
    EXPECT_NEAR (s.dampingLowHz, 300.0f, 0.1f);
    EXPECT_NEAR (s.dampingHighHz, 5000.0f, 1.0f);
    EXPECT_NEAR (s.sidesFilter, 0.35f, t);
    EXPECT_NEAR (s.tone, 0.65f, t);
    EXPECT_NEAR (s.gateThresholdDb, -40.0f, 0.01f);
    EXPECT_NEAR (s.gateReleaseMs, 50.0f, 0.05f);
    EXPECT_NEAR (s.ducker, 0.90f, t);
    // Index 0 is "FAST", so the flag is false; the default index is 1, so an unread field would
    // show here.
    EXPECT_FALSE (s.duckerGentle);
    EXPECT_FALSE (s.syncStart); // target "End"
    EXPECT_TRUE (s.syncEnd);
    EXPECT_EQ (s.startDivision, 7);
    EXPECT_EQ (s.endDivision, 12);
    EXPECT_EQ (s.resolution, 3);
    EXPECT_TRUE (s.shimmer);
    EXPECT_NEAR (s.smoothing, 0.40f, t);
    EXPECT_NEAR (s.transients, -0.55f, t);
    EXPECT_TRUE (s.wetLock);
    EXPECT_TRUE (s.bypass);
    EXPECT_TRUE (validateSettings (s));
}

// The sync switch and its target fold into two independent flags. Target 0 sets both, 1 the start
// and 2 the end, while a switched-off sync clears both even when a target is chosen, as the last
// case shows.
TEST (GlimraParameters, SyncTargetGivesTheTwoFlags)
{
    struct Case
    {
        float sync;
        int target;
        bool start, end;
    };
    const Case cases[] = {
        { 0, 0, false, false }, { 1, 0, true, true }, { 1, 1, true, false }, { 1, 2, false, true }, { 0, 2, false, false },
    };
    for (const auto& c : cases)
    {
        auto v = defaultValues();
        // A two-step switch needs no conversion, because index / (2 - 1) is the index itself.
        v[indexOf ("sync")] = c.sync;
        v[indexOf ("sync-target")] = normalised ("sync-target", c.target);
        const auto s = convertGlimraParameters (v.data(), v.size(), false);
        EXPECT_EQ (s.syncStart, c.start) << c.sync << " " << c.target;
        EXPECT_EQ (s.syncEnd, c.end) << c.sync << " " << c.target;
    }
}

// Two sets of defaults exist, the descriptors' and the ones in Settings, and they must agree.
// Fields that pass through rounding are compared with a tolerance first, then the rest are
// compared exactly.
TEST (GlimraParameters, DefaultListConvertsToTheBuiltInSettings)
{
    const auto v = defaultValues();
    const auto s = convertGlimraParameters (v.data(), v.size(), false);
    const Settings built;
    // The logarithmic laws round the default through the normalised value.
    EXPECT_NEAR (s.endMs, built.endMs, 2e-3f);
    EXPECT_NEAR (s.dampingLowHz, built.dampingLowHz, 1e-4f);
    EXPECT_NEAR (s.dampingHighHz, built.dampingHighHz, 2e-2f);
    EXPECT_NEAR (s.gateReleaseMs, built.gateReleaseMs, 1e-4f);
    // The shares are the real value times 0.01 in single precision, which
    // can land one float step beside the decimal share.
    for (const auto& [share, exact] : { std::pair { s.size, built.size }, { s.mix, built.mix }, { s.width, built.width },
                                        { s.sparkle, built.sparkle }, { s.modulation, built.modulation },
                                        { s.shimmerFrequency, built.shimmerFrequency }, { s.sidesFilter, built.sidesFilter },
                                        { s.tone, built.tone }, { s.ducker, built.ducker } })
        EXPECT_NEAR (share, exact, 3e-8f);
    // Copying over the fields already checked by tolerance leaves sameSettings to judge the
    // others, such as startMs, smoothing and the switches, with no tolerance at all. A new rounded
    // field needs both a tolerance check above and a copy here.
    auto same = s;
    same.endMs = built.endMs;
    same.dampingLowHz = built.dampingLowHz;
    same.dampingHighHz = built.dampingHighHz;
    same.gateReleaseMs = built.gateReleaseMs;
    same.size = built.size;
    same.mix = built.mix;
    same.width = built.width;
    same.sparkle = built.sparkle;
    same.modulation = built.modulation;
    same.shimmerFrequency = built.shimmerFrequency;
    same.sidesFilter = built.sidesFilter;
    same.tone = built.tone;
    same.ducker = built.ducker;
    EXPECT_TRUE (sameSettings (same, built));
    // Proves that the copying above is needed. Should the rounding ever vanish, this fails and the
    // tolerances can go.
    EXPECT_FALSE (sameSettings (s, built)) << "the converted list meets the built-in defaults exactly";
}

// Every case changes a single field of otherwise valid settings, so a refusal can only come from
// that field.
TEST (GlimraParameters, ValidationRefusesEachFieldOutOfRange)
{
    // NaN compares false with every number, so a plain "below minimum or above maximum" test would
    // let it through; the "size NaN" case guards against that.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        const char* what;
        // A plain function pointer accepts only lambdas without captures, so NaN and infinity are
        // handed in as arguments.
        void (*change) (Settings&, float, float);
        bool valid;
    };
    // The limits themselves are valid: a start of 1000 passes and 1000.1 does not. Negative zero
    // equals zero, so it passes the lower limit. Choice fields are bounded as indices, which makes
    // 3 too high for the three multipliers and 18 too high for the divisions.
    const Case cases[] = {
        { "start below", [] (Settings& s, float, float) { s.startMs = -0.01f; }, false },
        { "start negative zero", [] (Settings& s, float, float) { s.startMs = -0.0f; }, true },
        { "start 1000", [] (Settings& s, float, float) { s.startMs = 1000.0f; }, true },
        { "start above", [] (Settings& s, float, float) { s.startMs = 1000.1f; }, false },
        { "end below", [] (Settings& s, float, float) { s.endMs = 49.9f; }, false },
        { "end above", [] (Settings& s, float, float) { s.endMs = 10001.0f; }, false },
        { "size NaN", [] (Settings& s, float n, float) { s.size = n; }, false },
        { "mix infinite", [] (Settings& s, float, float i) { s.mix = i; }, false },
        { "width 2", [] (Settings& s, float, float) { s.width = 2.0f; }, true },
        { "width above", [] (Settings& s, float, float) { s.width = 2.01f; }, false },
        { "sparkle", [] (Settings& s, float, float) { s.sparkle = 1.01f; }, false },
        { "modulation", [] (Settings& s, float, float) { s.modulation = -0.1f; }, false },
        { "shimmer frequency", [] (Settings& s, float, float) { s.shimmerFrequency = 1.5f; }, false },
        { "multiplier 3", [] (Settings& s, float, float) { s.shimmerMultiplier = 3; }, false },
        { "multiplier -1", [] (Settings& s, float, float) { s.shimmerMultiplier = -1; }, false },
        { "damping low", [] (Settings& s, float, float) { s.dampingLowHz = 19.0f; }, false },
        { "damping high", [] (Settings& s, float, float) { s.dampingHighHz = 20001.0f; }, false },
        { "sides filter", [] (Settings& s, float, float) { s.sidesFilter = 1.1f; }, false },
        { "tone", [] (Settings& s, float, float) { s.tone = -0.01f; }, false },
        { "gate threshold", [] (Settings& s, float, float) { s.gateThresholdDb = 0.5f; }, false },
        { "gate release", [] (Settings& s, float, float) { s.gateReleaseMs = 0.5f; }, false },
        { "ducker", [] (Settings& s, float, float) { s.ducker = 1.01f; }, false },
        { "start division", [] (Settings& s, float, float) { s.startDivision = 18; }, false },
        { "end division", [] (Settings& s, float, float) { s.endDivision = -1; }, false },
        { "resolution", [] (Settings& s, float, float) { s.resolution = 4; }, false },
        { "smoothing", [] (Settings& s, float, float) { s.smoothing = 1.01f; }, false },
        { "transients -1", [] (Settings& s, float, float) { s.transients = -1.0f; }, true },
        { "transients below", [] (Settings& s, float, float) { s.transients = -1.01f; }, false },
    };
    // The defaults must pass first, or the refusals below would prove nothing.
    EXPECT_TRUE (validateSettings (Settings {}));
    for (const auto& c : cases)
    {
        Settings s;
        c.change (s, nan, inf);
        EXPECT_EQ (validateSettings (s), c.valid) << c.what;
    }
}

// Equality is exact and field by field, with no tolerance. Settings are reset from a between
// checks so that each result rests on one changed field.
TEST (GlimraParameters, SameSettingsComparesEveryFieldExactly)
{
    const Settings a;
    Settings b;
    EXPECT_TRUE (sameSettings (a, b));
    b.wetLock = true; // no sound of its own, but a change all the same
    EXPECT_FALSE (sameSettings (a, b));
    b = a;
    // The smallest possible change, one float step upwards, must already count as different.
    b.mix = std::nextafter (a.mix, 1.0f);
    EXPECT_FALSE (sameSettings (a, b));
    b = a;
    // NaN is unequal to itself, so settings holding one differ even from their own copy. A
    // bytewise comparison would call them equal and fail here.
    b.tone = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE (sameSettings (b, b));
}

// The records the two networks are given, and the tail, for the settings
// alone (6-significant-figure values, hence the tolerances).
TEST (GlimraNetworks, DefaultsAndShimmerSustain)
{
    Engine engine;
    Settings s;
    // The second argument picks the network. The second one is larger by a factor of 1.13 (1.5 to
    // 1.695) but keeps the same pre-delay.
    const auto main = engine.networkParameters (s, 0);
    const auto second = engine.networkParameters (s, 1);
    EXPECT_NEAR (main.preDelayMs, 33.541, 5e-4);
    EXPECT_DOUBLE_EQ (main.size, 1.5);
    EXPECT_NEAR (second.size, 1.695, 1e-12);
    EXPECT_NEAR (main.decayLowSeconds, 2.66965, 1e-9);
    EXPECT_NEAR (main.decayMidSeconds, 2.66965, 1e-9);
    EXPECT_NEAR (main.decayHighSeconds, 2.66965, 1e-9);
    // Without shimmer the crossover sits at 20000 Hz and the three decay times are equal.
    EXPECT_EQ (main.crossoverHighHz, 20000.0);
    EXPECT_NEAR (main.dampingHz, 9370.4, 0.05);
    EXPECT_NEAR (main.inputHighCutHz, 9111.1, 0.05);
    EXPECT_EQ (main.inputLowCutHz, 80.0);
    EXPECT_EQ (main.loopLowCutHz, 48.0);
    EXPECT_EQ (main.shimmerAmount, 0.0);
    EXPECT_EQ (main.diffuserCount, 4);
    // The tail follows the longest band decay: 2 * 2.66965 plus about 0.2835 s gives 5.6228. With
    // shimmer below, 2 * 13.6105 plus the same remainder gives 27.5046.
    EXPECT_NEAR (engine.tailFor (s), 5.6228, 5e-5);
    EXPECT_EQ (second.preDelayMs, main.preDelayMs);

    s.shimmer = true; // "4x" and 50 % are the defaults
    const auto shimmer = engine.networkParameters (s, 0);
    EXPECT_NEAR (shimmer.crossoverHighHz, 1400.0, 1e-9);
    EXPECT_NEAR (shimmer.decayHighSeconds, 13.6105, 5e-5);
    EXPECT_NEAR (engine.tailFor (s), 27.5046, 5e-5);
    // The share spans three octaves around 1400 Hz: 0 gives 1400 / 2^1.5, about 494.97, and 1
    // gives 1400 * 2^1.5, about 3959.8.
    s.shimmerFrequency = 0.0f;
    EXPECT_NEAR (engine.networkParameters (s, 0).crossoverHighHz, 494.97, 5e-3);
    s.shimmerFrequency = 1.0f;
    EXPECT_NEAR (engine.networkParameters (s, 0).crossoverHighHz, 3959.8, 5e-2);

    // Eco has no shimmer sustain, and two diffusers, as Basic.
    s.resolution = eco;
    // Shimmer is still switched on in s, so the 20000 Hz below comes from the resolution alone.
    // From here on the name means this record, not the resolution value assigned above.
    const auto eco = engine.networkParameters (s, 0);
    EXPECT_EQ (eco.crossoverHighHz, 20000.0);
    EXPECT_EQ (eco.decayHighSeconds, eco.decayMidSeconds);
    EXPECT_EQ (eco.diffuserCount, 2);
    s.resolution = basic;
    EXPECT_EQ (engine.networkParameters (s, 0).diffuserCount, 2);
    // Basic keeps the shimmer crossover that Eco drops, so only the diffuser count is shared
    // between them.
    EXPECT_NEAR (engine.networkParameters (s, 0).crossoverHighHz, 3959.8, 5e-2);
}

TEST (GlimraNetworks, TailCases)
{
    Engine engine;
    // An end before the start decays in the shortest time.
    Settings early;
    early.startMs = 900.0f;
    early.endMs = 500.0f;
    EXPECT_NEAR (engine.networkParameters (early, 0).decayMidSeconds, 0.284, 5e-4);

    // The reverse window adds twice itself, held to 1.99 s, or 0.1 s.
    Settings plain, reversed;
    reversed.reverse = true;
    // Both settings get the same end time, so the difference of the two tails is the reverse share
    // alone. Here 10 s is held to 1.99 s, and twice that is 3.98.
    plain.endMs = reversed.endMs = 10000.0f;
    EXPECT_NEAR (engine.tailFor (reversed) - engine.tailFor (plain), 3.98, 1e-9);
    plain.endMs = reversed.endMs = 50.0f;
    EXPECT_NEAR (engine.tailFor (reversed) - engine.tailFor (plain), 0.1, 1e-9);
    // Between the limits the window is the end time itself: 0.7 s, doubled to 1.4.
    plain.endMs = reversed.endMs = 700.0f;
    EXPECT_NEAR (engine.tailFor (reversed) - engine.tailFor (plain), 1.4, 1e-9);

    Settings frozen;
    // A frozen reverb never decays, so its tail is infinite, and code that uses the tail must cope
    // with that.
    frozen.freeze = true;
    EXPECT_TRUE (std::isinf (engine.tailFor (frozen)));
}

// Synced times at the stored tempo (140 BPM before any tempo arrives).
TEST (GlimraNetworks, SyncedTimesFollowTheTempo)
{
    Engine engine;
    Settings s;
    s.syncStart = true;
    s.startDivision = 7; // "1/8": 214.29 ms at 140 BPM
    s.syncEnd = true;
    s.endDivision = 17; // "4 bars": 6857 ms at 140, 12000 ms at 80 (held to 10000)
    // One beat at 140 BPM lasts 428.57 ms and "1/8" is half of it. "4 bars" below is sixteen
    // beats.
    EXPECT_NEAR (engine.effectiveStartMs (s), 60000.0 / 140.0 / 2.0, 1e-9);
    EXPECT_NEAR (engine.effectiveEndMs (s), 16.0 * 60000.0 / 140.0, 1e-9);
    engine.setTempo (80.0);
    EXPECT_EQ (engine.getTempo(), 80.0);
    // Exact comparison is right here, since a held time is the limit itself.
    EXPECT_EQ (engine.effectiveEndMs (s), 10000.0);
    s.startDivision = 17;
    EXPECT_EQ (engine.effectiveStartMs (s), 1000.0);
    // A tempo that is not a number returns the engine to 140 BPM; it does not keep the 80 set
    // before.
    engine.setTempo (std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ (engine.getTempo(), 140.0);
}

// The clamp report, through the module table as the editor reaches it.
TEST (GlimraTiming, ReportsTheClampedTimes)
{
    auto v = defaultValues();
    v[indexOf ("sync")] = 1.0f;
    struct Case
    {
        int target, startDivision, endDivision;
        double bpm;
        // Order counts: when both times are held, the start's entry comes before the end's.
        std::vector<TimingClamp> expected;
    };
    // At 60 BPM a beat lasts 1000 ms, so division 15, four beats, wants 4000 ms and exceeds the
    // start's 1000 ms limit. A side that is not the sync target stays out of the report, whatever
    // its division.
    const Case cases[] = {
        // "4 bars" at 20 BPM wants 48000 ms; "1/64" at 999 BPM 3.7538 ms.
        { 2, 0, 17, 20.0, { { "end-division", 48000.0, 10000.0 } } },
        { 2, 0, 0, 999.0, { { "end-division", 60000.0 / 999.0 / 16.0, 50.0 } } },
        { 1, 17, 0, 20.0, { { "start-division", 48000.0, 1000.0 } } },
        { 0, 15, 17, 60.0, { { "start-division", 4000.0, 1000.0 }, { "end-division", 16000.0, 10000.0 } } },
        // Within range: nothing.
        { 0, 4, 15, 120.0, {} },
        // The start's short end is not held.
        { 1, 0, 0, 999.0, {} },
    };
    for (const auto& c : cases)
    {
        // Packs the case into one number for the failure message: target 2, start 0 and end 17
        // print as 2017.
        SCOPED_TRACE (c.target * 1000 + c.startDivision * 10 + c.endDivision);
        // The list is reused from case to case, so all three slots are written each time.
        v[indexOf ("sync-target")] = normalised ("sync-target", c.target);
        v[indexOf ("start-division")] = normalised ("start-division", c.startDivision);
        v[indexOf ("end-division")] = normalised ("end-division", c.endDivision);
        const auto report = registry::getTimingReport ("c-glimra", v.data(), v.size(), c.bpm);
        // Fatal on a mismatch, because the loop reads both lists with the same index.
        ASSERT_EQ (report.size(), c.expected.size());
        for (std::size_t i = 0; i < report.size(); ++i)
        {
            EXPECT_EQ (report[i].parameter, c.expected[i].parameter);
            EXPECT_NEAR (report[i].wantedMs, c.expected[i].wantedMs, 1e-9);
            EXPECT_NEAR (report[i].appliedMs, c.expected[i].appliedMs, 1e-9);
        }
    }
    EXPECT_NEAR (60000.0 / 999.0 / 16.0, 3.7538, 5e-5);
    // Sync off, or a list of the wrong length: nothing.
    v[indexOf ("sync")] = 0.0f;
    EXPECT_TRUE (registry::getTimingReport ("c-glimra", v.data(), v.size(), 20.0).empty());
    v[indexOf ("sync")] = 1.0f;
    EXPECT_TRUE (registry::getTimingReport ("c-glimra", v.data(), v.size() - 1, 20.0).empty());
    // The shared entry point reaches the same case.
    v[indexOf ("sync-target")] = normalised ("sync-target", 2);
    v[indexOf ("end-division")] = normalised ("end-division", 17);
    // Target "End" with "4 bars" at 20 BPM is the first case again, so one entry is expected. Sync
    // has to be on at this point.
    ASSERT_EQ (reportSyncClamps ("c-glimra", v.data(), v.size(), 20.0).size(), 1u);
}

} // namespace
