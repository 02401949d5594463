#include "engine/registry/ModuleTable.h"

// Kept alone in its own object file: a test binary that defines this
// function itself never pulls this file from the library.
const orvik::registry::ModuleRow* orvik::registry::detail::findTestModuleRow (std::string_view) noexcept
{
    return nullptr;
}
