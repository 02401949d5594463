#include "bench/support/ModuleBench.h"

using orvik::bench::benchModule;

// One line per module type with an engine.
BENCHMARK_CAPTURE (benchModule, test_gain, std::string ("test-gain"))->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (benchModule, fet, std::string ("c-1176"))->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (benchModule, distress, std::string ("c-distress"))->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (benchModule, buscomp, std::string ("c-buscomp"))->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (benchModule, air, std::string ("c-air"))->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (benchModule, c_de_esser, std::string ("c-de-esser"))->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (benchModule, c_clip, std::string ("c-clip"))->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (benchModule, c_vt_7, std::string ("c-vt-7"))->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (benchModule, c_vt_7_8x, std::string ("c-vt-7"), { { "oversampling", 1.0f } })->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (benchModule, c_la_2a, std::string ("c-la-2a"))->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (benchModule, c_la_3a, std::string ("c-la-3a"))->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (benchModule, cl1b, std::string ("c-cl1b"))->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (benchModule, limiter, std::string ("c-limiter"))->Unit (benchmark::kMillisecond);
