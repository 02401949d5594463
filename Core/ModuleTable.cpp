#include "engine/registry/ModuleTable.h"

#define ORVIK_MODULE(space, row)                                                                                          \
    namespace orvik::space                                                                                                \
    {                                                                                                                     \
    extern const registry::ModuleRow row;                                                                                 \
    }
#include "Core/ModuleList.h"
#undef ORVIK_MODULE

// Every binary that links the module library asks the linker for this
// symbol (Core/CMakeLists.txt), so the table is linked in even though only
// the framework, later on the link line, calls moduleRows().
extern "C" const bool orvik_module_table = true;

namespace orvik::registry
{
namespace
{

constexpr const ModuleRow* rows[] = {
#define ORVIK_MODULE(space, row) &orvik::space::row,
#include "Core/ModuleList.h"
#undef ORVIK_MODULE
};

} // namespace

std::span<const ModuleRow* const> moduleRows() noexcept
{
    return rows;
}

} // namespace orvik::registry
