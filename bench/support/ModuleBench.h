#pragma once

#include <benchmark/benchmark.h>

#include <string>

namespace orvik::bench
{

// Processes 10 s of a music-like stereo signal at 48 kHz in 64-sample chunks
// through one module type with its default parameters, and reports the CPU
// time as a percentage of real time ("cpu_percent").
void benchModule (benchmark::State& state, const std::string& typeId);

} // namespace orvik::bench
