#include <gtest/gtest.h>

#include <dlfcn.h>

#include "tests/support/RealtimeCheck.h"

namespace
{

// In a plug-in loaded at run time, a thread-local variable of the default
// model gets its storage from malloc the first time each thread touches it.
// The equaliser, loaded that way, is driven from a thread that has never
// touched it, inside the real-time checker: its per-thread design switches
// must not allocate there.
TEST (VeskelLoadedModule, AFreshAudioThreadAllocatesNothing)
{
    void* (*create)() = nullptr;
    int (*process) (void*, int) = nullptr;
    void* probe = nullptr;
    int processed = 0;
    const auto setup = [&] {
        void* module = dlopen (ORVIK_MODULE_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr)
            orvik::testing::failRealtimeSetup (dlerror());
        create = reinterpret_cast<void* (*)()> (dlsym (module, "veskelProbeCreate"));
        process = reinterpret_cast<int (*) (void*, int)> (dlsym (module, "veskelProbeProcess"));
        if (create == nullptr || process == nullptr || (probe = create()) == nullptr)
            orvik::testing::failRealtimeSetup ("the probe did not load or prepare");
    };
    const auto body = [&] { processed = process (probe, 200); };
    const auto afterwards = [&] { return processed == 200 ? std::string() : "blocks refused: " + std::to_string (200 - processed); };
    const auto verdict = orvik::testing::runRealtimeCheckedOnFreshThread (setup, body, afterwards);
    if (! verdict.available)
        GTEST_SKIP() << verdict.detail;
    EXPECT_TRUE (verdict.clean) << verdict.detail;
}

} // namespace
