#pragma once

#include <string_view>

#include "plugin/EditorFactory.h"

// Only declarations: the entry points that include this header compile in
// every deliverable, and stay cheap without JUCE's headers.
namespace juce
{
class AudioProcessor;
}

namespace orvik
{

// A new processor of the deliverable with this name ("C-Strake"), built
// with the four constants of its row and the editor factory (none: no
// editor); the framework owns the result. Throws std::invalid_argument for
// a name that has no row, which only a build with a broken entry point can
// pass.
juce::AudioProcessor* createDeliverableProcessor (std::string_view deliverable, EditorFactory editorFactory = nullptr);

} // namespace orvik
