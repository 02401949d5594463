#include "engine/registry/ModuleTable.h"

namespace orvik::registry
{

const ModuleRow* findBuiltInModuleRow (std::string_view typeId) noexcept
{
    // string_view equality compares lengths first, so "c-tape" never matches
    // "c-tape-delay".
    for (const auto* row : moduleRows())
        if (row->entry.typeId == typeId)
            return row;
    return nullptr;
}

const ModuleRow* findModuleRow (std::string_view typeId) noexcept
{
    if (const auto* row = detail::findTestModuleRow (typeId))
        return row;
    return findBuiltInModuleRow (typeId);
}

bool isCoreModule (std::string_view typeId) noexcept
{
    const auto* row = findBuiltInModuleRow (typeId);
    return row != nullptr && row->core;
}

} // namespace orvik::registry
