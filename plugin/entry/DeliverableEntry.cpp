// The framework's plug-in factory of one deliverable. Every deliverable
// compiles this file with its own ORVIK_DELIVERABLE (its name, as in the
// deliverables table); everything else it links comes prebuilt.

#include "plugin/PluginEntry.h"

#ifndef ORVIK_DELIVERABLE
#error "ORVIK_DELIVERABLE names the deliverable this entry point builds"
#endif

juce::AudioProcessor* createPluginFilter();

juce::AudioProcessor* createPluginFilter()
{
    return orvik::createDeliverableProcessor (ORVIK_DELIVERABLE);
}
