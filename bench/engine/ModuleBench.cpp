#include "bench/support/ModuleBench.h"

using orvik::bench::benchModule;

// One line per module type with an engine.
BENCHMARK_CAPTURE (benchModule, test_gain, std::string ("test-gain"))->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (benchModule, c_vt_7, std::string ("c-vt-7"))->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (benchModule, c_vt_7_8x, std::string ("c-vt-7"), { { "oversampling", 1.0f } })->Unit (benchmark::kMillisecond);
