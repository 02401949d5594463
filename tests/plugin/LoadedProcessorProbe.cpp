// A single-module processor built into a module loaded at run time, as a
// plug-in holds it. The test drives it from a thread that has never touched
// the module: in such a module every thread_local of the default model gets
// its storage from malloc on a thread's first touch, so a host's first
// parameter write or block on its audio thread must meet none.

#include <memory>

#include "plugin/PluginEntry.h"
#include "plugin/PluginProcessor.h"

namespace
{

struct Probe
{
    std::unique_ptr<juce::AudioProcessor> processor;
    juce::AudioBuffer<float> buffer { 2, 64 };
    juce::MidiBuffer midi;
};

} // namespace

extern "C" __attribute__ ((visibility ("default"))) void* processorProbeCreate()
{
    auto probe = std::make_unique<Probe>();
    probe->processor.reset (orvik::createDeliverableProcessor ("C-Strake"));
    if (probe->processor == nullptr)
        return nullptr;
    probe->processor->prepareToPlay (48000.0, 64);
    auto* plugin = dynamic_cast<orvik::PluginProcessor*> (probe->processor.get());
    if (plugin == nullptr || ! plugin->isReady())
        return nullptr;
    probe->midi.ensureSize (256);
    return probe.release();
}

// Audio thread: per block, a host write to every parameter, then the block.
extern "C" __attribute__ ((visibility ("default"))) int processorProbeProcess (void* opaque, int blocks)
{
    auto& probe = *static_cast<Probe*> (opaque);
    const auto& parameters = probe.processor->getParameters();
    for (int b = 0; b < blocks; ++b)
    {
        for (auto* parameter : parameters)
            parameter->setValue ((float) ((b * 7 + parameter->getParameterIndex()) % 11) / 10.0f);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 64; ++i)
                probe.buffer.setSample (c, i, (float) (((b * 64 + i) % 97) - 48) / 64.0f);
        probe.processor->processBlock (probe.buffer, probe.midi);
    }
    return blocks;
}
