#pragma once

#include <functional>
#include <string>

namespace orvik::testing
{

struct RealtimeVerdict
{
    bool available = false; // false: this build has no real-time checker
    bool clean = false;     // no allocation, lock or blocking call was seen
    std::string detail;
};

// Runs setup and then body in a forked child; body runs inside the
// real-time checker's realtime region, where any allocation, lock or
// blocking system call ends the child with a report. The parent learns the
// verdict from the child's exit status, so one violation fails one check
// instead of the whole test binary.
RealtimeVerdict runRealtimeChecked (const std::function<void()>& setup, const std::function<void()>& body);

// The same, with body on a thread of its own that setup never ran on: what
// a thread meets the first time it touches code (thread-local storage of a
// loaded library, for one) is then inside the checked region.
RealtimeVerdict runRealtimeCheckedOnFreshThread (const std::function<void()>& setup, const std::function<void()>& body);

} // namespace orvik::testing
