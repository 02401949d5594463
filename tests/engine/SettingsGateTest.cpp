/*
 * Exercises the gate that decides whether a whole set of engine settings is accepted, by tying
 * struct fields to parameter descriptors. Most tests use a small invented struct with its own
 * descriptors and one shared gate: they check the range test alone, its agreement with
 * SettingsReader's conversion, a field without a descriptor, and the order in which apply() tests,
 * recomputes and stores. The last test goes through the registry to real engines instead, moving
 * one normalised parameter at a time to and past its ends and reading the result of prepare().
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "engine/ModuleEngine.h"
#include "engine/SettingsGate.h"
#include "engine/registry/EngineFactory.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/SettingsReader.h"

namespace orvik::testing
{
namespace
{

// Ordered comparisons with NaN are false, so a check that only asked "below the minimum or above
// the maximum" would let it through; the NaN cases below guard against that.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

// The defaults are those of fakeDescriptors() in engine units: mix 1.0 is 100 %, and headroom 16
// is choice index 3. A default-constructed set must stay acceptable, since the cases start from it
// and change only what they test.
struct FakeSettings
{
    float gain = -12.0f;
    float mix = 1.0f;
    int mode = 0;
    float corner = 100.0f;
    float headroom = 16.0f;
    bool on = false;
    bool bypass = false;

    // Compares bypass and on as well, which fakeGate() does not list, so the whole-set comparisons
    // below also notice a change in those two.
    bool operator== (const FakeSettings&) const = default;
};

using Gate = SettingsGate<FakeSettings>;

// The order of the records is part of the contract: TheConvertersEndsPass reads them by position,
// 0 for gain to 4 for headroom. bypass has no record at all.
const std::vector<ParameterDescriptor>& fakeDescriptors()
{
    // Built once and kept for the whole run, because fakeSpan() hands out a pointer into this
    // storage.
    static const auto list = registry::buildParameterDescriptors (std::vector<ParameterRecord> {
        { "gain", "Gain", "dB", -60.0, 0.0, -12.0, 0, 0, {} },
        { "mix", "Mix", "%", 0.0, 100.0, 100.0, 0, 0, {} },
        { "mode", "Mode", "enum", 0.0, 4.0, 0.0, 5, 0, juce::StringArray { "A", "B", "C", "D", "E" } },
        { "corner", "Corner", "Hz", 20.0, 500.0, 100.0, 0, 1, {} },
        { "headroom", "Headroom", "enum", 0.0, 6.0, 3.0, 7, 0, juce::StringArray { "4", "8", "12", "16", "20", "24", "28" } },
        { "on", "On", "enum", 0.0, 1.0, 0.0, 2, 0, juce::StringArray { "OFF", "ON" } },
    });
    return list;
}

ParameterSpan fakeSpan()
{
    return { fakeDescriptors().data(), fakeDescriptors().size() };
}

// The field kinds differ in how a descriptor range becomes a field range. The percent field turns
// 0 to 100 into 0 to 1, and the choice-value field turns index i into i * 4 + 4, so indices 0 to 6
// allow 4 to 28.
const Gate& fakeGate()
{
    static const Gate gate (fakeSpan(), { Gate::plain ("gain", &FakeSettings::gain), Gate::percent ("mix", &FakeSettings::mix),
                                          Gate::choice ("mode", &FakeSettings::mode),
                                          Gate::plain ("corner", &FakeSettings::corner),
                                          Gate::choiceValue ("headroom", &FakeSettings::headroom, 4, 4) });
    return gate;
}

// Each case changes a default set through its setter, so a refusal points at the field that the
// case names. Both limits are inclusive.
TEST (SettingsGate, AcceptsEachFieldWithinTheRangeItsDescriptorGives)
{
    struct Case
    {
        const char* what;
        std::function<void (FakeSettings&)> set;
        bool accepted;
    };
    // nextafter gives the neighbouring float, which pins a limit to the last bit: a gate with even
    // a tiny tolerance would fail these cases.
    const Case cases[] = {
        { "defaults", [] (FakeSettings&) {}, true },
        { "gain at its minimum", [] (FakeSettings& s) { s.gain = -60.0f; }, true },
        { "gain at its maximum", [] (FakeSettings& s) { s.gain = 0.0f; }, true },
        { "gain just below", [] (FakeSettings& s) { s.gain = std::nextafter (-60.0f, -100.0f); }, false },
        { "gain just above", [] (FakeSettings& s) { s.gain = std::nextafter (0.0f, 1.0f); }, false },
        { "gain NaN", [] (FakeSettings& s) { s.gain = nan; }, false },
        { "gain -infinity", [] (FakeSettings& s) { s.gain = -infinity; }, false },
        { "mix as a share, 0", [] (FakeSettings& s) { s.mix = 0.0f; }, true },
        { "mix as a share, 1", [] (FakeSettings& s) { s.mix = 1.0f; }, true },
        { "mix as percent", [] (FakeSettings& s) { s.mix = 50.0f; }, false },
        { "mix just above 1", [] (FakeSettings& s) { s.mix = std::nextafter (1.0f, 2.0f); }, false },
        { "mix infinite", [] (FakeSettings& s) { s.mix = infinity; }, false },
        { "mode first", [] (FakeSettings& s) { s.mode = 0; }, true },
        { "mode last", [] (FakeSettings& s) { s.mode = 4; }, true },
        { "mode past the last", [] (FakeSettings& s) { s.mode = 5; }, false },
        { "mode -1", [] (FakeSettings& s) { s.mode = -1; }, false },
        { "mode INT_MIN", [] (FakeSettings& s) { s.mode = INT_MIN; }, false },
        { "logarithmic corner at 20 Hz", [] (FakeSettings& s) { s.corner = 20.0f; }, true },
        { "logarithmic corner at 500 Hz", [] (FakeSettings& s) { s.corner = 500.0f; }, true },
        { "corner below", [] (FakeSettings& s) { s.corner = 19.99f; }, false },
        { "headroom choice written as 4 dB", [] (FakeSettings& s) { s.headroom = 4.0f; }, true },
        { "headroom choice written as 28 dB", [] (FakeSettings& s) { s.headroom = 28.0f; }, true },
        { "headroom below 4 dB", [] (FakeSettings& s) { s.headroom = 3.99f; }, false },
        { "headroom above 28 dB", [] (FakeSettings& s) { s.headroom = 28.01f; }, false },
        { "flags are not checked", [] (FakeSettings& s) { s.on = true; s.bypass = true; }, true },
    };
    for (const auto& c : cases)
    {
        // A fresh set for every case keeps an out-of-range value from leaking into the next one.
        FakeSettings s;
        c.set (s);
        EXPECT_EQ (fakeGate().accepts (s), c.accepted) << c.what;
    }
}

// The ends of every range, as the converter writes them from normalised 0
// and 1, pass: the gate rounds its ranges as the converter rounds values.
TEST (SettingsGate, TheConvertersEndsPass)
{
    const auto span = fakeSpan();
    for (const float end : { 0.0f, 1.0f })
    {
        // One value for every descriptor, including the switch that is not read back below, so
        // that the reader's positions line up with the span.
        std::vector<float> values (span.size(), end);
        const registry::SettingsReader read (span, values.data());
        FakeSettings s;
        s.gain = read.plain (0);
        s.mix = read.percent (1);
        s.mode = read.choice (2);
        s.corner = read.plain (3);
        // The same mapping as the gate's choice value, written out by hand: index 0 gives 4 and
        // index 6 gives 28.
        s.headroom = (float) (read.choice (4) * 4 + 4);
        EXPECT_TRUE (fakeGate().accepts (s)) << end;
    }
}

TEST (SettingsGate, AFieldWithoutAParameterRefusesEverySettingsSet)
{
    // The other field resolves and both defaults are in range, so the refusal can only come from
    // the id that matches no descriptor.
    const Gate gate (fakeSpan(), { Gate::plain ("gain", &FakeSettings::gain), Gate::plain ("no-such", &FakeSettings::corner) });
    EXPECT_FALSE (gate.accepts (FakeSettings {}));
}

// prepared, valid, changed, recompute: the recompute sees the old settings
// still stored, runs once per change and never for a refused or repeated
// set.
TEST (SettingsGate, RecomputesOnlyAChangeItAccepts)
{
    FakeSettings current;
    int recomputed = 0;
    FakeSettings seenCurrent, seenNext;
    // Copies current from inside the callback, which is the one moment that shows whether apply()
    // stores before or after recomputing.
    const auto recompute = [&] (const FakeSettings& next) {
        ++recomputed;
        seenCurrent = current;
        seenNext = next;
    };

    // Both new values are in range (-30 lies within -60 to 0, 3 within 0 to 4), so the refusal
    // that follows is due to the prepared flag alone.
    FakeSettings changed;
    changed.gain = -30.0f;
    changed.mode = 3;
    EXPECT_FALSE (fakeGate().apply (false, changed, current, recompute)) << "not prepared";
    EXPECT_EQ (recomputed, 0);
    EXPECT_EQ (current, FakeSettings {});

    // Gain and mode are still valid changes here; only mix is bad. That current stays at its
    // defaults shows that nothing is stored in part.
    FakeSettings refused = changed;
    refused.mix = nan;
    EXPECT_FALSE (fakeGate().apply (true, refused, current, recompute));
    EXPECT_EQ (recomputed, 0);
    EXPECT_EQ (current, FakeSettings {});

    EXPECT_TRUE (fakeGate().apply (true, changed, current, recompute));
    EXPECT_EQ (recomputed, 1);
    EXPECT_EQ (seenCurrent, FakeSettings {});
    EXPECT_EQ (seenNext, changed);
    EXPECT_EQ (current, changed);

    // The result means "accepted", not "changed": a repeated set still returns true although the
    // callback is not run.
    EXPECT_TRUE (fakeGate().apply (true, changed, current, recompute));
    EXPECT_EQ (recomputed, 1) << "the same settings again";

    // A field the gate does not range-check still counts as a change.
    FakeSettings bypassed = changed;
    bypassed.bypass = true;
    EXPECT_TRUE (fakeGate().apply (true, bypassed, current, recompute));
    EXPECT_EQ (recomputed, 2);
    EXPECT_EQ (current, bypassed);
}

// Every module type whose engine checks its settings refuses a value beyond
// either end of each range-checked parameter (and NaN), as a whole, with the
// configuration message, and takes both ends; the corners the converter
// clamps into range refuse NaN only, and flags never refuse.
TEST (SettingsGate, EachEngineRefusesWhatLiesOutsideItsRanges)
{
    // A parameter named in neither set is expected to be taken at all five test values, NaN
    // included.
    struct Module
    {
        const char* typeId;
        std::set<std::string> checked;
        std::set<std::string> clamped {};
    };
    const Module modules[] = {
        { "c-1176", { "input", "output", "attack", "release", "ratio", "model", "sidechain-hpf", "mix", "headroom" } },
        { "c-la-2a",
          { "peak-reduction", "gain", "hf-emphasis", "mix", "input-trim", "output-trim", "calibration", "headroom" } },
        { "c-la-3a", { "peak-reduction", "gain", "hf-contour", "input-trim", "output-trim", "mix" } },
        { "c-cl1b",
          { "threshold", "ratio", "output-volume", "attack", "release", "timing", "parallel", "input-trim", "output-trim",
            "sidechain-low-cut" } },
        { "c-buscomp", { "threshold", "makeup", "attack", "release", "ratio", "sidechain-hp", "mix" } },
        { "c-distress", { "input", "attack", "release", "output", "ratio", "distortion", "mix", "headroom" } },
        { "c-limiter", { "threshold", "out-ceiling", "release", "lookahead", "stereo-link" } },
        { "c-vt-7",
          { "threshold-l", "attack-l", "release-l", "knee-l", "output-l", "threshold-r", "attack-r", "release-r", "knee-r",
            "output-r", "detector-link", "input-trim", "output-trim", "oversampling", "mix" },
          { "in-hp", "in-lp", "out-hp", "out-lp" } },
        { "c-de-esser",
          { "sensitivity", "smoothing", "tonal", "sibilance", "mix", "output", "frequency", "detector-low", "detector-high",
            "detector-attack", "detector-release" } },
        { "c-air", { "mid-air", "high-air", "trim" } },
    };
    for (const auto& module : modules)
    {
        const auto descriptors = registry::getParameterDescriptors (module.typeId);
        // Ends the test at once for a type without parameters, since the loop below would have
        // nothing to try.
        ASSERT_FALSE (descriptors.empty()) << module.typeId;
        std::set<std::string> seen;
        for (std::size_t i = 0; i < descriptors.size(); ++i)
        {
            const auto& d = descriptors[i];
            const std::string id = d.id.toStdString();
            const bool checked = module.checked.count (id) > 0, clamped = module.clamped.count (id) > 0;
            if (checked || clamped)
                seen.insert (id);
            // Just past either end: one grid step for a choice, which the
            // converter reads as the index beyond, a thousandth of the range
            // otherwise.
            const float beyond = d.steps >= 2 ? 1.0f / (float) (d.steps - 1) : 1e-3f;
            // With 5 steps this is 1 / 4, so the values tried are -0.25 and 1.25, which stand for
            // indices -1 and 5. A smaller overshoot could round back to a valid choice.
            struct Value
            {
                float normalised;
                bool inRange;
            };
            const Value values[] = { { 0.0f, true }, { 1.0f, true }, { -beyond, false }, { 1.0f + beyond, false }, { nan, false } };
            for (const auto& v : values)
            {
                SCOPED_TRACE (::testing::Message() << module.typeId << " " << id << " at " << v.normalised);
                // A new engine for every value, so that an earlier prepare() cannot influence the
                // result.
                auto engine = registry::createModuleEngine (module.typeId, nullptr);
                // The other parameters keep their defaults, which ties a refusal to parameter i.
                // This relies on the defaults being in descriptor order.
                auto list = registry::getDefaultParameterValues (module.typeId);
                list[i] = v.normalised;
                const auto result = engine->prepare (64, 2, list.data(), list.size(), 48000.0, false);
                // For example, "in-hp" of "c-vt-7" is clamped, so 1.001 must be accepted and NaN
                // refused, while "mix" of the same module must refuse both.
                const bool refused = (checked && ! v.inRange) || (clamped && std::isnan (v.normalised));
                EXPECT_EQ (result.wasOk(), ! refused) << result.getErrorMessage();
                if (result.failed())
                {
                    EXPECT_TRUE (result.getErrorMessage().startsWith ("Invalid ")) << result.getErrorMessage();
                }
            }
        }
        // Catches a misspelt or outdated id in the table, which would otherwise never match a
        // descriptor and so go untested without notice.
        std::set<std::string> listed = module.checked;
        listed.insert (module.clamped.begin(), module.clamped.end());
        EXPECT_EQ (seen, listed) << module.typeId << ": every listed id is a parameter";
    }
}

} // namespace
} // namespace orvik::testing
