/*
 * Runs a piece of work in a forked child under the real-time checker and turns the way that child
 * ends into a verdict. The child reports on two channels: its exit status says what kind of end it
 * met, and a pipe carries the text of a set-up failure or a refusal. Both public runners share one
 * routine and differ only in which thread runs the body. Without the checker compiled in, neither
 * set-up nor body runs and the verdict stays unavailable.
 */
#include "tests/support/RealtimeCheck.h"

#include <algorithm>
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

// Exit statuses of the child besides 0 (clean) and whatever the checker
// ends it with. Chosen far from the checker's own (1) and the shell's.
constexpr int setupFailedStatus = 97;
constexpr int bodyFailedStatus = 98;

// The pipe the child's own messages go back through; -1 outside a child.
int messagePipe = -1;

[[noreturn]] void endChild (int status, const std::string& message)
{
    if (messagePipe >= 0 && ! message.empty())
    {
        // Short messages fit the pipe's buffer, so the write cannot block
        // with the parent still waiting for the child to end.
        const auto size = std::min<std::size_t> (message.size(), 4000);
        [[maybe_unused]] const auto written = write (messagePipe, message.data(), size);
    }
    // _exit flushes no stdio buffers and runs no exit handlers or static destructors, so the
    // output is flushed by hand and the state copied from the parent is left alone.
    std::fflush (nullptr);
    _exit (status);
}

RealtimeVerdict runChecked (const std::function<void()>& setup, const std::function<void()>& body,
                            const std::function<std::string()>& afterwards, bool freshThread)
{
    RealtimeVerdict verdict;
#if ORVIK_HAVE_RTSAN
    verdict.available = true;
    int fds[2];
    if (pipe (fds) != 0)
    {
        verdict.detail = "pipe failed";
        return verdict;
    }
    // Text still buffered here would be copied into the child and printed a second time by its own
    // flush.
    std::fflush (nullptr);
    const pid_t child = fork();
    if (child < 0)
    {
        close (fds[0]);
        close (fds[1]);
        verdict.detail = "fork failed";
        return verdict;
    }
    if (child == 0)
    {
        close (fds[0]);
        messagePipe = fds[1];
        __rtsan_init();
        setup();
        // The region is entered inside the lambda because it belongs to the calling thread;
        // starting and joining a std::thread, which may allocate or block, stays outside it.
        const auto checked = [&] {
            __rtsan_realtime_enter();
            body();
            __rtsan_realtime_exit();
        };
        if (freshThread)
            std::thread (checked).join();
        else
            checked();
        const auto refused = afterwards ? afterwards() : std::string();
        endChild (refused.empty() ? 0 : bodyFailedStatus, refused);
    }
    // While the parent held its own write end open, the read loop below would never see end of
    // file.
    close (fds[1]);
    int status = 0;
    const bool waited = waitpid (child, &status, 0) == child;
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = read (fds[0], buffer, sizeof (buffer))) > 0;)
        message.append (buffer, (std::size_t) n);
    close (fds[0]);
    if (! waited)
    {
        verdict.detail = "waitpid failed";
        return verdict;
    }

    // A child killed by a signal has no exit status; -1 matches none of the expected ones, so it
    // falls through to the signal branch.
    const int exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    verdict.clean = exitStatus == 0;
    verdict.setupFailed = exitStatus == setupFailedStatus;
    verdict.bodyFailed = exitStatus == bodyFailedStatus;
    if (verdict.setupFailed)
        verdict.detail = "set-up failed, nothing was checked: " + message;
    else if (verdict.bodyFailed)
        verdict.detail = "no violation, but the body's work was refused: " + message;
    else if (WIFSIGNALED (status))
        verdict.detail = "child killed by signal " + std::to_string (WTERMSIG (status));
    else if (! verdict.clean)
        verdict.detail = "real-time violation (exit status " + std::to_string (exitStatus) + ")";
#else
    (void) setup;
    (void) body;
    (void) afterwards;
    (void) freshThread;
    verdict.detail = "built without the real-time checker";
#endif
    return verdict;
}

} // namespace

void failRealtimeSetup (const std::string& why)
{
    endChild (setupFailedStatus, why);
}

RealtimeVerdict runRealtimeChecked (const std::function<void()>& setup, const std::function<void()>& body,
                                    const std::function<std::string()>& afterwards)
{
    return runChecked (setup, body, afterwards, false);
}

RealtimeVerdict runRealtimeCheckedOnFreshThread (const std::function<void()>& setup, const std::function<void()>& body,
                                                 const std::function<std::string()>& afterwards)
{
    return runChecked (setup, body, afterwards, true);
}

} // namespace orvik::testing
