// The convolution module in a rack that an audio thread renders while the
// message side asks for its display and reloads its IR.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "Core/CShadel/IrFile.h"
#include "engine/rack/Rack.h"
#include "tests/Core/CShadel/IrTestFiles.h"
#include "tests/support/Signals.h"

using namespace orvik;

namespace
{

juce::var command (const char* op)
{
    juce::var message (new juce::DynamicObject());
    message.getDynamicObject()->setProperty ("op", op);
    return message;
}

// Each "reload-ir" prepares a new engine and hands it to the playing rack
// under the rack's handshake; "display" reads what preparation wrote. The
// audio goes on finite.
TEST (ShadelConcurrency, DisplayAndReloadWhileAudioRenders)
{
    orvik::testing::ScratchFolder library;
    const orvik::testing::ScopedEnvironment environment ("ORVIK_IR_LIBRARY", library.get().getFullPathName().toRawUTF8());
    orvik::testing::WavSpec spec;
    spec.floating = true;
    spec.bits = 32;
    spec.samples = orvik::testing::roomLike (2, 4800, 48000.0, 2);
    const auto bytes = orvik::testing::wavBytes (spec);
    const auto digest = shadel::sha256Hex (bytes);
    library.write (digest + ".wav", bytes);

    const juce::String uuid ("00000001-0000-4000-8000-000000000001");
    const auto xml = juce::parseXML ("<OrvikPreset schemaVersion='1' engine='Orvik'><Modules><Module uuid='" + uuid
                                     + "' typeId='c-shadel'><ShadelIR schemaVersion='1' assetId='CVL_IR_USER' sha256='" + digest
                                     + "' reverseMode='reversed-ir' riseSeconds='0.02' space='1' riseSync='0' riseBeats='1' "
                                       "tempoBpm='120' transform='varispeed' anticipate='1'/></Module></Modules></OrvikPreset>");
    Rack rack;
    ASSERT_TRUE (rack.readState (*xml).wasOk());
    ASSERT_TRUE (rack.prepare (2, 48000.0).wasOk());

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 }, refused { 0 }, nonFinite { 0 };
    std::thread audio ([&] {
        auto music = orvik::testing::musicLike (48000.0, 64, 2, 4);
        while (! stop.load())
        {
            auto block = music;
            float* channels[] = { block[0].data(), block[1].data() };
            if (! rack.process (channels, 2, 64, nullptr, 0))
                refused.fetch_add (1);
            for (const auto& ch : block)
                for (const float x : ch)
                    if (! std::isfinite (x))
                        nonFinite.fetch_add (1);
            blocks.fetch_add (1);
        }
    });
    while (blocks.load() == 0)
        std::this_thread::yield();
    for (int k = 0; k < 6; ++k)
    {
        const auto reply = rack.sendModuleCommand (uuid, command ("reload-ir"), nullptr, 0);
        EXPECT_FALSE (reply.hasProperty ("error")) << reply["error"].toString();
        const auto shown = rack.sendModuleCommand (uuid, command ("display"), nullptr, 0);
        EXPECT_EQ ((int) shown["forwardFrames"], 4800);
        EXPECT_EQ ((int) shown["latency"], 959);
        EXPECT_FALSE (shown.hasProperty ("irMessage"));
    }
    // While a swap holds the rack, a block is refused (the processor plays
    // silence then); afterwards the new engine plays every block.
    const int refusedBefore = refused.load(), before = blocks.load();
    while (blocks.load() < before + 8)
        std::this_thread::yield();
    stop.store (true);
    audio.join();
    EXPECT_EQ (refused.load(), refusedBefore);
    EXPECT_EQ (nonFinite.load(), 0);
}

} // namespace
