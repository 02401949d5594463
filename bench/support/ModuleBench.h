#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

namespace orvik::bench
{

// Processes 10 s of a music-like stereo signal at 48 kHz in 64-sample chunks
// through one module type with its default parameters, and reports the CPU
// time as a percentage of real time ("cpu_percent") and the slowest chunk
// as a percentage of that chunk's own duration ("slowest_chunk_percent").
// The slowest chunk leaves out interruptions: each iteration starts from a
// fresh preparation, each chunk position keeps its fastest time over the
// iterations, and the slowest position counts, so an engine whose work
// comes in bursts (an analysis every few chunks, a block transform) shows
// its peak. "memory_mib" is the heap the engine holds
// once prepared.
void benchModule (benchmark::State& state, const std::string& typeId);

// The same with some values other than the defaults: (parameter id,
// normalised value) pairs laid over the defaults.
void benchModule (benchmark::State& state, const std::string& typeId,
                  const std::vector<std::pair<std::string, float>>& valuesOverDefaults);

// The same at another sample rate.
void benchModule (benchmark::State& state, const std::string& typeId,
                  const std::vector<std::pair<std::string, float>>& valuesOverDefaults, double sampleRate);

// The same, the values switching between two lists every `everySeconds`
// (valuesOverDefaults, then the second list laid over the defaults), so
// that the slowest chunk shows what a change costs the module while it
// plays (a redesign, a kernel build).
void benchModuleChanging (benchmark::State& state, const std::string& typeId,
                          const std::vector<std::pair<std::string, float>>& valuesOverDefaults,
                          const std::vector<std::pair<std::string, float>>& otherValuesOverDefaults, double everySeconds,
                          double sampleRate);

} // namespace orvik::bench
