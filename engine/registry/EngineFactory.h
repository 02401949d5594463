#pragma once

#include <memory>
#include <string_view>

#include <juce_core/juce_core.h>

#include "engine/ModuleEngine.h"

namespace orvik::registry
{

// A core type's adapter around its engine, in the default unprepared state;
// null for any other text or a type whose module is not built in.
std::unique_ptr<ModuleEngine> createCoreEngine (std::string_view typeId);

// The engine of any type, or null: the module then stays in the document
// without an engine. The preserved element is read only by the types that
// keep their resources in it.
std::unique_ptr<ModuleEngine> createModuleEngine (std::string_view typeId, const juce::XmlElement* preservedModuleElement);

} // namespace orvik::registry
