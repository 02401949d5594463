/*
 * Pins down how the "c-4000e" parameter list, the settings made from it and the adapter that takes
 * it agree with one another. Control values arrive as an array of positions from 0 to 1, one per
 * descriptor and in descriptor order; the converter turns them into a Settings, the engine's
 * validation accepts or refuses that, and the adapter reports the outcome through prepare and
 * process. The order of the list is therefore a contract: the tests address values by bare index,
 * so a parameter inserted in the middle shifts each one after it. Bypass is not in the list and
 * travels as a separate argument.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "Core/C4000E/E4000Parameters.h"
#include "engine/registry/EngineFactory.h"
#include "engine/registry/ParameterRegistry.h"

using namespace orvik;
using namespace orvik::e4000;

namespace
{

// The rows are matched to the descriptors by index, not looked up by id, so a reordering fails
// here even when each entry is otherwise right.
TEST (E4000Parameters, ListMatchesTheModuleTable)
{
    struct Row
    {
        const char* id;
        const char* name;
        const char* unit;
        double minimum, maximum;
        // The default is compared as text, so "0" and "0.0" would count as different although they
        // convert to the same number.
        const char* defaultText;
        // 0 marks a continuous control; otherwise this is the number of choices, and the maximum
        // is one less, as with "routing": 4 steps, indices 0 to 3.
        int steps;
        // 0 is linear, minimum + position x (maximum - minimum); 1 is logarithmic, minimum x
        // (maximum / minimum)^position, which needs a minimum above zero.
        int law;
    };
    const Row rows[] = {
        { "input", "Input", "dB", -20, 20, "0", 0, 0 },
        { "revision", "Revision", "enum", 0, 1, "BROWN", 2, 0 },
        { "filter-in", "Filter In", "enum", 0, 1, "ON", 2, 0 },
        { "high-pass", "High Pass", "Hz", 16, 350, "16", 0, 1 },
        { "low-pass", "Low Pass", "Hz", 3000, 22000, "22000", 0, 1 },
        { "eq-in", "EQ In", "enum", 0, 1, "ON", 2, 0 },
        { "hf-gain", "HF Gain", "dB", -15, 15, "0", 0, 0 },
        { "hf-frequency", "HF Frequency", "Hz", 1500, 16000, "8000", 0, 1 },
        { "hf-bell", "HF Bell", "enum", 0, 1, "OFF", 2, 0 },
        { "hmf-gain", "HMF Gain", "dB", -15, 15, "0", 0, 0 },
        { "hmf-frequency", "HMF Frequency", "Hz", 600, 7000, "3000", 0, 1 },
        { "hmf-q", "HMF Q", "", 0.5, 3, "1.5", 0, 1 },
        { "lmf-gain", "LMF Gain", "dB", -15, 15, "0", 0, 0 },
        { "lmf-frequency", "LMF Frequency", "Hz", 200, 2500, "1000", 0, 1 },
        { "lmf-q", "LMF Q", "", 0.5, 3, "1.5", 0, 1 },
        { "lf-gain", "LF Gain", "dB", -15, 15, "0", 0, 0 },
        { "lf-frequency", "LF Frequency", "Hz", 30, 450, "200", 0, 1 },
        { "lf-bell", "LF Bell", "enum", 0, 1, "OFF", 2, 0 },
        { "comp-enable", "Comp Enable", "enum", 0, 1, "OFF", 2, 0 },
        { "comp-threshold", "Comp Threshold", "dB", -20, 10, "0", 0, 0 },
        { "comp-ratio", "Comp Ratio", "", 1, 40, "4", 0, 1 },
        { "comp-release", "Comp Release", "s", 0.1, 4, "0.4", 0, 1 },
        { "fast-attack", "Fast Attack", "enum", 0, 1, "OFF", 2, 0 },
        { "gate-enable", "Gate Enable", "enum", 0, 1, "OFF", 2, 0 },
        { "gate-threshold", "Gate Threshold", "dB", -30, 10, "-30", 0, 0 },
        { "gate-range", "Gate Range", "dB", 0, 40, "40", 0, 0 },
        { "gate-release", "Gate Release", "s", 0.1, 4, "0.4", 0, 1 },
        { "gate-mode", "Gate Mode", "enum", 0, 2, "EXPAND", 3, 0 },
        { "routing", "Routing", "enum", 0, 3, "DYN > FILTERS > EQ", 4, 0 },
        { "sidechain-filters", "Sidechain Filters", "enum", 0, 1, "OFF", 2, 0 },
        { "output", "Output", "dB", -20, 20, "0", 0, 0 },
    };

    const auto list = registry::getParameterDescriptors ("c-4000e");
    // This has to stop the test rather than just record a failure, because the loop runs to the
    // list's size and would read past the end of the rows if the list were longer.
    ASSERT_EQ (list.size(), std::size (rows));
    // Compares the arrays' addresses, not their contents: a second build with equal entries would
    // still fail.
    EXPECT_EQ (list.first, buildE4000ParameterDescriptors().first) << "one list for the life of the process";
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        const auto& d = list[i];
        const auto& r = rows[i];
        EXPECT_EQ (d.id, r.id);
        EXPECT_EQ (d.name, r.name) << r.id;
        // The label has no column of its own because it must be the name in capitals, so "HF Gain"
        // gives "HF GAIN".
        EXPECT_EQ (d.label, juce::String (r.name).toUpperCase()) << r.id;
        EXPECT_EQ (d.unit, r.unit) << r.id;
        EXPECT_EQ (d.minimum, r.minimum) << r.id;
        EXPECT_EQ (d.maximum, r.maximum) << r.id;
        EXPECT_EQ (d.defaultText, r.defaultText) << r.id;
        EXPECT_EQ (d.steps, r.steps) << r.id;
        EXPECT_EQ (d.law, r.law) << r.id;
        // "revision" also has two steps, but its choices are names rather than a switch, so it is
        // left to the check after the loop.
        if (d.steps == 2 && d.id != "revision")
        {
            EXPECT_EQ (d.choices.joinIntoString (","), "OFF,ON") << r.id;
        }
    }
    // The order of the words matters as much as the words, since the index of a choice is the
    // number stored in Settings. Position 1.0 of "routing", for example, gives index 3, which must
    // read "FILTERS > EQ > DYN" to agree with filtersEqDyn.
    EXPECT_EQ (list[1].choices.joinIntoString (","), "BROWN,BLACK");
    EXPECT_EQ (list[27].choices.joinIntoString (","), "EXPAND,GATE 1,GATE 2");
    EXPECT_EQ (list[28].choices.joinIntoString (","), "DYN > FILTERS > EQ,FILTERS > DYN > EQ,EQ > DYN > FILTERS,FILTERS > EQ > DYN");
}

// The default list converts to the engine's built-in defaults to within
// float rounding: a default of 0 on a linear law can come out as a few
// 1e-7 (-20 + 30 x 0.6666667f is 6e-7).
TEST (E4000Parameters, DefaultListGivesTheDefaultSettings)
{
    const auto defaults = registry::getDefaultParameterValues ("c-4000e");
    const auto s = convertE4000Parameters (defaults.data(), defaults.size(), false);
    const Settings d;
    // The tolerance is relative for values above 1 and absolute below, so 22000 Hz may be off by
    // 0.022 while a default of 0 dB may be off by 1e-6; a purely relative one would allow nothing
    // at 0.
    const auto same = [] (float a, float b) { return std::fabs (a - b) <= 1e-6f * std::max (1.0f, std::fabs (b)); };
    // Pointers to members let one loop cover fields of the same type. The three loops take 20
    // floats, 3 indices and 9 switches, which is the 31 parameters plus bypass; a new field has to
    // be added to one of them by hand or it goes unchecked.
    for (const auto field : { &Settings::inputDb, &Settings::highPassHz, &Settings::lowPassHz, &Settings::hfGainDb,
                              &Settings::hfFrequencyHz, &Settings::hmfGainDb, &Settings::hmfFrequencyHz, &Settings::hmfQ,
                              &Settings::lmfGainDb, &Settings::lmfFrequencyHz, &Settings::lmfQ, &Settings::lfGainDb,
                              &Settings::lfFrequencyHz, &Settings::compThresholdDb, &Settings::compRatio, &Settings::compReleaseS,
                              &Settings::gateThresholdDb, &Settings::gateRangeDb, &Settings::gateReleaseS, &Settings::outputDb })
        EXPECT_TRUE (same (s.*field, d.*field)) << s.*field << " against " << d.*field;
    // Indices are rounded to whole numbers on conversion, so they must match exactly.
    for (const auto field : { &Settings::revision, &Settings::gateMode, &Settings::routing })
        EXPECT_EQ (s.*field, d.*field);
    for (const auto field : { &Settings::filterIn, &Settings::eqIn, &Settings::hfBell, &Settings::lfBell, &Settings::compEnable,
                              &Settings::fastAttack, &Settings::gateEnable, &Settings::sidechainFilters, &Settings::bypass })
        EXPECT_EQ (s.*field, d.*field);
}

// Every field from its own position, each at a value of its own: linear and
// logarithmic laws, choices (lroundf, halves away from zero) and switches.
TEST (E4000Parameters, ConverterReadsEveryFieldFromItsPosition)
{
    // Neighbouring positions mostly differ, so a converter reading one place too early or too late
    // shows up. Index 6 holds 0.9, for instance, and becomes -15 + 30 x 0.9 = 12 dB of HF gain.
    const std::vector<float> values { 0.75f, 1.0f, 0.0f, 0.5f, 0.25f, 0.0f, 0.9f, 0.5f, 1.0f, 0.2f, 0.0f,
                                      1.0f,  0.4f, 1.0f, 0.0f, 0.6f,  0.5f, 0.5f, 1.0f, 0.2f, 0.5f, 1.0f,
                                      1.0f,  1.0f, 0.75f, 0.25f, 0.0f, 0.5f, 1.0f, 1.0f, 0.25f };
    ASSERT_EQ (values.size(), 31u);
    const auto s = convertE4000Parameters (values.data(), values.size(), true);
    EXPECT_FLOAT_EQ (s.inputDb, 10.0f);
    EXPECT_EQ (s.revision, 1);
    EXPECT_FALSE (s.filterIn);
    EXPECT_NEAR (s.highPassHz, 74.833f, 1e-3f); // 16 x (350 / 16)^0.5
    EXPECT_NEAR (s.lowPassHz, 4936.81f, 0.01f);   // 3000 x (22000 / 3000)^0.25
    EXPECT_FALSE (s.eqIn);
    EXPECT_FLOAT_EQ (s.hfGainDb, 12.0f);
    EXPECT_NEAR (s.hfFrequencyHz, 4898.98f, 0.01f);
    EXPECT_TRUE (s.hfBell);
    EXPECT_FLOAT_EQ (s.hmfGainDb, -9.0f);
    // At positions 0 and 1 a logarithmic law must land on the end of the range itself, hence the
    // exact comparison: a Q that came out a rounding step above 3 would lie outside the range that
    // validation accepts.
    EXPECT_EQ (s.hmfFrequencyHz, 600.0f);
    EXPECT_EQ (s.hmfQ, 3.0f);
    EXPECT_FLOAT_EQ (s.lmfGainDb, -3.0f);
    EXPECT_EQ (s.lmfFrequencyHz, 2500.0f);
    EXPECT_EQ (s.lmfQ, 0.5f);
    EXPECT_FLOAT_EQ (s.lfGainDb, 3.0f);
    EXPECT_NEAR (s.lfFrequencyHz, 116.19f, 0.01f);
    EXPECT_TRUE (s.lfBell) << "0.5 rounds to ON";
    EXPECT_TRUE (s.compEnable);
    EXPECT_FLOAT_EQ (s.compThresholdDb, -14.0f);
    EXPECT_NEAR (s.compRatio, 6.3246f, 1e-4f); // sqrt 40
    EXPECT_EQ (s.compReleaseS, 4.0f);
    EXPECT_TRUE (s.fastAttack);
    EXPECT_TRUE (s.gateEnable);
    // -30 + 40 x 0.75 is 0, where a comparison in units of the last place would leave practically
    // no room for rounding, so the tolerance is absolute.
    EXPECT_NEAR (s.gateThresholdDb, 0.0f, 1e-6f);
    EXPECT_FLOAT_EQ (s.gateRangeDb, 10.0f);
    EXPECT_FLOAT_EQ (s.gateReleaseS, 0.1f);
    EXPECT_EQ (s.gateMode, gate1) << "0.5 rounds to GATE 1";
    // Position 1.0 times the highest index, 3.
    EXPECT_EQ (s.routing, filtersEqDyn);
    EXPECT_TRUE (s.sidechainFilters);
    EXPECT_FLOAT_EQ (s.outputDb, -10.0f);
    // Comes from the converter's third argument, not from the array.
    EXPECT_TRUE (s.bypass);

    auto below = values;
    // Just under the halfway point, so the switch must round down to OFF.
    below[17] = 0.49f;
    EXPECT_FALSE (convertE4000Parameters (below.data(), below.size(), false).lfBell);
}

// The engine takes every float finite and within its range, and the
// choices among their indices, and nothing else.
TEST (E4000Parameters, ValidateRefusesEachFieldOutsideItsRange)
{
    struct Case
    {
        const char* what;
        // A std::function, because the cases with NaN and infinity capture a value, which a plain
        // function pointer cannot hold.
        std::function<void (Settings&)> change;
        bool accepted;
    };
    // NaN needs cases of its own: it compares false with everything, so a test for "below the
    // minimum or above the maximum" alone would let it through.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        { "defaults", [] (Settings&) {}, true },
        { "input 20", [] (Settings& s) { s.inputDb = 20.0f; }, true },
        { "input -20.01", [] (Settings& s) { s.inputDb = -20.01f; }, false },
        { "output 20.01", [] (Settings& s) { s.outputDb = 20.01f; }, false },
        { "output NaN", [nan] (Settings& s) { s.outputDb = nan; }, false },
        { "high-pass 15.9", [] (Settings& s) { s.highPassHz = 15.9f; }, false },
        { "high-pass 350", [] (Settings& s) { s.highPassHz = 350.0f; }, true },
        { "low-pass 2999", [] (Settings& s) { s.lowPassHz = 2999.0f; }, false },
        { "low-pass infinite", [inf] (Settings& s) { s.lowPassHz = inf; }, false },
        { "HF gain 15.01", [] (Settings& s) { s.hfGainDb = 15.01f; }, false },
        { "HMF gain -15", [] (Settings& s) { s.hmfGainDb = -15.0f; }, true },
        { "LMF gain -15.01", [] (Settings& s) { s.lmfGainDb = -15.01f; }, false },
        { "LF gain NaN", [nan] (Settings& s) { s.lfGainDb = nan; }, false },
        { "HF frequency 1499", [] (Settings& s) { s.hfFrequencyHz = 1499.0f; }, false },
        { "HMF frequency 7001", [] (Settings& s) { s.hmfFrequencyHz = 7001.0f; }, false },
        { "LMF frequency 199", [] (Settings& s) { s.lmfFrequencyHz = 199.0f; }, false },
        { "LF frequency 451", [] (Settings& s) { s.lfFrequencyHz = 451.0f; }, false },
        { "HMF Q 0.49", [] (Settings& s) { s.hmfQ = 0.49f; }, false },
        { "LMF Q 3.01", [] (Settings& s) { s.lmfQ = 3.01f; }, false },
        { "comp threshold 10.01", [] (Settings& s) { s.compThresholdDb = 10.01f; }, false },
        { "comp ratio 0.99", [] (Settings& s) { s.compRatio = 0.99f; }, false },
        { "comp release 4.01", [] (Settings& s) { s.compReleaseS = 4.01f; }, false },
        { "gate release 0.09", [] (Settings& s) { s.gateReleaseS = 0.09f; }, false },
        { "gate threshold -30.01", [] (Settings& s) { s.gateThresholdDb = -30.01f; }, false },
        { "gate range -0", [] (Settings& s) { s.gateRangeDb = -0.0f; }, true },
        { "gate range -0.001", [] (Settings& s) { s.gateRangeDb = -0.001f; }, false },
        { "gate range 40.01", [] (Settings& s) { s.gateRangeDb = 40.01f; }, false },
        { "revision -1", [] (Settings& s) { s.revision = -1; }, false },
        { "revision 2", [] (Settings& s) { s.revision = 2; }, false },
        { "gate mode 2", [] (Settings& s) { s.gateMode = 2; }, true },
        { "gate mode 3", [] (Settings& s) { s.gateMode = 3; }, false },
        { "routing 3", [] (Settings& s) { s.routing = 3; }, true },
        { "routing 4", [] (Settings& s) { s.routing = 4; }, false },
        { "routing -1", [] (Settings& s) { s.routing = -1; }, false },
    };
    for (const auto& c : cases)
    {
        // Starts again from the defaults, which the first case shows to be accepted, so a refusal
        // can only come from the one field changed. Negative zero equals zero in a comparison and
        // so counts as inside the gate range.
        Settings s;
        c.change (s);
        EXPECT_EQ (Engine::validate (s), c.accepted) << c.what;
    }
}

// The adapter: "C-Bramble"'s refusals, 47 samples of latency below 88 kHz
// and none above, the key detector, the default tail, no commands; a
// refused block is left as it came and applies nothing.
TEST (E4000Parameters, FactoryGivesTheBrambleAdapter)
{
    auto engine = registry::createModuleEngine ("c-4000e", nullptr);
    ASSERT_NE (engine, nullptr);
    // A non-owning view of the same object, needed to reach the settings inside the adapter at the
    // end; it is valid only as long as the owning pointer is.
    auto* adapter = dynamic_cast<E4000Adapter*> (engine.get());
    ASSERT_NE (adapter, nullptr);
    EXPECT_TRUE (engine->hasKeyDetector());
    EXPECT_EQ (engine->getTailSeconds(), 0.25);
    EXPECT_TRUE (engine->query (false).isVoid());
    EXPECT_TRUE (engine->handleCommand (juce::var(), nullptr, 0).isVoid());

    const auto values = registry::getDefaultParameterValues ("c-4000e");
    const juce::String message = "Invalid C-Bramble configuration";
    auto shortList = values;
    shortList.pop_back();
    EXPECT_EQ (engine->prepare (64, 2, shortList.data(), shortList.size(), 48000.0, false).getErrorMessage(), message);
    auto outside = values;
    // On the linear law this would be -15 + 30 x 1.01 = 15.3 dB; it must be refused, not clamped
    // to 15.
    outside[6] = 1.01f; // HF gain above 15 dB
    EXPECT_EQ (engine->prepare (64, 2, outside.data(), outside.size(), 48000.0, false).getErrorMessage(), message);
    // From here the values are good and only the channel count, then the sample rate, is at fault;
    // the message stays the same.
    EXPECT_EQ (engine->prepare (64, 3, values.data(), values.size(), 48000.0, false).getErrorMessage(), message);
    EXPECT_EQ (engine->prepare (64, 2, values.data(), values.size(), 32000.0, false).getErrorMessage(), message);

    struct Case
    {
        int channels;
        double rate;
        int latency;
    };
    // One engine is prepared again for each case, so the latency must follow the newest rate. The
    // last case also leaves it prepared for two channels, which the process calls below rely on.
    for (const auto& c : { Case { 1, 44100.0, 47 }, Case { 2, 48000.0, 47 }, Case { 2, 88200.0, 0 }, Case { 1, 96000.0, 0 },
                           Case { 2, 192000.0, 0 } })
    {
        ASSERT_TRUE (engine->prepare (64, c.channels, values.data(), values.size(), c.rate, false).wasOk());
        EXPECT_EQ (engine->getLatencySamples(), c.latency) << c.rate;
    }

    std::vector<float> buffer (64, 0.25f);
    // Both channels share one buffer, which is enough here because neither block may be written
    // to.
    float* channels[] = { buffer.data(), buffer.data() };
    EXPECT_FALSE (engine->process (channels, 2, 64, outside.data(), outside.size(), false));
    EXPECT_FALSE (engine->process (channels, 2, 64, shortList.data(), shortList.size(), false));
    // Even at the defaults the input stage would turn 0.25 into about 0.25016, so an unchanged
    // buffer shows that nothing was processed.
    EXPECT_EQ (buffer, std::vector<float> (64, 0.25f));
    // The default position of 0.5 gives exactly 0 dB, so a trace of the refused 15.3 dB would
    // show.
    EXPECT_EQ (adapter->engine.getSettings().hfGainDb, 0.0f);
}

} // namespace
