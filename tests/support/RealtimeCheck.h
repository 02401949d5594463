#pragma once

#include <functional>
#include <string>

namespace orvik::testing
{

struct RealtimeVerdict
{
    bool available = false;   // false: this build has no real-time checker
    bool clean = false;       // the body ran and no allocation, lock or blocking call was seen
    bool setupFailed = false; // the child could not build what the body needs: nothing was checked
    bool bodyFailed = false;  // the body ran clean, but the work it was given was refused
    std::string detail;
};

// Runs setup and then body in a forked child; body runs inside the
// real-time checker's realtime region, where any allocation, lock or
// blocking system call ends the child with a report. The parent learns the
// verdict from the child's exit status, so one violation fails one check
// instead of the whole test binary.
//
// afterwards, when given, runs in the child once the body has left the
// realtime region, and returns what the body recorded as refused (empty:
// nothing), which is where a body that must not log or allocate leaves its
// own failures.
RealtimeVerdict runRealtimeChecked (const std::function<void()>& setup, const std::function<void()>& body,
                                    const std::function<std::string()>& afterwards = {});

// The same, with body on a thread of its own that setup never ran on: what
// a thread meets the first time it touches code (thread-local storage of a
// loaded library, for one) is then inside the checked region.
RealtimeVerdict runRealtimeCheckedOnFreshThread (const std::function<void()>& setup, const std::function<void()>& body,
                                                 const std::function<std::string()>& afterwards = {});

// For setup (in the child only): ends the child, and the verdict says that
// the set-up failed and why, rather than blaming the body.
[[noreturn]] void failRealtimeSetup (const std::string& why);

} // namespace orvik::testing
