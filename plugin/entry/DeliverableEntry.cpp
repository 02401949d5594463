// The framework's plug-in factory of one deliverable. Every deliverable
// compiles this file with its own ORVIK_DELIVERABLE (its name, as in the
// deliverables table); everything else it links comes prebuilt. Here the
// processor is given its editor, which sits above it.

#include "editor/CreatePluginEditor.h"
#include "plugin/PluginEntry.h"

#ifndef ORVIK_DELIVERABLE
#error "ORVIK_DELIVERABLE names the deliverable this entry point builds"
#endif

juce::AudioProcessor* createPluginFilter();

juce::AudioProcessor* createPluginFilter()
{
    return orvik::createDeliverableProcessor (ORVIK_DELIVERABLE, &orvik::createPluginEditor);
}
