// The demo chain the main job gives the rack, built into the rack
// processor's own saved state and loaded back through the host-state path.

#include "plugin/Deliverables.h"
#include "plugin/PluginProcessor.h"
#include "tools/main-job/DemoRack.h"

#include <gtest/gtest.h>

namespace orvik::tools
{
namespace
{

TEST (MainJobDemoChain, TheRackTakesTheChainThroughItsHostState)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    PluginProcessor rack ("", "", 0.0, fourCharacterCode ("Orvk"));
    juce::MemoryBlock saved;
    rack.getStateInformation (saved);
    EXPECT_TRUE (rackModuleTypes (saved).isEmpty());

    juce::MemoryBlock chained;
    const auto built = withDemoChain (saved, chained);
    ASSERT_TRUE (built.wasOk()) << built.getErrorMessage();
    EXPECT_EQ (rackModuleTypes (chained), demoChain());

    rack.setStateInformation (chained.getData(), (int) chained.getSize());
    juce::MemoryBlock reloaded;
    rack.getStateInformation (reloaded);
    EXPECT_EQ (rackModuleTypes (reloaded), demoChain());
}

TEST (MainJobDemoChain, AStateWithoutARackDocumentIsRefused)
{
    juce::MemoryBlock notAState ("junk", 4), result;
    EXPECT_TRUE (withDemoChain (notAState, result).failed());
    EXPECT_TRUE (rackModuleTypes (notAState).isEmpty());
}

} // namespace
} // namespace orvik::tools
