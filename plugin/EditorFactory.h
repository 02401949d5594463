#pragma once

// Only declarations: the deliverables' entry points include this and stay
// cheap without the framework's headers.
namespace juce
{
class AudioProcessorEditor;
}

namespace orvik
{

class PluginProcessor;

// Builds the editor of a processor on the host's request; the framework
// owns the result. The editor sits above the processor, so the processor
// is handed its factory instead of naming the editor.
using EditorFactory = juce::AudioProcessorEditor* (*) (PluginProcessor& processor);

} // namespace orvik
