#include "bench/support/ModuleBench.h"

#include <algorithm>

#include "engine/registry/ModuleTable.h"

namespace
{

using orvik::bench::benchModule;

// Every type in the module table with an engine, and the fake the
// harness is calibrated with; variants with values other than the defaults
// are listed here.
const bool registered = [] {
    const auto add = [] (const std::string& name, const std::string& typeId, std::vector<std::pair<std::string, float>> values) {
        benchmark::RegisterBenchmark (("benchModule/" + name).c_str(), [typeId, values] (benchmark::State& state) {
            benchModule (state, typeId, values);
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
    // The tape recorder's heaviest path: the bias blend records three times
    // over, and the hum is two sines per internal sample.
    add ("c_tape_bias_noise", "c-tape", { { "auto-cal-enable", 0.0f }, { "bias", 0.4f }, { "noise", 1.0f } });
    return true;
}();

} // namespace
