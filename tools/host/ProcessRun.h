#pragma once

#include <juce_core/juce_core.h>

namespace orvik::tools
{

// A finished (or killed) child process and what it printed.
struct ProcessRun
{
    bool started = false;
    bool timedOut = false;
    juce::uint32 exitCode = 0;
    juce::String output; // stdout and stderr together
};

// Runs a command to its end, or kills it after timeoutMs, so a hung
// program costs a bounded wait.
ProcessRun runProcess (const juce::StringArray& command, int timeoutMs);

} // namespace orvik::tools
