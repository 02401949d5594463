#include "bench/support/ModuleBench.h"

using orvik::bench::benchModule;

// One line per module type with an engine.
BENCHMARK_CAPTURE (benchModule, test_gain, std::string ("test-gain"))->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (benchModule, fet, std::string ("c-1176"))->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (benchModule, distress, std::string ("c-distress"))->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (benchModule, buscomp, std::string ("c-buscomp"))->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (benchModule, air, std::string ("c-air"))->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (benchModule, cl1b, std::string ("c-cl1b"))->Unit (benchmark::kMillisecond);
