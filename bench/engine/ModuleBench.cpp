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
    // Every head and the spring: the tape echo's dearest mode.
    add ("c_201_all_heads_spring", "c-201", { { "mode", 10.0f / 11.0f } });
    // The second-order style, and a moving operating point: the saturation
    // module's dearest settings.
    add ("c_heat_hot_bias", "c-heat", { { "style", 1.0f / 3.0f }, { "bias", 0.5f } });
    return true;
}();

} // namespace
