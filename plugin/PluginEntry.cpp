#include "plugin/PluginEntry.h"

#include <stdexcept>
#include <string>

#include "plugin/Deliverables.h"
#include "plugin/PluginProcessor.h"

namespace orvik
{
namespace
{

juce::String text (std::string_view view)
{
    return juce::String::fromUTF8 (view.data(), (int) view.size());
}

} // namespace

juce::AudioProcessor* createDeliverableProcessor (std::string_view deliverable, EditorFactory editorFactory)
{
    const auto* row = findDeliverable (deliverable);
    if (row == nullptr)
        throw std::invalid_argument ("No deliverable is named \"" + std::string (deliverable) + "\".");
    // The rack's two texts are empty: an empty type id is what makes it the rack.
    return new PluginProcessor (text (row->typeId), text (row->displayName()), row->editorAspect, row->code, editorFactory);
}

} // namespace orvik
