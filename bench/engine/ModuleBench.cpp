#include "bench/support/ModuleBench.h"

#include <algorithm>

#include <cmath>

#include "engine/registry/ModuleTable.h"
#include "engine/registry/ParameterRegistry.h"

namespace
{

using orvik::bench::benchModule;
using Values = std::vector<std::pair<std::string, float>>;

// The equaliser with all 24 bands on: bells spread over the range with
// gains of +-3 to +-9 dB, or steep (96 dB/oct) dynamic bells whose
// thresholds the signal crosses, so that every band is redesigned while
// its gain moves.
Values equaliserBands (bool dynamic)
{
    const auto real = [] (const std::string& id, double value) {
        const auto index = orvik::registry::findParameterIndex ("c-veskel", juce::String (id));
        return std::pair { id, orvik::registry::getParameterDescriptors ("c-veskel")[(std::size_t) index].toNormalised (value) };
    };
    Values values;
    for (int n = 1; n <= 24; ++n)
    {
        const auto band = "band." + std::to_string (n) + ".";
        values.push_back ({ band + "enabled", 1.0f });
        values.push_back (real (band + "frequency", 30.0 * std::pow (1.33, n - 1)));
        values.push_back (real (band + "gain", (n % 2 ? 1 : -1) * (3.0 + n % 4 * 2.0)));
        values.push_back (real (band + "q", 0.7 + 0.1 * (n % 8)));
        if (dynamic)
        {
            values.push_back (real (band + "slope", 96.0));
            values.push_back ({ band + "dynamic", 1.0f });
            values.push_back (real (band + "threshold", -40.0 + n % 5 * 4.0));
            values.push_back (real (band + "range", n % 3 == 0 ? 6.0 : -9.0));
        }
    }
    return values;
}

Values with (Values values, const Values& more)
{
    values.insert (values.end(), more.begin(), more.end());
    return values;
}

// The equaliser's modes: Natural Phase, Linear Phase at Maximum (131072
// taps at 48 kHz), and with band 24 placed Mid so that the channels couple
// (four kernel entries instead of one), Zero Latency with every band a
// dynamic spectral one (the spectral path at Medium).
const Values naturalPhase { { "phase.mode", 0.5f } };
const Values linearMaximum { { "phase.mode", 1.0f }, { "phase.resolution", 1.0f } };
const Values midBand { { "band.24.placement", 0.75f } };
Values spectralBands()
{
    Values values = equaliserBands (true);
    for (int n = 1; n <= 24; ++n)
        values.push_back ({ "band." + std::to_string (n) + ".spectral", 1.0f });
    return values;
}

// Every band's gain moved, so that a change redesigns every band (a new
// correction, a new kernel set).
Values movedGains (bool dynamic)
{
    Values values = equaliserBands (dynamic);
    for (auto& [id, value] : values)
        if (id.size() > 5 && id.compare (id.size() - 5, 5, ".gain") == 0)
            value = 1.0f - value;
    return values;
}

// Every type in the module table with an engine, and the fake the
// harness is calibrated with; variants with values other than the defaults
// are listed here.
const bool registered = [] {
    const auto add = [] (const std::string& name, const std::string& typeId, Values values, double rate = 48000.0) {
        benchmark::RegisterBenchmark (("benchModule/" + name).c_str(), [typeId, values, rate] (benchmark::State& state) {
            benchModule (state, typeId, values, rate);
        })->Unit (benchmark::kMillisecond);
    };
    add ("test_gain", "test-gain", {});
    for (const auto* module : orvik::registry::moduleRows())
        if (module->createEngine != nullptr)
        {
            const std::string typeId (module->entry.typeId);
            auto name = typeId;
            std::replace (name.begin(), name.end(), '-', '_');
            add (name, typeId, {});
        }
    add ("c_vt_7_8x", "c-vt-7", { { "oversampling", 1.0f } });
    // The pitch correction's fast analysis runs twice as often as STUDIO's.
    add ("c_tune_live", "c-tune", { { "mode", 0.5f } });
    add ("c_tune_0ms", "c-tune", { { "mode", 1.0f } });
    // All four harmony voices (the defaults sing two); the ensemble's four
    // at the highest rate, where its grains are longest.
    add ("c_harmony_4_voices", "c-harmony", { { "voice", 1.0f } });
    add ("c_voices_192k", "c-voices", {}, 192000.0);
    // Every head and the spring: the tape echo's dearest mode.
    add ("c_201_all_heads_spring", "c-201", { { "mode", 10.0f / 11.0f } });
    // The second-order style, and a moving operating point: the saturation
    // module's dearest settings.
    add ("c_heat_hot_bias", "c-heat", { { "style", 1.0f / 3.0f }, { "bias", 0.5f } });
    add ("c_veskel_24_bells", "c-veskel", equaliserBands (false));
    add ("c_veskel_24_bells_192k", "c-veskel", equaliserBands (false), 192000.0);
    add ("c_veskel_24_steep_dynamic", "c-veskel", equaliserBands (true));
    add ("c_veskel_24_steep_dynamic_192k", "c-veskel", equaliserBands (true), 192000.0);
    // The channel strip with every section working: four bands boosting or
    // cutting, both filters, the compressor (threshold -8 dB) and the
    // expander.
    add ("c_4000e_all_sections", "c-4000e",
         { { "high-pass", 0.5f }, { "low-pass", 0.7f }, { "hf-gain", 0.7f }, { "hmf-gain", 0.3f }, { "lmf-gain", 0.6f },
           { "lf-gain", 0.65f }, { "comp-enable", 1.0f }, { "comp-threshold", 0.4f }, { "gate-enable", 1.0f } });
    // The tape recorder's heaviest path: the bias blend records three times
    // over, and the hum is two sines per internal sample.
    // The shimmer reverb's dearest resolution: the second network runs too.
    add ("c_glimra_pristine", "c-glimra", { { "resolution", 1.0f } });
    add ("c_tape_bias_noise", "c-tape", { { "auto-cal-enable", 0.0f }, { "bias", 0.4f }, { "noise", 1.0f } });
    add ("c_veskel_natural_24_bells", "c-veskel", with (equaliserBands (false), naturalPhase));
    add ("c_veskel_natural_24_bells_192k", "c-veskel", with (equaliserBands (false), naturalPhase), 192000.0);
    add ("c_veskel_linear_maximum_24_bells", "c-veskel", with (equaliserBands (false), linearMaximum));
    add ("c_veskel_linear_maximum_24_bells_mid", "c-veskel", with (with (equaliserBands (false), linearMaximum), midBand));
    add ("c_veskel_linear_maximum_24_bells_192k", "c-veskel", with (equaliserBands (false), linearMaximum), 192000.0);
    add ("c_veskel_spectral_24_dynamic", "c-veskel", spectralBands());
    add ("c_veskel_spectral_24_dynamic_96k", "c-veskel", spectralBands(), 96000.0);
    // The same with every band's gain moving twice a second: the slowest
    // chunk carries a design or kernel build step.
    const auto changing = [] (const std::string& name, Values first, Values second, double rate = 48000.0) {
        benchmark::RegisterBenchmark (("benchModule/" + name).c_str(), [first, second, rate] (benchmark::State& state) {
            orvik::bench::benchModuleChanging (state, "c-veskel", first, second, 0.5, rate);
        })->Unit (benchmark::kMillisecond);
    };
    // The grain effect at 192 kHz: each grain shifter's correlation search
    // is 922,080 products every 11 ms, and the harmoniser's two shifters
    // search on the same sample; switching the voice model every half
    // second runs all three during the 20 ms cross-fade.
    add ("c_vorrin_192k", "c-vorrin", {}, 192000.0);
    add ("c_vorrin_wyvel_192k", "c-vorrin", { { "demon-mode", 1.0f } }, 192000.0);
    benchmark::RegisterBenchmark ("benchModule/c_vorrin_model_switch_192k", [] (benchmark::State& state) {
        orvik::bench::benchModuleChanging (state, "c-vorrin", {}, { { "demon-mode", 1.0f } }, 0.5, 192000.0);
    })->Unit (benchmark::kMillisecond);
    changing ("c_veskel_natural_24_bells_changing", with (equaliserBands (false), naturalPhase), with (movedGains (false), naturalPhase));
    changing ("c_veskel_natural_24_bells_changing_192k", with (equaliserBands (false), naturalPhase), with (movedGains (false), naturalPhase), 192000.0);
    changing ("c_veskel_linear_maximum_24_bells_changing", with (equaliserBands (false), linearMaximum), with (movedGains (false), linearMaximum));
    changing ("c_veskel_linear_maximum_24_bells_mid_changing", with (with (equaliserBands (false), linearMaximum), midBand),
              with (with (movedGains (false), linearMaximum), midBand));
    return true;
}();

} // namespace
