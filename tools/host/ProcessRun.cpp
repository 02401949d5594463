/*
 * Runs a child process, collects what it prints and bounds the wait. The calling thread reads the
 * output while a watchdog thread kills the child at the deadline; two atomic flags carry the
 * outcome between them.
 */
#include "tools/host/ProcessRun.h"

#include <atomic>
#include <thread>

namespace orvik::tools
{

ProcessRun runProcess (const juce::StringArray& command, int timeoutMs)
{
    ProcessRun run;
    juce::ChildProcess process;
    run.started = process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr);
    if (! run.started)
        return run;

    // Reads block until the child closes its output, so the deadline is
    // kept by a second thread.
    std::atomic<bool> finished { false }, timedOut { false };
    std::thread watchdog ([&]
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        // Polling every 20 ms lets the watchdog notice a finished child soon, so the join below is
        // short.
        while (! finished.load() && juce::Time::getMillisecondCounter() < deadline)
            juce::Thread::sleep (20);
        if (! finished.load())
        {
            timedOut = true;
            process.kill();
        }
    });
    char chunk[4096];
    for (int got; (got = process.readProcessOutput (chunk, sizeof (chunk))) > 0;)
        run.output += juce::String::fromUTF8 (chunk, got);
    // A child can close its output and still run, so it gets up to 10 more seconds and then counts
    // as timed out.
    const auto exited = process.waitForProcessToFinish (10000);
    finished = true;
    watchdog.join();
    run.timedOut = timedOut.load() || ! exited;
    run.exitCode = run.timedOut ? 0 : process.getExitCode();
    return run;
}

} // namespace orvik::tools
