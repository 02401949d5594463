#include "engine/registry/EngineFactory.h"

#include "engine/registry/ModuleTable.h"
#include "engine/registry/ParameterRegistry.h"

namespace orvik::registry
{
namespace
{

std::unique_ptr<ModuleEngine> createFromRow (const ModuleRow* row, const juce::XmlElement* element)
{
    if (row == nullptr || row->createEngine == nullptr)
        return nullptr;
    // The descriptor list is built first: its length is the count the
    // adapter will insist on.
    const auto descriptors = getParameterDescriptors (row->entry.typeId);
    return row->createEngine (descriptors.size(), element);
}

} // namespace

std::unique_ptr<ModuleEngine> createCoreEngine (std::string_view typeId)
{
    if (! isCoreModule (typeId))
        return nullptr;
    return createFromRow (findModuleRow (typeId), nullptr);
}

std::unique_ptr<ModuleEngine> createModuleEngine (std::string_view typeId, const juce::XmlElement* preservedModuleElement)
{
    return createFromRow (findModuleRow (typeId), preservedModuleElement);
}

} // namespace orvik::registry
