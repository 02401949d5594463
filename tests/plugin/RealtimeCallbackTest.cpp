/*
 * Runs the processor's audio callback under runRealtimeChecked and expects a clean verdict. Each
 * check takes two lambdas: the first builds, installs and prepares, the second holds just the
 * calls being judged. Variables captured by reference carry the processors and buffers from one to
 * the other, so whatever the callback needs has to exist before the second lambda starts. When no
 * verdict is available the test is skipped, not failed.
 */
#include <cstdio>
#include <unistd.h>

#include "tests/plugin/LinkTestSupport.h"
#include "tests/plugin/ProcessorTestSupport.h"
#include "tests/support/RealtimeCheck.h"
#include "tests/support/Signals.h"

namespace orvik::testing
{
namespace
{

// Gives no parameter values, only the type and the module's identity.
juce::String fetModule (const juce::String& uuid)
{
    return "<Module uuid='" + uuid + "' typeId='c-1176'/>";
}

// Ends the setup with a message. A fatal gtest assertion would only return from the setup lambda
// and say nothing to the checker.
[[noreturn]] void fail (const char* what, const juce::String& detail)
{
    failRealtimeSetup (std::string (what) + ": " + detail.toStdString());
}

// Every block size up to 64 (while the cross-fade that setup started is
// still running), then sizes around the chunk and capacity boundaries up to
// four times the announced block.
std::vector<int> blockSizes()
{
    std::vector<int> sizes;
    for (int n = 1; n <= 64; ++n)
        sizes.push_back (n);
    // The tests announce 1024 samples, so the sizes from 1025 up are larger than the host
    // promised.
    for (const int n : { 65, 100, 127, 128, 255, 256, 257, 511, 512, 513, 1000, 1023, 1024, 1025, 2048, 3000, 4095, 4096 })
        sizes.push_back (n);
    return sizes;
}

TEST (RealtimeCallback, TheCallbackNeitherAllocatesNorLocksNorCallsTheSystem)
{
    // Built ahead of the checked part, because filling a vector allocates.
    const auto sizes = blockSizes();
    // Four rates and three qualities make twelve runs, each with a fresh processor.
    for (const double rate : { 44100.0, 48000.0, 96000.0, 192000.0 })
        for (const char* quality : { "1x", "2x", "4x" })
        {
            std::unique_ptr<PluginProcessor> processor;
            std::vector<std::vector<float>> signal;
            std::unique_ptr<juce::AudioBuffer<double>> doubles;
            juce::MidiBuffer midi;

            const auto verdict = runRealtimeChecked (
                [&] {
                    processor = makeRackProcessor();
                    // The rack's sidechain starts disabled. Enabling it before preparation gives
                    // the callback four channels, two main and two sidechain.
                    if (! processor->getBus (true, 1)->enable())
                        fail ("sidechain", {});
                    const auto attributes = juce::String ("quality='") + quality + "'";
                    const auto before = rackDocument (gainModule (uuidFor (0), -3.0f, 37) + fetModule (uuidFor (1)), {}, attributes);
                    if (const auto r = install (*processor, before, false); r.failed())
                        fail ("install", r.getErrorMessage());
                    // Blocks above this size come later on purpose; the callback has to handle
                    // them without growing a buffer.
                    processor->prepareToPlay (rate, 1024);
                    if (! processor->isReady())
                        fail ("prepare", processor->getStatusText());
                    signal = musicLike (rate, 8192, 4, 11);
                    // Allocated here because the double-precision calls at the end are part of the
                    // checked code.
                    doubles = std::make_unique<juce::AudioBuffer<double>> (2, 4096);
                    midi.ensureSize (256);

                    // An editor install that keeps the latency: the blocks
                    // below start inside its cross-fade.
                    const auto after = rackDocument (gainModule (uuidFor (0), 3.0f, 37) + fetModule (uuidFor (1)), {}, attributes);
                    // Only the gain changes, from -3 to 3 dB; the latency stays at 37, which is
                    // what allows the cross-fade.
                    if (const auto r = install (*processor, after, true); r.failed())
                        fail ("second install", r.getErrorMessage());
                },
                [&] {
                    int start = 0;
                    for (const int n : sizes)
                    {
                        // Keeps each block inside the 8192 samples. The first wrap comes at size
                        // 1025, where start is 7851 and the end would be 8876. No size exceeds
                        // 4096, so a block always fits after going back to 0.
                        if (start + n > 8192)
                            start = 0;
                        float* channels[4] = { signal[0].data() + start, signal[1].data() + start, signal[2].data() + start,
                                               signal[3].data() + start };
                        // Refers to the existing samples; with so few channels JUCE keeps the
                        // pointer list inside the object, so the test itself does not allocate.
                        juce::AudioBuffer<float> buffer (channels, 4, n);
                        // Mixes bypassed blocks in among the normal ones: sizes 3, 10, 17 and so
                        // on up to 59, then 255 and 1025. Both entry points and the changes
                        // between them are covered.
                        if (n % 7 == 3)
                            processor->processBlockBypassed (buffer, midi);
                        else
                            processor->processBlock (buffer, midi);
                        start += n;
                    }
                    // The silence paths: a block of the wrong shape, double precision.
                    float* three[3] = { signal[0].data(), signal[1].data(), signal[2].data() };
                    // Three channels where the enabled layout has four.
                    juce::AudioBuffer<float> wrong (three, 3, 512);
                    processor->processBlock (wrong, midi);
                    processor->processBlock (*doubles, midi);
                    processor->processBlockBypassed (*doubles, midi);
                });
            // Skipping returns from the whole test, so the remaining rates and qualities are not
            // tried either.
            if (! verdict.available)
                GTEST_SKIP() << verdict.detail;
            EXPECT_TRUE (verdict.clean) << quality << " at " << rate << ": " << verdict.detail;
        }
}

// Macro moves and a link value from another processor reach the playing
// rack on the audio thread with the same guarantees.
TEST (RealtimeCallback, MacrosAndLinksApplyWithoutAllocatingOrLocking)
{
    std::unique_ptr<PluginProcessor> writer, reader;
    std::vector<std::vector<float>> signal;
    juce::MidiBuffer midi;
    const auto verdict = runRealtimeChecked (
        [&] {
            useLinkedTypeStandIns (true);
            // One macro drives two targets, a module's gain and the gain of bus fx, so a macro
            // move has to reach both kinds.
            const auto ui = juce::String ("{\"macros\": [{\"bindings\": [{\"moduleUuid\": \"") + uuidFor (0)
                            + "\", \"parameter\": \"gain\", \"anchorsNormalized\": [0, 0.5, 1], \"interpolation\": \"discrete\"}, "
                              "{\"busId\": \"fx\", \"parameter\": \"gainDb\", \"anchorsNormalized\": [0, 1, 1]}]}]}";
            // The last two modules share groupB, which gives the link something to carry. The
            // replace call applies to the third module only and puts it on bus fx.
            auto document = rackDocument (gainModule (uuidFor (0), 0.0f, 0) + channelModule (uuidFor (1), groupB)
                                              + channelModule (uuidFor (2), groupB, true).replace ("<Module ", "<Module bus='fx' "),
                                          "<Graph><Bus id='main'/><Bus id='fx'/><Route id='in' source='input' port='main-input' destination='fx'/></Graph>",
                                          "quality='1x' linkScope='realtime'");
            // Inserted as text before the closing tag. If that tag ever changed, nothing would be
            // replaced and the macro would have no bindings.
            document = document.replace ("</OrvikPreset>", "<UiState>" + ui + "</UiState></OrvikPreset>");
            reader = makeRackProcessor();
            writer = makeRackProcessor();
            // Both processors install the same document, so a module UUID names the matching
            // module in each.
            for (auto* p : { reader.get(), writer.get() })
            {
                if (const auto r = install (*p, document, false); r.failed())
                    fail ("install", r.getErrorMessage());
                p->prepareToPlay (48000.0, 512);
                if (! p->isReady())
                    fail ("prepare", p->getStatusText());
            }
            // The edit comes first and the sync after it, and the sync runs only if the edit
            // succeeded. Both belong to setup, so only the reader's side of the link is measured.
            if (writer->setParameterFromEditor (uuidFor (1), "group-drive", 0.9f).failed() || ! writer->syncHostAutomation())
                fail ("link write", writer->getStatusText());
            // 8192 samples are exactly the 16 blocks of 512 rendered below.
            signal = musicLike (48000.0, 8192, 2, 3);
        },
        [&] {
            for (int block = 0; block < 16; ++block)
            {
                // Sweeps the macro from 0 to 1 in steps of 1/15, so each block meets a new value.
                // The write is inside the checked part and has to meet the same guarantees as the
                // render.
                reader->getMacro (0)->setValue ((float) block / 15.0f);
                float* channels[2] = { signal[0].data() + 512 * (block % 16), signal[1].data() + 512 * (block % 16) };
                juce::AudioBuffer<float> buffer (channels, 2, 512);
                reader->processBlock (buffer, midi);
            }
        });
    if (! verdict.available)
        GTEST_SKIP() << verdict.detail;
    EXPECT_TRUE (verdict.clean) << verdict.detail;
}

} // namespace
} // namespace orvik::testing
