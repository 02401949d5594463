#pragma once

#include "tools/host/PluginHost.h"

#include <vector>

namespace orvik::tools
{

// One run of the sweep: prepared at a rate and block size, then processed in
// blocks of processBlock samples (larger than prepared in the last case of
// each rate, as hosts sometimes do).
struct SweepCase
{
    double sampleRate = 48000.0;
    int preparedBlock = 512;
    int processBlock = 512;
};

struct SweepResult
{
    SweepCase settings;
    int reportedLatency = 0;
    int measuredDelay = -1; // -1: the impulse produced no output
    int nonFinite = 0;
    int subnormal = 0;
    juce::String failure; // empty when the case passed

    bool passed() const noexcept { return failure.isEmpty(); }
};

// 44.1, 48, 96 and 192 kHz, each with blocks of 1, 64, 512 and 4096 samples
// and a 1024-sample block after a 512-sample preparation.
std::vector<SweepCase> standardSweep();

// Prepares the plug-in, sends an impulse (its delay must equal the reported
// latency) and then noise, and checks every output sample of both for NaN,
// infinity and subnormal values. When the blocks exceed the prepared size,
// the output must also match the one in blocks of the prepared size.
SweepResult runSweepCase (PluginHost& host, const SweepCase& settings);

// One line: "rate=48000 prepared=512 block=1024 latency=0 delay=0
// nonfinite=0 subnormal=0 result=pass", with " reason=..." after a failure.
juce::String describe (const SweepResult& result);

} // namespace orvik::tools
