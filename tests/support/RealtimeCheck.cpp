#include "tests/support/RealtimeCheck.h"

#include <cstdio>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#if ORVIK_HAVE_RTSAN
extern "C" void __rtsan_init();
extern "C" void __rtsan_realtime_enter();
extern "C" void __rtsan_realtime_exit();
#endif

namespace orvik::testing
{

namespace
{

RealtimeVerdict runChecked (const std::function<void()>& setup, const std::function<void()>& body, bool freshThread)
{
    RealtimeVerdict verdict;
#if ORVIK_HAVE_RTSAN
    verdict.available = true;
    std::fflush (nullptr);
    const pid_t child = fork();
    if (child < 0)
    {
        verdict.detail = "fork failed";
        return verdict;
    }
    if (child == 0)
    {
        __rtsan_init();
        setup();
        const auto checked = [&] {
            __rtsan_realtime_enter();
            body();
            __rtsan_realtime_exit();
        };
        if (freshThread)
            std::thread (checked).join();
        else
            checked();
        std::fflush (nullptr);
        _exit (0);
    }
    int status = 0;
    if (waitpid (child, &status, 0) != child)
    {
        verdict.detail = "waitpid failed";
        return verdict;
    }
    verdict.clean = WIFEXITED (status) && WEXITSTATUS (status) == 0;
    if (! verdict.clean)
        verdict.detail = WIFSIGNALED (status) ? "child killed by signal " + std::to_string (WTERMSIG (status))
                                              : "real-time violation (exit status " + std::to_string (WEXITSTATUS (status)) + ")";
#else
    (void) setup;
    (void) body;
    (void) freshThread;
    verdict.detail = "built without the real-time checker";
#endif
    return verdict;
}

} // namespace

RealtimeVerdict runRealtimeChecked (const std::function<void()>& setup, const std::function<void()>& body)
{
    return runChecked (setup, body, false);
}

RealtimeVerdict runRealtimeCheckedOnFreshThread (const std::function<void()>& setup, const std::function<void()>& body)
{
    return runChecked (setup, body, true);
}

} // namespace orvik::testing
