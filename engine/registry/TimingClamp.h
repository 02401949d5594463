#pragma once

#include <vector>

#include <juce_core/juce_core.h>

namespace orvik
{

// One tempo-synced time that a module clamps: what the tempo asked for and
// what the module will play.
struct TimingClamp
{
    juce::String parameter;
    double wantedMs = 0.0;
    double appliedMs = 0.0;
};

using TimingReport = std::vector<TimingClamp>;

} // namespace orvik
