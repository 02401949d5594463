#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ModuleTable.h"

// Kept alone in their own object file: a test binary that defines these
// functions itself never pulls this file from the library.
const orvik::registry::ModuleRow* orvik::registry::detail::findTestModuleRow (std::string_view) noexcept
{
    return nullptr;
}

const orvik::ModuleCatalogueEntry* orvik::registry::detail::findTestCatalogueEntry (std::string_view) noexcept
{
    return nullptr;
}
