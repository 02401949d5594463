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
    // The pitch correction's fast analysis runs twice as often as STUDIO's.
    add ("c_tune_live", "c-tune", { { "mode", 0.5f } });
    add ("c_tune_0ms", "c-tune", { { "mode", 1.0f } });
    return true;
}();

} // namespace
