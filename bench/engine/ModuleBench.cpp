#include "bench/support/ModuleBench.h"

using orvik::bench::benchModule;

// One line per module type with an engine.
BENCHMARK_CAPTURE (benchModule, test_gain, std::string ("test-gain"))->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (benchModule, c_la_2a, std::string ("c-la-2a"))->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (benchModule, c_la_3a, std::string ("c-la-3a"))->Unit (benchmark::kMillisecond);
