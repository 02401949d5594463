#include "engine/registry/ModuleCatalogue.h"

#include "engine/registry/ModuleTable.h"

namespace orvik::registry
{

const ModuleCatalogueEntry* findCatalogueEntry (std::string_view typeId) noexcept
{
    if (const auto* row = findBuiltInModuleRow (typeId))
        return &row->entry;
    if (const auto* row = detail::findTestModuleRow (typeId))
        return &row->entry;
    return nullptr;
}

bool isIntegrated (const juce::String& typeId)
{
    const auto* row = findCatalogueEntry (toView (typeId));
    return row != nullptr && row->integrated;
}

} // namespace orvik::registry
