#include "bench/support/ModuleBench.h"

using orvik::bench::benchModule;

// One line per module type with an engine.
BENCHMARK_CAPTURE (benchModule, test_gain, std::string ("test-gain"))->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (benchModule, c_cl1b, std::string ("c-cl1b"))->Unit (benchmark::kMillisecond);
