/*
 * Builds the status text of a ready rack under the processor's mutex: the routing from a copy of
 * the document rack's graph, the ducking lateness from the playing rack's plan, and the rest from
 * the module list and the processor's own state.
 */
#include "plugin/PluginProcessor.h"

namespace orvik
{

juce::String PluginProcessor::describeReadyRack (const std::vector<ModuleRecord>& modules)
{
    const std::lock_guard lock (mutex);

    // A keyed module of a single-module build with its own switch is not
    // an external key of the rack's graph.
    bool anyExternalKey = false;
    std::vector<graph::ModuleRef> refs;
    refs.reserve (modules.size());
    for (const auto& module : modules)
    {
        const bool external = module.externalKey && externalKeySwitch == nullptr;
        anyExternalKey = anyExternalKey || external;
        refs.push_back ({ module.uuid, module.bus, external });
    }

    const auto graphCopy = copyRackGraph (racks.documentRack());
    const int count = (int) modules.size();
    juce::String text;
    if (graph::isTrivial (graphCopy, refs))
        text << "Native serial audio ready: " << count << " module(s)";
    else
        text << "Native graph audio ready: " << count << " module(s) on " << (int) graphCopy.buses.size() << " bus(es), "
             << (int) graphCopy.sends.size() << " send(s), merges aligned";

    text << ", rack quality " << qualityFactor << "x";
    // A factor of 2 with 4 requested reads "rack quality 2x (4x requested; ...)"; when the two
    // agree, the bracket is left out.
    if (requestedQuality != qualityFactor)
        text << " (" << requestedQuality << "x requested; the engines run up to 192 kHz)";

    text << ". Host automation: " << automationSide.countUsedSlots() << " of " << automationSide.getSlotCount()
         << " slots bound, block rate.";

    if (anyExternalKey)
    {
        // A channel count of 0 or below counts as not connected.
        if (sidechainChannels <= 0)
            text << " External key: the host sidechain is not connected, so keyed modules hear silence.";
        else
            text << " External key: " << sidechainChannels << " channel(s).";
    }

    int lateness = 0;
    {
        const auto& playingRack = *racks.playingRack();
        // The plan is read under the playing rack's own mutex, taken inside the processor's. Code
        // that needs both must lock them in this order, or two threads could deadlock; the inner
        // scope frees the rack before the text grows.
        const std::lock_guard rackLock (playingRack.mutex);
        lateness = playingRack.plan.largestDuckingLateness;
    }
    if (lateness > 0)
        text << " A ducking detector arrives " << lateness << " samples after its ducking point.";

    text << " Partial engine capabilities remain under development.";
    return text;
}

} // namespace orvik
