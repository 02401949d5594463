#include <gtest/gtest.h>

#include <dlfcn.h>

#include "tests/support/RealtimeCheck.h"

namespace
{

// A host's audio thread meets a plug-in for the first time in its first
// parameter write and block. In a module loaded at run time, anything the
// processor keeps per thread would be allocated right there.
TEST (LoadedProcessor, AFreshAudioThreadAllocatesNothingInHostWritesAndBlocks)
{
    void* (*create)() = nullptr;
    int (*process) (void*, int) = nullptr;
    void* probe = nullptr;
    int processed = 0;
    const auto setup = [&] {
        void* module = dlopen (ORVIK_PROCESSOR_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr)
            orvik::testing::failRealtimeSetup (dlerror());
        create = reinterpret_cast<void* (*)()> (dlsym (module, "processorProbeCreate"));
        process = reinterpret_cast<int (*) (void*, int)> (dlsym (module, "processorProbeProcess"));
        if (create == nullptr || process == nullptr || (probe = create()) == nullptr)
            orvik::testing::failRealtimeSetup ("the probe did not load or prepare");
    };
    const auto body = [&] { processed = process (probe, 100); };
    const auto afterwards = [&] { return processed == 100 ? std::string() : "blocks not run: " + std::to_string (100 - processed); };
    const auto verdict = orvik::testing::runRealtimeCheckedOnFreshThread (setup, body, afterwards);
    if (! verdict.available)
        GTEST_SKIP() << verdict.detail;
    EXPECT_TRUE (verdict.clean) << verdict.detail;
}

} // namespace
