#include "tests/plugin/ProcessorTestSupport.h"
#include "tests/support/FakeModules.h"

namespace orvik::testing
{
namespace
{

// Before anything builds the parameter index (once per process).
[[maybe_unused]] const bool equaliserStandInOn = [] {
    useEqualiserStandIn (true);
    return true;
}();

float steadyGain (PluginProcessor& processor)
{
    auto signal = constantSignal (2, 8192, 0.5f);
    renderBlocks (processor, signal, 256);
    return signal[0].back() / 0.5f;
}

float documentValue (PluginProcessor& processor, int module, int parameter)
{
    const auto document = processor.writeDocument();
    const auto* m = document->getChildByName ("Modules")->getChildElement (module);
    return (float) m->getChildByName ("Parameters")->getChildElement (parameter)->getDoubleAttribute ("value");
}

float normalisedGain (float gainDb)
{
    return registry::getParameterDescriptors ("test-gain")[0].toNormalised (gainDb);
}

TEST (AutomationAudio, AHostWriteWhileTheProcessorIsHeldLandsOnALaterBlockOnce)
{
    auto processor = makeSingleModuleProcessor ("test-gain");
    processor->prepareToPlay (48000.0, 256);
    ASSERT_TRUE (install (*processor, gainRack ({ { -12.0f, 0 } }, "quality='1x'")).wasOk()) << processor->getStatusText();
    ASSERT_NEAR (steadyGain (*processor), decibels (-12.0f), 1e-5f);

    auto* slot = processor->getSlot (0); // slot i is parameter i: "gain"
    ASSERT_EQ (slot->getParameterID(), "effect.gain");
    HostWriteDuringInstall writer (*slot, normalisedGain (6.0f));
    // The install announces the bypass while it holds the audio thread out,
    // after its snapshot of the slots and before it rebinds them.
    auto* bypass = processor->getBypassParameter();
    bypass->addListener (&writer);
    // Another quality makes this a whole install, not an in-place edit.
    ASSERT_TRUE (install (*processor, gainRack ({ { -12.0f, 0 } }, "quality='2x'")).wasOk()) << processor->getStatusText();
    bypass->removeListener (&writer);
    ASSERT_TRUE (writer.fired);

    // The new playing rack was prepared at -12 dB; the host's value reaches
    // it on the blocks after the hold.
    EXPECT_NEAR (steadyGain (*processor), decibels (6.0f), 1e-2f);
    EXPECT_NEAR (documentValue (*processor, 0, 0), normalisedGain (-12.0f), 1e-6f);
    const auto revision = processor->automationRevision.load();
    EXPECT_TRUE (processor->syncHostAutomation());
    EXPECT_FLOAT_EQ (documentValue (*processor, 0, 0), normalisedGain (6.0f));
    // Taken once: neither the document nor the rack hears it again.
    EXPECT_FALSE (processor->syncHostAutomation());
    EXPECT_EQ (processor->automationRevision.load(), revision + 1);
    EXPECT_NEAR (steadyGain (*processor), decibels (6.0f), 1e-2f);
}

TEST (AutomationAudio, AHostWriteTheOldRackTookDuringAnInstallStillReachesTheNewOne)
{
    const auto document = [] (const juce::String& extra) {
        return rackDocument (recorderModule (uuidFor (0), 0) + gainModule (uuidFor (1), -12.0f, 0) + extra, {}, "quality='1x'");
    };
    auto processor = preparedRack (document ({}), 48000.0, 256);
    int slot = -1;
    ASSERT_TRUE (processor->bindAutomation (uuidFor (1), "gain", &slot).wasOk());
    ASSERT_NEAR (steadyGain (*processor), decibels (-12.0f), 1e-5f);

    // While the install prepares its new rack (after its snapshot of the
    // slots), the host writes and the old rack plays a block with the value.
    bool fired = false;
    recorderLog().onNextPrepare = [&] {
        fired = true;
        processor->getSlot (slot)->setValue (normalisedGain (6.0f));
        auto signal = constantSignal (2, 256, 0.5f);
        renderBlocks (*processor, signal, 256);
    };
    // A module more: a whole install.
    ASSERT_TRUE (install (*processor, document (recorderModule (uuidFor (2), 0))).wasOk()) << processor->getStatusText();
    ASSERT_TRUE (fired);

    // The new rack starts from the document's -12 dB; the host's value,
    // already taken by the old rack, must still reach it.
    EXPECT_NEAR (steadyGain (*processor), decibels (6.0f), 1e-4f);
    EXPECT_TRUE (processor->syncHostAutomation());
    EXPECT_FLOAT_EQ (documentValue (*processor, 1, 0), normalisedGain (6.0f));
}

juce::String equaliser (const juce::String& uuid, float gainDb, int latency)
{
    return gainModule (uuid, gainDb, latency, "parameterSchema='3'").replace ("typeId='test-gain'", "typeId='c-veskel'");
}

TEST (AutomationAudio, ARefusedLatencyChangeIsNotTriedAgainOnLaterBlocks)
{
    auto processor = preparedRack (rackDocument (equaliser (uuidFor (0), 0.0f, 8) + gainModule (uuidFor (1), 0.0f, 0), {}, "quality='1x'"), 48000.0, 256);
    int latencySlot = -1, gainSlot = -1;
    ASSERT_TRUE (processor->bindAutomation (uuidFor (0), "latency", &latencySlot).wasOk()) << processor->getStatusText();
    ASSERT_TRUE (processor->bindAutomation (uuidFor (1), "gain", &gainSlot).wasOk());
    const auto latency = processor->getLatencySamples();
    auto signal = constantSignal (2, 256, 0.5f);
    renderBlocks (*processor, signal, 256);

    // The audio thread compares latencies only for a value it has not yet
    // taken; the rack refuses this one, and it stays refused.
    const int before = equaliserLatencyComparisons();
    processor->getSlot (latencySlot)->setValue (16.0f / 4096.0f);
    renderBlocks (*processor, signal, 256);
    EXPECT_EQ (equaliserLatencyComparisons(), before + 1);
    for (int block = 0; block < 8; ++block)
        renderBlocks (*processor, signal, 256);
    EXPECT_EQ (equaliserLatencyComparisons(), before + 1);

    // Another slot's write makes the audio thread look at the slots again;
    // the refused one is not among what it applies.
    processor->getSlot (gainSlot)->setValue (normalisedGain (-6.0f));
    EXPECT_NEAR (steadyGain (*processor), decibels (-6.0f), 1e-5f);
    EXPECT_EQ (equaliserLatencyComparisons(), before + 1);
    EXPECT_EQ (processor->getLatencySamples(), latency);

    // The message side leaves it in the slot and keeps the document's value.
    EXPECT_TRUE (processor->syncHostAutomation());
    EXPECT_FLOAT_EQ (documentValue (*processor, 0, 1), 8.0f / 4096.0f);
    EXPECT_FLOAT_EQ (processor->getSlot (latencySlot)->getValue(), 16.0f / 4096.0f);
}

} // namespace
} // namespace orvik::testing
